// The VNC session end to end on loopback: how many frames the UI presents from a server
// streaming full-screen 1920 x 1080 Raw updates and what each costs the UI thread (take the
// newest picture, draw it scaled into 1280 x 800; goal 6 ms or less, also measured alone in
// BM_TakeAndDrawFrame), and how long an input event takes from the UI's queue to the
// server's socket (at most the 100 ms read timeout by design).
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/qt/image_canvas.h"
#include "platform/unique_fd.h"
#include "streams.h"
#include "vnc/picture.h"
#include "vnc/worker.h"

namespace remote::rfb::bench {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

void BM_PresentRawFullScreen(benchmark::State& state) {
    static const RecordedStream stream = raw_full_screen();
    constexpr int kUpdates = 300;
    constexpr auto kFrame = std::chrono::microseconds(16'667);  // a 60 Hz display
    const platform::Rect surface{0, 0, 1280, 800};
    platform::qt::ImageCanvas target(1280, 800);
    std::vector<double> ui_ms, ui_wall_ms;
    double seconds = 0;
    std::uint64_t updates = 0;
    for (auto _ : state) {
        ReplayServer server(stream.update, kUpdates);
        auto handle = vnc::start_vnc("127.0.0.1", server.port(), std::nullopt);
        if (!handle) {
            state.SkipWithError(handle.error().c_str());
            return;
        }
        // Frames count from the first update on.
        while (handle->status().state == session::Status::State::Connecting) std::this_thread::sleep_for(1ms);
        const auto start = Clock::now();
        auto next = start;
        std::uint64_t last_generation = 0;
        for (;;) {
            const double cpu = thread_cpu_ms();
            const auto wall = Clock::now();
            auto frame = handle->take_new_frame();
            if (frame && frame->generation() > 0) {
                const platform::ImageRgba image{frame->width(), frame->height(), frame->shared_pixels(), true, true};
                auto& canvas = target.canvas();
                canvas.fill_rect(surface, platform::Color::rgb8(0, 0, 0));
                canvas.draw_image(image, vnc::picture_rect(surface, image.width, image.height, true));
                target.finish();
                ui_ms.push_back(thread_cpu_ms() - cpu);
                ui_wall_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - wall).count());
                last_generation = frame->generation();
            }
            if (handle->status().state != session::Status::State::Connected && !frame) break;
            next += kFrame;
            std::this_thread::sleep_until(next);
        }
        seconds += std::chrono::duration<double>(Clock::now() - start).count();
        updates += last_generation;
    }
    state.counters["frames_per_s"] = static_cast<double>(ui_ms.size()) / seconds;
    state.counters["updates_per_s"] = static_cast<double>(updates) / seconds;
    state.counters["ui_ms_per_frame_median"] = percentile(ui_ms, 0.5);
    state.counters["ui_ms_per_frame_p99"] = percentile(ui_ms, 0.99);
    // Wall time too, in case the painter hands work to other threads.
    state.counters["ui_wall_ms_per_frame_median"] = percentile(ui_wall_ms, 0.5);
}
BENCHMARK(BM_PresentRawFullScreen)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The UI's work for one presented frame on its own, with no worker competing for the cores:
// take the newest snapshot from the frame slot and draw it scaled into 1280 x 800. Process
// CPU time is measured, because the painter may convert and scale on helper threads while
// the UI thread waits for them.
void BM_TakeAndDrawFrame(benchmark::State& state) {
    rfb::Framebuffer fb = rfb::new_framebuffer(1920, 1080);
    std::uint8_t* pixels = fb.writable_pixels();
    for (std::size_t i = 0; i < fb.pixels().size(); ++i) pixels[i] = static_cast<std::uint8_t>(i * 7 + i / 4096);
    vnc::FrameSlot slot(std::nullopt);
    const platform::Rect surface{0, 0, 1280, 800};
    platform::qt::ImageCanvas target(1280, 800);
    std::uint64_t generation = 0;
    for (auto _ : state) {
        fb.advance_generation();
        slot.set(rfb::snapshot(fb));  // what the worker publishes, outside the timing's concern
        std::optional<rfb::Framebuffer> frame = slot.get();
        if (!frame || frame->generation() == generation) continue;
        generation = frame->generation();
        const platform::ImageRgba image{frame->width(), frame->height(), frame->shared_pixels(), true, true};
        auto& canvas = target.canvas();
        canvas.fill_rect(surface, platform::Color::rgb8(0, 0, 0));
        canvas.draw_image(image, vnc::picture_rect(surface, image.width, image.height, true));
        target.finish();
    }
}
BENCHMARK(BM_TakeAndDrawFrame)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

