// SSH sessions against a real sshd on 127.0.0.1.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "ssh/known_hosts.h"
#include "ssh/ssh_session.h"
#include "ssh/sshd_server.h"
#include "vt/screen_text.h"

namespace remote::ssh::test {
namespace {

using namespace std::chrono_literals;
using State = session::Status::State;

class SshSessionPeer : public ::testing::Test {
protected:
    void SetUp() override {
        if (!server.error().empty()) GTEST_SKIP() << server.error();
    }

    void pin_server_key() {
        ASSERT_TRUE(trust_host_key(server.known_hosts(), "127.0.0.1", server.port(), server.host_key()));
    }

    SshConnectRequest password_request(std::string password) {
        SshConnectRequest request;
        request.host = "127.0.0.1";
        request.port = server.port();
        request.user = server.user();
        request.known_hosts_path = server.known_hosts();
        request.credentials = SshCredentials{SshCredentials::Password{platform::Secret(password)}};
        return request;
    }

    SshConnectRequest key_request(std::filesystem::path key, std::optional<std::string> passphrase) {
        SshConnectRequest request = password_request("");
        std::optional<platform::Secret> secret;
        if (passphrase) secret.emplace(*passphrase);
        request.credentials = SshCredentials{SshCredentials::PublicKey{std::move(key), std::move(secret)}};
        return request;
    }

    SshHandle start(SshConnectRequest request) {
        auto handle = start_ssh(std::move(request));
        EXPECT_TRUE(handle) << handle.error();
        return std::move(*handle);
    }

    // Drains output as the UI would, until `done` holds or 20 s pass.
    static bool wait_until(SshHandle& handle, const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline) {
            handle.poll();
            if (done()) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }
    static bool wait_for_state(SshHandle& handle, State state) {
        return wait_until(handle, [&] { return handle.status().state == state; });
    }
    static bool wait_for_end(SshHandle& handle) {
        return wait_until(handle, [&] {
            const auto state = handle.status().state;
            return state != State::Connecting && state != State::Connected;
        });
    }
    static std::string screen(const SshHandle& handle) {
        std::string text;
        for (std::size_t r = 0; r < handle.terminal().rows(); ++r)
            text += vt::testing::row_text(handle.terminal(), r) + "\n";
        return text;
    }
    static bool screen_shows(SshHandle& handle, const std::string& needle) {
        return wait_until(handle, [&] { return screen(handle).find(needle) != std::string::npos; });
    }

