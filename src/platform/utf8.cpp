#include "platform/utf8.h"

namespace remote::platform::utf8 {

char32_t next(std::string_view text, std::size_t& pos, bool* valid) {
    const auto invalid = [&] {
        ++pos;
        if (valid != nullptr) *valid = false;
        return char32_t{0xFFFD};
    };
    const auto b0 = static_cast<unsigned char>(text[pos]);
    if (valid != nullptr) *valid = true;
    if (b0 < 0x80) {
        ++pos;
        return b0;
    }
    std::size_t extra = 0;
    char32_t c = 0;
    char32_t min = 0;
    if ((b0 & 0xE0) == 0xC0) {
        extra = 1, c = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        extra = 2, c = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        extra = 3, c = b0 & 0x07, min = 0x10000;
    } else {
        return invalid();
    }
    if (text.size() - pos <= extra) return invalid();
    for (std::size_t k = 1; k <= extra; ++k) {
        const auto b = static_cast<unsigned char>(text[pos + k]);
        if ((b & 0xC0) != 0x80) return invalid();
        c = c << 6 | (b & 0x3F);
    }
    if (c < min || !is_scalar(c)) return invalid();
    pos += extra + 1;
    return c;
}

bool is_valid(std::string_view text) {
    std::size_t pos = 0;
    bool valid = true;
    while (pos < text.size() && valid) next(text, pos, &valid);
    return valid;
}

std::optional<std::u32string> decode(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    bool valid = true;
    while (pos < text.size()) {
        const char32_t c = next(text, pos, &valid);
        if (!valid) return std::nullopt;
        out.push_back(c);
    }
    return out;
}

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
