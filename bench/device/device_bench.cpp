// Device sessions: decoding 1080p H.264 from the share's pattern, the secure channel in
// memory, bytes through the relay beside the same bytes over a bare loopback socket, and
// one frame's way from the share's capture to a picture ready on the client's screen.
#include <benchmark/benchmark.h>

#include <sys/socket.h>

#include <algorithm>
#include <thread>

#include "device/channel.h"
#include "device/h264.h"
#include "device/handle.h"
#include "device/relay/relay_server.h"
#include "device/relay_link.h"
#include "device/share/test_pattern.h"

namespace {

using namespace remote::device;
using namespace std::chrono_literals;

// Two seconds of the pattern at 30 frames per second, with a pointer moving over it.
const std::vector<Bytes>& encoded_1080p() {
    // Built once on the first call and kept for the program's life. If the encoder cannot be
    // created the list stays empty, and BM_Decode1080p reads an empty list as the sign to skip.
    static const std::vector<Bytes> frames = [] {
        std::vector<Bytes> out;
        auto encoder = H264Encoder::create(1920, 1080, 30);
        if (!encoder) return out;
        Bytes picture;
        PatternInput input;
        for (std::uint64_t frame = 0; frame < 60; ++frame) {
            // The pointer moves 30 px right and 15 px down per frame, so frame 10 puts it at (300,
            // 150) and frame 59 at (1770, 885), still inside 1920x1080.
            input.apply(PointerMove{static_cast<double>(frame * 30), static_cast<double>(frame * 15)});
            draw_test_pattern(picture, 1920, 1080, frame, input);
            // An encode that fails or returns no bytes adds nothing, so the list can hold fewer
            // than 60 frames; only what is kept here is decoded later.
            if (auto bytes = (*encoder)->encode(picture); bytes && !bytes->empty()) out.push_back(std::move(*bytes));
        }
        return out;
    }();
    return frames;
}

void BM_Decode1080p(benchmark::State& state) {
    const auto& frames = encoded_1080p();
    // An empty list, from an encoder that could not be created or gave no bytes for any frame,
    // skips the run.
    if (frames.empty()) return state.SkipWithError("no encoder");
    std::size_t pictures = 0;
    for (auto _ : state) {
        // A fresh decoder per pass: the stream starts with its key frame.
        auto decoder = H264Decoder::create();
        // Only decodes that return a picture count, so `pictures` can be lower than frames times
        // passes.
        for (const auto& frame : frames) pictures += (*decoder)->decode(frame) ? 1 : 0;
    }
    // kIsRate divides the total by the run's time, which UseRealTime makes wall time: 600 pictures
    // over 10 s read as 60 fps.
    state.counters["fps"] = benchmark::Counter(static_cast<double>(pictures), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Decode1080p)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Encode1080p(benchmark::State& state) {
    auto encoder = H264Encoder::create(1920, 1080, 30);
    if (!encoder) return state.SkipWithError("no encoder");
    Bytes picture;
    std::uint64_t frame = 0;
    for (auto _ : state) {
        // A new frame number each pass, so each encode gets a different picture. A default
        // PatternInput means no pointer moves, and the buffer is reused between passes.
        draw_test_pattern(picture, 1920, 1080, frame++, PatternInput{});
        // DoNotOptimize keeps the encoded result observed, so the encode is not dropped as unused
        // work.
        benchmark::DoNotOptimize((*encoder)->encode(picture));
    }
    // `frame` equals the number of passes, so fps counts every encode, including those that
    // returned no bytes.
    state.counters["fps"] = benchmark::Counter(static_cast<double>(frame), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Encode1080p)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SecureChannelInMemory(benchmark::State& state) {
    // Sealer and opener get the same key and header, so the opener works on exactly what the
    // sealer produced.
    std::array<std::uint8_t, 32> key{};
    std::array<std::uint8_t, 24> header{};
    Sealer sealer(key, header);
    Opener opener(key, header);
    const Bytes message(static_cast<std::size_t>(state.range(0)), 0x42);
    for (auto _ : state) {
        // Each pass seals into a fresh in-memory stream and opens it again, so both directions are
        // timed together.
        MemoryStream stream(sealer.seal(message));
        benchmark::DoNotOptimize(opener.open(stream));
    }
    // Bytes are counted once per pass: 1,000 passes of 64 KiB report 65,536,000 bytes.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_SecureChannelInMemory)->Arg(64 * 1024)->Arg(1024 * 1024);

// 64 MiB per pass, which is 256 writes of the 256 KiB chunk that move_bytes uses.
constexpr std::size_t transfer = 64 * 1024 * 1024;

// Writes `transfer` bytes into `writer` while `reader` reads them on this thread.
template <class W, class R>
void move_bytes(W& writer, R& reader) {
    // The writer has its own thread so that a write blocked on a full buffer can drain while the
    // reader reads. It stops at its first failed write.
    std::thread sending([&] {
        const Bytes chunk(256 * 1024, 0x5a);
        for (std::size_t sent = 0; sent < transfer; sent += chunk.size())
            if (!writer.write_all(chunk)) return;
    });
    Bytes got(256 * 1024);
    // The reader stops at its first failed read, and the join then waits for the sender to finish
    // or stop.
    for (std::size_t received = 0; received < transfer; received += got.size())
        if (!reader.read_exact(got)) break;
    sending.join();
}

void BM_LoopbackDirect(benchmark::State& state) {
    // A connected pair of Unix stream sockets is the baseline: the same bytes with no relay in
    // between. The pair is reused in every pass.
    int fds[2];
    ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
    TcpStream a{remote::platform::UniqueFd(fds[0])};
    TcpStream b{remote::platform::UniqueFd(fds[1])};
    for (auto _ : state) move_bytes(a, b);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * transfer));
}
BENCHMARK(BM_LoopbackDirect)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ThroughTheRelay(benchmark::State& state) {
    // Port 0 lets the system choose a free port, which is then read back through port().
    auto server = RelayServer::listen({"127.0.0.1", 0}, RelayLimits{});
    if (!server) return state.SkipWithError(server.error().c_str());
    // The relay serves on its own thread until stop() is called, and join() waits for run() to
    // return.
    std::thread loop([&] { (*server)->run(); });
    const HostPort address{"127.0.0.1", (*server)->port()};
    const auto target = DeviceIdentity::generate();
    const auto client_id = DeviceIdentity::generate();
    auto control = RelayLink::open(address);
    auto client = RelayLink::open(address);
    auto session = RelayLink::open(address);
    // Pairing runs in order: the control link registers the target; the client asks for it on a
    // thread, because connect_to waits for an answer; control receives the request; then the
    // session link attaches to the offered session.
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
        // Bytes go from the target's session link to the client link, and both pass through the
        // relay.
        for (auto _ : state) move_bytes(**session, **client);
        state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * transfer));
    }
    (*server)->stop();
    loop.join();
}
BENCHMARK(BM_ThroughTheRelay)->Unit(benchmark::kMillisecond)->UseRealTime();

