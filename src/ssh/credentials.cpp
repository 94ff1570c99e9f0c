#include "ssh/credentials.h"

#include "platform/environment.h"

#include <sys/stat.h>

namespace remote::ssh {

std::vector<std::filesystem::path> default_key_candidates() {
    const std::filesystem::path home = platform::environment_path("HOME").value_or(std::filesystem::path());
    return {home / ".ssh" / "id_ed25519", home / ".ssh" / "id_ecdsa"};
}

std::expected<SshCredentials, std::string> ssh_credentials(bool public_key,
                                                           std::span<const std::filesystem::path> candidates) {
    if (!public_key) {
        const auto password = platform::environment_text("REMOTE_SSH_PASSWORD");
        if (!password) return std::unexpected("no SSH password: set REMOTE_SSH_PASSWORD");
        return SshCredentials{SshCredentials::Password{platform::Secret(*password)}};
    }

    std::optional<std::filesystem::path> key_path;
    if (const auto named = platform::environment_text("REMOTE_SSH_KEY")) {
        key_path = std::filesystem::path(*named);
    } else {
        for (const auto& candidate : candidates) {
            // Any kind of entry counts; the key reader reports what is wrong with it later.
            struct stat info {};
            if (::stat(candidate.c_str(), &info) == 0) {
                key_path = candidate;
                break;
            }
        }
    }
    if (!key_path) return std::unexpected("no SSH key: set REMOTE_SSH_KEY or add ~/.ssh/id_ed25519");

    std::optional<platform::Secret> passphrase;
    if (const auto text = platform::environment_text("REMOTE_SSH_KEY_PASSPHRASE")) passphrase.emplace(*text);
    return SshCredentials{SshCredentials::PublicKey{std::move(*key_path), std::move(passphrase)}};
}

std::string ssh_login_name(std::string_view profile_user) {
    if (!profile_user.empty()) return std::string(profile_user);
    if (const auto user = platform::environment_text("USER")) return std::string(*user);
    return "root";
}

}  // namespace remote::ssh
