/*
 * Turns resource text into tokens one line at a time and loads whole files for it. No state passes
 * between lines, so a quoted string cannot span two of them.
 */
#include "platform/win/parse_p.h"

#include <fstream>
#include <sstream>

namespace qpwin {

// For MENUITEM "Open", 101 the result is a word, a string, a comma and the word 101; numbers stay
// words. On failure, out keeps the tokens read so far.
bool TokenizeLine(const std::string& line, std::vector<Token>* out, std::string* err) {
    out->clear();
    size_t i = 0;
    while (i < line.size()) {
        char c = line[i];
        if (c == ' ' || c == '\t' || c == '\r') { ++i; continue; }
        if (c == '#' || (c == '/' && i + 1 < line.size() && line[i + 1] == '/')) break;
        if (c == ',' || c == '|') {
            out->push_back(Token{Token::Punct, std::string(1, c)});
            ++i;
            continue;
        }
        if (c == '"') {
            std::string s;
            ++i;
            bool closed = false;
            while (i < line.size()) {
                char d = line[i++];
                if (d == '"') { closed = true; break; }
                // A backslash as the last character is kept as text, and the string then counts as
                // unterminated.
                if (d == '\\' && i < line.size()) {
                    char e = line[i++];
                    switch (e) {
                        case 'n': s += '\n'; break;
                        case 't': s += '\t'; break;
                        default: s += e; break;
                    }
                    continue;
                }
                s += d;
            }
            if (!closed) {
                if (err) *err = "unterminated string";
                return false;
            }
            out->push_back(Token{Token::String, s});
            continue;
        }
        size_t j = i;
        while (j < line.size() && line[j] != ' ' && line[j] != '\t' && line[j] != ',' &&
               line[j] != '|' && line[j] != '"' && line[j] != '\r' && line[j] != '#')
            ++j;
        out->push_back(Token{Token::Word, line.substr(i, j - i)});
        i = j;
    }
    return true;
}

// An empty file succeeds with empty text.
bool ReadTextFile(const std::string& path, std::string* out) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return false;
    std::ostringstream ss;
    ss << f.rdbuf();
    *out = ss.str();
    // Drops a UTF-8 byte order mark, which would otherwise become part of the first word and hide
    // its keyword.
    if (out->size() >= 3 && static_cast<unsigned char>((*out)[0]) == 0xEF &&
        static_cast<unsigned char>((*out)[1]) == 0xBB && static_cast<unsigned char>((*out)[2]) == 0xBF)
        out->erase(0, 3);
    return true;
}

}  // namespace qpwin
