#pragma once

#include <libssh/libssh.h>

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <variant>

namespace remote::ssh {

// What a pin records about a host key: the SSH algorithm name and the OpenSSH-style
// "SHA256:" fingerprint of the key blob.
struct HostKeyIdentity {
    std::string algorithm;
    std::string fingerprint;

    friend bool operator==(const HostKeyIdentity&, const HostKeyIdentity&) = default;
};

// Why a presented host key is not accepted.
struct HostKeyProblem {
    struct Unpinned {
        HostKeyIdentity observed;
        friend bool operator==(const Unpinned&, const Unpinned&) = default;
    };
    struct Changed {
        HostKeyIdentity expected;
        HostKeyIdentity observed;
        friend bool operator==(const Changed&, const Changed&) = default;
    };
    struct StoreUnavailable {
        std::string message;
        friend bool operator==(const StoreUnavailable&, const StoreUnavailable&) = default;
    };
    std::variant<Unpinned, Changed, StoreUnavailable> reason;

    friend bool operator==(const HostKeyProblem&, const HostKeyProblem&) = default;
};

// The identity of a public key blob in SSH wire encoding: the algorithm is the blob's
// leading type name ("ssh-rsa" for every RSA key), the fingerprint "SHA256:" and the
// unpadded Base64 of the blob's SHA-256. Fails on a blob without a well-formed name.
std::expected<HostKeyIdentity, std::string> host_key_identity(std::span<const std::uint8_t> blob);

// The identity of a key as libssh delivers it (the server's host key).
std::expected<HostKeyIdentity, std::string> host_key_identity(ssh_key key);

}  // namespace remote::ssh
