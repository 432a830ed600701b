/* Linked into every program of the AddressSanitizer build by
 * tools/run-sanitizers.sh. Two things the runtimes' options cannot say:
 *
 * UndefinedBehaviorSanitizer's report path. GCC links its runtime (libubsan)
 * beside AddressSanitizer's, each with its own report file, and libubsan
 * takes no log_path from either's options there: its reports went to the
 * process's error output, which a test that starts a program or simulator
 * often reads or drops. This sets libubsan's own report path, from
 * QP_UBSAN_LOG_PATH, to <path>.<program>.<pid>, so that every process's
 * reports are files the script reads.
 *
 * The leak check at exit without a change of exit status. With
 * QP_LEAK_CHECK_AT_EXIT=1 (and leak_check_at_exit=0 in ASAN_OPTIONS) the
 * leaks are looked for at exit as LeakSanitizer would, but reported only:
 * the script sorts the leaks that Qt WebEngine's own code allocated from
 * ours, and every program that shows a page would otherwise end with
 * LeakSanitizer's exit status for the engine's. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int __lsan_do_recoverable_leak_check(void) __attribute__((weak));

static void qp_leak_check_at_exit(void) {
    if (__lsan_do_recoverable_leak_check != NULL) __lsan_do_recoverable_leak_check();
}

__attribute__((constructor)) static void qp_asan_start_hook(void) {
    const char* check = getenv("QP_LEAK_CHECK_AT_EXIT");
    if (check != NULL && strcmp(check, "1") == 0) atexit(qp_leak_check_at_exit);

    const char* base = getenv("QP_UBSAN_LOG_PATH");
    if (base == NULL || *base == '\0') return;
    void* ubsan = dlopen("libubsan.so.1", RTLD_NOW | RTLD_NOLOAD);
    if (ubsan == NULL) return;
    /* libubsan's own copy: the global name resolves to AddressSanitizer's. */
    void (*set)(const char*) = (void (*)(const char*))dlsym(ubsan, "__sanitizer_set_report_path");
    char path[4096];
    if (set != NULL && snprintf(path, sizeof path, "%s.%s", base, program_invocation_short_name) < (int)sizeof path)
        set(path);
    dlclose(ubsan);
}
