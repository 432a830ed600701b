// MAC and IPv4 texts of a DVR as the stored car lists and the database rows
// hold them. No state; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// "00-1A-2b-3C-4d-5E" (exactly 17 characters, separators not checked) to six
// bytes. Non-hexadecimal characters count as 0.
bool ParseMacText(const char* text, uint8_t* out6);

// "%02x-%02x-%02x-%02x-%02x-%02x" of six bytes.
std::string MacText(const uint8_t* mac6);
// "%d.%d.%d.%d" of four bytes in network order.
std::string Ipv4Text(const uint8_t* ip4);
// The reverse, strictly: four decimal numbers of one to three digits, each
// at most 255, separated by single dots, nothing before or after. False (and
// out4 untouched) for anything else.
bool ParseIpv4Text(const std::string& text, uint8_t* out4);

// Pairs of hexadecimal digits ("a1 b2c3"; blanks between pairs are skipped)
// to bytes, at most outSize of them; returns the count written. A pair is
// read up to its first non-hexadecimal character (none: 0); a final single
// digit is converted alone.
size_t HexTextToBytes(uint8_t* out, size_t outSize, const char* text);
