/*
 * Test helpers that start real X and VNC servers as child processes so the RFB client can be
 * tested against them. Child forks and execs a program in its own process group with its output
 * appended to a log, and ends the group when destroyed; run executes a program to completion
 * through pipes. VncServer chains these: it finds the programs on PATH, picks a free loopback
 * port, starts the X server with -displayfd and reads its display number from a pipe, paints the
 * root, starts a separate VNC server for the X11vnc kind, then waits for the port to accept
 * connections. A failing step stores a message in error_ and returns early.
 */
#include "rfb/peer_servers.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

// Last: Xlib's macros (None, Status, True) must not meet the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace remote::rfb::test {
namespace {

// The pointers borrow argv's strings, so argv must outlive the result; the trailing nullptr is the
// terminator execv needs.
std::vector<char*> c_argv(const std::vector<std::string>& argv) {
    std::vector<char*> out;
    for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
    out.push_back(nullptr);
    return out;
}

}  // namespace

Child::Child(const std::vector<std::string>& argv, const std::filesystem::path& log, int keep_fd) {
    // Opened before fork so the child can dup it; O_CLOEXEC keeps this descriptor itself out of
    // the exec'd program.
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    auto args = c_argv(argv);
    pid_ = ::fork();
    // setpgid makes the child lead its own process group, so the destructor can signal the child
    // and everything it spawns through -pid_.
    if (pid_ == 0) {
        ::setpgid(0, 0);
        if (out >= 0) {
            ::dup2(out, 1);
            ::dup2(out, 2);
        }
        int devnull = ::open("/dev/null", O_RDONLY);
        if (devnull >= 0) ::dup2(devnull, 0);
        // Clearing FD_CLOEXEC lets the program inherit keep_fd, which -displayfd needs in order to
        // write the display number.
        if (keep_fd >= 0) ::fcntl(keep_fd, F_SETFD, 0);
        ::execv(args[0], args.data());
        // _Exit skips the atexit handlers and stream flushes that the forked copy of the parent
        // would otherwise run; 127 marks a failed exec.
        std::_Exit(127);
    }
    if (out >= 0) ::close(out);
}

// Sends SIGTERM to the group and the child, polls up to 50 times at 20 ms (about one second), then
// sends SIGKILL and waits so the child is reaped; pid_ <= 0 means fork failed.
Child::~Child() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGTERM);
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 50; ++i) {
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
}

// waitpid with WNOHANG returns 0 only while the child is still alive; a child that has exited is
// reaped by this call.
bool Child::running() const {
    return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0;
}

// Returns the first executable match in PATH order, or an empty string; if PATH is unset it
// searches /usr/bin:/bin.
std::string find_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        auto candidate = std::filesystem::path(dir) / name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
    return {};
}

// Binding port 0 on loopback lets the kernel choose a free port, which getsockname reads back
// before the socket is closed.
std::uint16_t free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// Returns the exit status, or -1 when a pipe cannot be made or the program does not exit normally;
// output may be null to discard it, and environment holds name=value entries set only in the
// child.
int run(const std::vector<std::string>& argv, const std::string& input, std::string* output,
        const std::vector<std::string>& environment) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return -1;
    auto args = c_argv(argv);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        for (const auto& e : environment) ::putenv(const_cast<char*>(e.c_str()));
        ::execv(args[0], args.data());
        std::_Exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    (void)!::write(in[1], input.data(), input.size());
    ::close(in[1]);
    char buf[4096];
    ssize_t n;
    // Reads until end of file, which arrives once the child closes its stdout.
    while ((n = ::read(out[0], buf, sizeof buf)) > 0) {
        if (output) output->append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Collects characters one at a time up to a newline, e.g. "1\n" gives 1; returns -1 on timeout,
// end of file, a read error or an empty line.
int read_display_number(int fd, int timeout_ms) {
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        // A poll timeout or error just loops back to check the deadline again.
        if (::poll(&p, 1, 100) <= 0) continue;
        char c;
        if (::read(fd, &c, 1) != 1) return -1;
        if (c == '\n') return text.empty() ? -1 : std::atoi(text.c_str());
        text += c;
    }
    return -1;
}

// Tries a fresh connection every 50 ms until one succeeds or the deadline passes.
bool wait_for_port(std::uint16_t port, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(fd);
        if (ok) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// mkdtemp fills in the XXXXXX in place; on failure path stays empty, which VncServer checks first.
TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "remote-rfb-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path = pattern;
}

// The error_code overload keeps remove_all from throwing in a destructor.
TempDir::~TempDir() {
    std::error_code ignored;
    if (!path.empty()) std::filesystem::remove_all(path, ignored);
}

