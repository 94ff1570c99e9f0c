/*
 * Converts endpoint ids to and from hex text and derives them from Ed25519 seeds with libsodium,
 * calling init_crypto before each libsodium use.
 */
#include "doc/endpoint.h"

#include <sodium.h>

#include "platform/crypto.h"
#include "platform/secret.h"

namespace remote::doc {

std::optional<EndpointId> EndpointId::parse(std::string_view text) {
    if (text.size() != 64) return std::nullopt;
    platform::init_crypto();
    EndpointId id;
    for (std::size_t i = 0; i < 32; ++i) {
        int value = 0;
        for (std::size_t j = 0; j < 2; ++j) {
            const char c = text[2 * i + j];
            int digit = 0;
            if (c >= '0' && c <= '9') {
                digit = c - '0';
            } else if (c >= 'a' && c <= 'f') {
                digit = c - 'a' + 10;
            } else {
                return std::nullopt;
            }
            // Digits combine high nibble first: "a3" gives 0xa, then 0xa3 (163).
            value = value << 4 | digit;
        }
        id.key[i] = static_cast<std::uint8_t>(value);
    }
    // Well-formed hex that is not a valid curve point is still refused.
    if (crypto_core_ed25519_is_valid_point(id.key.data()) != 1) return std::nullopt;
    return id;
}

EndpointId EndpointId::from_secret_seed(const std::array<std::uint8_t, 32>& seed) {
    platform::init_crypto();
    EndpointId id;
    std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret{};
    crypto_sign_seed_keypair(id.key.data(), secret.data(), seed.data());
    // Only the public half is kept; the secret key is wiped before returning.
    platform::wipe(secret.data(), secret.size());
    return id;
}

std::string EndpointId::to_string() const {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(64);
    for (auto b : key) {
        // High nibble first and lower case, so parse reads the output back to the same key.
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0F]);
    }
    return out;
}

}  // namespace remote::doc
