// SSH session benchmarks against a private sshd on 127.0.0.1 (the peer tests' server):
//
// - bulk output: `head -c N /dev/zero | base64 | dd bs=64k` in a remote shell on a pty,
//   through our worker, output queue and terminal screen, drained by a simulated UI thread
//   at 60 frames a second; then the OpenSSH client on the same server with the same command
//   (`ssh -tt`, output to /dev/null). Throughput, client CPU per GB, the longest UI frame.
// - keystroke latency: from SshHandle::send_bytes to the first byte on the wire, seen by a small
//   TCP relay between client and server; the median of many keystrokes.
//
// Run as root (it makes a throwaway user, as the peer tests do).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "ssh/known_hosts.h"
#include "ssh/ssh_session.h"
#include "ssh/sshd_server.h"

namespace {

using namespace remote;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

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
    return size ? size : "64M";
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

std::optional<ssh::SshHandle> connect(std::uint16_t port) {
    auto handle = ssh::start_ssh(key_request(port));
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
    double worst_frame_ms = 0;
    double chunks = 0;
};

BulkResult ours_bulk() {
    BulkResult result;
    auto handle = connect(server().port());
    if (!handle) return result;
    // Let the shell settle, then start from an empty queue.
    std::this_thread::sleep_for(300ms);
    handle->poll();

    const std::string end_mark = "BULK-2-END";
    const double cpu_start = cpu_seconds(RUSAGE_SELF);
    const auto start = Clock::now();
    (void)handle->send_bytes(bulk_command() + "; echo BULK-$((1+1))-END\r");
    std::string tail;
    bool done = false;
    auto next_frame = start;
    while (!done && Clock::now() - start < 300s) {
        // One frame: take what is queued, feed the screen, and nothing more.
        // Busy time is the thread's CPU time, so that other load on the machine does not count.
        const double frame_start = thread_cpu_ms();
        handle->poll([&](std::string_view chunk) {
            result.bytes += static_cast<double>(chunk.size());
            result.chunks += 1;
            tail += chunk.substr(chunk.size() > 64 ? chunk.size() - 64 : 0);
            if (tail.find(end_mark) != std::string::npos) done = true;
            if (tail.size() > 128) tail.erase(0, tail.size() - 64);
        });
        const double frame_ms = thread_cpu_ms() - frame_start;
        result.worst_frame_ms = std::max(result.worst_frame_ms, frame_ms);
        next_frame += 16667us;
        std::this_thread::sleep_until(next_frame);
    }
    result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    result.cpu = cpu_seconds(RUSAGE_SELF) - cpu_start;
    return result;
}

BulkResult openssh_bulk() {
    BulkResult result;
    auto& s = server();
    const std::string command = "ssh -tt -q -p " + std::to_string(s.port()) + " -i " + s.key_plain().string() +
                                " -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o BatchMode=yes " +
                                s.user() + "@127.0.0.1 '" + bulk_command() + "' > /dev/null";
    const double cpu_start = cpu_seconds(RUSAGE_CHILDREN);
    const auto start = Clock::now();
    const int status = std::system(command.c_str());
    result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    result.cpu = cpu_seconds(RUSAGE_CHILDREN) - cpu_start;
    if (status != 0) result.seconds = 0;
    return result;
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
        // The OpenSSH run carried the same command's output.
        const double ours_mb_s = ours.bytes / ours.seconds / 1e6;
        const double theirs_mb_s = ours.bytes / theirs.seconds / 1e6;
        const double ours_cpu_gb = ours.cpu / (ours.bytes / 1e9);
        const double theirs_cpu_gb = theirs.cpu / (ours.bytes / 1e9);
        state.counters["ours_MB/s"] = ours_mb_s;
        state.counters["openssh_MB/s"] = theirs_mb_s;
        state.counters["throughput_ratio"] = ours_mb_s / theirs_mb_s;
        state.counters["ours_cpu_s/GB"] = ours_cpu_gb;
        state.counters["openssh_cpu_s/GB"] = theirs_cpu_gb;
        state.counters["cpu_ratio"] = ours_cpu_gb / theirs_cpu_gb;
        state.counters["worst_frame_ms"] = ours.worst_frame_ms;
        state.counters["mean_chunk_bytes"] = ours.bytes / ours.chunks;
        std::printf(
            "bulk %s: ours %.1f MB/s, OpenSSH %.1f MB/s (%.2fx; goal >= 0.9x); CPU per GB ours %.2f s, "
            "OpenSSH %.2f s (%.2fx; goal <= 1.5x); longest UI frame %.2f ms (goal <= 4); mean chunk %.0f bytes\n",
            bulk_bytes().c_str(), ours_mb_s, theirs_mb_s, ours_mb_s / theirs_mb_s, ours_cpu_gb, theirs_cpu_gb,
            ours_cpu_gb / theirs_cpu_gb, ours.worst_frame_ms, ours.bytes / ours.chunks);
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
    auto handle = connect(tap.port());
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
