/*
 * Checks the session screen: the status card for each session state, the masked secret prompt,
 * button placement, the connected toolbar, fullscreen and the remote pointer drawn over a VNC
 * picture. on_session builds a record already on a SessionScreen for its one profile, holding a
 * given LiveSession, so each test only varies the session. Assertions read the draw calls, the
 * ordered hit regions a paint registers and the accessibility tree. The pointer test runs a fake
 * VNC server on the loopback address and polls the handle until both a picture and a cursor shape
 * have arrived.
 */
#include <gtest/gtest.h>

#include "rfb/update.h"
#include "screen_support.h"
#include "session/session.h"
#include "ui/accessibility.h"
#include "ui/input_routing.h"
#include "ui/session_view.h"
#include "vnc/fake_server.h"
#include "vnc/status.h"

namespace remote::ui::test {
namespace {

using session::Status;
using Kind = doc::ConnectionKind;

std::vector<IntentCode> region_codes(const app::RemoteApp& a) {
    std::vector<IntentCode> out;
    // The codes keep registration order, so comparing the whole vector also checks the order of
    // the buttons.
    for (const auto& r : a.chrome.hit_regions) out.push_back(r.intent.code);
    return out;
}

// Every text drawn, joined by spaces: a wrapped line reads as one.
std::string all_text(const platform::RecordingCanvas& canvas) {
    std::string out;
    for (const auto& call : canvas.calls()) {
        // The trailing space after each text keeps wrapped pieces apart, so a search for a phrase
        // that wrapped at a space still matches.
        if (call.kind == DrawCall::Kind::Text) out += call.text + " ";
    }
    return out;
}

std::unique_ptr<app::RemoteApp> on_session(Kind kind, std::optional<session::LiveSession> live) {
    // Navigation is forced off so that the session view takes the whole width.
    auto a = make_app({profile("Build box", kind)}, 1280, 800, false);
    a->screen = state::SessionScreen{a->profiles[0].id};
    // The screen and the live state both name the single profile, which is what a running session
    // looks like.
    a->live.active_connection = a->profiles[0].id;
    a->live.session = std::move(live);
    return a;
}

TEST(SessionView, StatusCards) {
    const struct {
        const char* name;
        Kind kind;
        // A factory rather than a value, so each case builds its own session when it runs.
        std::optional<session::LiveSession> (*live)();
        std::vector<std::string> texts;
        std::vector<IntentCode> buttons;
    } cases[] = {
        {"no session",
         Kind::Ssh,
         []() -> std::optional<session::LiveSession> { return std::nullopt; },
         {"Not connected", "This transport is unavailable in this build.", "Your saved connection is unchanged."},
         {IntentCode::EndSession}},
        {"connecting",
         Kind::Ssh,
         []() -> std::optional<session::LiveSession> { return session::PreviewSession{Status::connecting()}; },
         {"Connecting…", "Negotiating the transport and authenticating…"},
         {IntentCode::EndSession}},
        {"device waits",
         Kind::Velto,
         []() -> std::optional<session::LiveSession> {
             // A default phase is the state of waiting for consent.
             return session::DeviceSession{device::DeviceHandle(device::DevicePhase{})};
         },
         {"Waiting for consent…",
          "Opening an authenticated route to the exact target, then waiting for it to share a workspace surface…"},
         {IntentCode::EndSession}},
        {"closed",
         Kind::Vnc,
         []() -> std::optional<session::LiveSession> { return session::PreviewSession{Status::closed()}; },
         {"Session ended", "The remote closed the session."},
         {IntentCode::EndSession}},
        {"unavailable rdp",
         Kind::Rdp,
         []() -> std::optional<session::LiveSession> {
             // The backend is missing, so the card offers editing the profile as well as leaving.
             return session::UnavailableSession{session::TransportAvailability::BackendUnavailable, Kind::Rdp};
         },
         {"Connection not available", "RDP profiles are preserved, but this Velto build has no RDP client backend.",
          "Edit this saved profile to use SSH, VNC, or Velto device control."},
         {IntentCode::EditConnection, IntentCode::EndSession}},
        {"unavailable ssh",
         Kind::Ssh,
         []() -> std::optional<session::LiveSession> {
             // Here the transport exists but the capability is not granted, so the card quotes the
             // live-sessions hint.
             return session::UnavailableSession{session::TransportAvailability::CapabilityRequired, Kind::Ssh};
         },
         {"SSH is installed, but this build has not been granted live network access.",
          std::string(session::kLiveSessionsHint)},
         {IntentCode::EditConnection, IntentCode::EndSession}},
        {"asks for a secret again",
         Kind::Ssh,
         []() -> std::optional<session::LiveSession> {
             Status asking = Status::connecting();
             // A non-empty error line is drawn with "Try again." after it.
             asking.prompt = session::SecretPrompt{"Password for alice@build", "Authentication failed", 2};
             return session::PreviewSession{asking};
         },
         {"Sign-in needed", "Authentication failed. Try again.", "Password for alice@build"},
         {IntentCode::FocusSecret, IntentCode::SubmitSecret, IntentCode::CancelSecret, IntentCode::EndSession}},
        {"asks for a secret it may remember",
         Kind::Vnc,
         []() -> std::optional<session::LiveSession> {
             Status asking = Status::connecting();
             // The trailing true brings the Remember toggle and its ToggleRememberSecret region.
             asking.prompt = session::SecretPrompt{"VNC password for nas:5900", "", 1, true};
             return session::PreviewSession{asking};
         },
         {"Sign-in needed", "VNC password for nas:5900", "Remember on this device"},
         {IntentCode::FocusSecret, IntentCode::ToggleRememberSecret, IntentCode::SubmitSecret, IntentCode::CancelSecret,
          IntentCode::EndSession}},
        {"failed",
         Kind::Vnc,
         []() -> std::optional<session::LiveSession> { return session::FailedSession{"connection refused"}; },
         {"Connection failed", "connection refused", "This is the real error — nothing is simulated."},
         {IntentCode::RequestConnect, IntentCode::EndSession}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto a = on_session(c.kind, c.live());
        const auto canvas = paint(*a);
        const auto drawn = all_text(canvas);
        for (const auto& text : c.texts) EXPECT_NE(drawn.find(text), std::string::npos) << text << "\n" << drawn;
        EXPECT_NE(canvas.find_text("Back to list"), nullptr);
        // The regions must match exactly and in order; Back to list is the EndSession region in
        // every case.
        EXPECT_EQ(region_codes(*a), c.buttons);
        // Disconnect belongs only to the connected toolbar, never to a status card.
        EXPECT_EQ(canvas.find_text("Disconnect"), nullptr);
    }
}

// Every label, description and value in the tree, joined.
std::string tree_text(const platform::AccessNode& node) {
    // The tree is walked depth first, with absent descriptions and values read as empty.
    std::string out = node.label + " " + node.description.value_or("") + " " + node.value.value_or("") + " ";
    for (const auto& child : node.children) out += tree_text(child);
    return out;
}

TEST(SessionView, SecretFieldTakesTypingMaskedAndNeverShowsIt) {
    Status asking = Status::connecting();
    asking.prompt = session::SecretPrompt{"Verification code", "", 1};
    auto a = on_session(Kind::Ssh, session::PreviewSession{asking});
    paint(*a);
    std::vector<UiIntent> applied;
    const IntentSink sink = [&](const UiIntent& intent) { applied.push_back(intent); };
    for (const char* c : {"h", "u", "n", "t", "e", "r", "2"}) {
        // Each key event carries its character as text, which the focused secret field takes in.
        route_event(*a, platform::KeyEvent{platform::LogicalKey::character_key(c), "", c, true}, {}, 1.0, sink);
    }
    // IME commits go to the same field, so the composed é is appended after the keys.
    route_event(*a, platform::ImeCommit{"\u00e9"}, {}, 1.0, sink);
    EXPECT_EQ(a->live.secret_input.text(), "hunter2\u00e9");

    const auto canvas = paint(*a);
    const auto drawn = all_text(canvas);
    EXPECT_EQ(drawn.find("hunter2"), std::string::npos) << drawn;
    // A run of eight bullets must appear, matching the eight characters of hunter2é.
    EXPECT_NE(drawn.find("\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022"), std::string::npos) << drawn;

    const auto tree = accessibility_tree(*a);
    const auto* field = platform::find_access_node(tree, "remote.session.secret");
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->role, platform::AccessRole::TextField);
    EXPECT_EQ(field->label, "Verification code");
    EXPECT_TRUE(field->states.masked);
    // The field exposes no value at all, so assistive tools cannot read the secret.
    EXPECT_FALSE(field->value.has_value());
    EXPECT_EQ(tree_text(tree).find("hunter2"), std::string::npos);
    EXPECT_NE(platform::find_access_node(tree, "remote.session.secret.submit"), nullptr);

    // Enter sends, Escape cancels.
    const auto key = [](platform::NamedKey k) {
        return platform::KeyEvent{platform::LogicalKey::named_key(k), "", std::nullopt, true};
    };
    // Enter and Escape reach the sink as intents rather than changing the field.
    route_event(*a, key(platform::NamedKey::Enter), {}, 1.0, sink);
    route_event(*a, key(platform::NamedKey::Escape), {}, 1.0, sink);
    ASSERT_EQ(applied.size(), 2u);
    EXPECT_EQ(applied[0].code, IntentCode::SubmitSecret);
    EXPECT_EQ(applied[1].code, IntentCode::CancelSecret);

    // Wiping empties the field so the secret does not linger after use.
    a->live.secret_input.wipe();
    EXPECT_EQ(a->live.secret_input.text(), "");
}

TEST(SessionView, ButtonRowPlacement) {
    auto alone = on_session(Kind::Ssh, session::PreviewSession{Status::closed()});
    paint(*alone);
    const auto back = region_of(*alone, UiIntent::plain(IntentCode::EndSession));
    ASSERT_TRUE(back);
    const double centre = 1280 / 2.0;
    // The 132-wide button is centred: 640 − 66 = 574.
    EXPECT_DOUBLE_EQ(back->x0, centre - 66);
    EXPECT_DOUBLE_EQ(back->x1 - back->x0, 132);
    EXPECT_DOUBLE_EQ(back->y1 - back->y0, 38);

    auto failed = on_session(Kind::Ssh, session::FailedSession{"x"});
    paint(*failed);
    const auto retry = region_of(*failed, UiIntent::for_profile(IntentCode::RequestConnect, failed->profiles[0].id));
    ASSERT_TRUE(retry);
    // Retry (104) plus the 12 gap plus Back (132) is 248 wide; half of that is 124, so the row
    // starts at 640 − 124 = 516.
    EXPECT_DOUBLE_EQ(retry->x0, centre - 124);
    EXPECT_DOUBLE_EQ(retry->x1 - retry->x0, 104);
    EXPECT_DOUBLE_EQ(region_of(*failed, UiIntent::plain(IntentCode::EndSession))->x0, retry->x1 + 12);
}

TEST(SessionView, MissingProfileDrawsOnlyTheNotice) {
    auto a = on_session(Kind::Ssh, session::PreviewSession{Status::connected()});
    a->profiles.clear();
    const auto canvas = paint(*a);
    // Without the profile, only the notice at (24, 24) is drawn and no button is registered.
    EXPECT_EQ(text_at(canvas, "Connection no longer exists."), (platform::Point{24, 24}));
    EXPECT_TRUE(a->chrome.hit_regions.empty());
}

TEST(SessionView, ConnectedToolbarByKind) {
    const struct {
        Kind kind;
        const char* detail;
        bool picture_buttons;
    } cases[] = {
        {Kind::Ssh, "· host.example.net:22 · shell", false},
        {Kind::Vnc, "· host.example.net:5900 · framebuffer", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.detail);
        auto a = on_session(c.kind, session::PreviewSession{Status::connected()});
        const auto canvas = paint(*a);
        // The name is at x 32, and 9 above the toolbar's middle at 24.
        EXPECT_EQ(text_at(canvas, "Build box"), (platform::Point{32, 24 - 9}));
        EXPECT_NE(canvas.find_text(c.detail), nullptr);
        const auto disconnect = region_of(*a, UiIntent::plain(IntentCode::EndSession));
        ASSERT_TRUE(disconnect);
        // Disconnect is 110 wide, 12 from the right edge, and spans y 8..40.
        EXPECT_EQ(*disconnect, (Rect{1280 - 122, 8, 1280 - 12, 40}));
        EXPECT_EQ(count_regions(*a, IntentCode::ToggleFullscreen), c.picture_buttons ? 1u : 0u);
        EXPECT_EQ(count_regions(*a, IntentCode::ToggleScale), c.picture_buttons ? 1u : 0u);
        if (c.picture_buttons) {
            EXPECT_NE(canvas.find_text("Scale: Fit"), nullptr);
            EXPECT_NE(canvas.find_text("Connected — waiting for the first framebuffer update…"), nullptr);
            // The picture buttons sit to the left of Disconnect with a 10 gap.
            EXPECT_EQ(region_of(*a, UiIntent::plain(IntentCode::ToggleFullscreen))->x1, disconnect->x0 - 10);
        }
    }
}

TEST(SessionView, FullscreenHasNoToolbarAndAHint) {
    auto a = on_session(Kind::Vnc, session::PreviewSession{Status::connected()});
    a->live.fullscreen = true;
    // With scale_fit off, the toolbar shows 1:1 once fullscreen is left.
    a->live.scale_fit = false;
    const auto canvas = paint(*a);
    EXPECT_EQ(canvas.find_text("Disconnect"), nullptr);
    // In fullscreen only the hint is drawn, at 170 in from the right and 12 down.
    EXPECT_EQ(text_at(canvas, "Esc to exit fullscreen"), (platform::Point{1280 - 170, 12}));
    a->live.fullscreen = false;
    EXPECT_NE(paint(*a).find_text("Scale: 1:1"), nullptr);
}

// The server's pointer shape is drawn at the local pointer, its hotspot there, scaled like the
// picture and clipped to it; off the picture it is not drawn.
TEST(SessionView, RemotePointerFollowsTheLocalPointer) {
    vnc::test::FakeServer server([](vnc::test::Peer& p) {
        // The handshake announces a 4 × 2 desktop, and the raw rect covers all of its 8 pixels.
        if (!p.handshake(4, 2)) return;
        rfb::test::Script update;
        update.u8(0).update(2).rect(0, 0, 4, 2, rfb::kEncodingRaw);
        for (int i = 0; i < 8; ++i) update.client_pixel(30, 60, 90);
        // A 2 × 1 shape with its hotspot on the right pixel; the left pixel is transparent.
        update.rect(1, 0, 2, 1, rfb::kEncodingCursor).client_pixel(9, 9, 9).client_pixel(9, 9, 9).u8(0x40);
        p.send(update);
        // The server keeps reading until the client goes quiet or disconnects, so the connection
        // stays open while the test runs.
        while (!p.receive(4096, std::chrono::seconds(10)).empty()) {}
    });
    auto handle = vnc::start_vnc("127.0.0.1", server.port(), std::nullopt);
    ASSERT_TRUE(handle) << handle.error();
    // The handle is polled until both the picture and the cursor shape have arrived.
    ASSERT_TRUE(vnc::test::eventually([&] {
        handle->poll();
        return handle->cursor_image().has_value() && handle->picture().has_value();
    }));
    auto a = on_session(Kind::Vnc, session::VncSession{std::move(*handle)});
    a->live.scale_fit = true;
    // The toolbar names the encodings in use and the desktop's size.
    const std::string toolbar = all_text(paint(*a));
    EXPECT_NE(toolbar.find("· host.example.net:5900 · Raw · 4×2"), std::string::npos) << toolbar;
    const auto frame = picture_frame_rect(*a);
    ASSERT_TRUE(frame);
    // The picture keeps its aspect ratio, so one desktop pixel is frame width / 4 on both axes.
    const double scale = frame->width() / 4.0;
    EXPECT_NEAR(frame->height() / 2.0, scale, 1e-9);

    const auto pointer_draws = [&](const platform::RecordingCanvas& canvas) {
        std::vector<const DrawCall*> out;
        for (const auto& call : canvas.calls()) {
            // The picture is drawn on the frame rect, so any other image draw is the pointer
            // shape.
            if (call.kind == DrawCall::Kind::Image && call.rect != *frame) out.push_back(&call);
        }
        return out;
    };
    const struct {
        const char* name;
        platform::Point at;
        bool drawn;
    } cases[] = {
        {"middle of the picture", frame->center(), true},
        {"at its top-left corner", {frame->x0, frame->y0}, true},
        {"left of the picture", {frame->x0 - 1.0, frame->center().y}, false},
        {"on the toolbar", {frame->center().x, 20.0}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        a->chrome.pointer = c.at;
        const auto canvas = paint(*a);
        const auto draws = pointer_draws(canvas);
        ASSERT_EQ(draws.size(), c.drawn ? 1u : 0u);
        if (!c.drawn) continue;
        // The hotspot (1, 0) of the shape sits at the pointer.
        const Rect expected{c.at.x - scale, c.at.y, c.at.x + scale, c.at.y + scale};
        EXPECT_NEAR(draws[0]->rect.x0, expected.x0, 1e-9);
        EXPECT_NEAR(draws[0]->rect.y0, expected.y0, 1e-9);
        EXPECT_NEAR(draws[0]->rect.x1, expected.x1, 1e-9);
        EXPECT_NEAR(draws[0]->rect.y1, expected.y1, 1e-9);
        // Clipped to the picture: the last clip before it is the picture's place.
        const auto* first = canvas.calls().data();
        const DrawCall* clip = nullptr;
        // The calls before the pointer draw are walked in order, keeping the last PushClip seen.
        for (const DrawCall* call = first; call != draws[0]; ++call) {
            if (call->kind == DrawCall::Kind::PushClip) clip = call;
        }
        ASSERT_NE(clip, nullptr);
        EXPECT_EQ(clip->rect, *frame);
    }
}

}  // namespace
}  // namespace remote::ui::test