// One frame from the share to the screen, a frame at a time: the pattern drawn (the capture),
// encoded, sealed and sent through the relay, then on the client's own threads read, opened,
// decoded, and taken by the view as a picture ready to draw. Median and 99th percentile.
void BM_ShareToScreenLatency(benchmark::State& state) {
    // Width and height come from the Args pairs, for example 1280 and 720.
    const auto width = static_cast<std::uint32_t>(state.range(0));
    const auto height = static_cast<std::uint32_t>(state.range(1));
    constexpr int frames = 240;
    auto server = RelayServer::listen({"127.0.0.1", 0}, RelayLimits{});
    if (!server) return state.SkipWithError(server.error().c_str());
    std::thread loop([&] { (*server)->run(); });
    const HostPort address{"127.0.0.1", (*server)->port()};
    const auto target = DeviceIdentity::generate();
    std::vector<double> latencies_ms;
    std::string failure;
    // The lambda is called immediately, so any failed set-up step can return with `failure` set,
    // and the server is still stopped and joined after it.
    [&] {
        auto control = RelayLink::open(address);
        if (!control || !(*control)->register_target(target)) return void(failure = "could not register");
        auto handle = DeviceHandle::start(address, DeviceIdentity::generate(), target.endpoint_id());
        if (!handle) return void(failure = handle.error());
        auto incoming = (*control)->next_incoming();
        auto session = RelayLink::open(address);
        if (!incoming || !session || !(*session)->attach(target, incoming->session))
            return void(failure = "could not pair");
        // The target side does its handshake over the attached session. The frames below go out
        // sealed on this channel.
        auto channel = target_handshake(**session, target);
        auto encoder = H264Encoder::create(width, height, 60);
        if (!channel || !encoder) return void(failure = "no channel or no encoder");
        // The surface size is announced before any frame, so the client knows the picture's
        // dimensions.
        if (!(*channel)->send(encode(TargetMessage{SurfaceShared{width, height}})))
            return void(failure = "could not share");
        Bytes picture;
        // The address of the last picture's pixels. A picture whose buffer has a different address
        // is taken as the new frame.
        const std::vector<std::uint8_t>* shown = nullptr;
        for (auto _ : state) {
            for (int frame = 0; frame < frames; ++frame) {
                const auto start = std::chrono::steady_clock::now();
                PatternInput input;
                // The pointer follows the frame index modulo the size: frame 100 at 1280x720 is at
                // (100, 100).
                input.apply(PointerMove{static_cast<double>(frame % width), static_cast<double>(frame % height)});
                draw_test_pattern(picture, width, height, static_cast<std::uint64_t>(frame), input);
                auto bytes = (*encoder)->encode(picture);
                if (!bytes) return void(failure = bytes.error());
                // An empty encode is neither sent nor timed, so a pass can record fewer than 240
                // samples.
                if (bytes->empty()) continue;
                if (!(*channel)->send(encode(TargetMessage{EncodedFrame{std::move(*bytes)}})))
                    return void(failure = "could not send");
                // Each frame has 5 s to show before the whole run fails.
                const auto limit = start + 5s;
                for (;;) {
                    handle->poll();
                    if (handle->picture() && handle->picture()->pixels.get() != shown) break;
                    if (std::chrono::steady_clock::now() > limit) return void(failure = "no picture in time");
                    // The 100 µs sleep between polls can add up to that much to each sample.
                    std::this_thread::sleep_for(100us);
                }
                shown = handle->picture()->pixels.get();
                latencies_ms.push_back(
                    std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
            }
        }
    }();
    (*server)->stop();
    loop.join();
    // With no samples and no failure, the error text is empty.
    if (!failure.empty() || latencies_ms.empty()) return state.SkipWithError(failure.c_str());
    // The first frame warms everything up (key frame, decoder creation): left out.
    latencies_ms.erase(latencies_ms.begin());
    // Sorted so that a quantile is simply an index.
    std::sort(latencies_ms.begin(), latencies_ms.end());
    // The index is floor(q × n), clamped to the last element. With 239 samples the median is index
    // 119 and p99 is index floor(236.61) = 236.
    const auto at = [&](double q) {
        return latencies_ms[std::min(latencies_ms.size() - 1, static_cast<std::size_t>(q * latencies_ms.size()))];
    };
    state.counters["frames"] = static_cast<double>(latencies_ms.size());
    state.counters["median_ms"] = at(0.5);
    state.counters["p99_ms"] = at(0.99);
    state.counters["max_ms"] = latencies_ms.back();
}
// One pass of 240 frames for each size.
BENCHMARK(BM_ShareToScreenLatency)
    ->Args({1280, 720})
    ->Args({1920, 1080})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
