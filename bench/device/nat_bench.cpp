// Device sessions through real NATs (the test's namespace lab: two masquerading routers,
// coturn and the rendezvous relay on the public side): set-up time, input-to-picture latency
// and the CPU the relaying process spends per GB, for the relay route (the share offering no
// direct path), the direct path through cone NATs and TURN through symmetric NATs. Needs
// root for the namespaces; skips otherwise.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "device/relay_link.h"
#include "device/route.h"
#include "nat_lab.h"
#include "peer_support.h"

namespace remote::device {
namespace {

using namespace test_peer;

// These values are the benchmark's arguments, and they choose both the NAT kind and the route that
// is expected.
enum Case { relay_route = 0, direct = 1, turn = 2 };
constexpr int setups = 5;
constexpr int latency_samples = 120;
constexpr auto stream_time = std::chrono::seconds(8);

// Reads the process's CPU time in seconds, or 0 if its stat file is empty. The parse starts after
// the last ')' because the command name may contain spaces or parentheses, and +2 skips ") ". It
// then skips 11 fields, state through cmajflt, to read utime and stime, which are in clock ticks
// and are divided by ticks per second.
double cpu_seconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    if (text.empty()) return 0;
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string skip;
    for (int i = 0; i < 11; ++i) fields >> skip;
    double user = 0, system = 0;
    fields >> user >> system;
    return (user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Takes `values` by copy, so the caller's order is kept. The index is floor(q × n), clamped: 5
// values at q = 0.5 give index 2, and q = 1.0 gives the last value, the maximum.
double quantile(std::vector<double> values, double q) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(q * values.size()))];
}

