// Debug output of the database layer. Lines go to stderr unless a hook is
// installed (the program routes them to its debugger output; tests capture
// them). No line ever carries the database password.
#pragma once

#include <functional>
#include <string>

using DbDebugHook = std::function<void(const std::string& line)>;

// Installs the receiver of every debug line; an empty hook restores stderr.
// Returns the previous hook.
DbDebugHook SetDbDebugHook(DbDebugHook hook);

// Writes one debug line (or a multi-line report) to the current receiver.
void DbDebugOutput(const std::string& text);
