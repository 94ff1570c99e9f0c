/*
 * Reads environment variables in two forms: as text that must be well-formed UTF-8, where anything
 * else counts as unset, and as a filesystem path taken byte for byte. The UTF-8 check gates only
 * the text form.
 */
#include "ssh/environment.h"

#include <cstdint>
#include <cstdlib>

namespace remote::ssh {

bool is_valid_utf8(std::string_view bytes) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* end = p + bytes.size();
    while (p < end) {
        const unsigned char lead = *p;
        if (lead < 0x80) {
            ++p;
            continue;
        }
        std::size_t length = 0;
        std::uint32_t code = 0;
        std::uint32_t minimum = 0;
        // The lead byte fixes the sequence length and its payload bits. minimum is the smallest
        // code point that needs that length, and it is used below to reject overlong forms.
        if ((lead & 0xE0) == 0xC0) {
            length = 2, code = lead & 0x1F, minimum = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3, code = lead & 0x0F, minimum = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4, code = lead & 0x07, minimum = 0x10000;
        } else {
            return false;  // a continuation byte or 0xF8..0xFF where a character must start
        }
        // A sequence cut off by the end of the string fails before any byte past the end is read.
        if (static_cast<std::size_t>(end - p) < length) return false;
        for (std::size_t i = 1; i < length; ++i) {
            if ((p[i] & 0xC0) != 0x80) return false;
            code = (code << 6) | (p[i] & 0x3F);
        }
        // For example, C0 80 decodes to 0, below 0x80, and fails as overlong. ED A0 80 decodes to
        // the surrogate 0xD800, and F4 90 80 80 gives 0x110000, above the maximum.
        if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
        p += length;
    }
    return true;
}

std::optional<std::string_view> environment_text(const char* name) noexcept {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    // The view points into the process environment, so it stays valid only until that variable is
    // changed.
    std::string_view text(value);
    if (!is_valid_utf8(text)) return std::nullopt;
    return text;
}

std::optional<std::filesystem::path> environment_path(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::filesystem::path(value);
}

}  // namespace remote::ssh
