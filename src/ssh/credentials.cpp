/*
 * Builds the SSH login inputs from environment variables. The credential choice yields one of
 * three SshCredentials variants, a named key winning over the agent and candidate files. The login
 * name and key candidates fall back to USER and HOME. Key paths are shortened to a home-relative
 * form for display. No key file is opened here.
 */
#include "ssh/credentials.h"

#include "platform/environment.h"

namespace remote::ssh {

std::vector<std::filesystem::path> default_key_candidates() {
    const std::filesystem::path home = platform::environment_path("HOME").value_or(std::filesystem::path());
    return {home / ".ssh" / "id_ed25519", home / ".ssh" / "id_ecdsa", home / ".ssh" / "id_rsa"};
}

std::expected<SshCredentials, std::string> ssh_credentials(bool public_key,
                                                           std::span<const std::filesystem::path> candidates) {
    if (!public_key) {
        std::optional<platform::Secret> password;
        // A variable that is set but empty still yields a Secret, so an empty password counts as
        // given.
        if (const auto text = platform::environment_text("REMOTE_SSH_PASSWORD")) password.emplace(*text);
        return SshCredentials{SshCredentials::Password{std::move(password)}};
    }

    std::optional<platform::Secret> passphrase;
    if (const auto text = platform::environment_text("REMOTE_SSH_KEY_PASSPHRASE")) passphrase.emplace(*text);
    // A named key takes precedence over the agent and the candidates, and the passphrase read
    // above goes with whichever branch returns.
    if (const auto named = platform::environment_text("REMOTE_SSH_KEY")) {
        return SshCredentials{SshCredentials::PublicKey{std::filesystem::path(*named), std::move(passphrase)}};
    }
    // Which candidates exist is looked at when the login gets to them.
    return SshCredentials{SshCredentials::AgentAndKeys{platform::environment_text("SSH_AUTH_SOCK").has_value(),
                                                       {candidates.begin(), candidates.end()},
                                                       std::move(passphrase)}};
}

std::string ssh_login_name(std::string_view profile_user) {
    if (!profile_user.empty()) return std::string(profile_user);
    if (const auto user = platform::environment_text("USER")) return std::string(*user);
    return "root";
}

std::string shown_key_path(const std::filesystem::path& path) {
    if (const auto home = platform::environment_path("HOME"); home && !home->empty()) {
        // For example, /home/a/.ssh/id_rsa under /home/a gives .ssh/id_rsa, shown as
        // ~/.ssh/id_rsa. A path outside HOME starts with "..", and one with no relative form gives
        // an empty path; both are shown unchanged.
        const auto relative = path.lexically_relative(*home);
        if (!relative.empty() && *relative.begin() != "..") return "~/" + relative.string();
    }
    return path.string();
}

}  // namespace remote::ssh
