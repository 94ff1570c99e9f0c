#pragma once
// Computing a host key's identity, from its wire blob or from the key the SSH library delivers.
#include <libssh/libssh.h>

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "ssh/host_key_identity.h"

namespace remote::ssh {

// The identity of a public key blob in SSH wire encoding: the algorithm is the blob's
// leading type name ("ssh-rsa" for every RSA key), the fingerprint "SHA256:" and the
// unpadded Base64 of the blob's SHA-256. Fails on a blob without a well-formed name.
[[nodiscard]] std::expected<HostKeyIdentity, std::string> host_key_identity(std::span<const std::uint8_t> blob);

// The identity of a key as libssh delivers it (the server's host key).
[[nodiscard]] std::expected<HostKeyIdentity, std::string> host_key_identity(ssh_key key);

}  // namespace remote::ssh
