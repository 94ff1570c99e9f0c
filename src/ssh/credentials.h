#pragma once

#include "platform/secret.h"

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace remote::ssh {

// What an SSH session authenticates with, taken from the environment when the session
// starts and moved into its worker. Held in memory only; no key file is read here. A secret
// the environment does not give is asked for in the window while the connection waits.
struct SshCredentials {
    // A password profile: the password from the environment (the one attempt, as automation
    // expects), or, without it, the password or the server's own questions asked for.
    struct Password {
        std::optional<platform::Secret> password;  // set, even empty, only when the variable is set
    };
    // The one key the environment names; its passphrase asked for when it is encrypted and
    // the environment gives none.
    struct PublicKey {
        std::filesystem::path key_path;
        std::optional<platform::Secret> passphrase;  // set, even empty, only when the variable is set
    };
    // A public-key profile without a named key: the agent's identities, then each candidate
    // key file that exists (passphrases asked for), then the password when the server takes one.
    struct AgentAndKeys {
        bool agent = false;  // SSH_AUTH_SOCK names an agent
        std::vector<std::filesystem::path> candidates;
        std::optional<platform::Secret> passphrase;  // REMOTE_SSH_KEY_PASSPHRASE, tried on every key
    };
    std::variant<Password, PublicKey, AgentAndKeys> method;
};

// ~/.ssh/id_ed25519, ~/.ssh/id_ecdsa and ~/.ssh/id_rsa. Without HOME they are relative to
// the working directory.
std::vector<std::filesystem::path> default_key_candidates();

// Password credentials with REMOTE_SSH_PASSWORD when it is set, or (with `public_key`) the
// key REMOTE_SSH_KEY names, else the agent at SSH_AUTH_SOCK and the candidates; either with
// REMOTE_SSH_KEY_PASSPHRASE. A variable that is not valid UTF-8 counts as unset. Never fails:
// what is missing is asked for when the server wants it.
[[nodiscard]] std::expected<SshCredentials, std::string> ssh_credentials(
    bool public_key, std::span<const std::filesystem::path> candidates);

// The login name: the profile's user when it is not empty, else USER, else "root".
std::string ssh_login_name(std::string_view profile_user);

// A key path as the person knows it: "~/.ssh/id_ed25519" under HOME, else as it is.
std::string shown_key_path(const std::filesystem::path& path);

}  // namespace remote::ssh
