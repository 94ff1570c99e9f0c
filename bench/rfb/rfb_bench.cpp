// FramebufferUpdate decoding on recorded 1920 × 1080 streams: in memory (throughput beside
// memcpy), then over a loopback socket from an in-process replay server, side by side with
// libvncclient (client CPU per update).
#include <benchmark/benchmark.h>

#include <cstring>
#include <ctime>

#include <sys/resource.h>
#include <thread>

#include <fmt/format.h>

#include "platform/memory_stream.h"
#include "rfb/handshake.h"
#include "rfb/update.h"
#include "streams.h"
#include "vncclient_peer.h"

namespace remote::rfb::bench {
namespace {

using platform::MemoryStream;

// The four streams are built once and shared. The BM_Apply functions pick them by index, so they
// rely on this order: 0 raw full screen, 1 CopyRect, 2 RRE, 3 raw 64x64 tiles.
const std::vector<RecordedStream>& streams() {
    static const std::vector<RecordedStream> all{raw_full_screen(), copy_rect_full_screen(), rre_10000_subrectangles(),
                                                 raw_64x64_tiles()};
    return all;
}

Framebuffer touched_framebuffer() {
    // Every pixel byte is written once here, before any timing starts.
    Framebuffer fb = new_framebuffer(kWidth, kHeight);
    std::memset(fb.writable_pixels(), 0x40, fb.pixels().size());
    return fb;
}

// `publish`: hold a snapshot of every update as the session does, so each update first
// copies the framebuffer.
void apply_recorded(benchmark::State& state, const RecordedStream& recorded, bool publish) {
    Framebuffer fb = touched_framebuffer();
    Framebuffer published;
    DecoderState decoders;
    // The type byte is read by the caller of apply_framebuffer_update.
    auto body = std::span(recorded.update).subspan(1);
    for (auto _ : state) {
        // A new borrowing stream each iteration restarts at the first byte of the same body.
        MemoryStream stream = MemoryStream::borrowing(body);
        auto applied = apply_framebuffer_update(stream, fb, kClientPixelFormat, decoders);
        if (!applied) state.SkipWithError(applied.error().message.c_str());
        // With publish set, each snapshot replaces the one held before, so one extra framebuffer
        // stays alive across the loop.
        if (publish) published = snapshot(fb);
        benchmark::DoNotOptimize(fb.pixels().data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * recorded.pixel_bytes));
}

void BM_Memcpy_FullScreen(benchmark::State& state) {
    // At 1920 × 1080 this is 8,294,400 bytes, the pixel size of a full-screen raw update. That
    // gives a copy-speed ceiling to set the decode results beside. ClobberMemory keeps the copy
    // from being dropped.
    const std::size_t bytes = std::size_t{kWidth} * kHeight * 4;
    std::vector<std::uint8_t> src(bytes, 1), dst(bytes, 2);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), bytes);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_Memcpy_FullScreen)->Unit(benchmark::kMillisecond);

void BM_Apply_RawFullScreen(benchmark::State& s) {
    apply_recorded(s, streams()[0], false);
}
void BM_Apply_CopyRectFullScreen(benchmark::State& s) {
    apply_recorded(s, streams()[1], false);
}
void BM_Apply_Rre10000(benchmark::State& s) {
    apply_recorded(s, streams()[2], false);
}
void BM_Apply_Raw64x64Tiles(benchmark::State& s) {
    apply_recorded(s, streams()[3], false);
}
void BM_Apply_RawFullScreen_Published(benchmark::State& s) {
    apply_recorded(s, streams()[0], true);
}
void BM_Apply_CopyRectFullScreen_Published(benchmark::State& s) {
    apply_recorded(s, streams()[1], true);
}
void BM_Apply_Rre10000_Published(benchmark::State& s) {
    apply_recorded(s, streams()[2], true);
}
BENCHMARK(BM_Apply_RawFullScreen)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Apply_CopyRectFullScreen)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Apply_Rre10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Apply_Raw64x64Tiles)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Apply_RawFullScreen_Published)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Apply_CopyRectFullScreen_Published)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Apply_Rre10000_Published)->Unit(benchmark::kMillisecond);

// A hostile update on the largest desktop: 4096 rectangles that each cover all of 4096 x
// 4096, as CopyRect or as RRE backgrounds. The pixel work budget refuses the update after a
// few of them; without it one such 64 KiB message costs seconds of work.
std::vector<std::uint8_t> hostile_update(std::int32_t encoding) {
    std::vector<std::uint8_t> body{0, 0x10, 0x00};  // padding, 4096 rectangles
    auto u16 = [&](std::uint16_t v) {
        body.push_back(static_cast<std::uint8_t>(v >> 8)), body.push_back(static_cast<std::uint8_t>(v));
    };
    // Each rectangle header is x, y, w, h, then the encoding as two 16-bit halves, the high half
    // 0. CopyRect adds a source of (1, 1): 16 bytes per rectangle, 3 + 4096 × 16 = 65,539 bytes in
    // all. RRE adds a zero subrectangle count and background i: 20 bytes each, 81,923 in all.
    for (int i = 0; i < 4096; ++i) {
        u16(0), u16(0), u16(4096), u16(4096), u16(0), u16(static_cast<std::uint16_t>(encoding));
        if (encoding == kEncodingCopyRect) u16(1), u16(1);
        if (encoding == kEncodingRre) u16(0), u16(0), u16(0), u16(static_cast<std::uint16_t>(i));
    }
    return body;
}

