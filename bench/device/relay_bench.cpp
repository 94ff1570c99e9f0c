// The relay process under load: throughput and CPU per GB for 1 and 100 concurrent routes
// beside socat (one `socat -b 65536` per route) forwarding the same bytes in the same run,
// and the relay's resident memory with every connection it allows back-pressured.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "device/relay/relay_server.h"
#include "device/relay_protocol.h"
#include "platform/unique_fd.h"

// Declared here because the spawned child's environment is built from this process's own entries
// plus the overrides given to Child.
extern char** environ;

namespace {

using namespace remote::device;
using remote::platform::UniqueFd;
using namespace std::chrono_literals;

// A child process, killed when dropped.
class Child {
public:
    // `env` entries ("NAME=value") are added to this process's environment.
    explicit Child(std::vector<std::string> argv, const std::vector<std::string>& env = {}) {
        // posix_spawnp needs a null-terminated array of mutable char pointers; they point into
        // `argv`, which outlives the spawn call.
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        // Overrides come first, then every inherited entry whose "NAME=" prefix no override
        // shares. The prefix keeps its '=', so "FOO=1" replaces an inherited "FOO=x" but keeps
        // "FOOBAR=y".
        std::vector<std::string> entries(env);
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string_view entry(*e);
            if (!std::any_of(env.begin(), env.end(), [&](const std::string& own) {
                    return entry.starts_with(own.substr(0, own.find('=') + 1));
                }))
                entries.emplace_back(entry);
        }
        std::vector<char*> envp;
        for (auto& e : entries) envp.push_back(e.data());
        envp.push_back(nullptr);
        // The child's stdout and stderr are opened on /dev/null, so relay and socat output does
        // not mix into the benchmark's report.
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        // A non-zero return leaves pid_ at -1. Callers test this through pid(), and the destructor
        // then skips the kill.
        if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    // Not copyable, so each pid is killed and reaped once; several children are held through
    // unique_ptr.
    Child(const Child&) = delete;
    ~Child() {
        // Guards against kill(-1, …), which would signal every process the caller may signal.
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    pid_t pid() const { return pid_; }
    // User and system CPU so far, in seconds.
    double cpu_seconds() const {
        // Fields of /proc/<pid>/stat are counted from after the last ')', because the command name
        // in parentheses may itself hold spaces or ')'. The +2 skips ") ", so the stream starts at
        // the state field.
        std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        std::istringstream fields(text.substr(text.rfind(')') + 2));
        std::string skip;
        // The 11 skipped fields run from state through cmajflt. The next two are utime and stime,
        // in clock ticks.
        for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
        double user = 0, system = 0;
        fields >> user >> system;
        // Ticks to seconds: 250 ticks at 100 ticks per second gives 2.5 s. Time of reaped children
        // (cutime, cstime) is not counted.
        return (user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
    std::size_t resident_kib() const {
        // The line reads like "VmRSS:   12345 kB". stoul skips the spaces and stops at " kB", so
        // the value is in KiB. It is 0 when the file or the line is missing.
        std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
        std::string line;
        while (std::getline(status, line))
            if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6));
        return 0;
    }

private:
    pid_t pid_ = -1;
};

std::uint16_t free_port() {
    // Binding port 0 makes the kernel pick a free loopback port, which getsockname reads back. The
    // socket closes when `fd` goes out of scope, leaving the port for a child to bind.
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

// Connects to 127.0.0.1:port, retrying while the server starts; small kernel buffers when
// asked, so that back-pressure reaches the relay rather than piling up in the kernel.
UniqueFd connect_local(std::uint16_t port, std::optional<int> buffer = std::nullopt) {
    // 200 attempts 10 ms apart give a freshly spawned server about two seconds to start listening.
    // On failure an empty UniqueFd is returned, which callers test with `!`.
    for (int attempt = 0; attempt < 200; ++attempt) {
        UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        // The buffer sizes are set before connect, since the receive window is settled during the
        // handshake.
        if (buffer) {
            ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &*buffer, sizeof *buffer);
            ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &*buffer, sizeof *buffer);
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            const int one = 1;
            ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            return fd;
        }
        std::this_thread::sleep_for(10ms);
    }
    return {};
}

// Loops over short reads. recv returning 0 (peer closed) or -1 (error) fails the whole read.
bool read_exact(int fd, std::uint8_t* out, std::size_t size) {
    for (std::size_t done = 0; done < size;) {
        const ssize_t got = ::recv(fd, out + done, size - done, 0);
        if (got <= 0) return false;
        done += static_cast<std::size_t>(got);
    }
    return true;
}

// The next relay frame: its type and payload.
std::optional<std::pair<RelayFrame, Bytes>> read_frame(int fd) {
    // Reads the fixed-size header, then exactly the payload length it declares. A short read or a
    // header parse_relay_header rejects gives nullopt.
    std::array<std::uint8_t, relay_header_size> header{};
    if (!read_exact(fd, header.data(), header.size())) return std::nullopt;
    auto parsed = parse_relay_header(header);
    if (!parsed) return std::nullopt;
    Bytes payload(parsed->length);
    if (!read_exact(fd, payload.data(), payload.size())) return std::nullopt;
    return std::pair{parsed->type, std::move(payload)};
}

bool write_frame(int fd, RelayFrame type, std::span<const std::uint8_t> payload) {
    // The whole frame must go out in one send; a partial send counts as failure. MSG_NOSIGNAL
    // turns a closed peer into an error return instead of SIGPIPE.
    const Bytes frame = relay_frame(type, payload);
    return ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size());
}

