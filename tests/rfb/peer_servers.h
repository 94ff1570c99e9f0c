#pragma once
// Real VNC servers on 127.0.0.1 for the peer tests, each under its own temporary directory
// and stopped when the object goes away.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/types.h>

namespace remote::rfb::test {

// A child process with its output in a log file; killed and reaped on destruction.
class Child {
public:
    Child() = default;
    Child(const std::vector<std::string>& argv, const std::filesystem::path& log, int keep_fd = -1);
    ~Child();
    Child(Child&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }
    Child& operator=(Child&&) = delete;
    Child(const Child&) = delete;
    bool running() const;
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

// The absolute path of a program on PATH, or empty.
std::string find_program(const std::string& name);

// A TCP port on 127.0.0.1 that was free a moment ago.
std::uint16_t free_port();

// Runs a program to completion with `input` on its standard input; returns its exit status.
int run(const std::vector<std::string>& argv, const std::string& input = {}, std::string* output = nullptr,
        const std::vector<std::string>& environment = {});

// Starts an X server with -displayfd and returns its display number, or -1.
int read_display_number(int fd, int timeout_ms);

// Waits until 127.0.0.1:port accepts connections.
bool wait_for_port(std::uint16_t port, int timeout_ms);

struct TempDir {
    TempDir();
    ~TempDir();
    std::filesystem::path path;
};

// Makes `pixel(x, y)` (0xRRGGBB) the root window's background on the X display, covering
// width × height from the top-left corner; the picture stays after this returns. Returns
// what failed, or an empty text.
std::string show_root_picture(int display, std::uint16_t width, std::uint16_t height,
                              std::uint32_t (*pixel)(std::uint32_t x, std::uint32_t y));

enum class VncServerKind { XvncNone, XvncPassword, X11vnc };

// One running server with a 64 × 48 desktop whose root window shows `root_colour`.
class VncServer {
public:
    // An empty error() means it runs; otherwise error() says what is missing or failed.
    VncServer(VncServerKind kind, const std::string& password, const std::string& root_colour);
    const std::string& error() const { return error_; }
    std::uint16_t port() const { return port_; }
    int display() const { return display_; }
    std::string log() const;

private:
    TempDir dir_;
    std::vector<Child> children_;
    std::uint16_t port_ = 0;
    int display_ = -1;
    std::string error_;
};

}  // namespace remote::rfb::test
