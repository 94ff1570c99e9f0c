/*
 * Creates random version-4 UUIDs from libsodium's randombytes and converts between the 16 bytes
 * and 36-character hyphenated hex text. parse accepts either case; to_string always writes lower
 * case, so parsing its output gives back equal bytes.
 */
#include "doc/uuid.h"

#include <sodium.h>

#include "platform/crypto.h"

namespace remote::doc {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

Uuid Uuid::new_v4() {
    // Crypto is initialised before randombytes_buf is used.
    platform::init_crypto();
    Uuid id;
    randombytes_buf(id.bytes.data(), id.bytes.size());
    // Version nibble 4 and variant bits 10: for example, byte 6 of 0xA7 becomes 0x47 and byte 8 of
    // 0xFF becomes 0xBF.
    id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0F) | 0x40);
    id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3F) | 0x80);
    return id;
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
    // The exact length makes text[i + 1] always in range: hex pairs never span the hyphen
    // positions 8, 13, 18 and 23, and 32 digits fill exactly 16 bytes.
    if (text.size() != 36) return std::nullopt;
    Uuid id;
    std::size_t byte = 0;
    for (std::size_t i = 0; i < text.size();) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') return std::nullopt;
            ++i;
            continue;
        }
        const int hi = hex_value(text[i]);
        const int lo = hex_value(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        id.bytes[byte++] = static_cast<std::uint8_t>(hi << 4 | lo);
        i += 2;
    }
    return id;
}

std::string Uuid::to_string() const {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 layout.
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 0x0F]);
    }
    return out;
}

}  // namespace remote::doc
