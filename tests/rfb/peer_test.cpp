// The client against real servers on 127.0.0.1: TigerVNC's Xvnc (no security and VNC
// Authentication) and x11vnc on Xvfb. Each paints its root window in a known colour.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <set>

#include <fmt/format.h>

#include "rfb/handshake.h"
#include "rfb/peer_servers.h"
#include "rfb/update.h"

namespace remote::rfb {
namespace {

using namespace std::chrono_literals;
using platform::IoErrorKind;
using platform::IoResult;
using platform::Stream;
using test::VncServer;
using test::VncServerKind;

constexpr const char* kRootColour = "#1E90FF";
constexpr Rgba kRootRgba{0x1E, 0x90, 0xFF, 255};
// The tests that read the recorded bytes of an update understand these encodings only.
constexpr std::int32_t kPlainEncodings[] = {kEncodingRaw, kEncodingCopyRect, kEncodingRre};

// Forwards to another stream and keeps a copy of every byte read while recording.
class TeeStream final : public Stream {
public:
    explicit TeeStream(Stream& inner) : inner_(inner) {}
    IoResult<void> read_exact(std::span<std::uint8_t> out) override {
        auto r = inner_.read_exact(out);
        if (r) keep(out);
        return r;
    }
    IoResult<std::span<const std::uint8_t>> read_view(std::size_t count) override {
        auto r = inner_.read_view(count);
        if (r) keep(*r);
        return r;
    }
    IoResult<void> write_all(std::span<const std::uint8_t> bytes) override { return inner_.write_all(bytes); }
    IoResult<void> set_read_timeout(std::optional<std::chrono::milliseconds> t) override {
        return inner_.set_read_timeout(t);
    }
    std::vector<std::uint8_t> recorded;

private:
    void keep(std::span<const std::uint8_t> bytes) { recorded.insert(recorded.end(), bytes.begin(), bytes.end()); }
    Stream& inner_;
};

std::uint32_t be(const std::vector<std::uint8_t>& b, std::size_t at, int n) {
    std::uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 8 | b[at + i];
    return v;
}

// The encodings of the rectangles of one recorded FramebufferUpdate, its type byte first
// (client format).
std::set<std::int32_t> encodings_of(const std::vector<std::uint8_t>& body) {
    std::set<std::int32_t> found;
    const std::uint32_t count = be(body, 2, 2);
    std::size_t at = 4;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint32_t w = be(body, at + 4, 2), h = be(body, at + 6, 2);
        const auto encoding = static_cast<std::int32_t>(be(body, at + 8, 4));
        found.insert(encoding);
        at += 12;
        if (encoding == kEncodingRaw) at += std::size_t{w} * h * 4;
        if (encoding == kEncodingCopyRect) at += 4;
        if (encoding == kEncodingRre) at += 8 + be(body, at, 4) * std::size_t{12};
    }
    return found;
}

struct Observed {
    std::set<std::int32_t> encodings;
    int updates = 0;
};

// Reads server messages, asking for incremental updates, until the framebuffer near its
// top-left corner shows `colour` or ten seconds have passed. (Servers draw the pointer into
// the picture at the centre of the screen, so the centre is not a reliable probe.)
::testing::AssertionResult run_until_root_is(Connection& c, Rgba colour, Observed& seen) {
    Framebuffer& fb = c.session.framebuffer;
    TeeStream tee(*c.stream);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    const std::uint16_t w = fb.width(), h = fb.height();
    while (std::chrono::steady_clock::now() < deadline) {
        if (fb.get_pixel(2, 2) == colour) return ::testing::AssertionSuccess();
        tee.recorded.clear();
        auto handled =
            read_server_message(tee, fb, c.session.server_init.pixel_format, c.session.decoders, {200ms, 5s});
        if (!handled) {
            if (handled.error().kind != IoErrorKind::WouldBlock) {
                return ::testing::AssertionFailure() << "message: " << handled.error().message;
            }
            (void)c.stream->write_all(framebuffer_update_request(true, w, h));
            continue;
        }
        if (*handled == ServerMessage::FramebufferUpdate) {
            ++seen.updates;
            auto used = encodings_of(tee.recorded);
            seen.encodings.insert(used.begin(), used.end());
            if (!c.stream->write_all(framebuffer_update_request(true, w, h))) {
                return ::testing::AssertionFailure() << "write failed";
            }
        }
    }
    auto px = fb.get_pixel(2, 2);
    return ::testing::AssertionFailure() << "pixel (2, 2) is " << int{px[0]} << "," << int{px[1]} << "," << int{px[2]}
                                         << "," << int{px[3]} << " after " << seen.updates << " updates";
}

TEST(RfbPeerXvnc, NoSecurityShowsTheRootColourUsingRawAndRre) {
    VncServer server(VncServerKind::XvncNone, "", kRootColour);
    ASSERT_EQ(server.error(), "");
    auto connection = handshake("127.0.0.1", server.port(), std::nullopt, std::nullopt, {}, kPlainEncodings);
    ASSERT_TRUE(connection) << connection.error().message << "\n" << server.log();
    EXPECT_EQ(connection->session.server_init.width, 64);
    EXPECT_EQ(connection->session.server_init.height, 48);
    Observed seen;
    ASSERT_TRUE(run_until_root_is(*connection, kRootRgba, seen)) << server.log();
    EXPECT_EQ(connection->session.framebuffer.get_pixel(0, 0), kRootRgba);
    EXPECT_EQ(connection->session.framebuffer.get_pixel(63, 47), kRootRgba);
    // A plain area comes as RRE; nothing outside the offered encodings ever arrives.
    EXPECT_TRUE(seen.encodings.contains(kEncodingRre));
    for (auto e : seen.encodings) EXPECT_TRUE(e == kEncodingRaw || e == kEncodingCopyRect || e == kEncodingRre) << e;
}

TEST(RfbPeerXvnc, VncAuthenticationWithRightAndWrongPassword) {
    VncServer server(VncServerKind::XvncPassword, "s3cr3t-pw", kRootColour);
    ASSERT_EQ(server.error(), "");

    auto wrong = handshake("127.0.0.1", server.port(), "wrong-pw");
    ASSERT_FALSE(wrong);
    // The server's own reason, not the fallback for a server that sends none.
    EXPECT_EQ(wrong.error().kind, IoErrorKind::InvalidData);
    EXPECT_EQ(wrong.error().message, "Authentication failure");

    auto right = handshake("127.0.0.1", server.port(), "s3cr3t-pw", std::nullopt, {}, kPlainEncodings);
    ASSERT_TRUE(right) << right.error().message << "\n" << server.log();
    Observed seen;
    ASSERT_TRUE(run_until_root_is(*right, kRootRgba, seen)) << server.log();
}

// Reads updates, asking for more, until `done` holds or none came for `quiet`, within ten seconds.
::testing::AssertionResult read_updates(Connection& c, Observed& seen, std::chrono::milliseconds quiet,
                                        const std::function<bool(const Observed&)>& done) {
    Framebuffer& fb = c.session.framebuffer;
    TeeStream tee(*c.stream);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    auto last = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < deadline) {
        if (done && done(seen)) return ::testing::AssertionSuccess();
        if (!done && std::chrono::steady_clock::now() - last >= quiet) return ::testing::AssertionSuccess();
        tee.recorded.clear();
        auto handled =
            read_server_message(tee, fb, c.session.server_init.pixel_format, c.session.decoders, {100ms, 5s});
        if (!handled) {
            if (handled.error().kind != IoErrorKind::WouldBlock)
                return ::testing::AssertionFailure() << handled.error().message;
            (void)c.stream->write_all(framebuffer_update_request(true, fb.width(), fb.height()));
            continue;
        }
        if (*handled != ServerMessage::FramebufferUpdate) continue;
        ++seen.updates;
        auto used = encodings_of(tee.recorded);
        seen.encodings.insert(used.begin(), used.end());
        last = std::chrono::steady_clock::now();
        (void)c.stream->write_all(framebuffer_update_request(true, fb.width(), fb.height()));
    }
    return ::testing::AssertionFailure() << "timed out after " << seen.updates << " updates";
}

