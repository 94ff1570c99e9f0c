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
// starts and moved into its worker. Held in memory only; the key file is not read here.
struct SshCredentials {
    struct Password {
        platform::Secret password;  // may be empty
    };
    struct PublicKey {
        std::filesystem::path key_path;
        std::optional<platform::Secret> passphrase;  // set, even empty, only when the variable is set
    };
    std::variant<Password, PublicKey> method;
};

// ~/.ssh/id_ed25519 then ~/.ssh/id_ecdsa. Without HOME both are relative to the working
// directory.
std::vector<std::filesystem::path> default_key_candidates();

// Password credentials from REMOTE_SSH_PASSWORD, or (with `public_key`) a key path from
// REMOTE_SSH_KEY or the first candidate that exists, with REMOTE_SSH_KEY_PASSPHRASE.
// A variable that is not valid UTF-8 counts as unset.
[[nodiscard]] std::expected<SshCredentials, std::string> ssh_credentials(
    bool public_key, std::span<const std::filesystem::path> candidates);

// The login name: the profile's user when it is not empty, else USER, else "root".
std::string ssh_login_name(std::string_view profile_user);

}  // namespace remote::ssh
