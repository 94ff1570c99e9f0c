// A device session started through the application against a real relay and share on
// 127.0.0.1: the waiting card, the decoded pattern drawn like any remote picture, a click
// that reaches the share, the end reason once the share is gone, and ending it by hand.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <functional>
#include <thread>

#include "app/intents.h"
#include "app/session_supervisor.h"
#include "device/share/test_pattern.h"
#include "peer_support.h"
#include "platform/document/document.h"
#include "platform/recording_canvas.h"
#include "support/support.h"

namespace remote::app {
namespace {

using namespace std::chrono_literals;
using device::test_peer::RelayProcess;
using device::test_peer::ShareProcess;
using State = session::Status::State;

// H.264 keeps colours close, not exact.
bool near(const platform::ImageRgba& image, int x, int y, device::Rgb want) {
    const auto* p = image.pixels->data() + (static_cast<std::size_t>(y) * image.width + x) * 4;
    const auto close = [](int a, int b) { return std::abs(a - b) <= 40; };
    return close(p[0], want.r) && close(p[1], want.g) && close(p[2], want.b);
}

struct DeviceApp {
    explicit DeviceApp(const doc::EndpointId& target) {
        profile.id = doc::Uuid::new_v4();
        profile.name = "Bench box";
        profile.kind = doc::ConnectionKind::Velto;
        profile.host = target.to_string();
        profile.auth = doc::AuthMethod::DeviceIdentity;
        app = std::make_unique<RemoteApp>(std::vector{profile}, std::vector<doc::DiscoveredDevice>{});
        app->layout({0, 0, 1280, 800}, {0, 0});
    }
    // One frame as the launcher drives it: poll, lay out, paint.
    platform::RecordingCanvas paint() {
        platform::RecordingCanvas canvas;
        app->poll();
        app->layout({0, 0, 1280, 800}, {0, 0});
        app->paint(canvas);
        return canvas;
    }
    bool until(const std::function<bool()>& done, std::chrono::seconds limit = 20s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            paint();
            if (done()) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    session::Status status() const { return app->live.session->status(); }
    platform::Point view_point(double sx, double sy) const {
        const auto& r = *app->live.frame_rect;
        return {r.x0 + (sx + 0.5) / 640.0 * (r.x1 - r.x0), r.y0 + (sy + 0.5) / 360.0 * (r.y1 - r.y0)};
    }
    doc::ConnectionProfile profile;
    std::unique_ptr<RemoteApp> app;
};

TEST(DeviceSessionPeer, WaitsThenDrawsThePatternTakesAClickAndEndsWhenTheShareDies) {
    remote::test::TempDir dir;
    remote::test::ScopedEnv env;
    remote::test::make_dir(dir / "state", 0700);
    env.set("XDG_STATE_HOME", (dir / "state").string());
    RelayProcess relay(dir);
    // The relay route, whose end the relay tells; a direct path is lost its own way (nat_test.cpp).
    ShareProcess share(dir, relay.env(), {"--auto-accept", "--no-direct"});
    env.set("VELTO_RELAY", "127.0.0.1:" + std::to_string(relay.port));
    DeviceApp d(share.id);

    start_session(*d.app, d.profile.id);
    ASSERT_TRUE(d.app->live.session);
    ASSERT_TRUE(d.app->live.session->transport() == doc::ConnectionKind::Velto) << d.status().message;
    EXPECT_EQ(d.status().state, State::Connecting);
    EXPECT_NE(d.paint().find_text("Waiting for consent…"), nullptr);

    // The first picture: the bars across the top quarter, drawn where the frame rect says.
    ASSERT_TRUE(d.until([&] { return (d.app->live.session->picture() != nullptr); }))
        << d.status().message << share.process.output();
    EXPECT_EQ(d.status().state, State::Connected);
    EXPECT_EQ(d.app->live.session->picture()->width, 640);
    EXPECT_EQ(d.app->live.session->picture()->height, 360);
    for (int i = 0; i < 4; ++i)
        EXPECT_TRUE(near(*d.app->live.session->picture(), 80 + 160 * i, 45, device::pattern_bars[i])) << i;
    const auto canvas = d.paint();
    const platform::DrawCall* image = nullptr;
    for (const auto& call : canvas.calls()) {
        if (call.kind == platform::DrawCall::Kind::Image) image = &call;
    }
    ASSERT_NE(image, nullptr);
    ASSERT_TRUE(d.app->live.frame_rect);
    EXPECT_EQ(image->rect, *d.app->live.frame_rect);
    EXPECT_GE(d.app->live.frame_rect->y0, 48.0) << "below the toolbar";

    // A click at surface (320, 250) reaches the share, whose pattern draws what it applied: the
    // pressed pointer where it was moved, and a pressed key's cell in the bottom row (cells of 5
    // pixels at 640 wide). The share logs no key code, so the picture is what tells.
    platform::Document doc{platform::random_actor_id()};
    d.app->handle_event(platform::PointerMoved{d.view_point(320, 250)}, {}, 1.0, doc);
    EXPECT_TRUE(d.app->handle_event(platform::PointerButton{platform::PointerButtonKind::Primary, true}, {}, 1.0, doc));
    EXPECT_TRUE(
        d.until([&] { return near(*d.app->live.session->picture(), 320, 250, device::pattern_pointer_pressed); }));
    EXPECT_TRUE(
        d.app->handle_event(platform::PointerButton{platform::PointerButtonKind::Primary, false}, {}, 1.0, doc));
    EXPECT_TRUE(d.until([&] { return near(*d.app->live.session->picture(), 320, 250, device::pattern_pointer); }));
    // A key goes by its physical position: KeyQ is key 16.
    platform::KeyEvent q;
    q.code = "KeyQ";
    EXPECT_TRUE(d.app->handle_event(q, {}, 1.0, doc));
    EXPECT_TRUE(d.until([&] { return near(*d.app->live.session->picture(), 16 * 5 + 2, 355, device::pattern_key); }));
    EXPECT_EQ(share.process.output().find("key 16"), std::string::npos) << share.process.output();

    // Behind the list the shared device still takes every key; once it has ended, its end is
    // taken (and the window marked for repainting) by polls alone, and keys reach the list again.
    apply_intent(*d.app, UiIntent::plain(IntentCode::ShowList), doc);
    const platform::KeyEvent slash{platform::LogicalKey::character_key("/"), "Slash", "/", true};
    EXPECT_TRUE(d.app->handle_event(slash, {}, 1.0, doc));
    EXPECT_FALSE(d.app->chrome.focused_field.has_value());
    share.process.signal(SIGKILL);
    d.app->clear_dirty();
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (d.status().state != State::Failed && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(d.status().state, State::Failed);
    d.app->poll();
    EXPECT_TRUE(d.app->chrome.dirty);
    EXPECT_TRUE(d.app->handle_event(slash, {}, 1.0, doc));
    EXPECT_EQ(d.app->chrome.focused_field, std::optional<FormField>(FormField::Search));

    d.app->screen = SessionScreen{d.profile.id};
    EXPECT_EQ(d.status().message, "Relay: Target disconnected");
    EXPECT_NE(d.paint().find_text("Relay: Target disconnected"), nullptr);

    end_session(*d.app);
    EXPECT_FALSE(d.app->live.session);
}

// Closing the session by hand tells the target; a new session's events are not mixed up
// with the old one's.
TEST(DeviceSessionPeer, EndingTheSessionClosesItAtTheTarget) {
    remote::test::TempDir dir;
    remote::test::ScopedEnv env;
    remote::test::make_dir(dir / "state", 0700);
    env.set("XDG_STATE_HOME", (dir / "state").string());
    RelayProcess relay(dir);
    ShareProcess share(dir, relay.env(), {"--auto-accept"});
    env.set("VELTO_RELAY", "127.0.0.1:" + std::to_string(relay.port));
    DeviceApp d(share.id);

    start_session(*d.app, d.profile.id);
    ASSERT_TRUE(d.until([&] { return (d.app->live.session->picture() != nullptr); })) << d.status().message;
    const auto first_epoch = d.app->live.epoch;
    start_session(*d.app, d.profile.id);
    ASSERT_TRUE(d.app->live.session->transport() == doc::ConnectionKind::Velto);
    EXPECT_GT(d.app->live.epoch, first_epoch);
    EXPECT_TRUE(d.until([&] { return d.status().state == State::Connected; })) << d.status().message;
    end_session(*d.app);
    EXPECT_TRUE(share.process.wait_for("closed the session")) << share.process.output();
}

}  // namespace
}  // namespace remote::app
