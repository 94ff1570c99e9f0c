#pragma once
// The fixed SSH client configuration: algorithm preferences, re-key limits and timeouts.
// Nothing here comes from a profile or the environment.
#include <libssh/libssh.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace remote::ssh {

// One preference list as we want it, most preferred first, and the libssh options it
// goes to.
struct AlgorithmPreference {
    std::string_view label;
    std::span<const std::string_view> names;
    std::array<ssh_options_e, 2> options;  // both directions; a repeated option is set once
};

inline constexpr std::string_view key_exchange_preference[] = {
    "mlkem768x25519-sha256",         "curve25519-sha256",
    "curve25519-sha256@libssh.org",  "diffie-hellman-group-exchange-sha256",
    "diffie-hellman-group18-sha512", "diffie-hellman-group17-sha512",
    "diffie-hellman-group16-sha512", "diffie-hellman-group15-sha512",
    "diffie-hellman-group14-sha256",
};
inline constexpr std::string_view host_key_preference[] = {
    "ssh-ed25519", "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp521", "rsa-sha2-512", "rsa-sha2-256",
    "ssh-rsa",
};
inline constexpr std::string_view cipher_preference[] = {
    "chacha20-poly1305@openssh.com", "aes256-gcm@openssh.com", "aes256-ctr", "aes192-ctr", "aes128-ctr",
};
inline constexpr std::string_view mac_preference[] = {
    "hmac-sha2-512-etm@openssh.com",
    "hmac-sha2-256-etm@openssh.com",
    "hmac-sha2-512",
    "hmac-sha2-256",
};
inline constexpr std::string_view compression_preference[] = {"none", "zlib", "zlib@openssh.com"};

inline constexpr AlgorithmPreference algorithm_preferences[] = {
    {"key exchange", key_exchange_preference, {SSH_OPTIONS_KEY_EXCHANGE, SSH_OPTIONS_KEY_EXCHANGE}},
    {"host key", host_key_preference, {SSH_OPTIONS_HOSTKEYS, SSH_OPTIONS_HOSTKEYS}},
    {"public key", host_key_preference, {SSH_OPTIONS_PUBLICKEY_ACCEPTED_TYPES, SSH_OPTIONS_PUBLICKEY_ACCEPTED_TYPES}},
    {"cipher", cipher_preference, {SSH_OPTIONS_CIPHERS_C_S, SSH_OPTIONS_CIPHERS_S_C}},
    {"MAC", mac_preference, {SSH_OPTIONS_HMAC_C_S, SSH_OPTIONS_HMAC_S_C}},
    {"compression", compression_preference, {SSH_OPTIONS_COMPRESSION_C_S, SSH_OPTIONS_COMPRESSION_S_C}},
};

// Re-key after this much data in either direction or this much time.
inline constexpr std::uint64_t rekey_bytes = 1ull << 30;
inline constexpr std::uint32_t rekey_seconds = 3600;

// The names of one list that this libssh build accepts, in our order. libssh silently
// drops names it does not know from a list, so each name is offered on its own first.
// `dropped` receives the rest.
std::vector<std::string_view> supported_names(ssh_session session, ssh_options_e option,
                                              std::span<const std::string_view> names,
                                              std::vector<std::string_view>* dropped = nullptr);

struct AppliedConfig {
    // "<label>: <name>" for every preferred name this libssh cannot use.
    std::vector<std::string> dropped;
};

// How long a blocking libssh call (the handshake, authentication, a write waiting for
// window) may wait before it gives up.
[[nodiscard]] std::expected<void, std::string> set_blocking_timeout(ssh_session session,
                                                                    std::chrono::milliseconds timeout);

// Sets every fixed option on a fresh session: the preference lists (each cut to what
// libssh supports), re-key limits, the blocking-call timeout, no Nagle change, and no
// reading of the user's SSH configuration files. Fails only when a whole list is unusable.
[[nodiscard]] std::expected<AppliedConfig, std::string> apply_client_config(ssh_session session);

}  // namespace remote::ssh
