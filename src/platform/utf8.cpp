/*
 * UTF-8 is decoded through the single scalar decoder next, which the strict checks (is_valid,
 * decode) and the lenient lossy all drive. lossy differs only in how far it skips after a bad
 * sequence, measured by ill_formed_length. append writes each scalar back out, and is_white_space
 * tests a fixed list of code points.
 */
#include "platform/utf8.h"

namespace remote::platform::utf8 {
namespace {

// Length of the maximal ill-formed subpart starting at `pos`, where `next` found no valid
// sequence: the lead byte and the continuation bytes that were still in range for it.
std::size_t ill_formed_length(std::string_view text, std::size_t pos) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    // The bounds follow UTF-8's table of well-formed sequences: only the byte right after the lead
    // gets narrowed bounds, and every later byte is 0x80 to 0xBF. Leads 0x80 to 0xC1 and 0xF5 to
    // 0xFF begin nothing and count as one byte.
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        if (lead == 0xE0) lo = 0xA0;  // overlong below
        if (lead == 0xED) hi = 0x9F;  // surrogates above
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        if (lead == 0xF0) lo = 0x90;  // overlong below
        if (lead == 0xF4) hi = 0x8F;  // past U+10FFFF above
    } else {
        return 1;
    }
    std::size_t end = pos + 1;
    for (std::size_t k = 0; k < need && end < text.size(); ++k, ++end) {
        const auto b = static_cast<unsigned char>(text[end]);
        if (b < lo || b > hi) break;
        // After the first continuation byte the bounds widen again. For E0 A0 41 the subpart is E0
        // A0, two bytes long, and 41 is decoded next.
        lo = 0x80, hi = 0xBF;
    }
    return end - pos;
}

}  // namespace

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
    // All `extra` continuation bytes must follow the lead; a sequence cut off by the end of the
    // text falls back to a one-byte U+FFFD.
    if (text.size() - pos <= extra) return invalid();
    for (std::size_t k = 1; k <= extra; ++k) {
        const auto b = static_cast<unsigned char>(text[pos + k]);
        if ((b & 0xC0) != 0x80) return invalid();
        c = c << 6 | (b & 0x3F);
    }
    // The minimum rejects overlong forms: C0 80 decodes to 0, which is below 0x80. is_scalar
    // rejects surrogates and values above U+10FFFF.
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

std::string lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        const std::size_t start = pos;
        bool valid = true;
        const char32_t c = next(bytes, pos, &valid);
        // On failure next advanced only one byte; the skip is widened to the whole maximal
        // subpart, so that subpart yields a single U+FFFD.
        if (!valid) pos = start + ill_formed_length(bytes, start);
        append(out, c);
    }
    return out;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace remote::platform::utf8