TEST(RfbPeerXvnc, MovedWindowArrivesAsCopyRectAndMatchesAFreshPicture) {
    VncServer server(VncServerKind::XvncNone, "", kRootColour);
    ASSERT_EQ(server.error(), "");
    const std::string xmessage = test::find_program("xmessage"), xdotool = test::find_program("xdotool");
    ASSERT_FALSE(xmessage.empty()) << "xmessage (x11-utils) is not installed";
    ASSERT_FALSE(xdotool.empty()) << "xdotool is not installed";
    const std::string display = std::string(":").append(std::to_string(server.display()));
    test::TempDir dir;
    test::Child window({xmessage, "-display", display, "-geometry", "+3+3", "-bg", "#FFD700", "moved"},
                       dir.path / "xmessage.log");
    const std::vector<std::string> env{"DISPLAY=" + display};
    std::string id;
    ASSERT_EQ(test::run({xdotool, "search", "--sync", "--name", "xmessage"}, {}, &id, env), 0);
    if (auto newline = id.find('\n'); newline != std::string::npos) id.resize(newline);

    auto watcher = handshake("127.0.0.1", server.port(), std::nullopt, std::nullopt, {}, kPlainEncodings);
    ASSERT_TRUE(watcher) << watcher.error().message;
    Observed before;
    ASSERT_TRUE(read_updates(*watcher, before, 500ms, nullptr));

    ASSERT_EQ(test::run({xdotool, "windowmove", id, "21", "17"}, {}, nullptr, env), 0);
    Observed moved;
    ASSERT_TRUE(
        read_updates(*watcher, moved, 0ms, [](const Observed& o) { return o.encodings.contains(kEncodingCopyRect); }));
    ASSERT_TRUE(read_updates(*watcher, moved, 500ms, nullptr));

    // A second client's first, complete picture is the truth the first one must match.
    auto fresh = handshake("127.0.0.1", server.port(), std::nullopt, std::nullopt, {}, kPlainEncodings);
    ASSERT_TRUE(fresh) << fresh.error().message;
    Observed first;
    ASSERT_TRUE(read_updates(*fresh, first, 0ms, [](const Observed& o) { return o.updates >= 1; }));
    const Framebuffer& a = watcher->session.framebuffer;
    const Framebuffer& b = fresh->session.framebuffer;
    // The window left its old place and shows at the new one.
    EXPECT_EQ(b.get_pixel(5, 5), kRootRgba);
    bool gold_at_new_place = false;
    for (std::uint32_t y = 17; y < b.height(); ++y)
        for (std::uint32_t x = 21; x < b.width(); ++x)
            gold_at_new_place |= b.get_pixel(x, y) == Rgba{0xFF, 0xD7, 0x00, 255};
    EXPECT_TRUE(gold_at_new_place);
    EXPECT_TRUE(std::ranges::equal(a.pixels(), b.pixels()));
}

