#pragma once
// A real OpenSSH server on 127.0.0.1 for the peer tests: its own configuration, fresh host
// key and port under a temporary directory, `UsePAM no`, its log in a file. Run as root (as
// CI does) it logs in a throwaway local user, made with a password and an authorized key
// and removed afterwards; otherwise it logs in the current user by key only.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "ssh/host_key.h"
#include "support/support.h"

namespace remote::ssh::test {

class SshdServer {
public:
    // `extra_config` is appended to the server's configuration as it stands. With `pam` the
    // server checks passwords through PAM and asks keyboard-interactive questions through it.
    explicit SshdServer(const std::string& extra_config = "", bool pam = false);
    ~SshdServer();
    SshdServer(const SshdServer&) = delete;
    SshdServer& operator=(const SshdServer&) = delete;

    // Empty when the server runs; otherwise why it does not.
    const std::string& error() const { return error_; }
    std::uint16_t port() const { return port_; }
    const std::string& user() const { return user_; }
    // Only when the test runs as root.
    bool has_password_user() const { return !password_.empty(); }
    const std::string& password() const { return password_; }

    // Private keys authorized for the user: ed25519 without and with a passphrase, RSA.
    std::filesystem::path key_plain() const { return dir_ / "id_plain"; }
    std::filesystem::path key_protected() const { return dir_ / "id_protected"; }
    std::filesystem::path key_rsa() const { return dir_ / "id_rsa"; }
    static constexpr const char* key_passphrase = "correct horse";

    // The host key the server presents now, as `ssh-keygen -l` prints it.
    HostKeyIdentity host_key() const;
    // Restarts the server on the same port with a freshly made host key.
    bool swap_host_key();

    // The server's log so far.
    std::string log() const;

    // A private directory for a trust store, and the store's path in it.
    std::filesystem::path known_hosts() const { return dir_ / "state" / "known-hosts.json"; }

private:
    bool start();
    void stop();

    remote::test::TempDir temp_;
    std::filesystem::path dir_;
    std::string error_;
    std::string user_;
    std::string password_;
    bool created_user_ = false;
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
};

}  // namespace remote::ssh::test
