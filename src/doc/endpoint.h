#pragma once
// Device endpoint ids: a 32-byte Ed25519 public key, written as exactly 64 lower-case hex
// digits. Only keys that are valid curve points are endpoint ids.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

// Checking that a key is a valid curve point is the costly part of parse() (tens of
// microseconds), and a library holds thousands of device ids that are the same at every start.
// Verdicts are remembered per key for the life of the process (at most kMaxEndpointVerdicts,
// forgotten all at once when full), and can be kept between starts: save them as bytes and
// restore them at the next start, before the first frame. The file they are kept in is
// private to this user, like the library itself.
inline constexpr std::size_t kMaxEndpointVerdicts = 1u << 16;
// Every remembered verdict: 33 bytes each (the key, then 1 for a valid point, 0 for not).
std::vector<std::uint8_t> saved_endpoint_verdicts();
// Remembers the verdicts of saved_endpoint_verdicts() bytes; a partial last record, or a
// verdict byte other than 0 or 1, ends the reading.
void restore_endpoint_verdicts(std::span<const std::uint8_t> saved);
// Forgets every verdict.
void forget_endpoint_verdicts();

}  // namespace remote::doc
