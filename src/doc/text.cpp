/*
 * Trims Unicode white space and lower-cases UTF-8 text, decoding one character at a time with the
 * platform UTF-8 helpers. trim walks forward from the start and backward from the end, and returns
 * a view into the caller's buffer. to_lower maps ASCII by arithmetic and sends other valid
 * characters through towlower_l in a C.UTF-8 locale, which is created once on first use.
 */
#include "doc/text.h"

#include <locale.h>
#include <clocale>
#include <cwctype>

#include "platform/utf8.h"

namespace remote::doc {

namespace {

using platform::utf8::is_white_space;

// Built on the first call by a function-local static, so every later call reuses the same locale
// handle.
locale_t utf8_locale() {
    static locale_t loc = [] {
        locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
        return l;
    }();
    return loc;
}

}  // namespace

std::string_view trim(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t next = begin;
        if (!is_white_space(platform::utf8::next(text, next))) break;
        begin = next;
    }
    // Backward pass: each step finds the lead byte of the last remaining character and drops that
    // character if it is white space. For example, an ideographic space at the end (three bytes,
    // two of them continuation bytes 10xxxxxx) moves end back by three.
    std::size_t end = text.size();
    while (end > begin) {
        // Step back to the start of the last character.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        std::size_t probe = start;
        const char32_t c = platform::utf8::next(text, probe);
        // If decoding from the found start does not end exactly at end (a stray or truncated
        // sequence), the tail counts as non-white space and trimming stops.
        if (probe != end || !is_white_space(c)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

std::string trimmed(std::string_view text) {
    return std::string(trim(text));
}

std::string to_lower(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto b = static_cast<unsigned char>(text[pos]);
        // ASCII fast path: 'A' (0x41) + 32 gives 'a' (0x61); other bytes below 0x80 pass
        // unchanged.
        if (b < 0x80) {
            out.push_back(static_cast<char>(b >= 'A' && b <= 'Z' ? b + 32 : b));
            ++pos;
            continue;
        }
        const std::size_t start = pos;
        bool valid = true;
        const char32_t c = platform::utf8::next(text, pos, &valid);
        if (!valid) {
            out.push_back(text[start]);  // keep invalid bytes untouched
            continue;
        }
        if (c == 0x130) {  // capital I with dot above lower-cases to i + combining dot
            out += "i\xCC\x87";
            continue;
        }
        // towlower_l maps one character to one character, so a character with no lower-case form
        // is re-encoded unchanged.
        platform::utf8::append(out, static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), utf8_locale())));
    }
    return out;
}

}  // namespace remote::doc
