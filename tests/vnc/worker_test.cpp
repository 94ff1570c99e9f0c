// The worker against scripted servers on loopback: end states, pictures, input, refresh,
// the session's end, and the input queue's bound.
#include "vnc/worker.h"

#include <gtest/gtest.h>

#include <cstring>

#include <dirent.h>
#include <poll.h>

#include <fstream>
#include <future>
#include <thread>

#include "rfb/clipboard.h"
#include "rfb/deflate.h"
#include "rfb/update.h"
#include "support/support.h"
#include "vnc/fake_server.h"
#include "vnc/status.h"

namespace remote::vnc {

namespace {

using namespace std::chrono_literals;
using rfb::test::Script;
using test::Bytes;
using test::eventually;
using test::FakeServer;
using test::Peer;

// Short timings so that the failure cases end well within final_status's ten-second wait. The
// refresh test below expects an update request every 150 ms under these same timings.
constexpr VncTimings kFast{20ms, 150ms, 300ms, 300ms};

// Threads of this process named "remote-vnc".
int worker_threads() {
    int count = 0;
    // Linux lists each thread of the process as a directory under /proc/self/task, with the
    // thread's name in its comm file. The function returns -1 when that directory can't be opened,
    // and -1 never equals the counts the tests expect.
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr) return -1;
    while (const dirent* entry = ::readdir(tasks)) {
        // Skips the "." and ".." entries.
        if (entry->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        if (name == "remote-vnc") ++count;
    }
    ::closedir(tasks);
    return count;
}

// Waits up to the ten-second default for Closed or Failed but ignores whether that happened, so a
// worker stuck in another state still returns its status for the comparison to print.
session::Status final_status(VncHandle& handle) {
    eventually([&] {
        const auto state = handle.status().state;
        return state == session::Status::State::Closed || state == session::Status::State::Failed;
    });
    return handle.status();
}

// Waits for the client to go away, so the server's end stays open as long as it needs.
void hold_until_client_leaves(Peer& peer) {
    // Whatever the client sends meanwhile is read and discarded, so its requests never back up.
    // The loop ends on the first empty read.
    while (!peer.receive(4096, 10s).empty()) {}
}

// Binding with the zeroed sin_port lets the kernel pick a free loopback port, and getsockname
// reports which one it chose. The socket never listens and is closed on return, so a connect to
// that port is refused.
std::uint16_t refused_port() {
    platform::UniqueFd probe(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(probe.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::getsockname(probe.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
    return ntohs(addr.sin_port);  // closed again when `probe` goes: nobody listens there
}

TEST(VncWorker, EndStatesAndTheWorkerThreadIsGoneAfterwards) {
    struct Case {
        const char* name;
        FakeServer::Script server;  // none: nothing listens
        session::Status expected;
    };
    // 4096 CopyRect rectangles of 64×64 each ask for 4096 × 4096 = 16,777,216 pixels of work in a
    // single update on a 64×64 desktop. Each CopyRect body is only its two 16-bit source
    // coordinates.
    Script over_budget;
    over_budget.u8(0).update(4096);
    for (int i = 0; i < 4096; ++i) over_budget.rect(0, 0, 64, 64, rfb::kEncodingCopyRect).u16(0).u16(0);
    // One hostile rectangle of each compressed encoding, each after a good handshake.
    const auto sends = [](Script update) {
        // The script is captured by value because the returned lambda is stored in a Case and runs
        // long after sends returns.
        return [update](Peer& p) {
            p.handshake(64, 64);
            p.send(update);
            hold_until_client_leaves(p);
        };
    };
    rfb::test::Deflater deflater;
    // Four MiB of zeros compress to a small body, which is declared as the data of a single 1×1
    // rectangle. Only a bound on inflation against the rectangle's size can catch it.
    const Bytes bomb = deflater.compress(Bytes(4u << 20, 0));
    Script zlib_bomb;
    zlib_bomb.u8(0).update(1).rect(0, 0, 1, 1, rfb::kEncodingZlib).u32(static_cast<std::uint32_t>(bomb.size()));
    zlib_bomb.bytes.insert(zlib_bomb.bytes.end(), bomb.begin(), bomb.end());
    rfb::test::Deflater zrle_stream;
    // The single byte 17 is the first tile's subencoding of a 4×4 ZRLE rectangle, and the decoder
    // must reject it.
    const Bytes unused_subencoding = zrle_stream.compress(Bytes{17});
    Script zrle;
    zrle.u8(0)
        .update(1)
        .rect(0, 0, 4, 4, rfb::kEncodingZrle)
        .u32(static_cast<std::uint32_t>(unused_subencoding.size()));
    zrle.bytes.insert(zrle.bytes.end(), unused_subencoding.begin(), unused_subencoding.end());
    Script hextile;
    // Subencoding byte 8 announces subrectangles, and one follows. Its position byte 15 << 4 puts
    // it at x 15, y 0, and its size byte 1 << 4 gives width 2 (width minus one sits in the high
    // nibble). A width of 2 starting at x 15 runs past the 16-pixel tile.
    hextile.u8(0).update(1).rect(0, 0, 16, 16, rfb::kEncodingHextile).u8(8).u8(1).u8(15 << 4).u8(1 << 4);
    Script tight;
    // Control byte 0x40 names an explicit filter, and filter 1 is the palette. Size byte 2 means
    // three colours, sent as nine zero bytes. The 2×1 rectangle's indices 0 and 3 follow
    // uncompressed, and 3 lies past the three colours.
    tight.u8(0).update(1).rect(0, 0, 2, 1, rfb::kEncodingTight).u8(0x40).u8(1).u8(2).fill(9, 0).raw({0, 3});
    // Each expected status is compared whole, message text included, so rewording a worker error
    // changes these cases.
    const Case cases[] = {
        {"refused port", nullptr, session::Status::failed("Connection refused")},
        {"listener that never speaks", hold_until_client_leaves, session::Status::failed("Connection timed out")},
        {"greeting trickled past the limit",
         [](Peer& p) {
             for (char c : std::string("RFB 003.008\n")) {
                 if (!p.send(Bytes{static_cast<std::uint8_t>(c)})) return;
                 std::this_thread::sleep_for(50ms);
             }
             hold_until_client_leaves(p);
         },
         session::Status::failed("Connection timed out")},
        {"closed during the handshake",
         [](Peer& p) {
             // Sends the version, reads the client's 12-byte version reply, and then returns. The
             // connection closes before security negotiation, so the client meets end of file.
             p.send(Script().text("RFB 003.008\n"));
             p.receive(12);
         },
         session::Status::failed(platform::kUnexpectedEofText)},
        {"closed after connecting", [](Peer& p) { p.handshake(64, 64); }, session::Status::closed()},
        {"stalled inside a message",
         [](Peer& p) {
             p.handshake(64, 64);
             // Bytes 0, 0 start a FramebufferUpdate (type and padding) whose rectangle count never
             // arrives. The read stalls mid-message and times out.
             p.send(Bytes{0, 0});
             hold_until_client_leaves(p);
         },
         session::Status::failed("Connection timed out")},
        {"unknown message",
         [](Peer& p) {
             p.handshake(64, 64);
             // 9 is not a server message type the worker handles, so it fails with that number in
             // the message.
             p.send(Bytes{9});
             hold_until_client_leaves(p);
         },
         session::Status::failed("unknown server message 9")},
        {"update past the pixel work budget",
         [&over_budget](Peer& p) {
             p.handshake(64, 64);
             p.send(over_budget);
             hold_until_client_leaves(p);
         },
         session::Status::failed("RFB update exceeds the pixel work budget")},
        {"zlib data that inflates past its rectangle", sends(zlib_bomb),
         session::Status::failed("zlib data inflates past the rectangle")},
        {"ZRLE tile of an unused kind", sends(zrle), session::Status::failed("invalid ZRLE tile subencoding 17")},
        {"Hextile subrectangle outside its tile", sends(hextile),
         session::Status::failed("Hextile subrectangle lies outside its tile")},
        {"Tight palette index past its palette", sends(tight),
         session::Status::failed("Tight palette index outside the palette")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Optional so that the refused case starts no server. Each iteration's server is destroyed
        // only after that iteration's checks.
        std::optional<FakeServer> server;
        std::uint16_t port = 0;
        if (c.server) {
            server.emplace(c.server);
            port = server->port();
        } else {
            port = refused_port();
        }
        auto handle = start_vnc("127.0.0.1", port, std::nullopt, kFast);
        ASSERT_TRUE(handle) << handle.error();
        EXPECT_EQ(final_status(*handle), c.expected);
        // Checked per case: every end state, failures included, must let the worker thread exit,
        // not merely change the handle's status.
        EXPECT_TRUE(eventually([] { return worker_threads() == 0; })) << worker_threads() << " workers left";
    }
}

TEST(VncWorker, PublishesConnectedThenTheEmptyPictureThenEachUpdate) {
    // shake holds the handshake until the test has seen that no frame size exists yet. go holds
    // the update until the notifier is cleared. request_after_update carries the client's next
    // request back to the test thread.
    std::promise<void> shake;
    std::promise<void> go;
    std::promise<Bytes> request_after_update;
    FakeServer server([&](Peer& p) {
        // Only once the test has looked at the handle before any handshake.
        shake.get_future().wait();
        p.handshake(4, 2);
        go.get_future().wait();
        Script update;
        update.u8(0).update(1).rect(0, 0, 4, 2, rfb::kEncodingRaw);
        for (int i = 0; i < 8; ++i) update.client_pixel(200, 100, static_cast<std::uint8_t>(i));
        p.send(update);
        request_after_update.set_value(p.receive(10));
        hold_until_client_leaves(p);
    });
    auto notifier = platform::Notifier::create();
    ASSERT_TRUE(notifier) << notifier.error();
    auto handle = start_vnc("127.0.0.1", server.port(), std::nullopt, VncTimings{20ms, 10s, 5s, 5s}, *notifier);
    ASSERT_TRUE(handle) << handle.error();
    EXPECT_EQ(handle->frame_size(), std::nullopt);
    shake.set_value();
    std::optional<rfb::Framebuffer> first;
    // The first frame comes from the server's init alone: generation 0, all zero pixels, size 4×2.
    ASSERT_TRUE(eventually([&] { return (first = handle->take_new_frame()).has_value(); }));
    EXPECT_EQ(handle->status(), session::Status::connected());
    EXPECT_EQ(first->generation(), 0u);
    EXPECT_TRUE(std::ranges::all_of(first->pixels(), [](std::uint8_t b) { return b == 0; }));
    ASSERT_TRUE(handle->frame_size());
    EXPECT_EQ(handle->frame_size()->width, 4);
    EXPECT_EQ(handle->frame_size()->height, 2);
    EXPECT_EQ(handle->take_new_frame(), std::nullopt) << "the same generation is taken once";

    // The status change to Connected and the first picture were published; the UI side's
    // poll takes them, and the worker rings the notifier for the next picture.
    EXPECT_TRUE(handle->poll());
    EXPECT_FALSE(handle->poll()) << "nothing new";
    (*notifier)->clear();
    go.set_value();
    const auto rung = [&] {
        pollfd watched{(*notifier)->fd(), POLLIN, 0};
        // A zero timeout turns poll into a non-blocking check of whether the notifier's descriptor
        // is readable.
        return ::poll(&watched, 1, 0) == 1;
    };
    ASSERT_TRUE(eventually(rung)) << "a new picture wakes the UI thread";
    ASSERT_TRUE(eventually([&] { return handle->poll(); }));
    ASSERT_TRUE(handle->picture());
    EXPECT_EQ(handle->picture()->width, 4);
    EXPECT_EQ(handle->picture()->height, 2);
    const auto& pixels = *handle->picture()->pixels;
    std::uint32_t word;
    // Offset 28 is pixel 7, the last of the 4×2 picture, at column 3, row 1. Its client_pixel was
    // (200, 100, 7), so the word reads 0xff000000 | 200 << 16 | 100 << 8 | 7 = 0xffc86407.
    std::memcpy(&word, pixels.data() + 28, 4);
    EXPECT_EQ(word, 0xffc86407u) << "opaque 0xAARRGGBB words";
    EXPECT_TRUE(handle->picture()->argb_words && handle->picture()->premultiplied);
    EXPECT_EQ(first->get_pixel(3, 1), (rfb::Rgba{0, 0, 0, 0})) << "a snapshot never changes";
    // The incremental FramebufferUpdateRequest: type 3, incremental 1, then x 0, y 0, width 4,
    // height 2 as big-endian 16-bit values.
    EXPECT_EQ(request_after_update.get_future().get(), (Bytes{3, 1, 0, 0, 0, 0, 0, 4, 0, 2}));
}

TEST(VncWorker, ServerResizeChangesThePictureAndTheRequestsAndAPointerShapeComesWithIt) {
    std::promise<Bytes> request_after_resize;
    FakeServer server([&](Peer& p) {
        p.handshake(4, 2);
        Script resize;
        // The DesktopSize change to 6×3 comes first, so the raw pixel at (5, 2), outside the old
        // 4×2 size, is in bounds by the time it is drawn.
        resize.u8(0).update(3).rect(0, 0, 6, 3, rfb::kEncodingDesktopSize);
        resize.rect(5, 2, 1, 1, rfb::kEncodingRaw).client_pixel(1, 2, 3);
        // A cursor of 2×1 at x 1 (the hotspot) with two pixel colours, then a one-byte mask. Mask
        // 0x40 leaves the first pixel transparent and the second opaque, giving premultiplied
        // bytes 0,0,0,0 then 9,9,9,255.
        resize.rect(1, 0, 2, 1, rfb::kEncodingCursor).client_pixel(9, 9, 9).client_pixel(9, 9, 9).u8(0x40);
        p.send(resize);
        request_after_resize.set_value(p.receive(10));
        hold_until_client_leaves(p);
    });
    auto handle = start_vnc("127.0.0.1", server.port(), std::nullopt, VncTimings{20ms, 10s, 5s, 5s});
    ASSERT_TRUE(handle) << handle.error();
    ASSERT_TRUE(eventually([&] { return handle->poll() && handle->picture() && handle->picture()->width == 6; }));
    EXPECT_EQ(handle->picture()->height, 3);
    EXPECT_EQ(handle->frame_size()->width, 6);
    ASSERT_NE(handle->cursor(), nullptr);
    EXPECT_EQ(handle->cursor()->hotspot_x, 1);
    EXPECT_EQ(handle->cursor()->pixels, (std::vector<std::uint8_t>{0, 0, 0, 0, 9, 9, 9, 255}));
    // The image to draw shares the shape's bytes.
    ASSERT_TRUE(handle->cursor_image());
    EXPECT_EQ(handle->cursor_image()->width, 2);
    EXPECT_EQ(handle->cursor_image()->height, 1);
    EXPECT_TRUE(handle->cursor_image()->premultiplied);
    EXPECT_EQ(handle->cursor_image()->pixels.get(), &handle->cursor()->pixels);
    // After the resize, the update requests cover the new 6×3 size.
    EXPECT_EQ(request_after_resize.get_future().get(), (Bytes{3, 1, 0, 0, 0, 0, 0, 6, 0, 3}));
}

// A wished desktop size goes to a server that reported its screens once it has held for the
// settling time: a burst of wishes (a window being dragged) asks once, for the last size,
// with the server's screen id.
TEST(VncWorker, SettledDesktopSizeIsAskedOfAResizableServer) {
    std::promise<Bytes> asked;
    std::promise<std::chrono::steady_clock::time_point> asked_at;
    FakeServer server([&](Peer& p) {
        p.handshake(4, 2);
        Script update;
        // Sends one screen (count 1 and three padding bytes), then its id 0x01020304, position
        // 0,0, size 4×2 and flags 0. That screen report is what lets the client ask for sizes.
        update.u8(0).update(1).rect(0, 0, 4, 2, rfb::kEncodingExtendedDesktopSize).u8(1).fill(3, 0);
        update.u32(0x01020304).u16(0).u16(0).u16(4).u16(2).u32(0);
        p.send(update);
        p.receive(10);  // the next update request
        asked.set_value(p.receive(24));
        asked_at.set_value(std::chrono::steady_clock::now());
        hold_until_client_leaves(p);
    });
    auto handle = start_vnc("127.0.0.1", server.port(), std::nullopt, VncTimings{20ms, 10s, 5s, 5s});
    ASSERT_TRUE(handle) << handle.error();
    ASSERT_TRUE(eventually([&] { return handle->poll() && handle->picture() && handle->is_connected(); }));
    handle->send_input(DesktopSizeInput{8, 6});
    // The first wish is still settling when the second replaces it, so only 640×480 is requested.
    std::this_thread::sleep_for(100ms);
    handle->send_input(DesktopSizeInput{640, 480});
    const auto last_wish = std::chrono::steady_clock::now();
    // Type 251 and padding, then width 640 (2·256+128) and height 480 (1·256+224). One screen and
    // padding follow, then the server's screen id 1,2,3,4, position 0,0, size 640×480 and flags 0.
    EXPECT_EQ(asked.get_future().get(),
              (Bytes{251, 0, 2, 128, 1, 224, 1, 0, 1, 2, 3, 4, 0, 0, 0, 0, 2, 128, 1, 224, 0, 0, 0, 0}));
    // The request leaves no sooner than the settling time after the last wish, with 20 ms of slack
    // for timing.
    EXPECT_GE(asked_at.get_future().get() - last_wish, kDesktopSizeSettle - 20ms);
}

TEST(VncWorker, ContinuousUpdatesOnceTheServerOffersThemAndFencesAnswered) {
    std::promise<Bytes> enable, fence_answer, after_update;
    FakeServer server([&](Peer& p) {
        p.handshake(4, 2);
        // Message 150 from the server offers continuous updates, and the client answers by
        // enabling them for its whole 4×2 picture.
        p.send(Bytes{150});
        enable.set_value(p.receive(10));
        // A Fence (248 and three padding bytes) with the request and block-before flags, then a
        // payload length of 2 and the bytes 5, 6.
        p.send(Script().u8(248).fill(3, 0).u32(rfb::kFenceRequest | rfb::kFenceBlockBefore).u8(2).raw({5, 6}));
        fence_answer.set_value(p.receive(11));
        p.send(Script().u8(0).update(0));
        // Neither a request after the update nor a refresh: the server sends by itself.
        after_update.set_value(p.receive(1, 400ms));
        hold_until_client_leaves(p);
    });
    auto handle = start_vnc("127.0.0.1", server.port(), std::nullopt, VncTimings{20ms, 100ms, 5s, 5s});
    ASSERT_TRUE(handle) << handle.error();
    EXPECT_EQ(enable.get_future().get(), (Bytes{150, 1, 0, 0, 0, 0, 0, 4, 0, 2}));
    // The answer echoes the two payload bytes, and its flags no longer carry the request flag.
    EXPECT_EQ(fence_answer.get_future().get(), (Bytes{248, 0, 0, 0, 0, 0, 0, 1, 2, 5, 6}));
    // Empty within 400 ms: with continuous updates on, the client sends no request of its own.
    EXPECT_EQ(after_update.get_future().get(), Bytes{});
}

TEST(VncWorker, InputGoesOutInOrderAsKeyAndPointerEvents) {
    std::promise<Bytes> received;
    FakeServer server([&](Peer& p) {
        p.handshake(64, 64);
        // Two eight-byte KeyEvent messages and one six-byte PointerEvent.
        received.set_value(p.receive(8 + 8 + 6));
        hold_until_client_leaves(p);
    });
    auto handle = start_vnc("127.0.0.1", server.port(), std::nullopt, VncTimings{20ms, 10s, 5s, 5s});
    ASSERT_TRUE(handle) << handle.error();
    ASSERT_TRUE(eventually([&] { return handle->is_connected(); }));
    EXPECT_TRUE(handle->send_input(KeyInput{true, 0x61}));
    EXPECT_TRUE(handle->send_input(KeyInput{false, 0x61}));
    EXPECT_TRUE(handle->send_input(PointerInput{5, 0x0102, 0x0304}));
    // KeyEvent is type 4, a down flag, two padding bytes and a 32-bit key. PointerEvent is type 5
    // and button mask 5, then x 0x0102 and y 0x0304 big-endian.
    EXPECT_EQ(received.get_future().get(),
              (Bytes{4, 1, 0, 0, 0, 0, 0, 0x61, 4, 0, 0, 0, 0, 0, 0, 0x61, 5, 5, 0x01, 0x02, 0x03, 0x04}));
}

// A server without the extended clipboard: Latin-1 both ways, and a text over the limit is
// read past with a notice.
TEST(VncWorker, PlainClipboardIsLatin1BothWaysAndBounded) {
    std::promise<Bytes> received;
    FakeServer server([&](Peer& p) {
        p.handshake(8, 8);
        rfb::test::Script s;
        // ServerCutText is type 3, three padding bytes and a 32-bit length, here carrying five
        // Latin-1 bytes, with 0xE9 standing for é.
        s.u8(3).fill(3, 0).u32(5).text("caf\xE9!");
        // This text is one byte over the limit. The worker reads past its body and stays
        // connected, as the final check shows.
        s.u8(3).fill(3, 0).u32(rfb::kDefaultClipboardLimit + 1).fill(rfb::kDefaultClipboardLimit + 1, 'x');
        p.send(s);
        // The eight-byte ClientCutText header and the seven characters of the reply text.
        received.set_value(p.receive(8 + 7));
        hold_until_client_leaves(p);
    });
    auto handle = start_vnc("127.0.0.1", server.port(), std::nullopt, VncTimings{20ms, 10s, 5s, 5s});
    ASSERT_TRUE(handle) << handle.error();
    std::vector<ClipboardEvent> events;
    ASSERT_TRUE(eventually([&] {
        if (auto event = handle->take_clipboard()) events.push_back(*event);
        return !events.empty() && !events.back().notice.empty();
    }));
    // The notice that followed does not hide the text.
    EXPECT_EQ(events.front().text, "café!");
    // 1048577 is the limit plus one, and the limit is 1024 KiB.
    EXPECT_EQ(events.back().notice,
              "Clipboard text from the server not applied (1048577 bytes, over the 1024 KiB limit)");
    EXPECT_TRUE(handle->send_input(ClipboardInput{"naïve €"}));
    // ï becomes the single Latin-1 byte 0xEF, while €, which has no Latin-1 form, becomes '?'.
    EXPECT_EQ(received.get_future().get(), (Bytes{6, 0, 0, 0, 0, 0, 0, 7, 'n', 'a', 0xEF, 'v', 'e', ' ', '?'}));
    EXPECT_TRUE(handle->is_connected());
}

TEST(VncWorker, RefreshesAQuietPictureAndOtherMessagesDoNotCountAsUpdates) {
    using Clock = std::chrono::steady_clock;
    std::promise<std::vector<Clock::duration>> arrivals;
    FakeServer server([&](Peer& p) {
        p.handshake(8, 8);
        const auto start = Clock::now();
        std::vector<Clock::duration> times;
        // A Bell every 30 ms for 800 ms, while collecting the client's update requests.
        while (Clock::now() - start < 800ms) {
            // Bell (type 2) keeps server messages flowing. If the worker counted every message as
            // an update, its refresh timer would keep restarting and requests would change pace.
            p.send(Bytes{2});
            const Bytes request = p.receive(10, 30ms);
            if (request.size() == 10) {
                EXPECT_EQ(request, (Bytes{3, 1, 0, 0, 0, 0, 0, 8, 0, 8}));
                times.push_back(Clock::now() - start);
            }
        }
        arrivals.set_value(times);
        hold_until_client_leaves(p);
    });
    auto handle = start_vnc("127.0.0.1", server.port(), std::nullopt, kFast);
    ASSERT_TRUE(handle) << handle.error();
    const auto times = arrivals.get_future().get();
    // Every 150 ms despite the Bells: four or five in 800 ms, never two within 150 ms.
    ASSERT_GE(times.size(), 4u);
    ASSERT_LE(times.size(), 6u);
    // 140 rather than 150 leaves 10 ms of slack for when the server's clock records each arrival.
    for (std::size_t i = 1; i < times.size(); ++i) EXPECT_GE(times[i] - times[i - 1], 140ms);
}

TEST(VncWorker, EndingTheSessionStopsTheWorkerAtItsNextReadTimeout) {
    std::promise<void> client_left;
    FakeServer server([&](Peer& p) {
        p.handshake(8, 8);
        hold_until_client_leaves(p);
        client_left.set_value();
    });
    {
        // The handle lives only inside this block, and destroying it ends the session.
        auto handle = start_vnc("127.0.0.1", server.port(), std::nullopt, VncTimings{20ms, 10s, 5s, 5s});
        ASSERT_TRUE(handle) << handle.error();
        ASSERT_TRUE(eventually([&] { return handle->is_connected(); }));
        EXPECT_EQ(worker_threads(), 1);
    }
    // The server sees the client leave within two seconds of the handle's destruction, and the
    // worker thread then exits.
    EXPECT_EQ(client_left.get_future().wait_for(2s), std::future_status::ready);
    EXPECT_TRUE(eventually([] { return worker_threads() == 0; }, 2s));
}

TEST(VncWorker, InputBeyondTheQueueBoundIsDroppedSilently) {
    // The server keeps the client in the handshake, so nothing drains the queue.
    FakeServer server(hold_until_client_leaves);
    // The server never completes the handshake, so the worker stays in Connecting and never takes
    // input off the queue.
    auto handle = start_vnc("127.0.0.1", server.port(), std::nullopt, VncTimings{20ms, 10s, 2s, 5s});
    ASSERT_TRUE(handle) << handle.error();
    for (std::size_t i = 0; i < kInputQueueCapacity; ++i) {
        ASSERT_TRUE(handle->send_input(KeyInput{true, static_cast<std::uint32_t>(i)})) << i;
    }
    // Once kInputQueueCapacity events are waiting, send_input returns false for any kind of input,
    // and the status stays unchanged.
    EXPECT_FALSE(handle->send_input(KeyInput{true, 0x61}));
    EXPECT_FALSE(handle->send_input(PointerInput{1, 2, 3}));
    EXPECT_EQ(handle->status(), session::Status::connecting());
}

TEST(VncWorker, PasswordFromTheEnvironment) {
    remote::test::ScopedEnv env;
    env.unset("REMOTE_VNC_PASSWORD");
    EXPECT_EQ(vnc_password_from_environment(), std::nullopt);
    env.set("REMOTE_VNC_PASSWORD", "");
    // Set but empty is a zero-length password, which is distinct from unset.
    EXPECT_EQ(vnc_password_from_environment(), std::optional<std::string>(""));
    env.set("REMOTE_VNC_PASSWORD", "s3cr\xC3\xA9t");
    EXPECT_EQ(vnc_password_from_environment(), std::optional<std::string>("s3cr\xC3\xA9t"));
    env.set("REMOTE_VNC_PASSWORD", "bad\xFF");
    // A value that is not valid UTF-8 (it contains the byte 0xFF) gives no password.
    EXPECT_EQ(vnc_password_from_environment(), std::nullopt);
}

}  // namespace
}  // namespace remote::vnc