// A repaint with no new picture (the pointer moved, a hover): the same picture drawn scaled
// into 1280 x 800 again.
void BM_RepaintSameFrame(benchmark::State& state) {
    auto pixels = std::make_shared<std::vector<std::uint8_t>>(std::size_t{1920} * 1080 * 4);
    for (std::size_t i = 0; i < pixels->size(); ++i) (*pixels)[i] = i % 4 == 3 ? 255 : static_cast<std::uint8_t>(i * 7);
    const platform::ImageRgba image{1920, 1080, pixels, true, true, 1};
    const platform::Rect surface{0, 0, 1280, 800};
    platform::qt::ImageCanvas target(1280, 800);
    for (auto _ : state) {
        auto& canvas = target.canvas();
        canvas.fill_rect(surface, platform::Color::rgb8(0, 0, 0));
        canvas.draw_image(image, vnc::picture_rect(surface, image.width, image.height, true));
        target.finish();
    }
}
BENCHMARK(BM_RepaintSameFrame)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

// A server that completes the handshake and then only listens, noting when each KeyEvent
// (keysym = its index) arrives.
class ListeningServer {
public:
    explicit ListeningServer(std::size_t events) : arrivals_(events) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(listener_.get(), 1);
        socklen_t len = sizeof addr;
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~ListeningServer() { thread_.join(); }
    std::uint16_t port() const { return port_; }
    const std::vector<Clock::time_point>& arrivals() const { return arrivals_; }

private:
    void serve() {
        platform::UniqueFd fd(::accept(listener_.get(), nullptr, nullptr));
        if (!fd) return;
        const std::uint8_t init[] = {'R', 'F', 'B', ' ', '0', '0', '3', '.', '0', '0', '8', '\n', 1, 1,
                                     0,   0,   0,   0,   0,   64,  0,   48,  32,  24,  0,   1,    0, 255,
                                     0,   255, 0,   255, 16,  8,   0,   0,   0,   0,   0,   0,    0, 0};
        ::send(fd.get(), init, sizeof init, MSG_NOSIGNAL);
        std::vector<std::uint8_t> in;
        std::size_t at = 12 + 1 + 1 + 20 + 16 + 10;  // everything up to the first update request
        std::size_t seen = 0;
        std::uint8_t buffer[4096];
        while (seen < arrivals_.size()) {
            const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
            if (n <= 0) return;
            const auto now = Clock::now();
            in.insert(in.end(), buffer, buffer + n);
            for (;;) {
                if (at >= in.size()) break;
                const std::size_t size = in[at] == 4 ? 8 : in[at] == 5 ? 6 : 10;
                if (at + size > in.size()) break;
                if (in[at] == 4 && in[at + 1] == 1) {
                    const std::uint32_t keysym = std::uint32_t{in[at + 6]} << 8 | in[at + 7];
                    if (keysym < arrivals_.size()) arrivals_[keysym] = now, ++seen;
                }
                at += size;
            }
        }
    }

    platform::UniqueFd listener_{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    std::uint16_t port_ = 0;
    std::vector<Clock::time_point> arrivals_;
    std::thread thread_;
};

void BM_InputToWire(benchmark::State& state) {
    constexpr std::size_t kEvents = 100;
    std::vector<double> latency_ms;
    for (auto _ : state) {
        ListeningServer server(kEvents);
        auto started = vnc::start_vnc("127.0.0.1", server.port(), std::nullopt);
        if (!started) {
            state.SkipWithError(started.error().c_str());
            return;
        }
        std::optional<vnc::VncHandle> handle(std::move(*started));
        while (!handle->is_connected()) std::this_thread::sleep_for(1ms);
        std::vector<Clock::time_point> sent(kEvents);
        std::uint32_t spacing = 12345;
        for (std::uint32_t i = 0; i < kEvents; ++i) {
            // Irregular gaps of 0 to 60 ms, so events land anywhere in the worker's wait.
            spacing = spacing * 1103515245u + 12345u;
            std::this_thread::sleep_for(std::chrono::microseconds(spacing % 60'000));
            sent[i] = Clock::now();
            handle->send_input(vnc::KeyInput{true, i});
        }
        handle.reset();  // the worker stops; the server has seen every event or the socket close
        for (std::size_t i = 0; i < kEvents; ++i) {
            latency_ms.push_back(std::chrono::duration<double, std::milli>(server.arrivals()[i] - sent[i]).count());
        }
    }
    state.counters["median_ms"] = percentile(latency_ms, 0.5);
    state.counters["p90_ms"] = percentile(latency_ms, 0.9);
    state.counters["max_ms"] = percentile(latency_ms, 1.0);
}
BENCHMARK(BM_InputToWire)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace remote::rfb::bench

BENCHMARK_MAIN();
