// SSH session benchmarks against a private sshd on 127.0.0.1 (the peer tests' server):
//
// - bulk output: `head -c N /dev/zero | base64 | dd bs=64k` (N = 75M by default, about 100 MB
//   of text; REMOTE_SSH_BENCH_SIZE sets it) in a remote shell on a pty of 250 x 80, through our
//   worker, output queue, terminal screen and painting, on a simulated UI thread that, as the
//   program's does, polls the session when the worker wakes it and at each frame (60 a
//   second), and paints the terminal at each frame that follows new output; then the OpenSSH
//   client on the same server with the same command (`ssh -tt`, output to /dev/null). Both are
//   timed from after login: ours from the command sent to the open shell, OpenSSH's from the
//   moment its remote command, already running, is let go. Throughput, client CPU per GB
//   (OpenSSH's counted from the same moment), and the UI thread's busy time in each frame
//   (the longest and the 99th percentile), the longest poll and paint, and the UI thread's
//   time split into feeding and painting.
// - keystroke latency: from SshHandle::send_bytes to the first byte on the wire, seen by a small
//   TCP relay between client and server; the median of many keystrokes.
//
// Run as root (it makes a throwaway user, as the peer tests do).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/qt/image_canvas.h"
#include "platform/queue.h"
#include "ssh/known_hosts.h"
#include "ssh/ssh_session.h"
#include "ssh/sshd_server.h"
#include "vt/terminal_paint.h"

namespace {

using namespace remote;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint16_t kColumns = 250;
constexpr std::uint16_t kRows = 80;
constexpr auto kFrame = std::chrono::microseconds(16667);

double cpu_seconds(int who) {
    rusage usage{};
    ::getrusage(who, &usage);
    return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
}

double thread_cpu_ms() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

// The CPU time a single-threaded process has used so far, from the scheduler's count.
double process_cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/schedstat");
    double nanoseconds = 0;
    in >> nanoseconds;
    return nanoseconds / 1e9;
}

ssh::test::SshdServer& server() {
    static ssh::test::SshdServer instance;
    static const bool pinned = [] {
        if (!instance.error().empty()) return false;
        return ssh::trust_host_key(instance.known_hosts(), "127.0.0.1", instance.port(), instance.host_key())
            .has_value();
    }();
    (void)pinned;
    return instance;
}

std::string bulk_bytes() {
    const char* size = std::getenv("REMOTE_SSH_BENCH_SIZE");
    return size ? size : "75M";  // about 100 MB of base64 text
}

std::string bulk_command() {
    return "head -c " + bulk_bytes() + " /dev/zero | base64 | dd bs=64k 2>/dev/null";
}

ssh::SshConnectRequest key_request(std::uint16_t port) {
    auto& s = server();
    ssh::SshConnectRequest request;
    request.host = "127.0.0.1";
    request.port = port;
    request.user = s.user();
    request.known_hosts_path = s.known_hosts();
    request.credentials = ssh::SshCredentials{ssh::SshCredentials::PublicKey{s.key_plain(), std::nullopt}};
    return request;
}

std::optional<ssh::SshHandle> connect(ssh::SshConnectRequest request) {
    auto handle = ssh::start_ssh(std::move(request));
    if (!handle) return std::nullopt;
    const auto deadline = Clock::now() + 20s;
    while (handle->status().state == session::Status::State::Connecting && Clock::now() < deadline) {
        handle->poll();
        std::this_thread::sleep_for(2ms);
    }
    if (handle->status().state != session::Status::State::Connected) return std::nullopt;
    return std::move(*handle);
}

struct BulkResult {
    double seconds = 0;
    double bytes = 0;
    double cpu = 0;
    double chunks = 0;
    std::vector<double> frame_busy_ms;  // the UI thread's CPU time in each frame with work in it
    std::vector<double> frame_feed_ms;  // of which feeding the terminal
    double longest_poll_ms = 0;
    double longest_paint_ms = 0;
    double poll_cpu_ms = 0;  // the UI thread's time feeding the terminal, all frames
    double paint_cpu_ms = 0;
    int paints = 0;
};

