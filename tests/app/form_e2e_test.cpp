// The whole program on a real X server, driven only by real X input: a connection created in
// the form is in the library file after the program has ended, and the next start finds it.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <nlohmann/json.hpp>

#include "library/profile_document.h"
#include "platform/document/store.h"
#include "support/support.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A child process started with extra environment entries; ended (by its own id) when the
// holder goes.
class Child {
public:
    Child(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env) {
        // The extra entries replace inherited ones of the same name.
        const auto name_of = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry(*e);
            const bool overridden = std::any_of(extra_env.begin(), extra_env.end(),
                                                [&](const std::string& x) { return name_of(x) == name_of(entry); });
            if (!overridden) env.push_back(entry);
        }
        env.insert(env.end(), extra_env.begin(), extra_env.end());
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        std::vector<char*> envp;
        for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        if (::posix_spawn(&pid_, args[0], nullptr, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
    }
    ~Child() { stop(); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool started() const { return pid_ > 0; }
    bool running() {
        if (pid_ <= 0) return false;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        return true;
    }
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

// Xvfb on the first free display number from :90 on, 1280 × 800.
class VirtualDisplay {
public:
    VirtualDisplay() {
        for (int n = 90; n < 130 && !server_; ++n) {
            if (fs::exists("/tmp/.X11-unix/X" + std::to_string(n)) ||
                fs::exists("/tmp/.X" + std::to_string(n) + "-lock"))
                continue;
            name_ = ":" + std::to_string(n);
            auto server = std::make_unique<Child>(
                std::vector<std::string>{"/usr/bin/Xvfb", name_, "-screen", "0", "1280x800x24", "-nolisten", "tcp"},
                std::vector<std::string>{});
            for (int i = 0; i < 100 && server->running(); ++i) {
                if (fs::exists("/tmp/.X11-unix/X" + std::to_string(n))) {
                    server_ = std::move(server);
                    break;
                }
                std::this_thread::sleep_for(50ms);
            }
        }
    }
    bool ready() const { return server_ != nullptr; }
    const std::string& name() const { return name_; }

private:
    std::string name_;
    std::unique_ptr<Child> server_;
};

// Runs xdotool on the display; returns its output (failing the test on a non-zero exit).
std::string xdotool(const VirtualDisplay& display, const std::string& args) {
    return remote::test::run("DISPLAY=" + display.name() + " timeout 20 xdotool " + args);
}

std::vector<remote::doc::ConnectionProfile> stored_profiles(const fs::path& db) {
    remote::platform::StoreOptions options;
    options.location.database = db;
    auto store = remote::platform::DocumentStore::open(options);
    EXPECT_TRUE(store.has_value()) << (store ? "" : store.error());
    return store ? remote::library::load_profiles((*store)->document()) : std::vector<remote::doc::ConnectionProfile>{};
}

// Starts the program on the display and waits until its window is shown; returns the window id.
std::string start_program(const VirtualDisplay& display, const fs::path& db, std::unique_ptr<Child>& program) {
    program = std::make_unique<Child>(std::vector<std::string>{REMOTE_BINARY},
                                      std::vector<std::string>{"DISPLAY=" + display.name(), "QT_QPA_PLATFORM=xcb",
                                                               "VELTO_REMOTE_DOCUMENT=" + db.string(),
                                                               "VELTO_REMOTE_SAMPLE=0", "VELTO_REMOTE_SYNC_DIR="});
    EXPECT_TRUE(program->started());
    std::string window = xdotool(display, "search --sync --onlyvisible --name '^Remote$'");
    window = window.substr(0, window.find('\n'));
    // The first frame is painted once the window is mapped; give the event loop a moment.
    std::this_thread::sleep_for(700ms);
    return window;
}

TEST(FormEndToEnd, ANewConnectionTypedIntoTheFormSurvivesARestart) {
    VirtualDisplay display;
    ASSERT_TRUE(display.ready()) << "Xvfb did not start";
    remote::test::TempDir dir;
    const fs::path db = dir / "library.db";

    std::unique_ptr<Child> program;
    const std::string window = start_program(display, db, program);
    ASSERT_FALSE(window.empty());
    xdotool(display, "windowfocus --sync " + window);
    // The list's "+ New connection" button (150 wide, right edge 24 in, 16..48 from the top).
    xdotool(display, "mousemove --window " + window + " 1181 32 click 1");
    std::this_thread::sleep_for(300ms);
    // The form opens with Name focused.
    xdotool(display, "type --delay 30 'Lab Box'");
    // The Host field: the column is 560 wide, centred right of the rail; host is its left part.
    xdotool(display, "mousemove --window " + window + " 600 270 click 1");
    xdotool(display, "type --delay 30 'lab.example.net'");
    // Save, at the right end of the button band.
    xdotool(display, "mousemove --window " + window + " 890 510 click 1");
    std::this_thread::sleep_for(700ms);
    ASSERT_TRUE(program->running());
    program->stop();

    // The next start opens the same file without complaint.
    const std::string again = start_program(display, db, program);
    EXPECT_FALSE(again.empty());
    EXPECT_TRUE(program->running());
    program->stop();

    const auto profiles = stored_profiles(db);
    ASSERT_EQ(profiles.size(), 1U);
    EXPECT_EQ(profiles[0].name, "Lab Box");
    EXPECT_EQ(profiles[0].host, "lab.example.net");
    EXPECT_EQ(profiles[0].port, 22);
    EXPECT_EQ(profiles[0].kind, remote::doc::ConnectionKind::Ssh);
    EXPECT_EQ(profiles[0].auth, remote::doc::AuthMethod::Password);
}

// The window's pixels as the X server holds them.
std::vector<char> capture(const VirtualDisplay& display) {
    Display* x = XOpenDisplay(display.name().c_str());
    if (x == nullptr) return {};
    XImage* image = XGetImage(x, DefaultRootWindow(x), 0, 0, 1280, 800, AllPlanes, ZPixmap);
    std::vector<char> pixels;
    if (image != nullptr) {
        pixels.assign(image->data, image->data + static_cast<std::size_t>(image->bytes_per_line) * image->height);
        XDestroyImage(image);
    }
    XCloseDisplay(x);
    return pixels;
}

// A session's worker that fails while nobody touches the window still changes what the window
// shows: the worker wakes the program, which repaints by itself.
TEST(FormEndToEnd, AFailingSessionRepaintsTheWindowWithoutInput) {
    VirtualDisplay display;
    ASSERT_TRUE(display.ready()) << "Xvfb did not start";
    remote::test::TempDir dir;
    remote::test::make_dir(dir / "runtime", 0700);
    // A VNC server that accepts and never speaks; closing the listener resets the connection.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);  // not inherited by the program
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    const std::string port = std::to_string(ntohs(addr.sin_port));

    const std::string runtime = "XDG_RUNTIME_DIR=" + (dir / "runtime").string();
    Child program({REMOTE_BINARY}, {"DISPLAY=" + display.name(), "QT_QPA_PLATFORM=xcb", runtime,
                                    "VELTO_REMOTE_DOCUMENT=" + (dir / "library.db").string(), "VELTO_REMOTE_SAMPLE=0",
                                    "VELTO_REMOTE_SYNC_DIR=", "REMOTE_LIVE_SESSIONS=1"});
    ASSERT_TRUE(program.started());
    xdotool(display, "search --sync --onlyvisible --name '^Remote$'");
    const auto ctl = [&](const std::string& args) {
        return remote::test::run(runtime + " timeout 20 " + REMOTE_BINARY + " ctl " + args);
    };
    for (const char* step : {"semantic remote.connection.new", "semantic remote.kind:VNC",
                             "semantic remote.field:name Still", "semantic remote.field:host 127.0.0.1"}) {
        ctl(step);
    }
    ctl("semantic remote.field:port " + port);
    ctl("semantic remote.form.save");
    const auto listed = nlohmann::json::parse(ctl("resources"), nullptr, false);
    ASSERT_TRUE(listed.is_array() && !listed.empty() && listed[0]["children"].size() == 1u) << listed.dump();
    const std::string id = listed[0]["children"][0]["id"];
    ctl("invoke '" + id + "' connect");
    std::this_thread::sleep_for(1s);
    const auto connecting = capture(display);
    ASSERT_FALSE(connecting.empty());

    ::close(listener);
    // No input and no request from here on: only the worker can make the window change.
    std::this_thread::sleep_for(2s);
    const auto failed = capture(display);
    EXPECT_NE(connecting, failed) << "the window still shows the attempt as connecting";
    EXPECT_EQ(nlohmann::json::parse(ctl("status"))["session"]["state"], "failed");
}

}  // namespace
