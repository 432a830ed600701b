// A small tokenizer for the resource files (dialog templates and menus).
#pragma once

#include <string>
#include <vector>

namespace qpwin {

struct Token {
    enum Kind { Word, String, Punct } kind;
    std::string text;  // UTF-8
};

// Splits one line into words, quoted strings ("..." with \" \\ \n \t
// escapes) and the punctuation ',' and '|'. A '#' or "//" outside a string
// starts a comment. False with err set on an unterminated string.
bool TokenizeLine(const std::string& line, std::vector<Token>* out, std::string* err);

// Reads a whole file; false when it cannot be read.
bool ReadTextFile(const std::string& path, std::string* out);

}  // namespace qpwin