VncServer::VncServer(VncServerKind kind, const std::string& password, const std::string& root_colour) {
    if (dir_.path.empty()) {
        error_ = "cannot create a temporary directory";
        return;
    }
    // Both non-X11vnc kinds run one combined X and VNC server; X11vnc pairs a virtual X server
    // with a separate VNC server, so paths[1] is a different program in each case.
    const bool xvnc = kind != VncServerKind::X11vnc;
    const std::vector<std::string> needed = xvnc ? std::vector<std::string>{"Xvnc", "vncpasswd", "xsetroot"}
                                                 : std::vector<std::string>{"Xvfb", "x11vnc", "xsetroot"};
    std::vector<std::string> paths;
    for (const auto& name : needed) {
        paths.push_back(find_program(name));
        if (paths.back().empty()) {
            error_ = name + " is not installed (scripts/install-deps.sh installs it)";
            return;
        }
    }
    const auto log = dir_.path / "server.log";
    // The port is chosen before the server starts, since it goes on the command line.
    port_ = free_port();

    int display_pipe[2];
    if (::pipe2(display_pipe, O_CLOEXEC) != 0) {
        error_ = "pipe failed";
        return;
    }
    // The number of the pipe's write end is what -displayfd receives.
    const std::string fd_text = std::to_string(display_pipe[1]);
    if (xvnc) {
        std::vector<std::string> argv{paths[0],     "-displayfd", fd_text,     "-rfbport", std::to_string(port_),
                                      "-interface", "127.0.0.1",  "-geometry", "64x48",    "-depth",
                                      "24",         "-nolisten",  "tcp",       "-noreset", "-AlwaysShared"};
        if (kind == VncServerKind::XvncNone) {
            argv.insert(argv.end(), {"-SecurityTypes", "None"});
        } else {
            const auto passwd = dir_.path / "passwd";
            std::string obfuscated;
            // The password goes in on stdin and the program's stdout becomes the password file;
            // empty output counts as failure.
            if (run({paths[1], "-f"}, password + "\n", &obfuscated) != 0 || obfuscated.empty()) {
                error_ = "vncpasswd -f failed";
                return;
            }
            std::ofstream(passwd, std::ios::binary) << obfuscated;
            argv.insert(argv.end(), {"-SecurityTypes", "VncAuth", "-PasswordFile", passwd.string()});
        }
        // The write end is passed as keep_fd so it survives the exec.
        children_.emplace_back(argv, log, display_pipe[1]);
    } else {
        children_.emplace_back(std::vector<std::string>{paths[0], "-displayfd", fd_text, "-screen", "0", "64x48x24",
                                                        "-nolisten", "tcp", "-noreset"},
                               log, display_pipe[1]);
    }
    ::close(display_pipe[1]);
    // The parent's write end was closed just before, so the read sees end of file if the server
    // dies without reporting; the wait is up to 15 seconds.
    display_ = read_display_number(display_pipe[0], 15000);
    ::close(display_pipe[0]);
    if (display_ < 0) {
        error_ = "the X server did not report its display\n" + this->log();
        return;
    }
    const std::string display = ":" + std::to_string(display_);
    // The root is painted a solid root_colour before any VNC server reads the screen.
    if (run({paths[2], "-display", display, "-solid", root_colour}) != 0) {
        error_ = "xsetroot failed\n" + this->log();
        return;
    }
    // The separate VNC server starts only once the display exists; it listens on loopback only,
    // with no IPv6 port and no password.
    if (!xvnc) {
        children_.emplace_back(
            std::vector<std::string>{paths[1], "-display", display, "-rfbport", std::to_string(port_), "-rfbportv6",
                                     "-1", "-listen", "127.0.0.1", "-nopw", "-forever", "-shared", "-norc"},
            log);
    }
    // A connectable port is taken as the sign that the VNC server is ready; the log is added to
    // the error text.
    if (!wait_for_port(port_, 15000)) error_ = "the VNC server did not start listening\n" + this->log();
}

// pixel(x, y) gives each 32-bit value; returns an empty string on success, otherwise the error
// text.
std::string show_root_picture(int display, std::uint16_t width, std::uint16_t height,
                              std::uint32_t (*pixel)(std::uint32_t x, std::uint32_t y)) {
    const std::string name = ":" + std::to_string(display);
    Display* x = XOpenDisplay(name.c_str());
    if (x == nullptr) return "cannot open display " + name;
    const int screen = DefaultScreen(x);
    if (DefaultDepth(x, screen) != 24) {
        XCloseDisplay(x);
        return "the display is not 24 bits deep";
    }
    const Window root = RootWindow(x, screen);
    // XDestroyImage frees the data with free().
    auto* data = static_cast<std::uint32_t*>(std::malloc(std::size_t{width} * height * 4));
    for (std::uint32_t r = 0; r < height; ++r)
        for (std::uint32_t c = 0; c < width; ++c) data[r * width + c] = pixel(c, r);
    XImage* image =
        XCreateImage(x, DefaultVisual(x, screen), 24, ZPixmap, 0, reinterpret_cast<char*>(data), width, height, 32, 0);
    const Pixmap pixmap = XCreatePixmap(x, root, width, height, 24);
    GC gc = XCreateGC(x, pixmap, 0, nullptr);
    XPutImage(x, pixmap, gc, image, 0, 0, 0, 0, width, height);
    // Setting the pixmap as the background and clearing the window repaints the root with it.
    XSetWindowBackgroundPixmap(x, root, pixmap);
    XClearWindow(x, root);
    XFreeGC(x, gc);
    XDestroyImage(image);
    // As xsetroot does: the background outlives this connection.
    XSetCloseDownMode(x, RetainPermanent);
    XSync(x, False);
    XCloseDisplay(x);
    return {};
}

// Reads the whole log; if the file cannot be opened the result is empty.
std::string VncServer::log() const {
    std::ifstream in(dir_.path / "server.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace remote::rfb::test
