/*
 * Keeps one process-wide hook behind a mutex and hands it each debug text, falling back to stderr.
 */
#include "database/debug_output.h"

#include <cstdio>
#include <mutex>

namespace {
std::mutex g_hookMutex;
DbDebugHook g_hook;
}  // namespace

DbDebugHook SetDbDebugHook(DbDebugHook hook) {
    std::lock_guard<std::mutex> lock(g_hookMutex);
    DbDebugHook old = std::move(g_hook);
    g_hook = std::move(hook);
    return old;
}

void DbDebugOutput(const std::string& text) {
    // The copy is called outside the lock, so a hook may log or replace itself without
    // deadlocking.
    DbDebugHook hook;
    {
        std::lock_guard<std::mutex> lock(g_hookMutex);
        hook = g_hook;
    }
    if (hook) {
        hook(text);
        return;
    }
    std::string line = text;
    if (line.empty() || line.back() != '\n') line.push_back('\n');
    std::fputs(line.c_str(), stderr);
}
