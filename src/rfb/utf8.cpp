/*
 * Decodes UTF-8 one sequence at a time and hands each result to one of two consumers. `decode_one`
 * yields either a code point or U+FFFD together with how many bytes it consumed. `utf8_lossy`
 * re-encodes every result, so each ill-formed subpart becomes one replacement character.
 * `utf8_code_points` gives up at the first ill-formed sequence.
 */
#include "rfb/utf8.h"

namespace remote::rfb {
namespace {

struct Decoded {
    char32_t code_point;  // U+FFFD for an ill-formed subpart
    std::size_t length;   // bytes consumed
    bool valid;
};

// Decodes the sequence at `i`. An ill-formed sequence consumes its maximal subpart: the
// longest prefix that could still have begun a valid sequence, and at least one byte.
Decoded decode_one(std::span<const std::uint8_t> s, std::size_t i)
{
    const std::uint8_t lead = s[i];
    if (lead < 0x80) return {lead, 1, true};
    std::size_t need;
    std::uint8_t lo = 0x80, hi = 0xBF;
    char32_t cp;
    // Lead bytes C0, C1 and F5 to FF reach the final else: they could only begin overlong
    // sequences or code points above U+10FFFF.
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
        cp = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        cp = lead & 0x0Fu;
        // E0 needs a second byte of at least A0, which rejects overlong forms; ED caps it at 9F,
        // which excludes the surrogates D800 to DFFF.
        if (lead == 0xE0) lo = 0xA0;
        if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        cp = lead & 0x07u;
        // F0 needs a second byte of at least 90 (no overlong forms); F4 caps it at 8F, which keeps
        // the result at or below U+10FFFF.
        if (lead == 0xF0) lo = 0x90;
        if (lead == 0xF4) hi = 0x8F;
    } else {
        return {0xFFFD, 1, false};
    }
    std::size_t j = i + 1;
    for (std::size_t k = 0; k < need; ++k, ++j) {
        // The length is j - i: the lead byte plus any continuation bytes already accepted. The
        // offending byte is not consumed, so the next call starts on it; E2 82 41 gives U+FFFD (2
        // bytes), then 'A'.
        if (j >= s.size() || s[j] < lo || s[j] > hi) return {0xFFFD, j - i, false};
        cp = cp << 6 | (s[j] & 0x3Fu);
        // Only the second byte has a narrowed range; every later byte is 80 to BF.
        lo = 0x80;
        hi = 0xBF;
    }
    return {cp, need + 1, true};
}

// Every code point that reaches here is at most U+10FFFF and is not a surrogate, so four branches
// cover it.
void append_utf8(std::string& out, char32_t cp)
{
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | cp >> 6);
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | cp >> 12);
        out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | cp >> 18);
        out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace

std::string utf8_lossy(std::span<const std::uint8_t> bytes)
{
    std::string out;
    // This is only a starting size: each invalid byte grows to the three bytes of U+FFFD.
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        Decoded d = decode_one(bytes, i);
        append_utf8(out, d.code_point);
        i += d.length;
    }
    return out;
}

std::optional<std::u32string> utf8_code_points(std::span<const std::uint8_t> bytes)
{
    std::u32string out;
    for (std::size_t i = 0; i < bytes.size();) {
        Decoded d = decode_one(bytes, i);
        if (!d.valid) return std::nullopt;
        out += d.code_point;
        i += d.length;
    }
    return out;
}

bool is_unicode_white_space(char32_t c)
{
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

}  // namespace remote::rfb
