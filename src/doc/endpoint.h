#pragma once
// Device endpoint ids: a 32-byte Ed25519 public key, written as exactly 64 lower-case hex
// digits. Only keys that are valid curve points are endpoint ids.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace remote::doc {

struct EndpointId {
    std::array<std::uint8_t, 32> key{};

    // Strict: 64 lower-case hex digits naming a valid Ed25519 point, no surrounding space.
    [[nodiscard]] static std::optional<EndpointId> parse(std::string_view text);
    // The public key of an Ed25519 secret key given as its 32-byte seed.
    static EndpointId from_secret_seed(const std::array<std::uint8_t, 32>& seed);
    std::string to_string() const;

    friend bool operator==(const EndpointId&, const EndpointId&) = default;
};

}  // namespace remote::doc