// The bytes seen so far end with the shell's end mark.
class EndMark {
public:
    explicit EndMark(std::string mark) : mark_(std::move(mark)) {}
    bool seen(std::string_view chunk) {
        tail_ += chunk.substr(chunk.size() > 64 ? chunk.size() - 64 : 0);
        if (tail_.find(mark_) != std::string::npos) return true;
        if (tail_.size() > 128) tail_.erase(0, tail_.size() - 64);
        return false;
    }

private:
    std::string mark_;
    std::string tail_;
};

BulkResult ours_bulk() {
    BulkResult result;
    auto notifier = platform::Notifier::create();
    if (!notifier) return result;
    auto request = key_request(server().port());
    request.columns = kColumns;
    request.rows = kRows;
    request.notifier = *notifier;
    auto handle = connect(std::move(request));
    if (!handle) return result;
    // The surface the program gives a 250 x 80 terminal.
    const int width = static_cast<int>(2 * vt::kTerminalInset + kColumns * vt::kCellAdvance) + 1;
    const int height = static_cast<int>(2 * vt::kTerminalInset + kRows * vt::kLinePitch) + 1;
    const platform::Rect surface = platform::Rect::from_xywh(0, 0, width, height);
    platform::qt::ImageCanvas image(width, height);
    vt::paint_terminal(image.canvas(), surface, handle->terminal());  // loads the fonts
    image.finish();
    // Let the shell settle, then start from an empty queue.
    std::this_thread::sleep_for(300ms);
    handle->poll();

    EndMark end_mark("BULK-2-END");
    bool done = false;
    const auto seen = [&](std::string_view chunk) {
        result.bytes += static_cast<double>(chunk.size());
        result.chunks += 1;
        done = done || end_mark.seen(chunk);
    };
    // One task on the UI thread, timed by the thread's CPU clock so that other load on the
    // machine does not count.
    double frame_busy = 0;
    double frame_feed = 0;
    bool damaged = false;  // output arrived since the last paint
    const auto task = [&](auto&& work) {
        const double before = thread_cpu_ms();
        work();
        const double spent = thread_cpu_ms() - before;
        frame_busy += spent;
        return spent;
    };
    const auto poll_task = [&] {
        const double spent = task([&] { damaged = handle->poll(seen) || damaged; });
        result.poll_cpu_ms += spent;
        frame_feed += spent;
        result.longest_poll_ms = std::max(result.longest_poll_ms, spent);
    };

    const double cpu_start = cpu_seconds(RUSAGE_SELF);
    const auto start = Clock::now();
    (void)handle->send_bytes(bulk_command() + "; echo BULK-$((1+1))-END\r");
    auto next_frame = start + kFrame;
    while (!done && Clock::now() - start < 300s) {
        // Between frames the worker's wake-ups are served at once.
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next_frame - Clock::now());
        pollfd wake{(*notifier)->fd(), POLLIN, 0};
        if (wait.count() > 0 && ::poll(&wake, 1, static_cast<int>(wait.count())) > 0) {
            (*notifier)->clear();
            poll_task();
            continue;
        }
        if (Clock::now() < next_frame) continue;
        // A frame: poll, and paint when anything arrived since the last one.
        (*notifier)->clear();
        poll_task();
        if (damaged) {
            const double paint = task([&] {
                vt::paint_terminal(image.canvas(), surface, handle->terminal());
                image.finish();
            });
            result.longest_paint_ms = std::max(result.longest_paint_ms, paint);
            result.paint_cpu_ms += paint;
            ++result.paints;
            damaged = false;
        }
        if (frame_busy > 0) {
            result.frame_busy_ms.push_back(frame_busy);
            result.frame_feed_ms.push_back(frame_feed);
        }
        frame_busy = 0;
        frame_feed = 0;
        next_frame += kFrame;
        // A frame missed entirely (the machine busy elsewhere) is not made up.
        if (next_frame < Clock::now()) next_frame = Clock::now() + kFrame;
    }
    result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    result.cpu = cpu_seconds(RUSAGE_SELF) - cpu_start;
    if (!done) result.seconds = 0;
    return result;
}

