#pragma once

#include "ssh/host_key.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace remote::ssh {

// One pin: the key a server at this host and port must present. The host is compared
// byte for byte, without case folding or name resolution.
struct KnownHostEntry {
    std::string host;
    std::uint16_t port = 0;
    HostKeyIdentity identity;

    friend bool operator==(const KnownHostEntry&, const KnownHostEntry&) = default;
};

// The device's pins in insertion order. Pins are never replicated; they live only in the
// private trust file.
struct KnownHosts {
    std::vector<KnownHostEntry> entries;

    friend bool operator==(const KnownHosts&, const KnownHosts&) = default;
};

// The trust file's text: {"entries": [{"host", "port", "identity": {"algorithm",
// "fingerprint"}}]}, members in that order, two-space indent, no final newline.
[[nodiscard]] std::expected<std::string, std::string> encode_known_hosts(const KnownHosts& store);

// Strict reading of the trust file's text: members in any order, unknown ones ignored;
// a missing or duplicated member, a wrong type or a port outside 0..65535 fails.
[[nodiscard]] std::expected<KnownHosts, std::string> decode_known_hosts(std::string_view text);

// Every operation below checks the file's privacy first and re-reads or rewrites the
// whole file; nothing is cached.

// A missing file is an empty store; an unreadable or malformed one is an error.
[[nodiscard]] std::expected<KnownHosts, std::string> load_known_hosts(const std::filesystem::path& file);

// Atomically replaces the file with the encoded store at mode 0600.
[[nodiscard]] std::expected<void, std::string> save_known_hosts(const std::filesystem::path& file,
                                                                const KnownHosts& store);

// Pins the identity for host and port. Already pinned to it: nothing is written. Pinned
// to another identity: an error, and nothing is written.
[[nodiscard]] std::expected<void, std::string> trust_host_key(const std::filesystem::path& file, std::string_view host,
                                                              std::uint16_t port, const HostKeyIdentity& identity);

// Removes every pin for host and port; false (and no write) when there was none.
[[nodiscard]] std::expected<bool, std::string> forget_host_key(const std::filesystem::path& file, std::string_view host,
                                                               std::uint16_t port);

// Nothing when the presented key matches the first pin for host and port, else Unpinned
// or Changed.
[[nodiscard]] std::optional<HostKeyProblem> check_host_key(const KnownHosts& store, std::string_view host,
                                                           std::uint16_t port, const HostKeyIdentity& presented);

}  // namespace remote::ssh
