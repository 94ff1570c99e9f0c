// SSH sessions against a real sshd on 127.0.0.1.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "ssh/authenticate.h"
#include "ssh/known_hosts.h"
#include "ssh/ssh_session.h"
#include "ssh/sshd_server.h"
#include "vt/screen_text.h"

namespace remote::ssh::test {
namespace {

using namespace std::chrono_literals;
using State = session::Status::State;

// Each test gets its own SshdServer; SetUp skips the test, reporting why, when that server did not
// start. Each server has its own known-hosts path, which the tests expect to be absent until a key
// is pinned.
class SshSessionPeer : public ::testing::Test {
protected:
    void SetUp() override {
        if (!server.error().empty()) GTEST_SKIP() << server.error();
    }

    void pin_server_key() {
        ASSERT_TRUE(trust_host_key(server.known_hosts(), "127.0.0.1", server.port(), server.host_key()));
    }

    // Base request with password credentials; the other builders start from it and replace only
    // the credentials.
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
        // Without a passphrase, the session asks for one once it finds the key encrypted.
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
        // Every wait gives up after 20 s, so a hung session fails the test instead of blocking it.
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline) {
            // poll feeds queued output to the terminal, and the condition is tested after each
            // poll, so screen checks see the latest output.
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
            // Any state other than Connecting or Connected counts as ended, whether failed or
            // closed.
            return state != State::Connecting && state != State::Connected;
        });
    }
    // Waits for a question newer than `after`; none when the session ended first.
    static std::optional<session::SecretPrompt> wait_for_prompt(SshHandle& handle, std::uint32_t after = 0) {
        std::optional<session::SecretPrompt> prompt;
        wait_until(handle, [&] {
            const auto status = handle.status();
            // Prompt serials grow with each question, so a serial not above after is the one
            // already answered and is skipped.
            if (status.prompt && status.prompt->serial > after) prompt = status.prompt;
            // The wait also stops once the status is no longer live, and then nullopt is returned.
            return prompt.has_value() || !status.is_live();
        });
        return prompt;
    }
    // Answers every question with `answer` until the session ends or connects; the questions seen.
    static std::vector<session::SecretPrompt> answer_all(SshHandle& handle, const std::string& answer) {
        std::vector<session::SecretPrompt> seen;
        // Each round waits for a prompt newer than the last one seen, so the same wrong answer
        // makes a refused login ask again until the server stops.
        while (auto prompt = wait_for_prompt(handle, seen.empty() ? 0 : seen.back().serial)) {
            seen.push_back(*prompt);
            handle.answer_secret(prompt->serial, platform::Secret(answer));
            // At most eleven questions are answered, so a session that keeps asking cannot hold
            // the loop.
            if (seen.size() > 10) break;
        }
        return seen;
    }
    static std::string screen(const SshHandle& handle) {
        // Joins every terminal row, each followed by a newline, for searches and failure messages.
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
    // Password login needs a user whose password the fixture knows; without one the test is
    // skipped.
    if (!server.has_password_user()) GTEST_SKIP() << "password login needs a throwaway user (run as root)";
    pin_server_key();
    auto handle = start(password_request(server.password()));
    ASSERT_TRUE(wait_for_state(handle, State::Connected)) << handle.status().message;
    // The shell expands TERM, the pty size and $((6*7)). The echoed command line still shows the
    // unexpanded text, so only the executed command can put 42 on the screen.
    ASSERT_TRUE(handle.send_bytes("echo \"T=$TERM S=$(stty size) $((6*7))\"\r"));
    EXPECT_TRUE(screen_shows(handle, "T=xterm-256color S=24 80 42")) << screen(handle);

    const std::string log = server.log();
    EXPECT_NE(log.find("Accepted password for " + server.user()), std::string::npos);
    // The log checks show the negotiated key exchange, host-key algorithm and cipher, that the
    // password is never logged, and that the client never probes the none method.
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
    // resize reports whether the size changed, so a second identical call returns false. The local
    // grid takes the new width at once.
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
    // The cursor-position reply is ESC [ 5 ; 9 R, six bytes, matching the row 5, column 9 move
    // just before. od prints ESC as 033 and tr drops the spaces, giving the text R=033[5;9R.
    EXPECT_TRUE(screen_shows(handle, "R=033[5;9R")) << screen(handle);
}