TEST(RfbPeerX11vnc, FirstOfferedEncodingOnlyShowsTheRootColour) {
    VncServer server(VncServerKind::X11vnc, "", kRootColour);
    ASSERT_EQ(server.error(), "");
    auto connection = handshake("127.0.0.1", server.port(), std::nullopt, std::nullopt, {}, kPlainEncodings);
    ASSERT_TRUE(connection) << connection.error().message << "\n" << server.log();
    Observed seen;
    ASSERT_TRUE(run_until_root_is(*connection, kRootRgba, seen)) << server.log();
    EXPECT_EQ(seen.encodings, (std::set<std::int32_t>{kEncodingRaw}));
}

// Something for every kind of rectangle a server picks: a flat band, two-colour stripes,
// a band of five colours and a smooth full-colour area.
std::uint32_t known_pixel(std::uint32_t x, std::uint32_t y) {
    constexpr std::uint32_t few[] = {0xC0392B, 0x27AE60, 0xF1C40F, 0x8E44AD, 0xECF0F1};
    if (y < 8) return 0x1E90FF;
    if (y < 16) return (x / 3 + y) % 2 ? 0xFFFFFF : 0x202020;
    if (y < 22) return few[(x / 5 + y / 2) % 5];
    return (x * 4) << 16 | (y * 5) << 8 | (x + y) * 2;
}