    SshdServer server;
};

TEST_F(SshSessionPeer, PasswordLoginRunsAShellOnAnXtermPtyOf80By24) {
    if (!server.has_password_user()) GTEST_SKIP() << "password login needs a throwaway user (run as root)";
    pin_server_key();
    auto handle = start(password_request(server.password()));
    ASSERT_TRUE(wait_for_state(handle, State::Connected)) << handle.status().message;
    ASSERT_TRUE(handle.send_bytes("echo \"T=$TERM S=$(stty size) $((6*7))\"\r"));
    EXPECT_TRUE(screen_shows(handle, "T=xterm-256color S=24 80 42")) << screen(handle);

    const std::string log = server.log();
    EXPECT_NE(log.find("Accepted password for " + server.user()), std::string::npos);
    EXPECT_NE(log.find("kex: algorithm: curve25519-sha256"), std::string::npos) << "our first usable key exchange";
    EXPECT_NE(log.find("host key algorithm: ssh-ed25519"), std::string::npos);
    EXPECT_NE(log.find("cipher: chacha20-poly1305@openssh.com"), std::string::npos);
    EXPECT_EQ(log.find(server.password()), std::string::npos);
    EXPECT_EQ(log.find("method none"), std::string::npos) << "no other method is probed";
}

// The grid's new size reaches the shell as a window change; the screen's answers to status
// requests reach the program that asked.
TEST_F(SshSessionPeer, ResizeReachesTheShellAndStatusRequestsAreAnswered) {
    pin_server_key();
    auto handle = start(key_request(server.key_plain(), std::nullopt));
    ASSERT_TRUE(wait_for_state(handle, State::Connected)) << handle.status().message;
    EXPECT_TRUE(handle.resize(PtySize{132, 43}));
    EXPECT_FALSE(handle.resize(PtySize{132, 43})) << "the same size again changes nothing";
    EXPECT_EQ(handle.terminal().columns(), 132u);
    ASSERT_TRUE(handle.send_bytes("echo \"S=$(stty size) C=$(tput cols)\"\r"));
    EXPECT_TRUE(screen_shows(handle, "S=43 132 C=132")) << screen(handle);

    // The shell asks for the cursor position (DSR 6) with the pty in raw mode and prints the
    // answer it reads back, escaped so that the screen shows it as text.
    ASSERT_TRUE(
        handle.send_bytes("clear; stty raw -echo; printf '\\033[5;9H\\033[6n'; "
                          "r=$(dd bs=1 count=6 2>/dev/null | od -An -c | tr -d ' '); "
                          "stty sane; echo \"R=$r\"\r"));
    EXPECT_TRUE(screen_shows(handle, "R=033[5;9R")) << screen(handle);
}

TEST_F(SshSessionPeer, KeyLogin) {
    pin_server_key();
    const struct {
        const char* name;
        std::filesystem::path key;
        std::optional<std::string> passphrase;
        const char* server_saw;
    } cases[] = {
        {"ed25519", server.key_plain(), std::nullopt, "ED25519"},
        {"ed25519 with passphrase", server.key_protected(), SshdServer::key_passphrase, "ED25519"},
        // An RSA key signs with the best hash the server lists in server-sig-algs.
        {"rsa", server.key_rsa(), std::nullopt, "pkalg rsa-sha2-512"},
    };
    for (const auto& c : cases) {
        auto handle = start(key_request(c.key, c.passphrase));
        EXPECT_TRUE(wait_for_state(handle, State::Connected)) << c.name << ": " << handle.status().message;
        EXPECT_NE(server.log().find(c.server_saw), std::string::npos) << c.name;
    }
    EXPECT_NE(server.log().find("Accepted publickey for " + server.user()), std::string::npos);
}

TEST_F(SshSessionPeer, RefusedOrUnreadableCredentialsFail) {
    pin_server_key();
    const auto missing = server.known_hosts().parent_path() / "no-such-key";
    struct Case {
        const char* name;
        SshConnectRequest request;
        std::string message;
    };
    std::vector<Case> cases;
    cases.push_back({"missing key file", key_request(missing, std::nullopt),
                     "load key " + missing.string() + ": No such file or directory"});
    cases.push_back({"encrypted key, no passphrase", key_request(server.key_protected(), std::nullopt),
                     "load key " + server.key_protected().string() +
                         ": the key is encrypted and REMOTE_SSH_KEY_PASSPHRASE is not set"});
    cases.push_back({"wrong passphrase", key_request(server.key_protected(), "wrong"),
                     "load key " + server.key_protected().string() + ": wrong passphrase or damaged key"});
    if (server.has_password_user()) {
        cases.push_back({"wrong password", password_request("wrong-" + server.password()), "Authentication failed"});
    }
    for (auto& c : cases) {
        auto handle = start(std::move(c.request));
        ASSERT_TRUE(wait_for_end(handle)) << c.name;
        EXPECT_EQ(handle.status(), session::Status::failed(c.message)) << c.name;
        EXPECT_EQ(handle.host_key_problem(), std::nullopt) << c.name;
    }
    // Keys that could not be loaded never reached the server.
    EXPECT_EQ(server.log().find("method publickey"), std::string::npos);
}

TEST_F(SshSessionPeer, UnknownHostKeyNeedsExplicitTrustThenConnects) {
    auto first = start(key_request(server.key_plain(), std::nullopt));
    ASSERT_TRUE(wait_for_end(first));
    const HostKeyIdentity key = server.host_key();
    const std::string where = "127.0.0.1:" + std::to_string(server.port());
    EXPECT_EQ(first.status(), session::Status::failed("SSH host key for " + where + " needs explicit trust: " +
                                                      key.algorithm + " " + key.fingerprint));
    EXPECT_EQ(first.host_key_problem(), HostKeyProblem{HostKeyProblem::Unpinned{key}});
    EXPECT_FALSE(std::filesystem::exists(server.known_hosts())) << "checking must not write the store";
    EXPECT_EQ(server.log().find("userauth-request"), std::string::npos) << "no login before trust";

    ASSERT_TRUE(trust_host_key(server.known_hosts(), "127.0.0.1", server.port(), key));
    auto second = start(key_request(server.key_plain(), std::nullopt));
    EXPECT_TRUE(wait_for_state(second, State::Connected)) << second.status().message;
    EXPECT_EQ(second.host_key_problem(), std::nullopt);
}

TEST_F(SshSessionPeer, ChangedHostKeyIsBlockedBeforeAnyLogin) {
    pin_server_key();
    const HostKeyIdentity pinned = server.host_key();
    ASSERT_TRUE(server.swap_host_key());
    const HostKeyIdentity presented = server.host_key();
    ASSERT_NE(pinned, presented);
    const std::string store_before = remote::test::read_file(server.known_hosts());

    auto handle = start(key_request(server.key_plain(), std::nullopt));
    ASSERT_TRUE(wait_for_end(handle));
    EXPECT_EQ(handle.status(),
              session::Status::failed("SSH host key changed for 127.0.0.1:" + std::to_string(server.port()) +
                                      ". Expected " + pinned.algorithm + " " + pinned.fingerprint + "; received " +
                                      presented.algorithm + " " + presented.fingerprint + ". Connection blocked."));
    EXPECT_EQ(handle.host_key_problem(), (HostKeyProblem{HostKeyProblem::Changed{pinned, presented}}));
    EXPECT_EQ(remote::test::read_file(server.known_hosts()), store_before);
    const std::string log = server.log();
    EXPECT_NE(log.find("kex: algorithm"), std::string::npos) << "the key exchange did run";
    EXPECT_EQ(log.find("userauth-request"), std::string::npos) << "no authentication may be attempted";
    EXPECT_EQ(log.find("Accepted"), std::string::npos);
}

TEST_F(SshSessionPeer, UnreadableTrustStoreFailsTheKeyExchange) {
    remote::test::write_file(server.known_hosts(), "{not json", 0600);
    auto handle = start(key_request(server.key_plain(), std::nullopt));
    ASSERT_TRUE(wait_for_end(handle));
    const auto problem = handle.host_key_problem();
    ASSERT_TRUE(problem && std::holds_alternative<HostKeyProblem::StoreUnavailable>(problem->reason));
    const auto& message = std::get<HostKeyProblem::StoreUnavailable>(problem->reason).message;
    EXPECT_FALSE(message.empty());
    EXPECT_EQ(handle.status(), session::Status::failed("SSH host-key store is unavailable: " + message));
}

TEST_F(SshSessionPeer, ExitInTheShellClosesAndLaterInputIsRefused) {
    pin_server_key();
    auto handle = start(key_request(server.key_plain(), std::nullopt));
    ASSERT_TRUE(wait_for_state(handle, State::Connected)) << handle.status().message;
    ASSERT_TRUE(handle.send_bytes("exit\r"));
    ASSERT_TRUE(wait_for_end(handle));
    EXPECT_EQ(handle.status(), session::Status::closed());
    ASSERT_TRUE(wait_until(handle, [&] { return handle.input_closed(); }));
    EXPECT_EQ(handle.send_bytes("ls\r").error(), ssh_input_closed_text);
    EXPECT_EQ(handle.send_text("ls\r").error(), ssh_input_closed_text);
    // The client said goodbye as an application disconnect.
    EXPECT_TRUE(wait_until(handle, [&] { return server.log().find("Received disconnect") != std::string::npos; }));
    EXPECT_NE(server.log().find(":11:"), std::string::npos) << server.log();
}

TEST_F(SshSessionPeer, InputSizeLimitsAndDeliveryReplies) {
    pin_server_key();
    auto handle = start(key_request(server.key_plain(), std::nullopt));
    ASSERT_TRUE(wait_for_state(handle, State::Connected)) << handle.status().message;
    ASSERT_TRUE(handle.send_bytes("stty -echo; cat > /dev/null\r"));

    EXPECT_EQ(handle.send_bytes("").error(), ssh_input_empty_text);
    EXPECT_EQ(handle.send_text("").error(), ssh_input_empty_text);
    EXPECT_EQ(handle.send_bytes(std::string(65537, 'x')).error(), "SSH input exceeds the 64 KiB per-operation limit");
    auto answer = handle.send_text(std::string(65536, 'x'));
    ASSERT_TRUE(answer) << answer.error();
    std::optional<SshInputResult> delivered;
    ASSERT_TRUE(wait_until(handle, [&] {
        auto taken = answer->try_take();
        if (taken) delivered = *taken;
        return delivered.has_value() || taken.error() == platform::TryTakeError::SenderGone;
    }));
    ASSERT_TRUE(delivered.has_value()) << "the worker dropped the reply";
    EXPECT_TRUE(*delivered);
}

TEST_F(SshSessionPeer, InputQueueRefusesWhenTheWorkerIsStalled) {
    pin_server_key();
    auto handle = start(key_request(server.key_plain(), std::nullopt));
    ASSERT_TRUE(wait_for_state(handle, State::Connected)) << handle.status().message;
    // Flood output and stop draining: the worker blocks on the full output queue.
    ASSERT_TRUE(handle.send_bytes("yes\r"));
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (handle.queued_output() < ssh_output_capacity && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(handle.queued_output(), ssh_output_capacity);
    std::this_thread::sleep_for(50ms);
    for (std::size_t i = 0; i < ssh_input_capacity; ++i) ASSERT_TRUE(handle.send_bytes("\x03")) << i;
    EXPECT_EQ(handle.send_bytes("\x03").error(), ssh_input_busy_text);
    EXPECT_EQ(handle.send_text("x").error(), ssh_input_busy_text);
    // Draining lets the worker go on and take the queued input (Control-C stops `yes`). The
    // shell may still be handling the last interrupts when the command arrives and drop that
    // line, so the command is typed again until its output shows.
    const auto until = std::chrono::steady_clock::now() + 20s;
    bool shown = false;
    while (!shown && std::chrono::steady_clock::now() < until) {
        ASSERT_TRUE(wait_until(handle, [&] { return handle.send_bytes("echo drained-$((1+1))\r").has_value(); }));
        const auto retry = std::chrono::steady_clock::now() + 2s;
        while (!shown && std::chrono::steady_clock::now() < retry) {
            handle.poll();
            shown = screen(handle).find("drained-2") != std::string::npos;
            std::this_thread::sleep_for(5ms);
        }
    }
    EXPECT_TRUE(shown) << screen(handle);
}

// An idle shell stays open: the worker keeps the connection alive with messages the server
// ignores (sshd logs each one), and the shell still answers afterwards.
TEST_F(SshSessionPeer, IdleShellStaysOpenAndIsKeptAlive) {
    pin_server_key();
    auto request = key_request(server.key_plain(), std::nullopt);
    request.keepalive_interval = 200ms;
    auto handle = start(std::move(request));
    ASSERT_TRUE(wait_for_state(handle, State::Connected)) << handle.status().message;
    const auto ignored = [&] {
        const std::string log = server.log();
        std::size_t count = 0;
        for (auto at = log.find("Received SSH2_MSG_IGNORE"); at != std::string::npos;
             at = log.find("Received SSH2_MSG_IGNORE", at + 1))
            ++count;
        return count;
    };
    ASSERT_TRUE(wait_until(handle, [&] { return ignored() >= 3; })) << server.log();
    EXPECT_EQ(handle.status(), session::Status::connected());
    ASSERT_TRUE(handle.send_bytes("echo still-$((2+3))\r"));
    EXPECT_TRUE(screen_shows(handle, "still-5")) << screen(handle);
}

// A server that completes the key exchange and then answers nothing (here the login hangs on
// a slow authorized-keys command) cannot hold the attempt past its connect limit.
TEST(SshSessionPeerSlowLogin, LoginThatNeverAnswersFailsAtTheConnectLimit) {
    // The authorized keys come only from the command (a Match block overrides the fixture's file).
    SshdServer slow(
        "AuthorizedKeysCommand /bin/sleep 15\nAuthorizedKeysCommandUser nobody\n"
        "Match all\n    AuthorizedKeysFile none\n");
    if (!slow.error().empty()) GTEST_SKIP() << slow.error();
    ASSERT_TRUE(trust_host_key(slow.known_hosts(), "127.0.0.1", slow.port(), slow.host_key()));
    SshConnectRequest request;
    request.host = "127.0.0.1";
    request.port = slow.port();
    request.user = slow.user();
    request.known_hosts_path = slow.known_hosts();
    request.credentials = SshCredentials{SshCredentials::PublicKey{slow.key_plain(), std::nullopt}};
    request.connect_limit = 3s;
    const auto started = std::chrono::steady_clock::now();
    auto handle = start_ssh(std::move(request));
    ASSERT_TRUE(handle) << handle.error();
    while (handle->status().state == State::Connecting && std::chrono::steady_clock::now() < started + 12s) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(handle->status(), session::Status::failed("connect: Connection timed out")) << handle->status().message;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 6s);
    EXPECT_NE(slow.log().find("AuthorizedKeysCommand"), std::string::npos) << "the login reached the command";
}

TEST_F(SshSessionPeer, DroppingTheHandleWhileConnectingLetsTheWorkerFinishAndLeave) {
    pin_server_key();
    std::shared_ptr<const session::StatusSlot> status;
    {
        auto handle = start(key_request(server.key_plain(), std::nullopt));
        status = handle.status_slot();
    }
    // The worker still logs in, finds nobody listening, and disconnects on its own.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (server.log().find("Received disconnect") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    const std::string log = server.log();
    EXPECT_NE(log.find("Accepted publickey"), std::string::npos);
    EXPECT_NE(log.find("Received disconnect"), std::string::npos) << log;
    EXPECT_EQ(status->get(), session::Status::closed());
}

}  // namespace
}  // namespace remote::ssh::test
