// A password remembered on this device: the real program (offscreen) against a real sshd, with
// a real Secret Service (gnome-keyring on a private session bus). Remembered once, the next
// connect asks nothing; forgotten, it is asked again; the secret is nowhere to be read, the
// keyring's own (encrypted) store included.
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

// Each test gets its own sshd, its own D-Bus session bus with gnome-keyring's secrets component on
// it, and one copy of the program as a child process; every step then drives that child through
// separate `remote ctl` processes that use the same runtime directory.
class RememberedLogin : public ::testing::Test {
protected:
    // A missing sshd or password user skips the test instead of failing it, since both need a
    // machine set up for them; HOME and the runtime directory are created before start_keyring,
    // which hands both to the daemons.
    void SetUp() override {
        if (!server.error().empty()) GTEST_SKIP() << server.error();
        if (!server.has_password_user()) GTEST_SKIP() << "password login needs a throwaway user (run as root)";
        runtime = dir.path() / "run";
        home = dir.path() / "home";
        fs::create_directories(runtime);
        fs::create_directories(home);
        ::chmod(runtime.c_str(), 0700);
        ASSERT_TRUE(remote::ssh::trust_host_key(server.known_hosts(), "127.0.0.1", server.port(), server.host_key()));
        start_keyring();
    }
    // Runs even after a failed assertion; pid is -1 when the test already stopped the program
    // itself, so it is not signalled twice.
    void TearDown() override {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
        // The keyring daemon leaves with its bus.
        if (bus_pid > 0) ::kill(bus_pid, SIGTERM);
    }

    // A session bus of the test's own and gnome-keyring's Secret Service on it, its login
    // keyring created and unlocked under the test's HOME.
    void start_keyring() {
        // Variable assignments ending in a space, put in front of each shell command so the
        // daemons use the test's HOME and runtime directory instead of the user's.
        const std::string env = "HOME=" + home.string() + " XDG_RUNTIME_DIR=" + runtime.string() + " ";
        const auto bus_file = dir.path() / "bus.txt";
        // Both --print-address=1 and --print-pid=1 write to standard output, so bus.txt holds the
        // address on its first line and the pid on its second; a nonzero status fails the test
        // rather than skipping it.
        ASSERT_EQ(std::system((env + "dbus-daemon --session --fork --print-address=1 --print-pid=1 >" +
                               bus_file.string() + " 2>/dev/null")
                                  .c_str()),
                  0)
            << "dbus-daemon is missing";
        const std::string printed = remote::test::read_file(bus_file);
        // Everything before the first newline is the address; atoi reads the pid from the next
        // line and stops at its newline, giving 0 when nothing follows, which TearDown's bus_pid >
        // 0 check then leaves alone.
        const auto newline = printed.find('\n');
        ASSERT_NE(newline, std::string::npos) << printed;
        bus = printed.substr(0, newline);
        bus_pid = std::atoi(printed.c_str() + newline + 1);
        // gnome-keyring-daemon --unlock takes the keyring password from standard input, so piping
        // it in unlocks the login keyring under the test HOME without any dialog; the bus address
        // is single-quoted so the shell passes it as one word.
        const std::string unlock = "printf keyring-pass | " + env + "DBUS_SESSION_BUS_ADDRESS='" + bus +
                                   "' gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1";
        // A daemon that cannot start skips the test, because the machine may simply lack it.
        if (std::system(unlock.c_str()) != 0) GTEST_SKIP() << "gnome-keyring-daemon could not start";
    }
    // What the keyring holds for `profile`, as secret-tool lists it (attributes, no secret).
    std::string keyring_items(const std::string& profile) {
        // Standard output is discarded and standard error is kept; callers look in it for
        // attribute lines such as "attribute.kind = password", which a search for "kind =
        // password" also matches.
        const auto out = dir.path() / "items.txt";
        const std::string cmd = "HOME=" + home.string() + " DBUS_SESSION_BUS_ADDRESS='" + bus +
                                "' secret-tool search --all profile " + profile + " >/dev/null 2>" + out.string();
        (void)std::system(cmd.c_str());
        return remote::test::read_file(out);
    }

