// A login that needs a password, answered from outside through `remote ctl` while the real
// program runs (offscreen) against a real sshd: the question shows in `status` and the tree,
// a wrong answer is asked again, the right one connects, and the secret is nowhere to be read.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "ssh/known_hosts.h"
#include "ssh/sshd_server.h"
#include "support/support.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Runs one sshd and one copy of the program as a child without any session bus, then drives the
// child through separate `remote ctl` processes that share its runtime directory.
class LoginThroughCtl : public ::testing::Test {
protected:
    // A missing sshd or password user skips the test instead of failing it; the host key is
    // trusted up front so the connect reaches the password question.
    void SetUp() override {
        if (!server.error().empty()) GTEST_SKIP() << server.error();
        if (!server.has_password_user()) GTEST_SKIP() << "password login needs a throwaway user (run as root)";
        runtime = dir.path() / "run";
        home = dir.path() / "home";
        fs::create_directories(runtime);
        fs::create_directories(home);
        ::chmod(runtime.c_str(), 0700);
        ASSERT_TRUE(remote::ssh::trust_host_key(server.known_hosts(), "127.0.0.1", server.port(), server.host_key()));
    }
    // pid is -1 when the test stopped the program itself, so it is not signalled twice.
    void TearDown() override {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    }

    // Forks the program, then tries `ctl tree` up to 100 times, 100 ms apart, until the endpoint
    // answers.
    void start() {
        const fs::path err = dir.path() / "program.err";
        pid = ::fork();
        if (pid == 0) {
            // The child's standard error goes to program.err, which is searched for both answers
            // at the end.
            const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(fd, 2);
            ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
            ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
            ::setenv("HOME", home.c_str(), 1);
            ::unsetenv("XDG_DATA_HOME");
            ::unsetenv("XDG_STATE_HOME");
            ::unsetenv("XDG_CONFIG_HOME");
            ::setenv("VELTO_REMOTE_DOCUMENT", (home / "library.db").c_str(), 1);
            ::setenv("REMOTE_SSH_KNOWN_HOSTS", server.known_hosts().c_str(), 1);
            ::setenv("REMOTE_LIVE_SESSIONS", "1", 1);
            // No session bus, so no keyring: nothing may be remembered.
            for (const char* name :
                 {"DBUS_SESSION_BUS_ADDRESS", "VELTO_REMOTE_SAMPLE", "VELTO_REMOTE_SYNC_DIR", "REMOTE_SSH_PASSWORD",
                  "REMOTE_SSH_KEY", "REMOTE_SSH_KEY_PASSPHRASE", "SSH_AUTH_SOCK", "DISPLAY"}) {
                ::unsetenv(name);
            }
            ::execl(REMOTE_BINARY, REMOTE_BINARY, "--size", "1280x800", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        for (int i = 0; i < 100; ++i) {
            if (ctl("tree").code == 0) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        FAIL() << "the program opened no endpoint";
    }

    // code is the exit status of `remote ctl`, or -1 when the process did not exit normally.
    struct Result {
        int code;
        std::string out;
        std::string err;
    };
    // `input`, when given, is the call's standard input.
    Result ctl(const std::string& args, const std::string& input = {}) {
        // Every call reuses these fixed names; input goes through a file so an answer never
        // appears on a shell command line.
        const auto in = dir.path() / "in.txt";
        const auto out = dir.path() / "out.txt";
        const auto err = dir.path() / "err.txt";
        remote::test::write_file(in, input);
        const std::string cmd = "XDG_RUNTIME_DIR=" + runtime.string() + " " + REMOTE_BINARY + " ctl " + args + " <" +
                                in.string() + " >" + out.string() + " 2>" + err.string();
        const int status = std::system(cmd.c_str());
        // Removed at once so an answer does not stay on disk.
        fs::remove(in);
        Result r{WIFEXITED(status) ? WEXITSTATUS(status) : -1, remote::test::read_file(out),
                 remote::test::read_file(err)};
        // Accumulated for the final search.
        ctl_output += r.out + r.err;
        return r;
    }
    // A failed call counts as a test failure and yields a null json without parsing.
    json ctl_json(const std::string& args, const std::string& input = {}) {
        const Result r = ctl(args, input);
        EXPECT_EQ(r.code, 0) << args << "\n" << r.err;
        return r.code == 0 ? json::parse(r.out) : json();
    }
    // Polls `status` until `done` holds for it (20 s at most); the last status.
    json status_until(const std::function<bool(const json&)>& done) {
        // Up to 200 polls 100 ms apart; the last status comes back even when done never held.
        json status;
        for (int i = 0; i < 200; ++i) {
            status = ctl_json("status");
            if (done(status)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return status;
    }
    static json node_with_id(const json& node, const std::string& id) {
        // Depth-first and first match wins; null means no node has the id.
        if (node.value("id", "") == id) return node;
        for (const auto& child : node.value("children", json::array())) {
            if (auto found = node_with_id(child, id); !found.is_null()) return found;
        }
        return nullptr;
    }

    remote::test::TempDir dir;
    fs::path runtime;
    fs::path home;
    // Stays -1 while no program runs, and again once the test has stopped it.
    pid_t pid = -1;
    std::string ctl_output;
    remote::ssh::test::SshdServer server;
};

// The steps share one program: create the connection, connect, see the question, answer wrongly,
// answer rightly through the field, then search everything for both answers.
TEST_F(LoginThroughCtl, PasswordAskedInTheCardAndAnsweredFromOutside) {
    start();
    ASSERT_EQ(ctl("semantic remote.connection.new").code, 0);
    ASSERT_EQ(ctl("semantic remote.field:name Lab").code, 0);
    ASSERT_EQ(ctl("semantic remote.field:host 127.0.0.1").code, 0);
    ASSERT_EQ(ctl("semantic remote.field:port " + std::to_string(server.port())).code, 0);
    ASSERT_EQ(ctl("semantic remote.field:user " + server.user()).code, 0);
    ASSERT_EQ(ctl("semantic remote.auth:password").code, 0);
    ASSERT_EQ(ctl("semantic remote.form.save").code, 0);
    const json listed = ctl_json("resources");
    ASSERT_EQ(listed[0]["children"].size(), 1u) << listed.dump(2);
    const std::string id = listed[0]["children"][0]["id"];
    // The connect returns at once as pending, while the login waits for its answer.
    ASSERT_EQ(ctl_json("invoke '" + id + "' connect")["state"], "pending");

    const auto asked = [](const json& s) { return s["session"].is_object() && s["session"].contains("prompt"); };
    json status = status_until(asked);
    ASSERT_TRUE(asked(status)) << status.dump(2);
    // The prompt names the user and the host exactly as they were entered in the form.
    EXPECT_EQ(status["session"]["prompt"]["text"], "Password for " + server.user() + "@127.0.0.1");
    EXPECT_EQ(status["session"]["prompt"]["retry"], "");
    EXPECT_EQ(status["operation"]["state"], "pending") << "the connect waits for the answer";

    // The card offers a masked field with Connect and Cancel.
    json tree = ctl_json("tree");
    const json field = node_with_id(tree, "remote.session.secret");
    ASSERT_TRUE(field.is_object()) << tree.dump(2);
    EXPECT_EQ(field["role"], "text field");
    // No "value" key, so the masked field's content is not exposed in the tree.
    EXPECT_FALSE(field.contains("value"));
    EXPECT_TRUE(node_with_id(tree, "remote.session.secret.submit").is_object());
    EXPECT_TRUE(node_with_id(tree, "remote.session.secret.cancel").is_object());
    // Without a Secret Service there is no offer to remember.
    EXPECT_EQ(status["session"]["prompt"]["can_remember"], false);
    EXPECT_TRUE(node_with_id(tree, "remote.session.secret.remember").is_null());

    // A wrong answer is asked again, with the reason.
    const std::string wrong = "wrong-Zq81x";
    ASSERT_EQ(ctl("semantic remote.session.secret.submit --stdin", wrong + "\n").code, 0);
    // The retry condition matters: a plain asked would stop at the prompt left over from the first
    // question.
    status = status_until([&](const json& s) { return asked(s) && s["session"]["prompt"]["retry"] != ""; });
    ASSERT_TRUE(asked(status)) << status.dump(2);
    EXPECT_EQ(status["session"]["prompt"]["retry"], "Authentication failed");

    // Typed into the field (shown masked), then Connect sends it on the same connection.
    ASSERT_EQ(ctl("semantic remote.session.secret --stdin", server.password() + "\n").code, 0);
    // This tree, taken while the password sits in the field, is part of the final search.
    tree = ctl_json("tree");
    // The screenshot goes to the test folder, not HOME, so the file scan below does not read it.
    ASSERT_EQ(ctl("screenshot " + (dir.path() / "asking.png").string()).code, 0);
    // No --stdin here, so Connect sends what the field already holds.
    ASSERT_EQ(ctl("semantic remote.session.secret.submit").code, 0);
    status =
        status_until([](const json& s) { return s["operation"].is_object() && s["operation"]["state"] != "pending"; });
    EXPECT_EQ(status["operation"]["state"], "completed") << status.dump(2);
    EXPECT_EQ(status["session"]["state"], "connected") << status.dump(2);
    // A finished login leaves no prompt in the status.
    EXPECT_FALSE(status["session"].contains("prompt"));

    // Neither answer is anywhere a person or another program could read it.
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    // Reset so TearDown does not signal the stopped program again.
    pid = -1;
    std::string everything = ctl_output + tree.dump() + remote::test::read_file(dir.path() / "program.err");
    // Every regular file under HOME, the library file included, joins the search.
    for (const auto& entry : fs::recursive_directory_iterator(home)) {
        if (entry.is_regular_file()) everything += remote::test::read_file(entry.path());
    }
    EXPECT_EQ(everything.find(server.password()), std::string::npos);
    EXPECT_EQ(everything.find(wrong), std::string::npos);
    // The sshd's own log must not hold the wrong answer either.
    EXPECT_EQ(server.log().find(wrong), std::string::npos);
}

}  // namespace
