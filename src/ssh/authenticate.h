#pragma once
// Logging in once the encrypted connection stands and the host key was accepted.
#include <libssh/libssh.h>

#include <expected>
#include <filesystem>
#include <string>

#include "ssh/credentials.h"

namespace remote::ssh {

// Password or public-key authentication of the session's login name (set on the session
// as SSH_OPTIONS_USER). Exactly one attempt with the one credential: no "none" probe, no
// agent, no keyboard-interactive. A refusal is "Authentication failed"; a key that cannot
// be read is "load key <path>: <reason>"; a library failure is its error text.
//
// An RSA key signs with the best of rsa-sha2-512, rsa-sha2-256 and ssh-rsa that the
// server's "server-sig-algs" extension lists, plain ssh-rsa without one. libssh makes that
// choice itself from the extension, which the server sends right after the key exchange
// and libssh has read by the time the service request is answered.
[[nodiscard]] std::expected<void, std::string> authenticate(ssh_session session, const SshCredentials& credentials);

// The private key in `path`, decrypted with the passphrase when one is given; the error is
// the reason alone (without "load key"). The file's text is wiped from memory afterwards.
[[nodiscard]] std::expected<ssh_key, std::string> load_private_key(const std::filesystem::path& path,
                                                                   const platform::Secret* passphrase);

}  // namespace remote::ssh
