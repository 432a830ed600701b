# Reads the sanitizers' report files of a run and prints them, each after a
# "---- <file>" line, with the leaks that Qt WebEngine's own code allocated
# counted apart; ends 1 when a finding is left, 0 otherwise.
#   awk [-v expected=WORD] -f tools/sanitizers/report-findings.awk FILE...
#
# A thread that ThreadSanitizer finds left running at exit is the engine's
# own in the same way: the frame that started it (the first past the
# runtime's pthread_create) is in libQt6WebEngineCore, whose thread pools
# are not joined at exit. A thread that our code started has our frame or
# the C++ library's there, and counts.
#
# A leak is the engine's own when the first frame of its allocation stack
# past the sanitizer's allocator is in libQt6WebEngineCore: Chromium inside
# it keeps blocks in memory of its own that the leak check does not scan, and
# its library carries no symbols to name them by. A leak that our code
# allocated has our frame there, also when the engine called that code (a
# page's callbacks, a slot on its signals), and counts; so does one that
# another library allocated. A suppression by module cannot say this: it
# matches a stack with a frame of the module anywhere in it.
#
# Reports whose stack names `expected` are the sanitizer probe's deliberate
# faults: printed as expected, not counted. Everything else a sanitizer
# reports (AddressSanitizer's and ThreadSanitizer's errors and warnings,
# UndefinedBehaviorSanitizer's runtime errors) counts. Other output of the
# runtimes (warnings about their own limits) is shown and does not count.

function runtime_frame(line) {
    return line ~ /\/libsanitizer\/|lib(a|t|ub|l)san\.so/
}

# Ends the leak or runtime-error block being read, if any.
function end_block(    n, i, first, is_expected) {
    if (kind == "") return
    n = split(block, lines, "\n")
    is_expected = expected != "" && index(block, expected) > 0
    if ((kind == "leak" || kind == "thread") && !is_expected) {
        first = ""
        for (i = 1; i <= n; i++) {
            if (lines[i] !~ /^ *#[0-9]+ /) continue
            if (runtime_frame(lines[i])) continue
            first = lines[i]
            break
        }
        if (first ~ /libQt6WebEngineCore\.so/) {
            if (kind == "leak") engine_leaks++
            else engine_threads++
            kind = ""
            block = ""
            return
        }
    }
    if (is_expected) {
        print "(expected: the sanitizer probe's deliberate fault)"
        expected_seen++
    } else {
        findings++
    }
    printf "%s", block
    kind = ""
    block = ""
}

function end_file() {
    end_block()
    if (engine_leaks > 0)
        print "(" engine_leaks " leak(s) allocated by Qt WebEngine's own code: not shown)"
    if (engine_threads > 0)
        print "(" engine_threads " thread leak(s) started by Qt WebEngine's own code: not shown)"
    engine_leaks = engine_threads = 0
}

FNR == 1 {
    if (NR > 1) end_file()
    name = FILENAME
    sub(/.*\//, "", name)
    print "---- " name
}

/^(Direct|Indirect) leak of / {
    end_block()
    kind = "leak"
    block = $0 "\n"
    next
}

/WARNING: ThreadSanitizer: thread leak/ {
    end_block()
    kind = "thread"
    block = $0 "\n"
    next
}

# A thread leak's report has blank lines inside: it ends at its summary.
kind == "thread" {
    block = block $0 "\n"
    if ($0 ~ /^SUMMARY: ThreadSanitizer/) end_block()
    next
}

/runtime error:/ {
    end_block()
    kind = "ubsan"
    block = $0 "\n"
    next
}

kind != "" && $0 == "" {
    block = block "\n"
    end_block()
    next
}

kind != "" {
    block = block $0 "\n"
    next
}

{
    print
    if ($0 ~ /(ERROR|WARNING): (Address|Thread)Sanitizer/) findings++
}

END {
    if (NR > 0) end_file()
    exit findings > 0 ? 1 : 0
}
