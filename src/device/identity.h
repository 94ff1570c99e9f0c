#pragma once
// This device's own Ed25519 identity. Its public key is the device's endpoint id; the
// secret seed lives in a private file beside the SSH host-key trust store and is created
// on first use.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

#include "doc/endpoint.h"

namespace remote::device {

inline constexpr std::size_t signature_size = 64;
using Signature = std::array<std::uint8_t, signature_size>;

class DeviceIdentity {
public:
    // A fresh random identity (kept in memory only).
    static DeviceIdentity generate();
    static DeviceIdentity from_seed(const std::array<std::uint8_t, 32>& seed);

    DeviceIdentity(const DeviceIdentity& other);
    DeviceIdentity& operator=(const DeviceIdentity& other);
    ~DeviceIdentity();

    const doc::EndpointId& endpoint_id() const { return id_; }
    Signature sign(std::span<const std::uint8_t> message) const;

private:
    DeviceIdentity() = default;
    doc::EndpointId id_;
    std::array<std::uint8_t, 64> secret_{};  // libsodium's secret key: seed followed by public key
};

// Whether `signature` is `signer`'s Ed25519 signature of `message`.
bool verify_signature(const doc::EndpointId& signer, std::span<const std::uint8_t> message, const Signature& signature);

// The identity file of this device: "device-identity" in the trust store's directory.
[[nodiscard]] std::expected<std::filesystem::path, std::string> device_identity_path();

// Reads the identity at `file`, or creates it when the file does not exist. The file's
// directory must be private (0700, not a link) and the file a private regular file (0600).
// Two processes creating it at once end up with the same identity: the file appears under
// its name only complete, and whoever loses the race reads the winner's.
[[nodiscard]] std::expected<DeviceIdentity, std::string> load_or_create_identity(const std::filesystem::path& file);

// This device's endpoint id as text, its identity created on first use.
[[nodiscard]] std::expected<std::string, std::string> own_endpoint_id_text();

}  // namespace remote::device
