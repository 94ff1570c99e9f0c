#pragma once
// Real relay and share processes on 127.0.0.1 for the device tests, and a client that
// collects what its connection reports.
#include <functional>

#include "device/connection.h"
#include "device/decoder_thread.h"
#include "device/share/test_pattern.h"
#include "process.h"

namespace remote::device::test_peer {

// What a client connection reported, in order, taken one at a time.
class EventLog {
public:
    EventLog() {
        // Up to 4096 events can wait in the queue before senders are affected.
        auto [tx, rx] = platform::bounded_queue<ConnectionEvent>(4096);
        sender_ = std::make_shared<platform::QueueSender<ConnectionEvent>>(std::move(tx));
        receiver_ = std::make_unique<platform::QueueReceiver<ConnectionEvent>>(std::move(rx));
    }
    DeviceConnection::Sink sink() {
        auto sender = sender_;
        // The lambda holds its own shared_ptr copy, so the sink keeps the sender alive for as long
        // as the connection keeps the sink.
        return [sender](ConnectionEvent event) { sender->send(std::move(event)); };
    }
    std::optional<ConnectionEvent> next(std::chrono::milliseconds limit = 15s) {
        auto event = receiver_->receive_for(limit);
        if (!event) return std::nullopt;
        return std::move(*event);
    }
    // Skips frames until an event of type T (or Ended) arrives.
    template <class T>
    std::optional<T> next_of(std::chrono::milliseconds limit = 15s) {
        // One deadline covers the whole wait. Each next call gets only the time left, so skipped
        // events never extend the limit.
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            auto event =
                next(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
            if (!event) return std::nullopt;
            // The wanted type is tested before Ended, so next_of<Ended> returns the end itself
            // instead of only storing it.
            if (auto* wanted = std::get_if<T>(&*event)) return std::move(*wanted);
            if (std::holds_alternative<Ended>(*event)) {
                // Kept so that end_text can still report an end that a next_of for another type
                // consumed.
                last_end_ = std::get<Ended>(*event);
                return std::nullopt;
            }
        }
        return std::nullopt;
    }
    std::optional<Ended> last_end() const { return last_end_; }

private:
    std::shared_ptr<platform::QueueSender<ConnectionEvent>> sender_;
    std::unique_ptr<platform::QueueReceiver<ConnectionEvent>> receiver_;
    std::optional<Ended> last_end_;
};

// A relay process on a free port of 127.0.0.1.
struct RelayProcess {
    // Port 0 picks a free one.
    explicit RelayProcess(const remote::test::TempDir& dir, std::vector<std::string> options = {},
                          std::uint16_t at_port = 0)
        : process(
              [&] {
                  std::vector<std::string> argv{REMOTE_RELAY_BINARY};
                  argv.insert(argv.end(), options.begin(), options.end());
                  return argv;
              }(),
              dir / "relay.log", {"VELTO_RELAY=127.0.0.1:" + std::to_string(at_port)}) {
        auto found = process.wait_for(R"(listening on 127\.0\.0\.1:(\d+))");
        EXPECT_TRUE(found) << process.output();
        // Port 0 is stored when the log never showed a port; the test has already been marked
        // failed by then.
        port = found ? static_cast<std::uint16_t>(std::stoi(*found)) : 0;
    }
    HostPort address() const { return {"127.0.0.1", port}; }
    std::string env() const { return "VELTO_RELAY=127.0.0.1:" + std::to_string(port); }
    Process process;
    std::uint16_t port = 0;
};

// A share process with its own identity; `id` is the endpoint id it printed.
struct ShareProcess {
    ShareProcess(const remote::test::TempDir& dir, const std::string& env, std::vector<std::string> options,
                 const std::string& name = "share")
        : process(
              [&] {
                  // Each name gets its own 0700 state directory, so two shares in one test keep
                  // separate identities.
                  remote::test::make_dir(dir / (name + "-state"), 0700);
                  std::vector<std::string> argv{REMOTE_SHARE_BINARY, "--identity",
                                                (dir / (name + "-state") / "share-identity").string()};
                  argv.insert(argv.end(), options.begin(), options.end());
                  return argv;
              }(),
              dir / (name + ".log"), {env}) {
        auto found = process.wait_for("endpoint id ([0-9a-f]{64})");
        EXPECT_TRUE(found) << process.output();
        if (found) id = *doc::EndpointId::parse(*found);
        // The constructor returns only after the share is ready for requests, so a client may
        // connect right away.
        EXPECT_TRUE(process.wait_for("waiting for requests")) << process.output();
    }
    Process process;
    doc::EndpointId id;
};

struct Client {
    DeviceIdentity identity = DeviceIdentity::generate();
    EventLog events;
    std::unique_ptr<DeviceConnection> connection;