Challenge challenge_of(int fd) {
    // The first frame on each relay connection is expected to be a Challenge. If it is not, the
    // challenge stays value-initialized.
    Challenge challenge{};
    if (auto frame = read_frame(fd); frame && frame->first == RelayFrame::Challenge)
        std::copy(frame->second.begin(), frame->second.end(), challenge.begin());
    return challenge;
}

// A relay process and one registered target that routes are opened to.
class RelayUnderTest {
public:
    // The relay's only reference to its port here is the VELTO_RELAY entry. connect_local then
    // retries until the relay listens there.
    RelayUnderTest(std::uint16_t port, std::vector<std::string> options = {})
        : port_(port),
          process_(
              [&] {
                  // The --max-per-identity and --max-per-address options are raised to 100000 for
                  // the many connections this file opens from one loopback address and one target.
                  std::vector<std::string> argv{REMOTE_RELAY_BINARY, "--max-per-identity", "100000",
                                                "--max-per-address", "100000"};
                  argv.insert(argv.end(), options.begin(), options.end());
                  return argv;
              }(),
              {"VELTO_RELAY=127.0.0.1:" + std::to_string(port)}) {
        // The control connection stays open after registration: open_route reads the relay's
        // Incoming announcements from it.
        control_ = connect_local(port_);
        if (!control_) return;
        const auto challenge = challenge_of(control_.get());
        // Registration succeeds only on a Registered reply. A missing reply is treated as Refused
        // through value_or.
        registered_ = write_frame(control_.get(), RelayFrame::Register, register_payload(target_, challenge)) &&
                      read_frame(control_.get()).value_or(std::pair{RelayFrame::Refused, Bytes{}}).first ==
                          RelayFrame::Registered;
    }
    bool ready() const { return registered_; }
    const Child& process() const { return process_; }

    // A paired route: the client's socket and the target's session socket.
    std::optional<std::pair<UniqueFd, UniqueFd>> open_route(std::optional<int> buffer = std::nullopt) {
        // Each route costs two relay connections: one as the client and one as the target's
        // session.
        UniqueFd client = connect_local(port_, buffer);
        UniqueFd session = connect_local(port_, buffer);
        if (!client || !session) return std::nullopt;
        const auto client_challenge = challenge_of(client.get());
        const auto session_challenge = challenge_of(session.get());
        const auto client_id = DeviceIdentity::generate();
        // Order matters: the client's Connect comes first. Only then does the relay announce
        // Incoming on the control socket. That read blocks, so reading it earlier would hang.
        if (!write_frame(client.get(), RelayFrame::Connect,
                         connect_payload(client_id, client_challenge, target_.endpoint_id())))
            return std::nullopt;
        auto incoming = read_frame(control_.get());
        if (!incoming || incoming->first != RelayFrame::Incoming) return std::nullopt;
        auto announced = parse_incoming(incoming->second);
        // The session socket attaches with the session value from the Incoming frame, signed over
        // by the target's identity through attach_payload.
        if (!announced || !write_frame(session.get(), RelayFrame::Attach,
                                       attach_payload(target_, session_challenge, announced->session)))
            return std::nullopt;
        // Both ends must see Paired before the pair is returned; any other frame or a read failure
        // gives nullopt.
        auto paired_session = read_frame(session.get());
        auto paired_client = read_frame(client.get());
        if (!paired_session || paired_session->first != RelayFrame::Paired || !paired_client ||
            paired_client->first != RelayFrame::Paired)
            return std::nullopt;
        return std::pair{std::move(client), std::move(session)};
    }

private:
    std::uint16_t port_;
    Child process_;
    // A fresh target identity per relay; its endpoint_id is what clients Connect to.
    DeviceIdentity target_ = DeviceIdentity::generate();
    UniqueFd control_;
    bool registered_ = false;
};

