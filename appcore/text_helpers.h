// Small helpers shared by the whole program: text conversions between the
// program's wide texts and the UTF-8 / ANSI texts of libraries and files,
// folder tests and the event mask, and (from textlib) the position, MAC and
// hexadecimal texts.
// They keep no state and may be called from any thread.
#pragma once

#include "platform/fs.h"
// Position, MAC and address texts live below the program, with the fleet.
#include "textlib/device_text.h"
#include "textlib/position_text.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

// Folder tests (UTF-16 or UTF-8 paths, at most 259 characters).
using platform::CreateDirectoryPath;
using platform::DirectoryExists;
using platform::FileExists;

// Conversions into new zero-terminated arrays; null in gives null out.
std::unique_ptr<char16_t[]> AnsiToWide(const char* ansi);
std::unique_ptr<char16_t[]> Utf8ToWide(const char* utf8);
// Always zero-terminated, with two zero bytes after the text.
std::unique_ptr<char[]> WideToUtf8(const char16_t* wide);
std::string CStringToUtf8(const std::u16string& wide);

// Seconds since 1970 broken down as UTC (recorders stamp their wall clock,
// so no time-zone shift) in a strftime format.
std::string UtcTimeText(int64_t seconds, const char* format);

// True when both texts are present and equal.
bool TextEquals(const char* a, const char* b);

// The DVR event mask of the current event choices (alarm 0x1 ... 12 V
// short 0x400).
int GetEventMask();

// The address of an exported function of a loaded library, or null.
void* GetProcAddressW(void* module, const char16_t* name);
