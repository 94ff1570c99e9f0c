// A VNC session started through the application against a real Xvnc on 127.0.0.1: the
// connect operation finishes, the session screen draws the server's picture, and the remote
// desktop follows the size of the fitted view.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>
#include <functional>
#include <thread>

#include "app/resources.h"
#include "app/session_supervisor.h"
#include "platform/clipboard.h"
#include "platform/document/document.h"
#include "platform/recording_canvas.h"
#include "rfb/peer_servers.h"
#include "support/support.h"
#include "ui/session_view.h"

namespace remote::app {
namespace {

using namespace std::chrono_literals;

// The test gets its VNC server through a helper and skips when that server cannot start, so a
// machine without Xvnc reports a skip and not a failure. The last argument is the root window
// colour that the pixel check further down waits for.
TEST(VncSessionPeer, ConnectsAndDrawsTheServersPicture) {
    rfb::test::VncServer server(rfb::test::VncServerKind::XvncNone, "", "#1E90FF");
    if (!server.error().empty()) GTEST_SKIP() << server.error();
    remote::test::ScopedEnv env;
    // Turning live sessions on and removing any VNC password from the environment makes the
    // connect operation open a real connection to this server without a password.
    env.set("REMOTE_LIVE_SESSIONS", "1");
    env.unset("REMOTE_VNC_PASSWORD");
    doc::ConnectionProfile p;
    p.id = doc::Uuid::new_v4();
    p.name = "Desk";
    p.kind = doc::ConnectionKind::Vnc;
    p.host = "127.0.0.1";
    p.port = server.port();
    RemoteApp app({p}, {});
    // The window is laid out once at 1280×800 before connecting, and every polling round repeats
    // the same layout so the fitted frame stays the same.
    app.layout({0, 0, 1280, 800}, {0, 0});

    const session::OperationHandle op{3};
    // begin_connect must report the operation as pending; the outcome only arrives later through
    // poll_workers under the same handle.
    ASSERT_TRUE(std::holds_alternative<OperationPending>(begin_connect(app, op, p.id)));
    std::optional<session::OperationOutcome> outcome;
    // Each round polls the app, lays it out again and paints into a throwaway canvas, as one frame
    // of the UI loop would, then checks the condition. It retries every 10 ms for up to 20 seconds
    // and returns false if the condition never held.
    const auto until = [&](const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline) {
            platform::RecordingCanvas canvas;
            app.poll();
            app.layout({0, 0, 1280, 800}, {0, 0});
            app.paint(canvas);
            if (done()) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    };
    // The assignment inside the condition keeps the last result, so the message on the next line
    // can print why a finished operation did not complete.
    ASSERT_TRUE(until([&] { return (outcome = poll_workers(app, op, false)).has_value(); }));
    ASSERT_EQ(*outcome, session::OperationOutcome::completed()) << outcome->message;
    // The first picture may be taken before the server has painted its root window: wait
    // until the top-left pixel shows the root window's colour.
    const auto top_left = [&] {
        // This reads the first four bytes of the pixel buffer as one native-endian 32-bit word.
        // Bits 16–23, 8–15 and 0–7 are taken as red, green and blue.
        const auto& px = *app.live.session->picture()->pixels;
        std::uint32_t word;
        std::memcpy(&word, px.data(), 4);
        return std::array<int, 3>{static_cast<int>(word >> 16 & 0xff), static_cast<int>(word >> 8 & 0xff),
                                  static_cast<int>(word & 0xff)};
    };
    // These are the channels of the "#1E90FF" colour passed to the server, so a match means the
    // root window has been painted.
    const std::array<int, 3> root_colour{0x1E, 0x90, 0xFF};
    // The picture is checked for null before top_left runs, because top_left dereferences it. The
    // failure message prints the last pixel it saw, or "no picture".
    ASSERT_TRUE(until([&] { return (app.live.session->picture() != nullptr) && top_left() == root_colour; }))
        << "last picture's top-left pixel: "
        << (app.live.session->picture() ? fmt::format("{}", fmt::join(top_left(), ",")) : std::string("no picture"));
    // With the picture fitted, Xvnc (which reports its screens) is asked to match the
    // session's surface once the size has settled.
    const platform::Rect surface = ui::session_surface_rect(app);
    const auto matches_surface = [&] {
        const auto* picture = app.live.session->picture();
        return picture != nullptr && picture->width == static_cast<int>(surface.width()) &&
               picture->height == static_cast<int>(surface.height());
    };
    // Success means the remote desktop was resized to the session surface, not just scaled. On
    // failure the message prints the picture's current size.
    ASSERT_TRUE(until(matches_surface)) << "picture " << app.live.session->picture()->width << "×"
                                        << app.live.session->picture()->height;
    // The status names the encodings the loopback link chose and the desktop's size.
    EXPECT_EQ(session_status_json(app)["session"].value("detail", ""),
              fmt::format("Raw · {}×{}", app.live.session->picture()->width, app.live.session->picture()->height));
    // This is the aspect ratio of the remote picture, width over height. The fitted frame must
    // keep it to within 0.01.
    const double shape = double(app.live.session->picture()->width) / app.live.session->picture()->height;

    platform::RecordingCanvas canvas;
    app.layout({0, 0, 1280, 800}, {0, 0});
    app.paint(canvas);
    const platform::DrawCall* image = nullptr;
    // If several images are drawn, the last one is kept, and it must be the one placed exactly at
    // the session's frame rect.
    for (const auto& call : canvas.calls()) {
        if (call.kind == platform::DrawCall::Kind::Image) image = &call;
    }
    ASSERT_NE(image, nullptr) << "the picture is drawn";
    ASSERT_TRUE(app.live.frame_rect);
    EXPECT_EQ(image->rect, *app.live.frame_rect);
    // Fitted below the 48-high toolbar, keeping the picture's shape.
    EXPECT_GE(app.live.frame_rect->y0, 48.0);
    EXPECT_NEAR(
        (app.live.frame_rect->x1 - app.live.frame_rect->x0) / (app.live.frame_rect->y1 - app.live.frame_rect->y0),
        shape, 0.01);
    EXPECT_NE(canvas.find_text("Scale: Fit"), nullptr);

    // A click on the picture goes to the remote machine and does not reach the view.
    platform::Document doc{platform::random_actor_id()};
    // The centre of the fitted frame always lies inside the picture, so the press lands on the
    // remote desktop whatever the fit did.
    const platform::Point centre{(app.live.frame_rect->x0 + app.live.frame_rect->x1) / 2,
                                 (app.live.frame_rect->y0 + app.live.frame_rect->y1) / 2};
    // The pointer is moved to the centre first, so the button events that follow are placed on the
    // picture.
    app.handle_event(platform::PointerMoved{centre}, {}, 1.0, doc);
    // A true result means the view consumed the event. The press then shows up in the session's
    // button state as 1 and the release clears it back to 0.
    EXPECT_TRUE(app.handle_event(platform::PointerButton{platform::PointerButtonKind::Primary, true}, {}, 1.0, doc));
    EXPECT_EQ(app.live.session->pointer_buttons(), 1);
    EXPECT_TRUE(app.handle_event(platform::PointerButton{platform::PointerButtonKind::Primary, false}, {}, 1.0, doc));
    EXPECT_EQ(app.live.session->pointer_buttons(), 0);
}

// The clipboard through the application: local text reaches the server only once the window
// has the user's focus, and the server's text lands on the local clipboard and selection.
TEST(VncSessionPeer, ClipboardFollowsFocusBothWays) {
    // This uses the same skipping server as the first test. xclip is also required, both to read
    // the server's clipboard and to own it. A missing xclip fails the test instead of skipping it.
    rfb::test::VncServer server(rfb::test::VncServerKind::XvncNone, "", "#1E90FF");
    if (!server.error().empty()) GTEST_SKIP() << server.error();
    const std::string xclip = rfb::test::find_program("xclip"), timeout = rfb::test::find_program("timeout");
    ASSERT_FALSE(xclip.empty()) << "xclip is not installed";
    remote::test::ScopedEnv env;
    env.set("REMOTE_LIVE_SESSIONS", "1");
    env.unset("REMOTE_VNC_PASSWORD");
    doc::ConnectionProfile p;
    p.id = doc::Uuid::new_v4();
    p.name = "Desk";
    p.kind = doc::ConnectionKind::Vnc;
    p.host = "127.0.0.1";
    p.port = server.port();
    RemoteApp app({p}, {});
    app.layout({0, 0, 1280, 800}, {0, 0});
    const session::OperationHandle op{3};
    ASSERT_TRUE(std::holds_alternative<OperationPending>(begin_connect(app, op, p.id)));
    // This version polls without laying out or painting, since only clipboard traffic matters
    // here. Its limit can be set so that an absence can be waited for briefly.
    const auto until = [&](const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            app.poll();
            if (done()) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    };
    std::optional<session::OperationOutcome> outcome;
    ASSERT_TRUE(until([&] { return (outcome = poll_workers(app, op, false)).has_value(); }));
    ASSERT_EQ(*outcome, session::OperationOutcome::completed()) << outcome->message;
    // Clipboard checks start only once a picture has arrived, which shows the session is fully up.
    ASSERT_TRUE(until([&] { return app.live.session->picture() != nullptr; }));

    const std::string display = ":" + std::to_string(server.display());
    // This reads the CLIPBOARD selection of the server's X display through xclip, capped at 2
    // seconds by timeout. A nonzero exit gives "(none)", so it never equals real text.
    const auto server_clipboard = [&] {
        std::string text;
        if (rfb::test::run({timeout, "2", xclip, "-display", display, "-o", "-selection", "clipboard"}, {}, &text) !=
            0) {
            return std::string("(none)");
        }
        return text;
    };
    platform::Document doc{platform::random_actor_id()};
    // Focus is taken away before the local clipboard changes. For the next 1.5 seconds the text
    // must not reach the server.
    app.handle_event(platform::WindowFocus{false}, {}, 1.0, doc);
    // The text holds a non-ASCII dash, so it also checks that multi-byte UTF-8 arrives unchanged.
    platform::clipboard().set_text("local – text");
    EXPECT_FALSE(until([&] { return server_clipboard() == "local – text"; }, 1500ms))
        << "sent while the window was not focused";
    app.handle_event(platform::WindowFocus{true}, {}, 1.0, doc);
    std::string seen;
    // Regaining focus alone must push the text that was set earlier; nothing writes the clipboard
    // again.
    EXPECT_TRUE(until([&] { return (seen = server_clipboard()) == "local – text"; })) << seen;

    rfb::test::TempDir dir;
    std::ofstream(dir.path / "clip.txt") << "from the server ✓";
    // xclip in quiet mode keeps running and owns the server's clipboard while this child object is
    // alive. The check below therefore runs while the server still offers the text.
    rfb::test::Child owner(
        {xclip, "-display", display, "-quiet", "-selection", "clipboard", (dir.path / "clip.txt").string()},
        dir.path / "xclip.log");
    EXPECT_TRUE(until([&] { return platform::clipboard().text() == "from the server ✓"; }))
        << platform::clipboard().text();
    // Text that arrives from the server is written to both the clipboard and the selection.
    EXPECT_EQ(platform::clipboard().selection_text(), "from the server ✓");
}

}  // namespace
}  // namespace remote::app