// How far the framebuffer is from the known picture: the largest channel difference.
int distance_from_known(const Framebuffer& fb) {
    if (fb.width() != 64 || fb.height() != 48) return 256;
    int worst = 0;
    for (std::uint32_t y = 0; y < 48; ++y) {
        for (std::uint32_t x = 0; x < 64; ++x) {
            const std::uint32_t want = known_pixel(x, y);
            const Rgba got = fb.get_pixel(x, y);
            const int channels[] = {int(want >> 16 & 255), int(want >> 8 & 255), int(want & 255)};
            for (int c = 0; c < 3; ++c) worst = std::max(worst, std::abs(channels[c] - int{got[c]}));
            if (got[3] != 255) worst = 256;
        }
    }
    return worst;
}

// Reads updates, asking for more, until `done` holds, within ten seconds.
::testing::AssertionResult read_until(Connection& c, const std::function<bool(const Framebuffer&)>& done) {
    Framebuffer& fb = c.session.framebuffer;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done(fb)) return ::testing::AssertionSuccess();
        auto handled =
            read_server_message(*c.stream, fb, c.session.server_init.pixel_format, c.session.decoders, {100ms, 5s});
        if (!handled && handled.error().kind != IoErrorKind::WouldBlock) {
            return ::testing::AssertionFailure() << handled.error().message;
        }
        if (!handled || *handled == ServerMessage::FramebufferUpdate) {
            (void)c.stream->write_all(framebuffer_update_request(true, fb.width(), fb.height()));
        }
    }
    return ::testing::AssertionFailure() << "timed out";
}

struct Forced {
    const char* name;
    VncServerKind server;
    std::vector<std::int32_t> encodings;   // what the client announces
    std::uint64_t RectangleCounts::*used;  // none: any encoding will do
    int tolerance;
};

std::vector<std::int32_t> own_list_with_cursor() {
    std::vector<std::int32_t> list(std::begin(kClientEncodings), std::end(kClientEncodings));
    list.push_back(kEncodingCursor);
    return list;
}

class RfbPeerForcedEncoding : public ::testing::TestWithParam<Forced> {};

// The client announcing one encoding (and a pointer shape, so the server leaves the pointer
// out of the picture) shows the known picture exactly, or nearly for JPEG; the server used
// that encoding. With the client's own list, whatever the server picks shows it exactly.
TEST_P(RfbPeerForcedEncoding, ShowsTheKnownPicture) {
    const Forced& f = GetParam();
    VncServer server(f.server, "", kRootColour);
    ASSERT_EQ(server.error(), "");
    ASSERT_EQ(test::show_root_picture(server.display(), 64, 48, known_pixel), "");
    auto c = handshake("127.0.0.1", server.port(), std::nullopt, std::nullopt, {}, f.encodings);
    ASSERT_TRUE(c) << c.error().message << "\n" << server.log();
    const auto near = [&](const Framebuffer& fb) { return distance_from_known(fb) <= f.tolerance; };
    EXPECT_TRUE(read_until(*c, near)) << "distance " << distance_from_known(c->session.framebuffer) << "\n"
                                      << server.log();
    const RectangleCounts& n = c->session.decoders.counts;
    if (f.used) EXPECT_GT(n.*f.used, 0u);
    if (f.used == &RectangleCounts::raw) EXPECT_EQ(n.hextile + n.zlib + n.zrle + n.tight, 0u);
    if (std::ranges::find(f.encodings, kEncodingCursor) != f.encodings.end() ||
        std::ranges::find(f.encodings, kEncodingXCursor) != f.encodings.end()) {
        EXPECT_NE(c->session.framebuffer.cursor(), nullptr);
    }
    RecordProperty("rectangles", fmt::format("raw {} copy {} rre {} hextile {} zlib {} zrle {} tight {} jpeg {}", n.raw,
                                             n.copy_rect, n.rre, n.hextile, n.zlib, n.zrle, n.tight, n.tight_jpeg));
}

