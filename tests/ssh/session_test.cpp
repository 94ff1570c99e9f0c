// The SSH session's pieces that need no server: the client configuration, key loading,
// the host-key messages, the input refusals and a connection nobody answers.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <thread>

#include "platform/unique_fd.h"
#include "ssh/authenticate.h"
#include "ssh/client_config.h"
#include "ssh/ssh_session.h"
#include "support/support.h"

namespace remote::ssh {
namespace {

using namespace std::chrono_literals;
using State = session::Status::State;

struct SessionFree {
    void operator()(ssh_session s) const { ssh_free(s); }
};
using Session = std::unique_ptr<std::remove_pointer_t<ssh_session>, SessionFree>;

TEST(SshClientConfig, DropsOnlyTheKeyExchangesThisLibsshLacks) {
    const Session session(ssh_new());
    auto applied = apply_client_config(session.get());
    ASSERT_TRUE(applied) << applied.error();
    // libssh 0.10 has no hybrid post-quantum exchange and no DH groups 15 and 17; every other
    // preferred name must survive, or the configuration silently differs from ours.
    EXPECT_EQ(applied->dropped, (std::vector<std::string>{"key exchange: mlkem768x25519-sha256",
                                                          "key exchange: diffie-hellman-group17-sha512",
                                                          "key exchange: diffie-hellman-group15-sha512"}));
}

TEST(SshClientConfig, SupportedNamesKeepOrderAndReportTheRest) {
    const Session session(ssh_new());
    const std::string_view names[] = {"aes128-ctr", "no-such-cipher", "chacha20-poly1305@openssh.com"};
    std::vector<std::string_view> dropped;
    EXPECT_EQ(supported_names(session.get(), SSH_OPTIONS_CIPHERS_C_S, names, &dropped),
              (std::vector<std::string_view>{"aes128-ctr", "chacha20-poly1305@openssh.com"}));
    EXPECT_EQ(dropped, (std::vector<std::string_view>{"no-such-cipher"}));
}

TEST(SshHostKeyMessage, NamesHostPortAndKeys) {
    const HostKeyIdentity a{"ssh-ed25519", "SHA256:aaa"};
    const HostKeyIdentity b{"ecdsa-sha2-nistp256", "SHA256:bbb"};
    const struct {
        HostKeyProblem problem;
        const char* message;
    } cases[] = {
        {{HostKeyProblem::Unpinned{a}}, "SSH host key for h.example:2222 needs explicit trust: ssh-ed25519 SHA256:aaa"},
        {{HostKeyProblem::Changed{a, b}},
         "SSH host key changed for h.example:2222. Expected ssh-ed25519 SHA256:aaa; received ecdsa-sha2-nistp256 "
         "SHA256:bbb. Connection blocked."},
        {{HostKeyProblem::StoreUnavailable{"bad json"}}, "SSH host-key store is unavailable: bad json"},
    };
    for (const auto& c : cases) EXPECT_EQ(host_key_problem_message("h.example", 2222, c.problem), c.message);
}

TEST(SshPrivateKey, LoadErrorsSayWhy) {
    test::TempDir dir;
    const auto plain = dir / "plain";
    const auto locked = dir / "locked";
    test::run("ssh-keygen -q -t ed25519 -N '' -f " + plain.string());
    test::run("ssh-keygen -q -t ed25519 -N 'pass phrase' -f " + locked.string());
    test::write_file(dir / "garbage", "-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n-----END OPENSSH PRIVATE KEY-----\n");
    const platform::Secret right("pass phrase");
    const platform::Secret wrong("pass-phrase");
    const struct {
        std::filesystem::path path;
        const platform::Secret* passphrase;
        const char* error;  // nullptr: loads
    } cases[] = {
        {plain, nullptr, nullptr},
        {locked, &right, nullptr},
        {locked, nullptr, "the key is encrypted and REMOTE_SSH_KEY_PASSPHRASE is not set"},
        {locked, &wrong, "wrong passphrase or damaged key"},
        {dir / "garbage", nullptr, "not a private key this client can read"},
        {dir / "missing", nullptr, "No such file or directory"},
        {dir.path(), nullptr, "not a regular file"},
    };
    for (const auto& c : cases) {
        auto key = load_private_key(c.path, c.passphrase);
        if (c.error == nullptr) {
            ASSERT_TRUE(key) << c.path << ": " << key.error();
            ssh_key_free(*key);
        } else {
            ASSERT_FALSE(key) << c.path;
            EXPECT_EQ(key.error(), c.error) << c.path;
        }
    }
}

// A session whose worker cannot reach anything: the handle's refusals still hold.
SshHandle unreachable_session(const test::TempDir& dir, std::string host = "127.0.0.1") {
    SshConnectRequest request;
    request.host = std::move(host);
    request.port = 1;  // nothing listens on tcpmux
    request.user = "nobody";
    request.known_hosts_path = dir / "known-hosts.json";
    request.credentials = SshCredentials{SshCredentials::Password{platform::Secret("x")}};
    auto handle = start_ssh(std::move(request));
    EXPECT_TRUE(handle) << handle.error();
    return std::move(*handle);
}

TEST(SshSession, UnreachableServerFailsAndClosesItsInput) {
    test::TempDir dir;
    auto handle = unreachable_session(dir);
    EXPECT_EQ(handle.terminal().columns(), 80u);
    EXPECT_EQ(handle.terminal().rows(), 24u);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!handle.input_closed() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(handle.status(), session::Status::failed("connect: Connection refused"));
    EXPECT_EQ(handle.host_key_problem(), std::nullopt);
    EXPECT_TRUE(handle.poll()) << "the new status is news once";
    EXPECT_FALSE(handle.poll()) << "no output arrived";
    // Refusals come in a fixed order: emptiness and size before the queue's state.
    EXPECT_EQ(handle.send_bytes("").error(), ssh_input_empty_text);
    EXPECT_EQ(handle.send_bytes(std::string(ssh_input_limit + 1, 'x')).error(), ssh_input_too_large_text);
    EXPECT_EQ(handle.send_bytes(std::string(ssh_input_limit, 'x')).error(), ssh_input_closed_text);
    EXPECT_FALSE(std::filesystem::exists(dir / "known-hosts.json"));
}

// A name with no address fails with the same words as for any other protocol.
TEST(SshSession, UnresolvedHostFailsWithTheSharedText) {
    test::TempDir dir;
    auto handle = unreachable_session(dir, "");  // answered without asking a name server
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (handle.status().state == State::Connecting && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(handle.status(), session::Status::failed("connect: could not resolve to any address"));
}

// A server that takes the connection and never says a word cannot hold the worker past its
// connect limit (libssh alone would wait for its blocking-call timeout, an hour).
TEST(SshSession, SilentServerFailsAtTheConnectLimit) {
    test::TempDir dir;
    platform::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener.get(), 4), 0);  // the kernel completes the connection; nobody accepts
    ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);

    SshConnectRequest request;
    request.host = "127.0.0.1";
    request.port = ntohs(address.sin_port);
    request.user = "nobody";
    request.known_hosts_path = dir / "known-hosts.json";
    request.credentials = SshCredentials{SshCredentials::Password{platform::Secret("x")}};
    request.connect_limit = 300ms;
    const auto started = std::chrono::steady_clock::now();
    auto handle = start_ssh(std::move(request));
    ASSERT_TRUE(handle) << handle.error();
    const auto deadline = started + 15s;
    while (handle->status().state == State::Connecting && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(handle->status(), session::Status::failed("connect: Connection timed out"));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
}

}  // namespace
}  // namespace remote::ssh