    // Starts the program under an environment set entirely by the test, then waits for its control
    // endpoint: up to 100 `ctl tree` calls 100 ms apart, about 10 seconds.
    void start() {
        const fs::path err = dir.path() / "program.err";
        pid = ::fork();
        if (pid == 0) {
            // Opened in the child only; the child's standard error lands in program.err, which the
            // end of the test searches for the secrets.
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
            ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
            // Cleared so that no password, key, agent, display, sample mode or sync folder from
            // the surrounding environment reaches the program; the test's own connection is then
            // the only one listed, and the prompt is the only way to log in.
            for (const char* name : {"VELTO_REMOTE_SAMPLE", "VELTO_REMOTE_SYNC_DIR", "REMOTE_SSH_PASSWORD",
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
        // Every call reuses these three fixed names, so each result is read before the next call;
        // input goes through a file so a secret never appears on a shell command line.
        const auto in = dir.path() / "in.txt";
        const auto out = dir.path() / "out.txt";
        const auto err = dir.path() / "err.txt";
        remote::test::write_file(in, input);
        // Only XDG_RUNTIME_DIR is passed, the same directory the child got, so the call reaches
        // that running program.
        const std::string cmd = "XDG_RUNTIME_DIR=" + runtime.string() + " " + REMOTE_BINARY + " ctl " + args + " <" +
                                in.string() + " >" + out.string() + " 2>" + err.string();
        const int status = std::system(cmd.c_str());
        // Removed at once so a submitted answer does not stay on disk.
        fs::remove(in);
        Result r{WIFEXITED(status) ? WEXITSTATUS(status) : -1, remote::test::read_file(out),
                 remote::test::read_file(err)};
        // The output and errors of every call are kept, to be searched for the secrets at the end.
        ctl_output += r.out + r.err;
        return r;
    }
    // A failed call records a test failure and returns a null json without parsing, so an empty or
    // partial reply cannot throw.
    json ctl_json(const std::string& args, const std::string& input = {}) {
        const Result r = ctl(args, input);
        EXPECT_EQ(r.code, 0) << args << "\n" << r.err;
        return r.code == 0 ? json::parse(r.out) : json();
    }
    // Polls `status` until `done` holds for it (20 s at most); the last status.
    json status_until(const std::function<bool(const json&)>& done) {
        // Up to 200 polls 100 ms apart; if done never holds, the last status is still returned so
        // the caller's assertion can print it.
        json status;
        for (int i = 0; i < 200; ++i) {
            status = ctl_json("status");
            if (done(status)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return status;
    }
    static json node_with_id(const json& node, const std::string& id) {
        // Depth-first, parent before children, and the first match wins; a node without "children"
        // is a leaf, and no match gives null, which callers test with is_object or is_null.
        if (node.value("id", "") == id) return node;
        for (const auto& child : node.value("children", json::array())) {
            if (auto found = node_with_id(child, id); !found.is_null()) return found;
        }
        return nullptr;
    }

    remote::test::TempDir dir;
    fs::path runtime;
    fs::path home;
    // Stays -1 while no program runs; start sets it, and the test resets it after stopping the
    // program itself.
    pid_t pid = -1;
    std::string bus;
    // Parsed from dbus-daemon's output; a value of 0 or below is never signalled.
    pid_t bus_pid = -1;
    std::string ctl_output;
    remote::ssh::test::SshdServer server;
};

// Finds the connection's id in the tree from its Edit button ("remote.connection:ID:edit").
std::string connection_uuid(const json& node) {
    const std::string id = node.value("id", "");
    const std::string prefix = "remote.connection:";
    // For "remote.connection:abc:edit", the 18-character prefix and the 5-character ":edit" give
    // substr(18, 26 - 18 - 5), which is "abc"; any other node is searched depth-first through its
    // children.
    if (id.starts_with(prefix) && id.ends_with(":edit")) return id.substr(prefix.size(), id.size() - prefix.size() - 5);
    for (const auto& child : node.value("children", json::array())) {
        if (auto found = connection_uuid(child); !found.empty()) return found;
    }
    return {};
}

// One program and one keyring carry through all the steps, so their order matters: save a password
// connection, connect and remember, reconnect silently, forget, plant a refused secret, replace
// it, forget again, then search every output and every file under HOME for both secrets.
TEST_F(RememberedLogin, RememberedReconnectsWithoutAskingAndForgetAsksAgain) {
    start();
    // Fills the new-connection form with the local sshd's address, port and password user, picks
    // password login, and saves.
    ASSERT_EQ(ctl("semantic remote.connection.new").code, 0);
    ASSERT_EQ(ctl("semantic remote.field:name Lab").code, 0);
    ASSERT_EQ(ctl("semantic remote.field:host 127.0.0.1").code, 0);
    ASSERT_EQ(ctl("semantic remote.field:port " + std::to_string(server.port())).code, 0);
    ASSERT_EQ(ctl("semantic remote.field:user " + server.user()).code, 0);
    ASSERT_EQ(ctl("semantic remote.auth:password").code, 0);
    ASSERT_EQ(ctl("semantic remote.form.save").code, 0);
    const json listed = ctl_json("resources");
    // Exactly one child under the first resource entry proves that nothing besides the new
    // connection is listed; its id is what `invoke` takes.
    ASSERT_EQ(listed[0]["children"].size(), 1u) << listed.dump(2);
    const std::string resource = listed[0]["children"][0]["id"];
    // The uuid is the keyring's profile attribute and part of the edit and forget-secret ids used
    // below.
    const std::string uuid = connection_uuid(ctl_json("tree"));
    ASSERT_FALSE(uuid.empty());

    // asked holds while a prompt waits for an answer; settled holds once an operation exists and
    // is no longer pending.
    const auto asked = [](const json& s) { return s["session"].is_object() && s["session"].contains("prompt"); };
    const auto settled = [](const json& s) {
        return s["operation"].is_object() && s["operation"]["state"] != "pending";
    };
    // Tree dumps from each step, searched for the password at the end.
    std::string trees;

    // First connect: asked, with the offer to remember; remembered once the login works.
    ASSERT_EQ(ctl_json("invoke '" + resource + "' connect")["state"], "pending");
    json status = status_until(asked);
    ASSERT_TRUE(asked(status)) << status.dump(2);
    // True here because a Secret Service answers on the test's bus.
    EXPECT_EQ(status["session"]["prompt"]["can_remember"], true);
    json tree = ctl_json("tree");
    // A copy taken before the toggle, so it keeps the old state.
    const json remember = node_with_id(tree, "remote.session.secret.remember");
    ASSERT_TRUE(remember.is_object()) << tree.dump(2);
    ASSERT_EQ(ctl("semantic remote.session.secret.remember").code, 0);
    tree = ctl_json("tree");
    trees += tree.dump();
    // The defaults make a missing checked state fail both checks: a default of true before the
    // toggle cannot equal false, and a default of false after it cannot equal true.
    EXPECT_EQ(remember["states"].value("checked", true), false) << remember.dump(2);
    EXPECT_EQ(node_with_id(tree, "remote.session.secret.remember")["states"].value("checked", false), true)
        << tree.dump(2);
    // The password goes in through the input file, ended by a newline.
    ASSERT_EQ(ctl("semantic remote.session.secret.submit --stdin", server.password() + "\n").code, 0);
    status = status_until(settled);
    ASSERT_EQ(status["session"]["state"], "connected") << status.dump(2);
    // These search results are kept, because the device attribute is read from them further down.
    const std::string items = keyring_items(uuid);
    EXPECT_NE(items.find("kind = password"), std::string::npos) << items;

    // Again: connected without a question.
    const auto reconnect = [&] {
        // A connect from outside keeps the screen shown; the new one replaces the session.
        if (node_with_id(ctl_json("tree"), "remote.session.disconnect").is_object()) {
            EXPECT_EQ(ctl("semantic remote.session.disconnect").code, 0);
        }
        EXPECT_EQ(ctl_json("invoke '" + resource + "' connect")["state"], "pending");
        // The poll stops at a prompt or at a finished operation, whichever comes first; was_asked
        // records which one, and a run that asks returns with its prompt still open.
        bool was_asked = false;
        json last = status_until([&](const json& s) {
            if (asked(s)) was_asked = true;
            return asked(s) || settled(s);
        });
        // Added to trees so the final search covers every reconnect.
        trees += ctl_json("tree").dump();
        return std::pair{was_asked, last};
    };
    auto [asked_again, after] = reconnect();
    EXPECT_FALSE(asked_again) << after.dump(2);
    EXPECT_EQ(after["session"]["state"], "connected") << after.dump(2);

    // Forgotten from the connection's edit screen: the keyring holds nothing for it, and the
    // next connect asks.
    if (node_with_id(ctl_json("tree"), "remote.session.disconnect").is_object()) {
        ASSERT_EQ(ctl("semantic remote.session.disconnect").code, 0);
    }
    ASSERT_EQ(ctl("semantic remote.connection:" + uuid + ":edit").code, 0);
    ASSERT_EQ(ctl("semantic remote.connection:" + uuid + ":forget-secret").code, 0);
    std::string left;
    // Removal may complete after the ctl call returns, so the keyring is searched up to 50 times,
    // 100 ms apart.
    for (int i = 0; i < 50; ++i) {
        left = keyring_items(uuid);
        if (left.find("kind = password") == std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(left.find("kind = password"), std::string::npos) << left;
    // Leaves the edit screen without saving.
    ASSERT_EQ(ctl("semantic remote.form.cancel").code, 0);

    // A remembered password the server refuses: asked again with the reason, kept while
    // asking, and replaced once the new answer works.
    const auto device_at = items.find("attribute.device = ");
    ASSERT_NE(device_at, std::string::npos) << items;
    // "attribute.device = " is 19 characters long, so the value runs from just past it to the end
    // of its line; with no newline after it, npos makes substr take the rest.
    const std::string device = items.substr(device_at + 19, items.find('\n', device_at) - device_at - 19);
    // A secret the server never accepts, planted as if it had been remembered earlier.
    const std::string stale = "stale-Kw93p";
    // Looks the secret up by the same schema and attributes that the store below uses; an absent
    // entry prints nothing, so the result is empty.
    const auto lookup = [&] {
        const auto out = dir.path() / "lookup.txt";
        (void)std::system(("HOME=" + home.string() + " DBUS_SESSION_BUS_ADDRESS='" + bus +
                           "' secret-tool lookup xdg:schema net.remote.Remote.Login profile " + uuid + " device " +
                           device + " kind password >" + out.string() + " 2>/dev/null")
                              .c_str());
        std::string found = remote::test::read_file(out);
        fs::remove(out);
        return found;
    };
    // Plants the stale secret under the connection's profile, device and kind, where the next
    // connect is expected to find it.
    ASSERT_EQ(std::system(("printf " + stale + " | HOME=" + home.string() + " DBUS_SESSION_BUS_ADDRESS='" + bus +
                           "' secret-tool store --label=stale xdg:schema net.remote.Remote.Login profile " + uuid +
                           " device " + device + " kind password")
                              .c_str()),
              0);
    // Confirms that the planted value reads back before the reconnect relies on it.
    ASSERT_EQ(lookup(), stale);
    std::tie(asked_again, after) = reconnect();
    ASSERT_TRUE(asked_again) << after.dump(2);
    // The retry reason shows that the remembered secret was tried and refused before the prompt
    // appeared.
    EXPECT_EQ(after["session"]["prompt"]["retry"], "Authentication failed") << after.dump(2);
    EXPECT_EQ(lookup(), stale) << "a refused remembered password stays until a new one works";
    // Toggled again so the working answer gets remembered.
    ASSERT_EQ(ctl("semantic remote.session.secret.remember").code, 0);
    ASSERT_EQ(ctl("semantic remote.session.secret.submit --stdin", server.password() + "\n").code, 0);
    after = status_until(settled);
    EXPECT_EQ(after["session"]["state"], "connected") << after.dump(2);
    // EXPECT_TRUE over a comparison instead of EXPECT_EQ, so a failure message never prints the
    // password.
    EXPECT_TRUE(lookup() == server.password()) << "the working answer replaced the refused one";

    // Forgotten, the next connect asks without a reason.
    if (node_with_id(ctl_json("tree"), "remote.session.disconnect").is_object()) {
        ASSERT_EQ(ctl("semantic remote.session.disconnect").code, 0);
    }
    ASSERT_EQ(ctl("semantic remote.connection:" + uuid + ":edit").code, 0);
    ASSERT_EQ(ctl("semantic remote.connection:" + uuid + ":forget-secret").code, 0);
    // Polled until lookup finds nothing, up to 50 tries.
    for (int i = 0; i < 50 && !lookup().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(lookup(), "");
    ASSERT_EQ(ctl("semantic remote.form.cancel").code, 0);
    std::tie(asked_again, after) = reconnect();
    EXPECT_TRUE(asked_again) << after.dump(2);
    // Empty this time, because nothing remembered was tried, so there is no refusal to report.
    EXPECT_EQ(after["session"]["prompt"]["retry"], "") << after.dump(2);

    // The password is in no tree, no ctl output, not in stderr, and in no file under HOME,
    // the keyring's own store (encrypted with the keyring's password) included.
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    // The program is stopped first so its files in HOME are settled before they are read; pid -1
    // keeps TearDown from signalling it again.
    pid = -1;
    std::string everything = ctl_output + trees + remote::test::read_file(dir.path() / "program.err");
    std::size_t files = 0;
    // Reads every regular file under HOME, the library file and the keyring store included.
    for (const auto& entry : fs::recursive_directory_iterator(home)) {
        if (!entry.is_regular_file()) continue;
        everything += remote::test::read_file(entry.path());
        ++files;
    }
    // A nonzero count and the keyrings folder show that the scan really covered the keyring's
    // store.
    EXPECT_GT(files, 0u);
    EXPECT_TRUE(fs::exists(home / ".local/share/keyrings"));
    EXPECT_EQ(everything.find(server.password()), std::string::npos);
    // The planted secret must not appear either, although it sat in the keyring.
    EXPECT_EQ(everything.find(stale), std::string::npos);
}

}  // namespace