// The OpenSSH client with the same command, its output to /dev/null. The remote command
// (the server is on this machine) first says it is running through one named pipe and then
// waits on a second one; the clock and the client's CPU count start when the bench opens the
// second pipe, so the connection and the login are left out.
BulkResult openssh_bulk() {
    BulkResult result;
    auto& s = server();
    char dir_template[] = "/tmp/remote-ssh-bench-XXXXXX";
    if (::mkdtemp(dir_template) == nullptr) return result;
    const std::string dir = dir_template;
    const std::string ready = dir + "/ready";
    const std::string go = dir + "/go";
    // The server's throwaway user must reach both pipes.
    const bool made = ::chmod(dir.c_str(), 0755) == 0 && ::mkfifo(ready.c_str(), 0600) == 0 &&
                      ::mkfifo(go.c_str(), 0600) == 0 && ::chmod(ready.c_str(), 0666) == 0 &&
                      ::chmod(go.c_str(), 0666) == 0;
    const auto cleanup = [&] {
        ::unlink(ready.c_str());
        ::unlink(go.c_str());
        ::rmdir(dir.c_str());
    };
    if (!made) {
        cleanup();
        return result;
    }
    const std::string remote_command = "echo ready > " + ready + "; read line < " + go + "; " + bulk_command();
    const std::string port = std::to_string(s.port());
    const std::string key = s.key_plain().string();
    const std::string target = s.user() + "@127.0.0.1";
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execlp("ssh", "ssh", "-tt", "-q", "-p", port.c_str(), "-i", key.c_str(), "-o", "StrictHostKeyChecking=no",
                 "-o", "UserKnownHostsFile=/dev/null", "-o", "BatchMode=yes", target.c_str(), remote_command.c_str(),
                 static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Wait (at most 20 s) for the remote command to say it runs.
    bool started = false;
    const int ready_fd = ::open(ready.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    const auto deadline = Clock::now() + 20s;
    while (ready_fd >= 0 && !started && Clock::now() < deadline) {
        pollfd fd{ready_fd, POLLIN, 0};
        char byte;
        if (::poll(&fd, 1, 100) > 0 && ::read(ready_fd, &byte, 1) == 1) started = true;
    }
    if (ready_fd >= 0) ::close(ready_fd);
    double cpu_start = 0;
    auto start = Clock::now();
    if (started) {
        cpu_start = process_cpu_seconds(pid);
        start = Clock::now();
        const int go_fd = ::open(go.c_str(), O_WRONLY | O_CLOEXEC);
        started = go_fd >= 0 && ::write(go_fd, "\n", 1) == 1;
        if (go_fd >= 0) ::close(go_fd);
    } else {
        ::kill(pid, SIGTERM);
    }
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    result.cpu = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
                 usage.ru_stime.tv_usec / 1e6 - cpu_start;
    cleanup();
    if (!started || !WIFEXITED(status) || WEXITSTATUS(status) != 0) result.seconds = 0;
    return result;
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())))];
}

