#pragma once
// Helpers for terminal screen tests: row text and cell rendering.
#include <string>

#include "vt/terminal_screen.h"

namespace remote::vt::testing {

inline void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// The characters of one row as UTF-8, trailing blanks removed.
inline std::string row_text(const TerminalScreen& screen, std::size_t row) {
    std::string text;
    for (std::size_t c = 0; c < screen.columns(); ++c) {
        append_utf8(text, screen.cell(row, c).character);
    }
    text.erase(text.find_last_not_of(' ') + 1);
    return text;
}

}  // namespace remote::vt::testing