TEST_F(SshSessionPeer, KeyLogin) {
    pin_server_key();
    // Each case gives a key file, its passphrase if it has one, and a text the server log must
    // contain for that key type.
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
        // Each key opens a new connection with the pinned host key.
        EXPECT_TRUE(wait_for_state(handle, State::Connected)) << c.name << ": " << handle.status().message;
        EXPECT_NE(server.log().find(c.server_saw), std::string::npos) << c.name;
    }
    EXPECT_NE(server.log().find("Accepted publickey for " + server.user()), std::string::npos);
}

TEST_F(SshSessionPeer, RefusedOrUnreadableCredentialsFail) {
    pin_server_key();
    // A path in the server's directory where no file exists.
    const auto missing = server.known_hosts().parent_path() / "no-such-key";
    struct Case {
        const char* name;
        SshConnectRequest request;
        std::string message;
    };
    std::vector<Case> cases;
    // Key loading errors read "load key <path>: <reason>", and the session ends failed without
    // asking anything.
    cases.push_back({"missing key file", key_request(missing, std::nullopt),
                     "load key " + missing.string() + ": No such file or directory"});
    cases.push_back({"wrong passphrase", key_request(server.key_protected(), "wrong"),
                     "load key " + server.key_protected().string() + ": wrong passphrase or damaged key"});
    if (server.has_password_user()) {
        cases.push_back({"wrong password", password_request("wrong-" + server.password()), "Authentication failed"});
    }
    for (auto& c : cases) {
        auto handle = start(std::move(c.request));
        ASSERT_TRUE(wait_for_end(handle)) << c.name;
        // Credential failures are not host-key problems, so host_key_problem stays empty.
        EXPECT_EQ(handle.status(), session::Status::failed(c.message)) << c.name;
        EXPECT_EQ(handle.host_key_problem(), std::nullopt) << c.name;
    }
    // Keys that could not be loaded never reached the server.
    EXPECT_EQ(server.log().find("method publickey"), std::string::npos);
}

TEST_F(SshSessionPeer, EncryptedKeyAsksForItsPassphraseOnTheSameConnection) {
    pin_server_key();
    // The log size at this point marks where this connection's lines start.
    const std::size_t before = server.log().size();
    auto handle = start(key_request(server.key_protected(), std::nullopt));
    const auto first = wait_for_prompt(handle);
    ASSERT_TRUE(first) << handle.status().message;
    EXPECT_EQ(first->prompt, "Passphrase for " + server.key_protected().string());
    // The first question carries no retry text.
    EXPECT_EQ(first->retry, "");
    // An answer to a question no longer asked is not taken.
    EXPECT_FALSE(handle.answer_secret(first->serial + 1, platform::Secret("stale")));
    ASSERT_TRUE(handle.answer_secret(first->serial, platform::Secret("wrong")));
    const auto second = wait_for_prompt(handle, first->serial);
    ASSERT_TRUE(second) << handle.status().message;
    // A wrong passphrase brings a new question with a higher serial and the retry text.
    EXPECT_EQ(second->retry, "Wrong passphrase");
    ASSERT_TRUE(handle.answer_secret(second->serial, platform::Secret(SshdServer::key_passphrase)));
    ASSERT_TRUE(wait_for_state(handle, State::Connected)) << handle.status().message;
    // Once connected, no question is left open.
    EXPECT_FALSE(handle.status().prompt);
    const std::string log = server.log();
    EXPECT_NE(log.find("Accepted publickey for " + server.user()), std::string::npos);
    // One SSH client throughout: the worker waited on its connection. (Connections that close
    // before the version exchange, such as the fixture's readiness probe, may be logged late.)
    const std::string_view client = "remote software version libssh";
    // The client's version line must appear once after the mark: a second match would mean the
    // wrong passphrase cost a new connection.
    const auto ours = log.find(client, before);
    EXPECT_NE(ours, std::string::npos);
    EXPECT_EQ(log.find(client, ours + 1), std::string::npos) << log;
}

