/* Linked into every program of the AddressSanitizer build by
 * tools/run-sanitizers.sh. GCC links UndefinedBehaviorSanitizer's runtime
 * (libubsan) beside AddressSanitizer's, each with its own report file, and
 * libubsan takes no log_path from either's options there: its reports went to
 * the process's error output, which a test that starts a program or simulator
 * often reads or drops. This sets libubsan's own report path, from
 * QP_UBSAN_LOG_PATH, to <path>.<program>.<pid>, so that every process's
 * reports are files the script reads. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

__attribute__((constructor)) static void qp_ubsan_report_path(void) {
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
