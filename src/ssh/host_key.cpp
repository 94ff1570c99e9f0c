#include "ssh/host_key.h"

#include <sodium.h>

#include <memory>
#include <string_view>
#include <vector>

#include "platform/big_endian.h"
#include "platform/crypto.h"

namespace remote::ssh {
namespace {

// Either form of a key that cannot be turned into its blob.
constexpr const char* kCannotEncodeText = "host key cannot be encoded";

// The longest algorithm name we accept from a blob. Standard names, certificates and
// security-key variants included, are well under this.
constexpr std::size_t max_algorithm_name = 64;

bool is_name_char(std::uint8_t c) {
    return c > 0x20 && c < 0x7F;
}

}  // namespace

std::expected<HostKeyIdentity, std::string> host_key_identity(std::span<const std::uint8_t> blob) {
    if (blob.size() < 4) return std::unexpected("host key blob is truncated");
    const std::size_t name_length = platform::load_be<std::uint32_t>(blob.data());
    if (name_length == 0 || name_length > max_algorithm_name || name_length > blob.size() - 4)
        return std::unexpected("host key blob has no valid algorithm name");
    const auto name = blob.subspan(4, name_length);
    for (const std::uint8_t c : name) {
        if (!is_name_char(c)) return std::unexpected("host key blob has no valid algorithm name");
    }

    platform::init_crypto();
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, blob.data(), blob.size());
    char encoded[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL_NO_PADDING)];
    sodium_bin2base64(encoded, sizeof encoded, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL_NO_PADDING);

    return HostKeyIdentity{std::string(name.begin(), name.end()), std::string("SHA256:") + encoded};
}

std::expected<HostKeyIdentity, std::string> host_key_identity(ssh_key key) {
    if (key == nullptr) return std::unexpected("no host key");
    // libssh 0.10 exports the wire blob only as Base64 (the middle field of a .pub line).
    char* raw = nullptr;
    if (ssh_pki_export_pubkey_base64(key, &raw) != SSH_OK || raw == nullptr) return std::unexpected(kCannotEncodeText);
    const std::unique_ptr<char, decltype(&ssh_string_free_char)> base64(raw, &ssh_string_free_char);
    const std::string_view text(base64.get());

    std::vector<std::uint8_t> blob(text.size() / 4 * 3 + 3);
    std::size_t length = 0;
    platform::init_crypto();
    if (sodium_base642bin(blob.data(), blob.size(), text.data(), text.size(), nullptr, &length, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0)
        return std::unexpected(kCannotEncodeText);
    return host_key_identity(std::span<const std::uint8_t>(blob.data(), length));
}

}  // namespace remote::ssh