void refuse_hostile(benchmark::State& state, std::int32_t encoding) {
    const auto body = hostile_update(encoding);
    Framebuffer fb = new_framebuffer(4096, 4096);
    DecoderState decoders;
    // fb and decoders persist across iterations, while each pass rereads the body from its start.
    // The run fails if any pass accepts the update, so the time measured is how quickly the
    // refusal arrives.
    for (auto _ : state) {
        MemoryStream stream = MemoryStream::borrowing(body);
        auto applied = apply_framebuffer_update(stream, fb, kClientPixelFormat, decoders);
        if (applied) state.SkipWithError("the hostile update was accepted");
        benchmark::DoNotOptimize(fb.pixels().data());
    }
}

void BM_Refuse_4096FullScreenCopyRects(benchmark::State& s) {
    refuse_hostile(s, kEncodingCopyRect);
}
void BM_Refuse_4096FullScreenRre(benchmark::State& s) {
    refuse_hostile(s, kEncodingRre);
}
BENCHMARK(BM_Refuse_4096FullScreenCopyRects)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Refuse_4096FullScreenRre)->Unit(benchmark::kMillisecond);

// This client over a socket: handshake, then read, apply and re-request `updates` times.
double own_cpu_ms_per_update(std::uint16_t port, int updates, bool publish, double* sys_ms = nullptr) {
    // The clock starts before the handshake, so the per-update figure spreads the handshake over
    // `updates`. Any failure returns -1, which the table prints as it is.
    const double start = thread_cpu_ms();
    const double sys_start = thread_sys_ms();
    auto connection = handshake("127.0.0.1", port, std::nullopt);
    if (!connection) return -1;
    Framebuffer& fb = connection->session.framebuffer;
    Framebuffer published;
    for (int i = 0; i < updates; ++i) {
        if (!read_server_message(*connection->stream, fb, kClientPixelFormat, connection->session.decoders)) return -1;
        if (publish) published = snapshot(fb);
        // Each update is followed by a request for the next one, covering the framebuffer's full
        // size.
        if (!connection->stream->write_all(framebuffer_update_request(true, fb.width(), fb.height()))) return -1;
    }
    // sys_ms is written only when all updates succeed, so a failed run leaves the caller's 0 in
    // place.
    if (sys_ms) *sys_ms = (thread_sys_ms() - sys_start) / updates;
    return (thread_cpu_ms() - start) / updates;
}

void socket_comparison() {
    constexpr int kUpdates = 200;
    fmt::print(
        "\nOver a loopback socket from the in-process replay server, {} updates each,\n"
        "client thread CPU milliseconds per update (handshake included):\n",
        kUpdates);
    fmt::print("{:<26} {:>10} {:>12} {:>16} {:>14} {:>8}\n", "stream", "this", "(of it sys)", "this+snapshot",
               "libvncclient", "ratio");
    // Each of the three runs gets its own ReplayServer, destroyed at the end of its block before
    // the next starts. The ratio is ours / theirs: 0.5 ms against 1.0 ms prints 0.50, where below
    // 1 means less client CPU than libvncclient.
    for (const auto& recorded : streams()) {
        double ours = 0, ours_sys = 0, ours_published = 0, theirs = 0;
        {
            ReplayServer server(recorded.update, kUpdates);
            ours = own_cpu_ms_per_update(server.port(), kUpdates, false, &ours_sys);
        }
        {
            ReplayServer server(recorded.update, kUpdates);
            ours_published = own_cpu_ms_per_update(server.port(), kUpdates, true);
        }
        {
            ReplayServer server(recorded.update, kUpdates);
            theirs = vncclient_cpu_ms_per_update(server.port(), kUpdates);
        }
        fmt::print("{:<26} {:>10.3f} {:>12.3f} {:>16.3f} {:>14.3f} {:>8.2f}\n", recorded.name, ours, ours_sys,
                   ours_published, theirs, ours / theirs);
    }
}

}  // namespace
}  // namespace remote::rfb::bench

// Google Benchmark removes its own flags first, and any argument left over ends the run with
// status 1. The socket table prints after every registered benchmark has run.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    remote::rfb::bench::socket_comparison();
    return 0;
}