TEST_F(SshSessionPeer, PasswordAskedAgainAfterARefusalUntilTheServerStops) {
    if (!server.has_password_user()) GTEST_SKIP() << "password login needs a throwaway user (run as root)";
    pin_server_key();
    auto asked = password_request("");
    // A password credential with no secret makes the session ask for it.
    asked.credentials = SshCredentials{SshCredentials::Password{std::nullopt}};

    {
        auto handle = start(std::move(asked));
        const auto first = wait_for_prompt(handle);
        ASSERT_TRUE(first) << handle.status().message;
        EXPECT_EQ(first->prompt, "Password for " + server.user() + "@127.0.0.1");
        handle.answer_secret(first->serial, platform::Secret("wrong"));
        const auto second = wait_for_prompt(handle, first->serial);
        ASSERT_TRUE(second) << handle.status().message;
        // A refused password brings a new question carrying the server's refusal as its retry
        // text.
        EXPECT_EQ(second->retry, "Authentication failed");
        handle.answer_secret(second->serial, platform::Secret(server.password()));
        ASSERT_TRUE(wait_for_state(handle, State::Connected)) << handle.status().message;
    }
    {
        auto again = password_request("");
        again.credentials = SshCredentials{SshCredentials::Password{std::nullopt}};
        auto handle = start(std::move(again));
        // Always answering wrong, the session ends when the server gives up. It asks at least
        // twice and no more than max_secret_asks times.
        const auto seen = answer_all(handle, "wrong");
        ASSERT_TRUE(wait_for_end(handle));
        EXPECT_EQ(handle.status().message, "Authentication failed");
        EXPECT_GE(seen.size(), 2u);
        EXPECT_LE(seen.size(), static_cast<std::size_t>(max_secret_asks));
    }
    {
        auto cancelled = password_request("");
        cancelled.credentials = SshCredentials{SshCredentials::Password{std::nullopt}};
        auto handle = start(std::move(cancelled));
        const auto prompt = wait_for_prompt(handle);
        ASSERT_TRUE(prompt);
        // Answering with nullopt cancels the login, and the session ends failed with its own text.
        handle.answer_secret(prompt->serial, std::nullopt);
        ASSERT_TRUE(wait_for_end(handle));
        EXPECT_EQ(handle.status().message, "Login cancelled");
    }
    // Across all three sessions the password never reaches the server's log.
    EXPECT_EQ(server.log().find(server.password()), std::string::npos);
}

// An ssh-agent of the test's own on a socket in the test's directory.
class Agent {
public:
    // Starts ssh-agent on the given socket and reads its process id from the printed output; at +
    // 14 skips the 14 characters of "SSH_AGENT_PID=". If the marker is missing, pid_ stays -1 and
    // running() is false.
    explicit Agent(const std::filesystem::path& socket) : socket_(socket) {
        const std::string out = remote::test::run("ssh-agent -a " + socket.string() + " 2>&1");
        const auto at = out.find("SSH_AGENT_PID=");
        if (at != std::string::npos) pid_ = std::atoi(out.c_str() + at + 14);
    }
    ~Agent() {
        // Only an agent that was started is signalled.
        if (pid_ > 0) ::kill(pid_, SIGTERM);
    }
    bool running() const { return pid_ > 0; }
    bool add(const std::filesystem::path& key) const {
        // Runs ssh-add with the agent's socket in its environment; exit status 0 counts as added.
        return std::system(
                   ("SSH_AUTH_SOCK=" + socket_.string() + " ssh-add -q " + key.string() + " 2>/dev/null").c_str()) == 0;
    }

private:
    std::filesystem::path socket_;
    pid_t pid_ = -1;
};