// Moves `per_route` bytes of `pattern` (repeated) into every sender and reads them all
// from the receivers, on this one thread. False when a socket fails.
bool pump(const std::vector<int>& senders, const std::vector<int>& receivers, const Bytes& pattern,
          std::size_t per_route) {
    // Every socket is made non-blocking, so this single thread never sits in send while the
    // receivers it must drain fill up. Without that, back-pressure would stall both sides.
    for (int fd : senders) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    for (int fd : receivers) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    std::vector<std::size_t> sent(senders.size(), 0);
    // The loop ends on the total received over all routes, not per route.
    const std::size_t total = per_route * senders.size();
    std::size_t received = 0;
    // Received bytes are read into one reusable buffer and discarded; only their count matters.
    Bytes sink(256 * 1024);
    std::vector<pollfd> fds;
    while (received < total) {
        fds.clear();
        for (std::size_t i = 0; i < senders.size(); ++i)
            if (sent[i] < per_route) fds.push_back({senders[i], POLLOUT, 0});
        for (int fd : receivers) fds.push_back({fd, POLLIN, 0});
        // Five seconds with nothing ready, or a poll error, counts as lost bytes.
        if (::poll(fds.data(), fds.size(), 5000) <= 0) return false;
        for (const auto& p : fds) {
            if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return false;
            if (p.revents & POLLOUT) {
                // Only senders poll for POLLOUT, so the fd is always found among them.
                const std::size_t i =
                    static_cast<std::size_t>(std::find(senders.begin(), senders.end(), p.fd) - senders.begin());
                // Resumes inside the pattern where the last write stopped. For example, with
                // sent[i] = 1.5 × pattern size, at is half the pattern and n is at most the
                // remaining half. per_route is a whole number of patterns, so the last write ends
                // on a frame boundary.
                const std::size_t at = sent[i] % pattern.size();
                const std::size_t n = std::min(pattern.size() - at, per_route - sent[i]);
                const ssize_t wrote = ::send(p.fd, pattern.data() + at, n, MSG_NOSIGNAL);
                // A short write just advances the count; -1 (would block) is ignored and retried
                // on the next POLLOUT.
                if (wrote > 0) sent[i] += static_cast<std::size_t>(wrote);
            }
            if (p.revents & POLLIN) {
                const ssize_t got = ::recv(p.fd, sink.data(), sink.size(), 0);
                // End of stream before the total arrived means a peer closed early.
                if (got == 0) return false;
                if (got > 0) received += static_cast<std::size_t>(got);
            }
        }
    }
    return true;
}

// Whole data frames of random-looking bytes: what a paired client sends through the relay.
Bytes data_frames(std::size_t count) {
    // One maximum-size payload whose bytes come from their index, so every run sends the same
    // bytes. The cast keeps bits 24 to 31 of the product; index 0 gives 0.
    Bytes payload(max_relay_payload);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 2654435761u >> 24);
    Bytes frames;
    // `count` identical Data frames, header included, laid end to end.
    for (std::size_t i = 0; i < count; ++i) {
        const Bytes frame = relay_frame(RelayFrame::Data, payload);
        frames.insert(frames.end(), frame.begin(), frame.end());
    }
    return frames;
}