    void connect(const HostPort& relay, const doc::EndpointId& target) {
        auto started = DeviceConnection::start(relay, identity, target, events.sink());
        // On failure, ASSERT returns from connect only and leaves connection unchanged.
        ASSERT_TRUE(started) << started.error();
        connection = std::move(*started);
    }
    std::string end_text(std::chrono::milliseconds limit = 15s) {
        // Looks for a fresh Ended first, then falls back to one that an earlier next_of already
        // consumed.
        auto end = events.next_of<Ended>(limit);
        if (end) return end->text();
        if (events.last_end()) return events.last_end()->text();
        return "(no end)";
    }
};

// Decodes the frames a client receives on the real decoder thread, as a session does.
struct Decoding {
    Decoding() {
        // A queue of capacity one carries wake-ups to the decoder thread started just below, which
        // shares frames and pictures through shared.
        auto [tx, rx] = platform::bounded_queue<WakeUp>(1);
        wake = std::make_unique<platform::QueueSender<WakeUp>>(std::move(tx));
        EXPECT_TRUE(start_decoder_thread(std::move(rx), shared));
    }
    // Feeds frames until a picture satisfies `check`.
    std::optional<Picture> picture_where(EventLog& events, const std::function<bool(const Picture&)>& check) {
        // A 20 s deadline covers the whole search, and each frame wait gets only the time left.
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < until) {
            auto frame = events.next_of<EncodedFrame>(
                std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
            if (!frame) return std::nullopt;
            // Every frame must be accepted into the decoder's queue.
            EXPECT_EQ(submit_frame(*wake, *shared, frame->bytes), FrameOutcome::Queued);
            // Polls up to 50 times at 5 ms, about 250 ms in all. The first decoded picture ends
            // the polling whether it passes or not, and the next frame is then fetched.
            for (int i = 0; i < 50; ++i) {
                if (auto picture = take_decoded_frame(*shared)) {
                    if (check(*picture)) return picture;
                    break;
                }
                std::this_thread::sleep_for(5ms);
            }
        }
        return std::nullopt;
    }
    std::shared_ptr<DecoderShared> shared = std::make_shared<DecoderShared>();
    std::unique_ptr<platform::QueueSender<WakeUp>> wake;
};

inline Rgb pixel(const Picture& picture, std::uint32_t x, std::uint32_t y) {
    // Rows are width pixels of 4 bytes each, and the fourth byte is dropped. For (80, 45) at width
    // 640 the offset is (45 * 640 + 80) * 4 = 115520.
    const auto* p = picture.rgba.data() + (static_cast<std::size_t>(y) * picture.width + x) * 4;
    return {p[0], p[1], p[2]};
}

// H.264 keeps colours close, not exact.
inline bool near(Rgb got, Rgb want) {
    // Each channel may differ by up to 40 either way, so a wanted 200 accepts 160 to 240.
    const auto close = [](int a, int b) { return std::abs(a - b) <= 40; };
    return close(got.r, want.r) && close(got.g, want.g) && close(got.b, want.b);
}

}  // namespace remote::device::test_peer