TEST_F(SshSessionPeer, AgentThenTheUsualKeysThenThePassword) {
    pin_server_key();
    const auto dir = server.known_hosts().parent_path();
    Agent agent(dir / "agent.sock");
    ASSERT_TRUE(agent.running());
    remote::test::ScopedEnv env;
    // Points SSH_AUTH_SOCK at this test's agent for the sessions started below.
    env.set("SSH_AUTH_SOCK", (dir / "agent.sock").string());
    // A key the server does not know, in the agent and as a file with its public half.
    const auto stranger = dir / "id_stranger";
    // -N '' writes an unencrypted key pair, id_stranger and id_stranger.pub, that the server's
    // authorized keys do not hold.
    ASSERT_EQ(std::system(("ssh-keygen -q -t ed25519 -N '' -f " + stranger.string()).c_str()), 0);
    ASSERT_TRUE(agent.add(stranger));
    // The agent at that socket holds one key so far, the stranger.
    EXPECT_EQ(agent_identity_count(dir / "agent.sock"), 1u);

    // Builds a request from the agent, the listed key files and, as the cases below show, a
    // password asked for last.
    const auto usual = [&](std::vector<std::filesystem::path> candidates) {
        SshConnectRequest request = password_request("");
        request.credentials = SshCredentials{SshCredentials::AgentAndKeys{true, std::move(candidates), std::nullopt}};
        return request;
    };
    {
        // Neither the agent's key nor the file is taken; the password is asked last.
        auto handle = start(usual({dir / "missing", stranger}));
        const auto seen = answer_all(handle, "wrong");
        ASSERT_TRUE(wait_for_end(handle));
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.front().prompt, "Password for " + server.user() + "@127.0.0.1");
        // The failure text lists what was tried in order: the agent with its key count, each
        // existing file with its outcome, then the password. The missing file is not listed.
        EXPECT_EQ(handle.status().message,
                  "Authentication failed: tried agent (1 key), " + stranger.string() + ": refused, password");
    }
    {
        // The encrypted key's passphrase is asked once the server takes its public half.
        auto handle = start(usual({stranger, server.key_protected()}));
        const auto prompt = wait_for_prompt(handle);
        ASSERT_TRUE(prompt) << handle.status().message;
        EXPECT_EQ(prompt->prompt, "Passphrase for " + server.key_protected().string());
        handle.answer_secret(prompt->serial, platform::Secret(SshdServer::key_passphrase));
        EXPECT_TRUE(wait_for_state(handle, State::Connected)) << handle.status().message;
    }
    {
        // The agent holding an authorized key logs in without a question.
        ASSERT_TRUE(agent.add(server.key_plain()));
        auto handle = start(usual({}));
        EXPECT_TRUE(wait_for_state(handle, State::Connected)) << handle.status().message;
    }
}

// A server that wants the password and then its own question (keyboard-interactive, through
// PAM): both are asked in turn on the one connection.
TEST(SshSessionPeerTwoFactors, PasswordThenTheServersOwnQuestion) {
    // The server requires a password and then a keyboard-interactive round.
    SshdServer server("AuthenticationMethods password,keyboard-interactive\n", true);
    if (!server.error().empty()) GTEST_SKIP() << server.error();
    if (!server.has_password_user()) GTEST_SKIP() << "needs a throwaway user with a password (run as root)";
    ASSERT_TRUE(trust_host_key(server.known_hosts(), "127.0.0.1", server.port(), server.host_key()));
    SshConnectRequest request;
    request.host = "127.0.0.1";
    request.port = server.port();
    request.user = server.user();
    request.known_hosts_path = server.known_hosts();
    request.credentials = SshCredentials{SshCredentials::Password{std::nullopt}};
    auto started = start_ssh(std::move(request));
    ASSERT_TRUE(started) << started.error();
    SshHandle& handle = *started;
    std::vector<session::SecretPrompt> seen;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // The loop stops on connect, on the end of the session, or at the deadline.
    while (std::chrono::steady_clock::now() < deadline && handle.status().is_live() &&
           handle.status().state != State::Connected) {
        handle.poll();
        const auto status = handle.status();
        if (status.prompt && (seen.empty() || status.prompt->serial > seen.back().serial)) {
            seen.push_back(*status.prompt);
            // Every new question gets the same password, the client's own prompt and the server's
            // question alike.
            handle.answer_secret(status.prompt->serial, platform::Secret(server.password()));
        }
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(handle.status().state, State::Connected) << handle.status().message << "\n" << server.log();
    // Exactly two questions: the client's password prompt, then the server's own "Password:".
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].prompt, "Password for " + server.user() + "@127.0.0.1");
    EXPECT_EQ(seen[1].prompt, "Password:");
}

