#pragma once
// Logging in once the encrypted connection stands and the host key was accepted.
#include <libssh/libssh.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/secret.h"
#include "ssh/credentials.h"

namespace remote::ssh {

// How the login reaches the person at the window and keeps libssh's waits in bounds. The
// worker supplies both.
struct LoginPrompter {
    // Asks for a secret: `prompt` says what for, `retry` why it is asked again (empty the first
    // time), `kind` what it is when it may be remembered on this device ("password",
    // "passphrase <key path>"; empty for the server's own questions, which may be one-time
    // answers). An error (cancelled, no answer in time) ends the login with that text.
    std::function<std::expected<platform::Secret, std::string>(std::string prompt, std::string retry, std::string kind)>
        ask;
    // Called before every blocking libssh step: cuts libssh's wait to the time left, and to
    // `at_most`.
    std::function<std::expected<void, std::string>(std::chrono::milliseconds at_most)> next_step;
};

// No method asks the person more often than this, whatever the server allows.
inline constexpr int max_secret_asks = 6;
// Longest prompt text taken from the server; the rest is cut.
inline constexpr std::size_t max_prompt_chars = 240;

inline constexpr std::string_view auth_failed_text = "Authentication failed";
inline constexpr std::string_view key_needs_passphrase_text =
    "the key is encrypted and REMOTE_SSH_KEY_PASSPHRASE is not set";
inline constexpr std::string_view wrong_passphrase_text = "wrong passphrase or damaged key";

// Logs in the session's login name (set on the session as SSH_OPTIONS_USER); `where` is
// "user@host" for the prompts.
//
// - A password from the environment: exactly that one attempt, nothing asked.
// - A password profile otherwise: the password asked for (or, when the server takes no
//   password, its keyboard-interactive questions shown as it words them), asked again after
//   a refusal until the server stops taking attempts.
// - The named key: its passphrase asked for when it is encrypted and none was given.
// - The agent and the usual keys: the agent's identities, each candidate file that exists
//   (a key whose public half the server refuses is skipped without asking its passphrase),
//   then the password when the server takes one. The failure lists what was tried:
//   "Authentication failed: tried agent (2 keys), ~/.ssh/id_ed25519: refused".
//
// A refusal is "Authentication failed"; a named key that cannot be read is
// "load key <path>: <reason>"; a library failure is its error text.
//
// An RSA key signs with the best of rsa-sha2-512, rsa-sha2-256 and ssh-rsa that the
// server's "server-sig-algs" extension lists, plain ssh-rsa without one. libssh makes that
// choice itself from the extension, which the server sends right after the key exchange
// and libssh has read by the time the service request is answered.
[[nodiscard]] std::expected<void, std::string> authenticate(ssh_session session, const SshCredentials& credentials,
                                                            std::string_view where, const LoginPrompter& prompter);

// The private key in `path`, decrypted with the passphrase when one is given; the error is
// the reason alone (without "load key"). The file's text is wiped from memory afterwards.
[[nodiscard]] std::expected<ssh_key, std::string> load_private_key(const std::filesystem::path& path,
                                                                   const platform::Secret* passphrase);

// How many identities the agent listening at `socket_path` holds; none when it cannot be
// asked (no agent there, a refusal, an answer that is not one).
[[nodiscard]] std::optional<std::size_t> agent_identity_count(const std::filesystem::path& socket_path);

// A prompt the server sent, fit to show: control characters become spaces, invalid UTF-8 is
// replaced, and it is cut to `max_prompt_chars` characters.
std::string shown_prompt(std::string_view server_text);

}  // namespace remote::ssh