void BM_DeviceSessionThroughNat(benchmark::State& state) {
    const auto which = static_cast<Case>(state.range(0));
    if (sodium_init() < 0) return state.SkipWithError("libsodium");
    remote::test::TempDir dir;
    // Symmetric NATs are used only for the TURN case; the relay and direct cases use cone NATs.
    NatLab lab(dir.path(), which == turn ? NatLab::Nat::Symmetric : NatLab::Nat::Cone);
    // The lab gives a skip reason when it cannot build its namespaces, for example without root.
    if (!lab.skip_reason().empty()) return state.SkipWithError(lab.skip_reason().c_str());
    if (!lab.error().empty()) return state.SkipWithError(lab.error().c_str());
    std::array<std::uint8_t, 12> secret{};
    randombytes_buf(secret.data(), secret.size());
    std::string password;
    // 12 random bytes become a 24-character hex password, shared by coturn and the clients.
    for (auto b : secret) password += fmt::format("{:02x}", b);
    TurnProcess coturn(lab, dir.path(), "device", password);
    // The relay binds port 0 on the public side, and wait_for takes the chosen port from its log
    // line.
    Process relay(lab.inside("pub", {REMOTE_RELAY_BINARY}), dir / "relay.log",
                  {std::string("VELTO_RELAY=") + public_address + ":0"});
    const auto relay_port = relay.wait_for(R"(listening on 203\.0\.113\.1:(\d+))");
    if (!relay_port) return state.SkipWithError("the relay did not start");
    const std::string turn_address = std::string(public_address) + ":" + std::to_string(turn_port);
    const std::vector<std::pair<std::string, std::string>> ice{
        {"VELTO_TURN", turn_address}, {"VELTO_TURN_USER", "device"}, {"VELTO_TURN_PASSWORD", password}};
    std::vector<std::string> share_env{std::string("VELTO_RELAY=") + public_address + ":" + *relay_port};
    // The TURN settings go both into the share's environment and into this process's environment,
    // for the in-process client. They are unset after the loop.
    for (const auto& [name, value] : ice) {
        share_env.push_back(name + "=" + value);
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    remote::test::make_dir(dir / "share-state", 0700);
    std::vector<std::string> share_argv{REMOTE_SHARE_BINARY,
                                        "--identity",
                                        (dir / "share-state" / "id").string(),
                                        "--auto-accept",
                                        "--fps",
                                        "60",
                                        "--size",
                                        "1280x720"};
    // --no-direct makes the share offer no direct path, so only the relay route is left.
    if (which == relay_route) share_argv.push_back("--no-direct");
    Process share(lab.inside("t", share_argv), dir / "share.log", share_env);
    // wait_for returns the captured 64-hex endpoint id, which is parsed into the target below.
    const auto share_id = share.wait_for("endpoint id ([0-9a-f]{64})");
    if (!share_id || !share.wait_for("waiting for requests")) return state.SkipWithError("the share did not start");
    const HostPort rendezvous{public_address, static_cast<std::uint16_t>(std::stoi(*relay_port))};
    const auto target = *doc::EndpointId::parse(*share_id);
    // If the route chosen differs from this one, the run fails with the chosen route's name.
    const RoutePath expected = which == relay_route ? RoutePath::RelayOnly
                               : which == direct    ? RoutePath::Direct
                                                    : RoutePath::Turn;

    std::vector<double> setup_ms;
    std::vector<double> latency_ms;
    double relayed_bytes = 0, relay_cpu = 0;
    std::string failure;
    for (auto _ : state) {
        std::unique_ptr<Client> client;
        // Up to five set-ups per pass. Each uses a new Client and is timed from connect until the
        // shared surface arrives.
        for (int i = 0; i < setups && failure.empty(); ++i) {
            client = std::make_unique<Client>();
            const auto start = std::chrono::steady_clock::now();
            // The client connects from a thread inside namespace "c", behind the client-side NAT.
            lab.on_thread_inside("c", [&] { client->connect(rendezvous, target); });
            auto chosen = client->events.next_of<RouteChosen>(30s);
            if (!chosen || chosen->path != expected) {
                // When no route was chosen, the client's own end text explains why.
                failure = chosen ? std::string(route_path_text(chosen->path)) : client->end_text(1ms);
                break;
            }
            if (!client->events.next_of<SurfaceShared>()) failure = "no surface";
            setup_ms.push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
            // The last client is kept for the latency and stream phases. Earlier ones are dropped,
            // with a 300 ms pause before the next set-up.
            if (i + 1 < setups) {
                client.reset();
                std::this_thread::sleep_for(300ms);
            }
        }
        if (!failure.empty()) break;
        // Input to picture: the pointer moves, and the time until a decoded picture shows it
        // there (the share draws at 60 frames per second, so up to one frame of waiting is in).
        Decoding decoding;
        std::uint64_t bytes = 0;
        // The process whose CPU is charged: the relay on the relay route, coturn for TURN, and
        // none (0) for the direct path, where CPU is not measured.
        const auto relaying = [&]() -> pid_t {
            if (which == relay_route) return relay.pid();
            if (which == turn) return coturn.process.pid();
            return 0;
        }();
        const double cpu_before = relaying ? cpu_seconds(relaying) : 0;
        const auto stream_start = std::chrono::steady_clock::now();
        // Waits up to 100 ms at a time for events and counts each encoded frame's bytes before
        // decoding it. It polls up to 400 × 50 µs = 20 ms for the decoded picture and checks only
        // the first one found. It returns true when a check passes and false at the limit.
        const auto show_until = [&](const std::function<bool(const Picture&)>& check,
                                    std::chrono::steady_clock::time_point limit) {
            while (std::chrono::steady_clock::now() < limit) {
                auto event = client->events.next(100ms);
                if (!event) continue;
                auto* frame = std::get_if<EncodedFrame>(&*event);
                if (frame == nullptr) continue;
                bytes += frame->bytes.size();
                (void)submit_frame(*decoding.wake, *decoding.shared, std::move(frame->bytes));
                for (int i = 0; i < 400; ++i) {
                    if (auto picture = take_decoded_frame(*decoding.shared)) {
                        if (check(*picture)) return true;
                        break;
                    }
                    std::this_thread::sleep_for(50us);
                }
            }
            return false;
        };
        for (int i = 0; i < latency_samples && failure.empty(); ++i) {
            // x alternates between 200 and 800, so every sample moves the pointer somewhere it was
            // not.
            const double x = 200 + (i % 2) * 600;
            const auto start = std::chrono::steady_clock::now();
            client->connection->send_input(PointerMove{x, 400});
            if (!show_until(
                    [&](const Picture& p) {
                        // A sample is done when the pixel under the new pointer position has the
                        // pattern's pointer colour.
                        return near(pixel(p, static_cast<std::uint32_t>(x), 400), pattern_pointer);
                    },
                    start + 5s)) {
                failure = "the pointer did not show in time";
                break;
            }
            latency_ms.push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        }
        // Then the stream alone for a while, for the bytes and the relaying CPU.
        (void)show_until([](const Picture&) { return false; }, stream_start + stream_time + 10s);
        // The counted bytes run from stream_start through both phases. The stream phase ends 18 s
        // after stream_start (8 s plus 10 s), because its check never passes.
        relayed_bytes = static_cast<double>(bytes);
        // CPU is measured over the same span as the bytes, so the two can be divided.
        relay_cpu = relaying ? cpu_seconds(relaying) - cpu_before : 0;
    }
    // The TURN variables set earlier are removed, so they do not reach later benchmarks in this
    // process.
    for (const auto& [name, value] : ice) ::unsetenv(name.c_str());
    if (!failure.empty()) return state.SkipWithError(failure.c_str());
    state.counters["setup_median_ms"] = quantile(setup_ms, 0.5);
    state.counters["setup_max_ms"] = quantile(setup_ms, 1.0);
    state.counters["latency_median_ms"] = quantile(latency_ms, 0.5);
    state.counters["latency_p99_ms"] = quantile(latency_ms, 0.99);
    state.counters["stream_MB"] = relayed_bytes / 1e6;
    // 2 s of relay CPU over 500 MB is 2 / 0.5 = 4 s per GB. The direct path has no relaying
    // process, so it reports no figure.
    if (which != direct && relayed_bytes > 0) state.counters["relay_cpu_s_per_GB"] = relay_cpu / (relayed_bytes / 1e9);
}
BENCHMARK(BM_DeviceSessionThroughNat)
    ->ArgName("relay0_direct1_turn2")
    ->Arg(relay_route)
    ->Arg(direct)
    ->Arg(turn)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The same bytes through each relaying engine, as fast as the path takes them: TURN between
// two ICE agents behind symmetric NATs (the agents in this process, each on a thread inside
// its namespace), and a relay route between two relay links. CPU seconds per GB of coturn and
// of `remote-relay`, and the throughput each path gave.
void BM_BulkThroughTurnBesideTheRelay(benchmark::State& state) {
    // 32 MiB in 128 pieces of 256 KiB.
    constexpr std::size_t total = 32 * 1024 * 1024;
    constexpr std::size_t piece = 256 * 1024;
    if (sodium_init() < 0) return state.SkipWithError("libsodium");
    remote::test::TempDir dir;
    NatLab lab(dir.path(), NatLab::Nat::Symmetric);
    if (!lab.skip_reason().empty()) return state.SkipWithError(lab.skip_reason().c_str());
    if (!lab.error().empty()) return state.SkipWithError(lab.error().c_str());
    std::array<std::uint8_t, 12> secret{};
    randombytes_buf(secret.data(), secret.size());
    std::string password;
    for (auto b : secret) password += fmt::format("{:02x}", b);
    TurnProcess coturn(lab, dir.path(), "device", password);
    Process relay(lab.inside("pub", {REMOTE_RELAY_BINARY}), dir / "relay.log",
                  {std::string("VELTO_RELAY=") + public_address + ":0"});
    const auto relay_port = relay.wait_for(R"(listening on 203\.0\.113\.1:(\d+))");
    if (!relay_port) return state.SkipWithError("the relay did not start");

    Bytes chunk(piece);
    // One chunk is filled once with random bytes and is written again for every piece.
    randombytes_buf(chunk.data(), chunk.size());
    // Moves `total` bytes from `from` to `to`; the seconds it took, or a negative number.
    const auto move = [&](Stream& from, Stream& to) {
        const auto start = std::chrono::steady_clock::now();
        bool written = true;
        std::thread writer([&] {
            for (std::size_t done = 0; done < total && written; done += piece)
                written = from.write_all(chunk).has_value();
        });
        Bytes in(piece);
        bool read = true;
        for (std::size_t done = 0; done < total && read; done += piece) read = to.read_exact(in).has_value();
        writer.join();
        if (!written || !read) return -1.0;
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    std::string failure;
    double turn_seconds = 0, turn_cpu = 0, relay_seconds = 0, relay_cpu = 0;
    for (auto _ : state) {
        IceSettings settings;
        // Both agents get the same TURN server and credentials.
        settings.turn.emplace(HostPort{public_address, turn_port}, "device", password);
        std::unique_ptr<IceStream> client, target;
        // Each agent starts on a thread inside its own namespace: the client in "c" with true, the
        // target in "t" with false.
        lab.on_thread_inside("c", [&] {
            if (auto started = IceStream::start(true, settings)) client = std::move(*started);
        });
        lab.on_thread_inside("t", [&] {
            if (auto started = IceStream::start(false, settings)) target = std::move(*started);
        });
        // The descriptions are swapped both ways, then both agents wait for a connection. Any
        // route other than TURN counts as a failure.
        if (!client || !target || !client->set_remote(target->local_description()) ||
            !target->set_remote(client->local_description()) || !client->wait_connected(15s) ||
            !target->wait_connected(5s) || client->path() != RoutePath::Turn) {
            failure = "no TURN path between the agents";
            break;
        }
        // coturn's CPU is read just before and just after the transfer.
        const double turn_before = cpu_seconds(coturn.process.pid());
        turn_seconds = move(*client, *target);
        turn_cpu = cpu_seconds(coturn.process.pid()) - turn_before;

        const HostPort rendezvous{public_address, static_cast<std::uint16_t>(std::stoi(*relay_port))};
        const auto target_identity = DeviceIdentity::generate();
        std::unique_ptr<RelayLink> control, attached, connected;
        // On the target side, one link registers the target and a second waits to attach to the
        // session. The client's link is opened from "c".
        lab.on_thread_inside("t", [&] {
            if (auto link = RelayLink::open(rendezvous); link && (*link)->register_target(target_identity))
                control = std::move(*link);
            if (auto link = RelayLink::open(rendezvous)) attached = std::move(*link);
        });
        lab.on_thread_inside("c", [&] {
            if (auto link = RelayLink::open(rendezvous)) connected = std::move(*link);
        });
        if (!control || !attached || !connected) {
            failure = "no relay links";
            break;
        }
        bool paired = false;
        // connect_to waits for the target's answer, so it runs on a thread while control receives
        // the request and the attached link joins the session.
        std::thread asking([&] {
            paired = connected->connect_to(DeviceIdentity::generate(), target_identity.endpoint_id()).has_value();
        });
        auto incoming = control->next_incoming();
        const bool joined = incoming && attached->attach(target_identity, incoming->session).has_value();
        asking.join();
        if (!paired || !joined) {
            failure = "could not pair through the relay";
            break;
        }
        const double relay_before = cpu_seconds(relay.pid());
        relay_seconds = move(*connected, *attached);
        relay_cpu = cpu_seconds(relay.pid()) - relay_before;
    }
    // move returns -1 on a failed transfer, which is caught here.
    if (failure.empty() && (turn_seconds < 0 || relay_seconds < 0)) failure = "a transfer failed";
    if (!failure.empty()) return state.SkipWithError(failure.c_str());
    const double gb = static_cast<double>(total) / 1e9;
    // 33,554,432 bytes / 1e6 / 0.5 s ≈ 67.1 MB/s.
    state.counters["turn_MB_per_s"] = static_cast<double>(total) / 1e6 / turn_seconds;
    state.counters["relay_MB_per_s"] = static_cast<double>(total) / 1e6 / relay_seconds;
    // gb is about 0.0336, so 0.1 s of CPU reads as about 2.98 s per GB.
    state.counters["coturn_cpu_s_per_GB"] = turn_cpu / gb;
    state.counters["relay_cpu_s_per_GB"] = relay_cpu / gb;
}
// One pass: a TURN transfer followed by a relay transfer.
BENCHMARK(BM_BulkThroughTurnBesideTheRelay)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace remote::device

BENCHMARK_MAIN();
