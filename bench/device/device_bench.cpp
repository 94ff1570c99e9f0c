// Device sessions: decoding 1080p H.264 from the share's pattern, the secure channel in
// memory, and bytes through the relay beside the same bytes over a bare loopback socket.
#include <benchmark/benchmark.h>

#include <sys/socket.h>

#include <thread>

#include "device/channel.h"
#include "device/h264.h"
#include "device/relay/relay_server.h"
#include "device/relay_link.h"
#include "device/share/test_pattern.h"

namespace {

using namespace remote::device;
using namespace std::chrono_literals;

// Two seconds of the pattern at 30 frames per second, with a pointer moving over it.
const std::vector<Bytes>& encoded_1080p() {
    static const std::vector<Bytes> frames = [] {
        std::vector<Bytes> out;
        auto encoder = H264Encoder::create(1920, 1080, 30);
        if (!encoder) return out;
        Bytes picture;
        PatternInput input;
        for (std::uint64_t frame = 0; frame < 60; ++frame) {
            input.apply(PointerMove{static_cast<double>(frame * 30), static_cast<double>(frame * 15)});
            draw_test_pattern(picture, 1920, 1080, frame, input);
            if (auto bytes = (*encoder)->encode(picture); bytes && !bytes->empty()) out.push_back(std::move(*bytes));
        }
        return out;
    }();
    return frames;
}

void BM_Decode1080p(benchmark::State& state) {
    const auto& frames = encoded_1080p();
    if (frames.empty()) return state.SkipWithError("no encoder");
    std::size_t pictures = 0;
    for (auto _ : state) {
        // A fresh decoder per pass: the stream starts with its key frame.
        auto decoder = H264Decoder::create();
        for (const auto& frame : frames) pictures += (*decoder)->decode(frame) ? 1 : 0;
    }
    state.counters["fps"] = benchmark::Counter(static_cast<double>(pictures), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Decode1080p)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Encode1080p(benchmark::State& state) {
    auto encoder = H264Encoder::create(1920, 1080, 30);
    if (!encoder) return state.SkipWithError("no encoder");
    Bytes picture;
    std::uint64_t frame = 0;
    for (auto _ : state) {
        draw_test_pattern(picture, 1920, 1080, frame++, PatternInput{});
        benchmark::DoNotOptimize((*encoder)->encode(picture));
    }
    state.counters["fps"] = benchmark::Counter(static_cast<double>(frame), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Encode1080p)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SecureChannelInMemory(benchmark::State& state) {
    std::array<std::uint8_t, 32> key{};
    std::array<std::uint8_t, 24> header{};
    Sealer sealer(key, header);
    Opener opener(key, header);
    const Bytes message(static_cast<std::size_t>(state.range(0)), 0x42);
    for (auto _ : state) {
        MemoryStream stream(sealer.seal(message));
        benchmark::DoNotOptimize(opener.open(stream));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_SecureChannelInMemory)->Arg(64 * 1024)->Arg(1024 * 1024);

constexpr std::size_t transfer = 64 * 1024 * 1024;

// Writes `transfer` bytes into `writer` while `reader` reads them on this thread.
template <class W, class R>
void move_bytes(W& writer, R& reader) {
    std::thread sending([&] {
        const Bytes chunk(256 * 1024, 0x5a);
        for (std::size_t sent = 0; sent < transfer; sent += chunk.size())
            if (!writer.write_all(chunk)) return;
    });
    Bytes got(256 * 1024);
    for (std::size_t received = 0; received < transfer; received += got.size())
        if (!reader.read_exact(got)) break;
    sending.join();
}

void BM_LoopbackDirect(benchmark::State& state) {
    int fds[2];
    ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
    TcpStream a{remote::platform::UniqueFd(fds[0])};
    TcpStream b{remote::platform::UniqueFd(fds[1])};
    for (auto _ : state) move_bytes(a, b);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * transfer));
}
BENCHMARK(BM_LoopbackDirect)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ThroughTheRelay(benchmark::State& state) {
    auto server = RelayServer::listen({"127.0.0.1", 0}, RelayLimits{});
    if (!server) return state.SkipWithError(server.error().c_str());
    std::thread loop([&] { (*server)->run(); });
    const HostPort address{"127.0.0.1", (*server)->port()};
    const auto target = DeviceIdentity::generate();
    const auto client_id = DeviceIdentity::generate();
    auto control = RelayLink::open(address);
    auto client = RelayLink::open(address);
    auto session = RelayLink::open(address);
    bool paired = control && client && session && (*control)->register_target(target);
    if (paired) {
        std::thread asking([&] { (void)(*client)->connect_to(client_id, target.endpoint_id()); });
        auto incoming = (*control)->next_incoming();
        paired = incoming && (*session)->attach(target, incoming->session);
        asking.join();
    }
    if (!paired) {
        state.SkipWithError("could not pair through the relay");
    } else {
        for (auto _ : state) move_bytes(**session, **client);
        state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * transfer));
    }
    (*server)->stop();
    loop.join();
}
BENCHMARK(BM_ThroughTheRelay)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