TEST_F(SshSessionPeer, UnknownHostKeyNeedsExplicitTrustThenConnects) {
    // No key is pinned, so the session must end before any login.
    auto first = start(key_request(server.key_plain(), std::nullopt));
    ASSERT_TRUE(wait_for_end(first));
    const HostKeyIdentity key = server.host_key();
    const std::string where = "127.0.0.1:" + std::to_string(server.port());
    EXPECT_EQ(first.status(), session::Status::failed("SSH host key for " + where + " needs explicit trust: " +
                                                      key.algorithm + " " + key.fingerprint));
    // Unpinned carries the presented key, the identity that trust_host_key would then pin.
    EXPECT_EQ(first.host_key_problem(), HostKeyProblem{HostKeyProblem::Unpinned{key}});
    // Checking must leave the store file uncreated.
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
    // The server now presents a different host key while the store still pins the old one.
    ASSERT_TRUE(server.swap_host_key());
    const HostKeyIdentity presented = server.host_key();
    ASSERT_NE(pinned, presented);
    const std::string store_before = remote::test::read_file(server.known_hosts());

    auto handle = start(key_request(server.key_plain(), std::nullopt));
    ASSERT_TRUE(wait_for_end(handle));
    // The failure names both the pinned and the presented identity, each as algorithm and
    // fingerprint.
    EXPECT_EQ(handle.status(),
              session::Status::failed("SSH host key changed for 127.0.0.1:" + std::to_string(server.port()) +
                                      ". Expected " + pinned.algorithm + " " + pinned.fingerprint + "; received " +
                                      presented.algorithm + " " + presented.fingerprint + ". Connection blocked."));
    EXPECT_EQ(handle.host_key_problem(), (HostKeyProblem{HostKeyProblem::Changed{pinned, presented}}));
    // A changed key never rewrites the store.
    EXPECT_EQ(remote::test::read_file(server.known_hosts()), store_before);
    const std::string log = server.log();
    // The host key is only seen during the key exchange, so the exchange runs, but no
    // authentication request follows it.
    EXPECT_NE(log.find("kex: algorithm"), std::string::npos) << "the key exchange did run";
    EXPECT_EQ(log.find("userauth-request"), std::string::npos) << "no authentication may be attempted";
    EXPECT_EQ(log.find("Accepted"), std::string::npos);
}

TEST_F(SshSessionPeer, UnreadableTrustStoreFailsTheKeyExchange) {
    // The file is private at 0600, so it passes the privacy checks but fails to parse. The problem
    // is StoreUnavailable, carrying the load error.
    remote::test::write_file(server.known_hosts(), "{not json", 0600);
    auto handle = start(key_request(server.key_plain(), std::nullopt));
    ASSERT_TRUE(wait_for_end(handle));
    const auto problem = handle.host_key_problem();
    ASSERT_TRUE(problem && std::holds_alternative<HostKeyProblem::StoreUnavailable>(problem->reason));
    const auto& message = std::get<HostKeyProblem::StoreUnavailable>(problem->reason).message;
    EXPECT_FALSE(message.empty());
    // The status message wraps that same load error.
    EXPECT_EQ(handle.status(), session::Status::failed("SSH host-key store is unavailable: " + message));
}

TEST_F(SshSessionPeer, ExitInTheShellClosesAndLaterInputIsRefused) {
    pin_server_key();
    auto handle = start(key_request(server.key_plain(), std::nullopt));
    ASSERT_TRUE(wait_for_state(handle, State::Connected)) << handle.status().message;
    ASSERT_TRUE(handle.send_bytes("exit\r"));
    ASSERT_TRUE(wait_for_end(handle));
    // A shell that exits ends the session as closed, not failed.
    EXPECT_EQ(handle.status(), session::Status::closed());
    // Input may be marked closed after the status changes, so it is waited for.
    ASSERT_TRUE(wait_until(handle, [&] { return handle.input_closed(); }));
    EXPECT_EQ(handle.send_bytes("ls\r").error(), ssh_input_closed_text);
    EXPECT_EQ(handle.send_text("ls\r").error(), ssh_input_closed_text);
    // The client said goodbye as an application disconnect.
    EXPECT_TRUE(wait_until(handle, [&] { return server.log().find("Received disconnect") != std::string::npos; }));
    // Looks for the disconnect's reason code in the server's log line.
    EXPECT_NE(server.log().find(":11:"), std::string::npos) << server.log();
}

