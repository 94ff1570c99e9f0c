/*
 * Converts between UTF-8 bytes and Unicode scalar values. decode rejects the whole input at the
 * first malformed, overlong, surrogate or out-of-range sequence, and append writes the shortest
 * form of one value.
 */
#include "platform/document/utf8.h"

namespace remote::platform::utf8 {

std::optional<std::u32string> decode(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b0 = static_cast<unsigned char>(text[i]);
        if (b0 < 0x80) {
            out.push_back(b0);
            ++i;
            continue;
        }
        int extra;
        char32_t c;
        char32_t min;
        // The lead byte's high bits give the count of continuation bytes and its low bits the
        // payload. min is the smallest value that needs this length, so C0 80, which decodes to 0,
        // is rejected as overlong. Stray continuation bytes 80-BF and leads F8-FF fall to nullopt.
        if ((b0 & 0xE0) == 0xC0) { extra = 1; c = b0 & 0x1F; min = 0x80; }
        else if ((b0 & 0xF0) == 0xE0) { extra = 2; c = b0 & 0x0F; min = 0x800; }
        else if ((b0 & 0xF8) == 0xF0) { extra = 3; c = b0 & 0x07; min = 0x10000; }
        else return std::nullopt;
        // Counts the lead too: with extra 2 and only the lead plus one byte left, size - i is 2,
        // so the truncated sequence fails.
        if (text.size() - i <= static_cast<std::size_t>(extra)) return std::nullopt;
        for (int k = 1; k <= extra; ++k) {
            const auto b = static_cast<unsigned char>(text[i + k]);
            if ((b & 0xC0) != 0x80) return std::nullopt;
            c = c << 6 | (b & 0x3F);
        }
        // is_scalar catches surrogates and values past the range, such as F4 90 80 80, which gives
        // 0x110000.
        if (c < min || !is_scalar(c)) return std::nullopt;
        out.push_back(c);
        i += extra + 1;
    }
    return out;
}

// Picks 1 to 4 bytes by range. For example, U+00E9 takes the two-byte branch: 0xC0 | 3 gives C3
// and 0x80 | 0x29 gives A9.
void append(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | c >> 6));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | c >> 12));
        out.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | c >> 18));
        out.push_back(static_cast<char>(0x80 | (c >> 12 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

}  // namespace remote::platform::utf8