// Routes at once, and the bytes each carries: about 1 GiB in all.
void BM_RelayBesideSocat(benchmark::State& state) {
    const auto routes = static_cast<std::size_t>(state.range(0));
    const Bytes pattern = data_frames(4);
    // 1 route × 4096 patterns against 100 routes × 40 = 4000 patterns, so the two cases move
    // totals within 2.4% of each other.
    const std::size_t per_route = pattern.size() * (routes == 1 ? 4096 : 40);
    const double gigabytes = static_cast<double>(per_route * routes) / 1e9;
    double relay_seconds = 0, relay_cpu = 0, socat_seconds = 0, socat_cpu = 0;
    // Iterations(1) runs this loop once. The sums are still divided by state.iterations() below.
    for (auto _ : state) {
        RelayUnderTest relay(free_port());
        // Returning here skips the counter setup at the end, so a skipped run reports no counters.
        if (!relay.ready()) return state.SkipWithError("the relay did not start");
        std::vector<std::pair<UniqueFd, UniqueFd>> paired;
        for (std::size_t i = 0; i < routes; ++i) {
            auto route = relay.open_route();
            if (!route) return state.SkipWithError("could not open a route through the relay");
            paired.push_back(std::move(*route));
        }
        std::vector<int> senders, receivers;
        // Data flows one way only: written at the client end, read at the target's session end.
        for (auto& [client, session] : paired) {
            senders.push_back(client.get());
            receivers.push_back(session.get());
        }
        // Only the relay process's CPU and the wall time of pump are measured, not route setup or
        // this process's own work.
        const double cpu_before = relay.process().cpu_seconds();
        auto start = std::chrono::steady_clock::now();
        if (!pump(senders, receivers, pattern, per_route)) return state.SkipWithError("the relay lost bytes");
        relay_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        relay_cpu += relay.process().cpu_seconds() - cpu_before;

        // The same bytes through one socat per route, to a listener of ours.
        UniqueFd sink(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(sink.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(sink.get(), 1024);
        socklen_t length = sizeof address;
        ::getsockname(sink.get(), reinterpret_cast<sockaddr*>(&address), &length);
        // nodelay matches the TCP_NODELAY set on the relay route sockets.
        const std::string to = "TCP:127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + ",nodelay";
        std::vector<std::unique_ptr<Child>> socats;
        std::vector<UniqueFd> sources, targets;
        for (std::size_t i = 0; i < routes; ++i) {
            const auto port = free_port();
            // One socat per route, each listening on its own free port and forwarding to our
            // listener with a 65536-byte block size (-b).
            socats.push_back(std::make_unique<Child>(std::vector<std::string>{
                "socat", "-b", "65536", "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,nodelay",
                to}));
            // pid() is only non-positive when posix_spawnp failed; that case is reported as socat
            // missing.
            if (socats.back()->pid() <= 0) return state.SkipWithError("socat is not installed");
            sources.push_back(connect_local(port));
            if (!sources.back()) return state.SkipWithError("socat did not listen");
            // Blocks until this socat, having accepted our connection, connects onward to our
            // listener. pump only counts totals, so the pairing of sources and targets does not
            // matter.
            targets.emplace_back(::accept4(sink.get(), nullptr, nullptr, SOCK_CLOEXEC));
        }
        senders.clear();
        receivers.clear();
        for (auto& fd : sources) senders.push_back(fd.get());
        for (auto& fd : targets) receivers.push_back(fd.get());
        double socat_before = 0;
        for (const auto& s : socats) socat_before += s->cpu_seconds();
        start = std::chrono::steady_clock::now();
        if (!pump(senders, receivers, pattern, per_route)) return state.SkipWithError("socat lost bytes");
        socat_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // The after-values of all socats are summed, then their before-sum is taken off.
        for (const auto& s : socats) socat_cpu += s->cpu_seconds();
        socat_cpu -= socat_before;
    }
    const double runs = static_cast<double>(state.iterations());
    // Decimal units: 1.024 GB moved in 2 s over one run gives 512 MB/s.
    state.counters["relay_MB/s"] = gigabytes * 1000 * runs / relay_seconds;
    state.counters["socat_MB/s"] = gigabytes * 1000 * runs / socat_seconds;
    state.counters["relay_cpu_s/GB"] = relay_cpu / (gigabytes * runs);
    state.counters["socat_cpu_s/GB"] = socat_cpu / (gigabytes * runs);
    // Above 1 means socat took longer than the relay; cpu_ratio below 1 means the relay used less
    // CPU. That ratio is 0 when socat used no measurable CPU.
    state.counters["throughput_ratio"] = socat_seconds / relay_seconds;
    state.counters["cpu_ratio"] = socat_cpu > 0 ? relay_cpu / socat_cpu : 0;
}
// UseRealTime because the work happens in other processes; one iteration because each run spawns
// processes and moves about a gigabyte.
BENCHMARK(BM_RelayBesideSocat)->Arg(1)->Arg(100)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The kernel's memory for all TCP sockets of the machine, in MiB.
double kernel_tcp_mib() {
    // The TCP line reads like "TCP: inuse … mem N", with N in pages. For example, 2560 pages ×
    // 4096 bytes gives 10 MiB. It is 0 when the line is missing.
    std::ifstream sockstat("/proc/net/sockstat");
    std::string line;
    while (std::getline(sockstat, line)) {
        const auto at = line.find(" mem ");
        if (line.starts_with("TCP:") && at != std::string::npos)
            return std::stod(line.substr(at + 5)) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024 * 1024);
    }
    return 0;
}

// Every connection the default limit allows (one registration and 255 routes), each route
// written into from both ends and read at neither: the relay's resident memory beside the
// bound it promises, and the kernel's socket memory, with the relay's sockets autotuned
// (argument 0) or given a fixed buffer size.
void BM_RelayMemoryAtTheConnectionLimit(benchmark::State& state) {
    const RelayLimits limits;
    // One connection goes to the control registration and two to each route. For example, a limit
    // of 511 gives 255 routes and uses every connection.
    const std::size_t routes = (limits.max_connections - 1) / 2;
    const Bytes pattern = data_frames(4);
    std::vector<std::string> options;
    // Argument 0 passes no --socket-buffer option; a positive argument passes its value in bytes.
    if (state.range(0) > 0) options = {"--socket-buffer", std::to_string(state.range(0))};
    for (auto _ : state) {
        // Taken before the relay starts, so the difference includes the sockets at both ends. It
        // also includes any other TCP traffic on the machine.
        const double kernel_before = kernel_tcp_mib();
        RelayUnderTest relay(free_port(), options);
        if (!relay.ready()) return state.SkipWithError("the relay did not start");
        // Resident memory with only the registration open.
        const auto idle_kib = relay.process().resident_kib();
        std::vector<std::pair<UniqueFd, UniqueFd>> paired;
        for (std::size_t i = 0; i < routes; ++i) {
            // Small kernel buffers at our ends, so the bytes wait in the relay.
            auto route = relay.open_route(16 * 1024);
            if (!route) return state.SkipWithError("could not open a route through the relay");
            ::fcntl(route->first.get(), F_SETFL, O_NONBLOCK);
            ::fcntl(route->second.get(), F_SETFL, O_NONBLOCK);
            paired.push_back(std::move(*route));
        }
        // Resident memory with all routes paired and no data sent.
        const auto paired_kib = relay.process().resident_kib();
        // Write until nothing more goes in anywhere for two seconds.
        std::size_t written = 0;
        // Where each socket is in the pattern: frames stay whole across partial writes.
        std::vector<std::size_t> at(2 * paired.size(), 0);
        auto quiet_since = std::chrono::steady_clock::now();
        // Ends two seconds after the last send that moved any byte, when every route is full in
        // both directions.
        while (std::chrono::steady_clock::now() - quiet_since < 2s) {
            bool moved = false;
            for (std::size_t i = 0; i < at.size(); ++i) {
                const int fd = i % 2 == 0 ? paired[i / 2].first.get() : paired[i / 2].second.get();
                const ssize_t sent =
                    ::send(fd, pattern.data() + at[i], pattern.size() - at[i], MSG_NOSIGNAL | MSG_DONTWAIT);
                if (sent > 0) {
                    // Reaching the pattern's end wraps to 0, so the next send starts a new frame.
                    at[i] = (at[i] + static_cast<std::size_t>(sent)) % pattern.size();
                    written += static_cast<std::size_t>(sent);
                    moved = true;
                }
            }
            if (moved) quiet_since = std::chrono::steady_clock::now();
            // Gives the relay time to move bytes into its own buffers between passes, and keeps
            // the loop from spinning.
            std::this_thread::sleep_for(20ms);
        }
        // Counts both directions of every route.
        state.counters["written_MiB"] = static_cast<double>(written) / (1024 * 1024);
        const auto full_kib = relay.process().resident_kib();
        state.counters["kernel_tcp_MiB"] = kernel_tcp_mib() - kernel_before;
        state.counters["connections"] = static_cast<double>(2 * routes + 1);
        state.counters["rss_idle_MiB"] = static_cast<double>(idle_kib) / 1024;
        state.counters["rss_paired_MiB"] = static_cast<double>(paired_kib) / 1024;
        state.counters["rss_backpressured_MiB"] = static_cast<double>(full_kib) / 1024;
        // The growth from the idle state spread over the routes; it holds both connections'
        // buffered bytes and state.
        state.counters["measured_per_pair_KiB"] =
            static_cast<double>(full_kib - idle_kib) / static_cast<double>(routes);
        // A route is two connections, so the per-pair bound is twice the bound for one connection.
        state.counters["bound_per_pair_KiB"] = 2.0 * static_cast<double>(connection_memory_bound(limits)) / 1024;
        // The bound for every allowed connection at once, to set beside rss_backpressured_MiB.
        state.counters["bound_at_limit_MiB"] =
            static_cast<double>(limits.max_connections * connection_memory_bound(limits)) / (1024 * 1024);
    }
}
BENCHMARK(BM_RelayMemoryAtTheConnectionLimit)
    ->Arg(0)
    ->Arg(256 * 1024)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

// Defines main, which runs every benchmark registered in this file.
BENCHMARK_MAIN();