TEST_F(SshSessionPeer, InputSizeLimitsAndDeliveryReplies) {
    pin_server_key();
    auto handle = start(key_request(server.key_plain(), std::nullopt));
    ASSERT_TRUE(wait_for_state(handle, State::Connected)) << handle.status().message;
    // Echo off and input discarded, so the large sends below neither fill the screen nor run as
    // commands.
    ASSERT_TRUE(handle.send_bytes("stty -echo; cat > /dev/null\r"));

    // Empty input is refused outright, as raw bytes and as text.
    EXPECT_EQ(handle.send_bytes("").error(), ssh_input_empty_text);
    EXPECT_EQ(handle.send_text("").error(), ssh_input_empty_text);
    // 65537 bytes is one past 64 KiB (65536) and is refused; exactly 65536 is accepted.
    EXPECT_EQ(handle.send_bytes(std::string(65537, 'x')).error(), "SSH input exceeds the 64 KiB per-operation limit");
    // send_text returns a reply; try_take yields the delivery result once the worker has handled
    // the input.
    auto answer = handle.send_text(std::string(65536, 'x'));
    ASSERT_TRUE(answer) << answer.error();
    std::optional<SshInputResult> delivered;
    ASSERT_TRUE(wait_until(handle, [&] {
        auto taken = answer->try_take();
        if (taken) delivered = *taken;
        // Also stops if the worker dropped the reply unanswered, so that case can be reported.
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
    // Gives the worker time to block before the input queue is filled.
    std::this_thread::sleep_for(50ms);
    // With the worker not taking input, ssh_input_capacity sends fill the input queue, and the
    // next one, bytes or text, is refused as busy.
    for (std::size_t i = 0; i < ssh_input_capacity; ++i) ASSERT_TRUE(handle.send_bytes("\x03")) << i;
    EXPECT_EQ(handle.send_bytes("\x03").error(), ssh_input_busy_text);
    EXPECT_EQ(handle.send_text("x").error(), ssh_input_busy_text);
    // Draining lets the worker go on and take the queued input (Control-C stops `yes`). The
    // shell may still be handling the last interrupts when the command arrives and drop that
    // line, so the command is typed again until its output shows.
    const auto until = std::chrono::steady_clock::now() + 20s;
    bool shown = false;
    while (!shown && std::chrono::steady_clock::now() < until) {
        // Polling drains output until a send is accepted again, which needs the worker to have
        // taken queued input.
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

// A flood that fills the output queue is fed a slice at a time (here one chunk a poll): each
// poll that leaves output rings the notifier, so a UI thread that polls only when woken still
// reaches the end of the output, in order.
TEST_F(SshSessionPeer, AFloodIsFedASliceAtATimeAndTheNotifierBringsThePollerBack) {
    pin_server_key();
    // The notifier's descriptor is polled for readability below to learn that output is waiting.
    auto notifier = platform::Notifier::create();
    ASSERT_TRUE(notifier) << notifier.error();
    auto request = key_request(server.key_plain(), std::nullopt);
    request.notifier = *notifier;
    // A zero feed slice makes each poll feed at most one chunk to the terminal, as checked below.
    request.feed_slice = std::chrono::microseconds{0};
    auto handle = start(std::move(request));
    ASSERT_TRUE(wait_for_state(handle, State::Connected)) << handle.status().message;
    // 4 MiB of zeros as base64 is far more than the queue holds. The marker expands to
    // FLOOD-42-END only when the command runs, so the echoed command line cannot match it.
    ASSERT_TRUE(handle.send_bytes("head -c 4M /dev/zero | base64; echo FLOOD-$((6*7))-END\r"));
    const auto filled = std::chrono::steady_clock::now() + 20s;
    while (handle.queued_output() < ssh_output_capacity && std::chrono::steady_clock::now() < filled) {
        std::this_thread::sleep_for(5ms);
    }
    // The queue must be exactly full before the draining starts.
    ASSERT_EQ(handle.queued_output(), ssh_output_capacity);

    std::string tail;
    bool ended = false;
    int polls = 0;
    bool left_after_first = false;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!ended && std::chrono::steady_clock::now() < deadline) {
        pollfd wake{(*notifier)->fd(), POLLIN, 0};
        // Waits up to 5 s for a wake; a timeout means output was left queued with no notification.
        ASSERT_EQ(::poll(&wake, 1, 5000), 1) << "output left queued without a wake after " << polls << " polls";
        (*notifier)->clear();
        std::size_t chunks = 0;
        handle.poll([&](std::string_view chunk) {
            ++chunks;
            tail += chunk;
            if (tail.find("FLOOD-42-END") != std::string::npos) ended = true;
            // Once tail passes 64 characters, only the last 32 are kept, enough to catch the
            // 12-character marker split across chunks.
            if (tail.size() > 64) tail.erase(0, tail.size() - 32);
        });
        EXPECT_LE(chunks, 1u);
        // Output must remain after the first poll, so one poll does not empty the queue.
        if (++polls == 1) left_after_first = handle.queued_output() > 0;
    }
    EXPECT_TRUE(ended) << "after " << polls << " polls";
    EXPECT_TRUE(left_after_first);
    // More polls than the queue's capacity are needed, since each feeds one chunk at most and the
    // queue started full.
    EXPECT_GT(polls, static_cast<int>(ssh_output_capacity));
    EXPECT_NE(screen(handle).find("FLOOD-42-END"), std::string::npos) << screen(handle);
}

// An idle shell stays open: the worker keeps the connection alive with messages the server
// ignores (sshd logs each one), and the shell still answers afterwards.
TEST_F(SshSessionPeer, IdleShellStaysOpenAndIsKeptAlive) {
    pin_server_key();
    auto request = key_request(server.key_plain(), std::nullopt);
    // A 200 ms keepalive lets several keepalives reach the server within the wait.
    request.keepalive_interval = 200ms;
    auto handle = start(std::move(request));
    ASSERT_TRUE(wait_for_state(handle, State::Connected)) << handle.status().message;
    const auto ignored = [&] {
        const std::string log = server.log();
        std::size_t count = 0;
        // Counts each line sshd logs for an ignore message.
        for (auto at = log.find("Received SSH2_MSG_IGNORE"); at != std::string::npos;
             at = log.find("Received SSH2_MSG_IGNORE", at + 1))
            ++count;
        return count;
    };
    ASSERT_TRUE(wait_until(handle, [&] { return ignored() >= 3; })) << server.log();
    // After three keepalives the session is still connected, and the shell still runs commands.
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
    // A 3 s connect limit against an authorized-keys command that sleeps 15 s; the attempt must
    // fail well before the command would finish.
    request.connect_limit = 3s;
    const auto started = std::chrono::steady_clock::now();
    auto handle = start_ssh(std::move(request));
    ASSERT_TRUE(handle) << handle.error();
    // The handle is not polled here; the status changes on its own.
    while (handle->status().state == State::Connecting && std::chrono::steady_clock::now() < started + 12s) {
        std::this_thread::sleep_for(5ms);
    }
    // Hitting the connect limit is reported with the system's timeout text.
    EXPECT_EQ(handle->status(), session::Status::failed("connect: Connection timed out")) << handle->status().message;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 6s);
    // The server did run the command, so the limit struck during login, after the key exchange.
    EXPECT_NE(slow.log().find("AuthorizedKeysCommand"), std::string::npos) << "the login reached the command";
}

TEST_F(SshSessionPeer, DroppingTheHandleWhileConnectingLetsTheWorkerFinishAndLeave) {
    pin_server_key();
    // The shared status slot outlives the handle, so the worker's final state can still be read.
    std::shared_ptr<const session::StatusSlot> status;
    {
        auto handle = start(key_request(server.key_plain(), std::nullopt));
        // The handle is dropped at the end of this block while the session is still connecting.
        status = handle.status_slot();
    }
    // The worker still logs in, finds nobody listening, and disconnects on its own.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (server.log().find("Received disconnect") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    const std::string log = server.log();
    // The worker still finished the login on its own, and its disconnect reached the server.
    EXPECT_NE(log.find("Accepted publickey"), std::string::npos);
    EXPECT_NE(log.find("Received disconnect"), std::string::npos) << log;
    // The worker records Closed in the shared slot even though no handle remains.
    EXPECT_EQ(status->get(), session::Status::closed());
}

}  // namespace
}  // namespace remote::ssh::test