INSTANTIATE_TEST_SUITE_P(
    Each, RfbPeerForcedEncoding,
    ::testing::Values(
        Forced{"Hextile", VncServerKind::XvncNone, {kEncodingHextile, kEncodingXCursor}, &RectangleCounts::hextile, 0},
        Forced{"ZRLE", VncServerKind::XvncNone, {kEncodingZrle, kEncodingCursor}, &RectangleCounts::zrle, 0},
        Forced{"Tight", VncServerKind::XvncNone, {kEncodingTight, kEncodingCursor}, &RectangleCounts::tight, 0},
        Forced{"TightJpeg",
               VncServerKind::XvncNone,
               {kEncodingTight, kEncodingJpegQualityLevel0 + 9, kEncodingCursor},
               &RectangleCounts::tight_jpeg,
               16},
        Forced{"Zlib", VncServerKind::X11vnc, {kEncodingZlib, kEncodingCursor}, &RectangleCounts::zlib, 0},
        Forced{"X11vncZrle", VncServerKind::X11vnc, {kEncodingZrle, kEncodingCursor}, &RectangleCounts::zrle, 0},
        Forced{"X11vncTight", VncServerKind::X11vnc, {kEncodingTight, kEncodingCursor}, &RectangleCounts::tight, 0},
        // The client's own list, with the pointer shape so the pointer stays out of the picture:
        // it starts raw-first, and the servers then send Raw.
        Forced{"XvncOwnList", VncServerKind::XvncNone, own_list_with_cursor(), &RectangleCounts::raw, 0},
        Forced{"X11vncOwnList", VncServerKind::X11vnc, own_list_with_cursor(), &RectangleCounts::raw, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Once the server says it offers continuous updates and the client turns them on, a change
// arrives without an update request; the server's fences are answered meanwhile.
TEST(RfbPeerXvnc, ContinuousUpdatesArriveUnasked) {
    VncServer server(VncServerKind::XvncNone, "", kRootColour);
    ASSERT_EQ(server.error(), "");
    auto c = handshake("127.0.0.1", server.port(), std::nullopt);
    ASSERT_TRUE(c) << c.error().message;
    Framebuffer& fb = c->session.framebuffer;
    bool offered = false;
    // Reads without ever asking for an update, until `colour` shows or five seconds pass.
    auto unasked_until = [&](Rgba colour) {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < deadline && fb.get_pixel(2, 2) != colour) {
            auto m = read_server_message(*c->stream, fb, c->session.server_init.pixel_format, c->session.decoders,
                                         {100ms, 5s});
            if (!m && m.error().kind != IoErrorKind::WouldBlock) return false;
            if (auto& fence = c->session.decoders.fence_request) {
                if (!c->stream->write_all(fence_answer_message(*fence))) return false;
                fence.reset();
            }
            if (m && *m == ServerMessage::EndOfContinuousUpdates && !offered) {
                offered = true;
                if (!c->stream->write_all(enable_continuous_updates_message(true, fb.width(), fb.height()))) {
                    return false;
                }
            }
        }
        return fb.get_pixel(2, 2) == colour;
    };
    ASSERT_TRUE(unasked_until(kRootRgba));  // the handshake asked for the first picture
    EXPECT_TRUE(offered);
    const std::string xsetroot = test::find_program("xsetroot");
    ASSERT_EQ(test::run({xsetroot, "-display", ":" + std::to_string(server.display()), "-solid", "#FFD700"}), 0);
    EXPECT_TRUE(unasked_until(Rgba{0xFF, 0xD7, 0x00, 255})) << server.log();
}

// With the client's own list, a server resized while connected (xrandr on the server's
// display) sends its new size, and the picture takes it.
TEST(RfbPeerXvnc, ResizedDesktopIsSeenByTheClient) {
    VncServer server(VncServerKind::XvncNone, "", kRootColour);
    ASSERT_EQ(server.error(), "");
    const std::string xrandr = test::find_program("xrandr");
    ASSERT_FALSE(xrandr.empty()) << "xrandr (x11-xserver-utils) is not installed";
    auto c = handshake("127.0.0.1", server.port(), std::nullopt);
    ASSERT_TRUE(c) << c.error().message;
    ASSERT_TRUE(read_until(*c, [](const Framebuffer& fb) { return fb.get_pixel(2, 2) == kRootRgba; }));
    const std::vector<std::string> env{"DISPLAY=:" + std::to_string(server.display())};
    std::string output;
    ASSERT_EQ(test::run({xrandr, "--fb", "80x60"}, {}, &output, env), 0) << output;
    EXPECT_TRUE(read_until(*c, [](const Framebuffer& fb) { return fb.width() == 80 && fb.height() == 60; }))
        << server.log();
}

}  // namespace
}  // namespace remote::rfb