void BM_BulkOutput(benchmark::State& state) {
    if (!server().error().empty()) {
        state.SkipWithError(server().error().c_str());
        return;
    }
    for (auto _ : state) {
        const BulkResult ours = ours_bulk();
        const BulkResult theirs = openssh_bulk();
        if (ours.seconds == 0 || theirs.seconds == 0 || ours.bytes == 0) {
            state.SkipWithError("a bulk run failed");
            return;
        }
        const double ours_mb_s = ours.bytes / ours.seconds / 1e6;
        // The OpenSSH run carried the same command's output.
        const double theirs_mb_s = ours.bytes / theirs.seconds / 1e6;
        const double ours_cpu_gb = ours.cpu / (ours.bytes / 1e9);
        const double theirs_cpu_gb = theirs.cpu / (ours.bytes / 1e9);
        const double frame_max = percentile(ours.frame_busy_ms, 1.0);
        const double frame_p99 = percentile(ours.frame_busy_ms, 0.99);
        state.counters["ours_MB/s"] = ours_mb_s;
        state.counters["openssh_MB/s"] = theirs_mb_s;
        state.counters["throughput_ratio"] = ours_mb_s / theirs_mb_s;
        state.counters["ours_cpu_s/GB"] = ours_cpu_gb;
        state.counters["openssh_cpu_s/GB"] = theirs_cpu_gb;
        state.counters["cpu_ratio"] = ours_cpu_gb / theirs_cpu_gb;
        state.counters["frame_max_ms"] = frame_max;
        state.counters["frame_p99_ms"] = frame_p99;
        std::printf(
            "bulk %s into %u x %u, from after login: ours %.1f MB/s, OpenSSH %.1f MB/s (%.2fx; goal >= 0.9x); CPU "
            "per GB ours %.2f s, OpenSSH %.2f s (%.2fx; goal <= 1.5x)\n"
            "UI thread busy per frame over %zu frames: max %.2f ms, p99 %.2f ms (goal <= 4), of which feeding max "
            "%.2f ms, p99 %.2f ms; longest poll %.2f ms, "
            "longest paint %.2f ms; UI thread CPU feeding %.2f s, painting %.2f s (%d paints); mean chunk %.0f "
            "bytes\n",
            bulk_bytes().c_str(), kColumns, kRows, ours_mb_s, theirs_mb_s, ours_mb_s / theirs_mb_s, ours_cpu_gb,
            theirs_cpu_gb, ours_cpu_gb / theirs_cpu_gb, ours.frame_busy_ms.size(), frame_max, frame_p99,
            percentile(ours.frame_feed_ms, 1.0), percentile(ours.frame_feed_ms, 0.99), ours.longest_poll_ms,
            ours.longest_paint_ms, ours.poll_cpu_ms / 1e3, ours.paint_cpu_ms / 1e3, ours.paints,
            ours.bytes / ours.chunks);
    }
}
BENCHMARK(BM_BulkOutput)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// A TCP relay on 127.0.0.1 that notes when bytes from the client arrive.
class WireTap {
public:
    explicit WireTap(std::uint16_t target) : target_(target) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        ::listen(listener_, 1);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~WireTap() {
        stop_ = true;
        thread_.join();
        ::close(listener_);
    }
    std::uint16_t port() const { return port_; }
    // When client bytes last arrived.
    Clock::time_point last_client_bytes() const { return Clock::time_point(Clock::duration(last_.load())); }

private:
    void run() {
        pollfd accept_fd{listener_, POLLIN, 0};
        while (!stop_ && ::poll(&accept_fd, 1, 100) == 0) {}
        if (stop_) return;
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(target_);
        ::connect(upstream, reinterpret_cast<sockaddr*>(&address), sizeof address);
        char buffer[65536];
        pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
        while (!stop_) {
            if (::poll(fds, 2, 100) <= 0) continue;
            if (fds[0].revents) {
                const ssize_t n = ::read(client, buffer, sizeof buffer);
                if (n <= 0) break;
                last_ = Clock::now().time_since_epoch().count();
                if (::write(upstream, buffer, static_cast<std::size_t>(n)) != n) break;
            }
            if (fds[1].revents) {
                const ssize_t n = ::read(upstream, buffer, sizeof buffer);
                if (n <= 0) break;
                if (::write(client, buffer, static_cast<std::size_t>(n)) != n) break;
            }
        }
        ::close(client);
        ::close(upstream);
    }

    std::uint16_t target_;
    std::uint16_t port_ = 0;
    int listener_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<Clock::rep> last_{0};
    std::thread thread_;
};

void BM_KeystrokeToWire(benchmark::State& state) {
    if (!server().error().empty()) {
        state.SkipWithError(server().error().c_str());
        return;
    }
    WireTap tap(server().port());
    // The pin is for the server's own port; the tap is another port on the same host.
    (void)ssh::trust_host_key(server().known_hosts(), "127.0.0.1", tap.port(), server().host_key());
    auto handle = connect(key_request(tap.port()));
    if (!handle) {
        state.SkipWithError("no session through the relay");
        return;
    }
    (void)handle->send_bytes("stty -echo; cat > /dev/null\r");
    std::this_thread::sleep_for(300ms);
    std::vector<double> micros;
    for (auto _ : state) {
        handle->poll();
        const auto before = tap.last_client_bytes();
        const auto sent = Clock::now();
        (void)handle->send_bytes("x");
        while (tap.last_client_bytes() == before) {}
        micros.push_back(std::chrono::duration<double, std::micro>(tap.last_client_bytes() - sent).count());
        std::this_thread::sleep_for(2ms);  // a typist, not a flood
    }
    std::sort(micros.begin(), micros.end());
    const double median = micros.empty() ? 0 : micros[micros.size() / 2];
    state.counters["median_us"] = median;
    std::printf("keystroke to wire: median %.1f us over %zu keys\n", median, micros.size());
}
BENCHMARK(BM_KeystrokeToWire)->Iterations(500)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
