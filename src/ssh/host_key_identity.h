#pragma once
// The host-key records other modules pass around (an operation carries the key the user
// confirms, a confirmation shows it). Plain data: no SSH library behind this header.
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

}  // namespace remote::ssh
