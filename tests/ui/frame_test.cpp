/*
 * Tests the frame around the screens: the navigation rail and narrow toggle by width and layout
 * override, the narrow-mode dim and glyphs, and rail highlights for the active screen and hover.
 * It also covers the flap animation, navigation hidden under a confirmation or a full-screen
 * session, shown presence for a connected session, input syncing and hit-region lookups. Each test
 * builds an app with make_app, paints it and reads hit regions only after a paint.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "screen_support.h"
#include "ui/hit_regions.h"
#include "ui/overlays.h"

namespace remote::ui::test {
namespace {

using namespace std::chrono_literals;

// Codes in region order, so the last entry belongs to the topmost region.
std::vector<IntentCode> region_codes(const app::RemoteApp& a) {
    std::vector<IntentCode> out;
    for (const auto& r : a.chrome.hit_regions) out.push_back(r.intent.code);
    return out;
}

TEST(Frame, NavigationByLayout) {
    const struct {
        double width;
        std::optional<bool> scene;  // the layout scene's override
        bool button;                // the narrow navigation button
        bool rail;
        double list_left;
    } rows[] = {
        {1280, std::nullopt, false, true, 64}, {1280, false, false, false, 0},
        {719, std::nullopt, true, false, 64},  {719, true, true, true, 64},
        {720, std::nullopt, false, true, 64},
    };
    for (const auto& row : rows) {
        auto a = make_app({}, row.width, 800, row.scene);
        const auto canvas = paint(*a);
        SCOPED_TRACE(row.width);
        EXPECT_EQ(content_left(*a), row.list_left);
        // The title starts 24 right of the list's left edge and shortens to Remote when less than
        // 520 of width remain.
        EXPECT_EQ(text_at(canvas, row.width - row.list_left < 520 ? "Remote" : "Remote Machines").x,
                  row.list_left + 24);
        EXPECT_EQ(region_of(*a, UiIntent::plain(IntentCode::ToggleNavigation)),
                  row.button ? std::optional<Rect>(Rect{12, 12, 52, 52}) : std::nullopt);
        EXPECT_EQ(region_of(*a, UiIntent::plain(IntentCode::ShowList)),
                  row.rail ? std::optional<Rect>(Rect{12, 72, 52, 112}) : std::nullopt);
        // The rail adds one New connection region to the two the list screen draws.
        EXPECT_EQ(count_regions(*a, IntentCode::NewConnection), row.rail ? 3U : 2U);
        if (row.rail) {
            // The rail is drawn after the list, so its items lie above it; in the narrow layout
            // the navigation button comes last of all, over the open rail.
            const auto& regions = a->chrome.hit_regions;
            // In the narrow layout the toggle button is the last region, so the rail's last item
            // is one before it.
            const auto last_item = row.button ? regions.end() - 2 : regions.end() - 1;
            EXPECT_EQ(last_item->intent.code, IntentCode::NewConnection);
            EXPECT_EQ(last_item->rect, (Rect{12, 128, 52, 168}));
            if (row.button) EXPECT_EQ(regions.back().intent.code, IntentCode::ToggleNavigation);
        }
    }
}

TEST(Frame, NarrowOpenDimsTheContentAndShowsTheCloseGlyph) {
    auto a = make_app({}, 600, 800, true);
    auto canvas = paint(*a);
    const DrawCall* dim = shape_at(canvas, DrawCall::Kind::FillRect, {0, 0, 600, 800});
    ASSERT_NE(dim, nullptr);
    // The first full fill is the background; the dim follows the screen.
    const auto& calls = canvas.calls();
    // Counts only the black 26% dim over the full window, which must appear once.
    const auto dims = std::count_if(calls.begin(), calls.end(), [](const DrawCall& c) {
        return c.kind == DrawCall::Kind::FillRect && c.rect == Rect{0, 0, 600, 800} &&
               c.color == platform::Color{0, 0, 0, 0.26F};
    });
    EXPECT_EQ(dims, 1);
    const DrawCall* glyph = canvas.find_text("\u2039");
    ASSERT_NE(glyph, nullptr);
    EXPECT_DOUBLE_EQ(glyph->rect.y0, 18);
    // 32 is the centre of the button's 12–52 span.
    EXPECT_DOUBLE_EQ(glyph->rect.center().x, 32);
    EXPECT_EQ(glyph->style, (platform::TextStyle{.size = 22, .weight = 3}));

    // Closed: three strokes 18 long and 6 apart instead of the glyph, and no dimming.
    a = make_app({}, 600, 800, false);
    canvas = paint(*a);
    EXPECT_EQ(canvas.find_text("\u2039"), nullptr);
    std::vector<Rect> strokes;
    for (const auto& c : canvas.calls()) {
        if (c.kind == DrawCall::Kind::StrokeLine && c.rect.x1 < 64) strokes.push_back(c.rect);
    }
    // Three strokes from 23 to 41, centred on x 32 and spaced 6 around y 32.
    EXPECT_EQ(strokes, (std::vector<Rect>{{23, 26, 41, 26}, {23, 32, 41, 32}, {23, 38, 41, 38}}));
}

TEST(Frame, RailItemsShowTheActiveScreen) {
    auto a = make_app({}, 1280, 800);
    // The pointer lies inside the + item's rect, 12–52 by 128–168.
    a->chrome.pointer = {30, 140};  // over "+"
    auto canvas = paint(*a);
    // The list screen is active, so its rail item is accent-tinted while the hovered + only gets a
    // lifted surface.
    EXPECT_EQ(canvas.find_text("\u2261")->color, colors().accent_text);
    EXPECT_EQ(shape_at(canvas, DrawCall::Kind::FillRoundedRect, {12, 72, 52, 112})->color,
              colors().accent.with_alpha(0.20));
    EXPECT_EQ(canvas.find_text("+")->color, colors().text_secondary);
    EXPECT_EQ(shape_at(canvas, DrawCall::Kind::FillRoundedRect, {12, 128, 52, 168})->color,
              colors().lift(colors().surface, 0.72));

    a->screen = state::FormScreen{};
    a->chrome.pointer = {};
    canvas = paint(*a);
    EXPECT_EQ(canvas.find_text("\u2261")->color, colors().text_secondary);
    // On the form screen the list item loses its fill entirely.
    EXPECT_EQ(shape_at(canvas, DrawCall::Kind::FillRoundedRect, {12, 72, 52, 112}), nullptr);
}

TEST(Frame, FlapAnimationEasesAndSnaps) {
    auto a =
        std::make_unique<app::RemoteApp>(std::vector<doc::ConnectionProfile>{}, std::vector<doc::DiscoveredDevice>{});
    a->layout({0, 0, 1280, 800}, {0, 0});
    a->chrome.flap.revealed = false;  // closing from 1.0
    const auto t0 = a->created_at;
    a->chrome.dirty = false;
    advance_flap(*a, t0 + 50ms);
    // The position decays as exp(−14·dt): after 0.05 s from 1.0 that is exp(−0.7) ≈ 0.497.
    EXPECT_NEAR(a->chrome.flap.position, std::exp(-14.0 * 0.05), 1e-9);
    EXPECT_TRUE(a->chrome.dirty);
    EXPECT_TRUE(a->wants_frame());
    // A long pause counts as 0.1 s.
    const double before = a->chrome.flap.position;
    advance_flap(*a, t0 + 50ms + 10s);
    // The 10 s gap is capped at 0.1 s: a factor of exp(−1.4) ≈ 0.247.
    EXPECT_NEAR(a->chrome.flap.position, before * std::exp(-1.4), 1e-9);
    // Close enough to the target: it lands exactly and asks for nothing more.
    a->chrome.flap.position = 0.0005;
    a->chrome.dirty = false;
    advance_flap(*a, t0 + 20s);
    // The target is reached exactly, so the flap neither marks the chrome dirty nor asks for
    // another frame.
    EXPECT_EQ(a->chrome.flap.position, 0.0);
    EXPECT_FALSE(a->chrome.dirty);
    EXPECT_FALSE(a->wants_frame());
    // Reduce motion jumps.
    a->chrome.flap.revealed = true;
    a->chrome.reduce_motion = true;
    advance_flap(*a, t0 + 20s + 1ms);
    // With reduce motion the position jumps to the target at once and does not mark the chrome
    // dirty.
    EXPECT_EQ(a->chrome.flap.position, 1.0);
    EXPECT_FALSE(a->chrome.dirty);
}

TEST(Frame, ConfirmationHidesNavigationAndTooltip) {
    auto a = make_app({profile("Box")}, 600, 800, true);
    a->chrome.confirmation =
        state::PendingConfirmation{.kind = state::PendingConfirmation::Kind::Connect, .id = a->profiles[0].id};
    a->chrome.tooltip.on_pointer(platform::TooltipTarget{"Connections", {12, 72, 52, 112}},
                                 std::chrono::steady_clock::now() - 1s);
    const auto canvas = paint(*a);
    const auto codes = region_codes(*a);
    ASSERT_GE(codes.size(), 2U);
    EXPECT_EQ(codes[codes.size() - 2], IntentCode::CancelConfirmation);
    // The confirmation's Cancel and Confirm are the last, topmost regions.
    EXPECT_EQ(codes.back(), IntentCode::Confirm);
    EXPECT_EQ(count_regions(*a, IntentCode::ToggleNavigation), 0U);
    EXPECT_EQ(count_regions(*a, IntentCode::ShowList), 0U);
    EXPECT_EQ(canvas.find_text("Connections"), nullptr);
    EXPECT_EQ(canvas.find_text("\u2039"), nullptr);
    // The pointer over where the navigation button would be finds no tooltip.
    a->chrome.pointer = {30, 30};
    // Under a confirmation no hover target is found at the toggle button's spot.
    EXPECT_FALSE(hover_target(*a).has_value());
}

TEST(Frame, FullScreenSessionHasNoNavigation) {
    auto a = make_app({profile("Box")}, 600, 800);
    a->screen = state::SessionScreen{a->profiles[0].id};
    a->live.fullscreen = true;
    paint(*a);
    // Full screen gives the content the whole width and drops the toggle button.
    EXPECT_EQ(content_left(*a), 0.0);
    EXPECT_EQ(count_regions(*a, IntentCode::ToggleNavigation), 0U);
    a->live.fullscreen = false;
    paint(*a);
    EXPECT_EQ(content_left(*a), 64.0);
    EXPECT_EQ(count_regions(*a, IntentCode::ToggleNavigation), 1U);
}

TEST(Frame, ConnectedSessionMarksItsProfileOnline) {
    auto a = make_app({profile("Box"), profile("Other")}, 1280, 800);
    a->screen = state::SessionScreen{a->profiles[0].id};
    a->live.active_connection = a->profiles[0].id;
    a->live.session = session::PreviewSession{session::Status::connecting()};
    a->poll();
    // A session that is only connecting does not change the shown presence.
    EXPECT_EQ(state::shown_presence(*a, a->profiles[0]), doc::Presence::Unknown);
    a->live.session = session::PreviewSession{session::Status::connected()};
    a->chrome.dirty = false;
    a->poll();
    // Once connected, only the active connection's profile shows online, and poll marks the chrome
    // dirty.
    EXPECT_EQ(state::shown_presence(*a, a->profiles[0]), doc::Presence::Online);
    EXPECT_EQ(state::shown_presence(*a, a->profiles[1]), doc::Presence::Unknown);
    EXPECT_TRUE(a->chrome.dirty);
    // Shown, not stored: the library's record is untouched, and the profile stops showing
    // online once its session is gone.
    EXPECT_EQ(a->profiles[0].presence, doc::Presence::Unknown);
    a->live.session.reset();
    // With the session gone the profile shows unknown again.
    EXPECT_EQ(state::shown_presence(*a, a->profiles[0]), doc::Presence::Unknown);
}

TEST(Frame, UnfocusedInputsFollowTheStoredTexts) {
    auto a = make_app({}, 1280, 800);
    a->list.search = "lab";
    a->form.draft.name = "Name";
    a->form.draft.host = "typed";
    a->inputs[2].set_text("typed by hand");
    a->chrome.focused_field = state::FormField::Host;
    paint(*a);
    // Inputs are search, name, host and port in that order.
    EXPECT_EQ(a->inputs[0].text(), "lab");
    EXPECT_EQ(a->inputs[1].text(), "Name");
    EXPECT_EQ(a->inputs[2].text(), "typed by hand");  // the focused input is left alone
    // The port shows the form's default "22", not a value this test set.
    EXPECT_EQ(a->inputs[3].text(), "22");
    // An input that already holds its text keeps its caret.
    a->inputs[1].set_cursor_pos(1);
    paint(*a);
    // Painting does not reset the caret of an input whose text already matches.
    EXPECT_EQ(a->inputs[1].cursor(), 1U);
}

TEST(Frame, HitRegionLookups) {
    auto a = make_app({profile("Box")}, 1280, 800);
    paint(*a);
    const auto& id = a->profiles[0].id;
    // The star lies over the row: the topmost region at its centre is the star.
    const Rect star = *hit_region_of(*a, UiIntent::for_profile(IntentCode::ToggleFavorite, id));
    // The star lies over its row, so the topmost region at its centre is the star, not the row.
    EXPECT_EQ(topmost_region_at(*a, star.center())->intent.code, IntentCode::ToggleFavorite);
    // A region's right edge is excluded, so this point falls through to the row's Select region.
    EXPECT_EQ(topmost_region_at(*a, {star.x1, star.center().y})->intent.code, IntentCode::Select);  // right edge is out
    EXPECT_EQ(topmost_region_at(*a, {30, 90})->intent.code, IntentCode::ShowList);
    // Empty space yields null, and an unknown profile id has no region.
    EXPECT_EQ(topmost_region_at(*a, {800, 700}), nullptr);
    EXPECT_FALSE(hit_region_of(*a, UiIntent::for_profile(IntentCode::Select, doc::Uuid::new_v4())).has_value());
}

}  // namespace
}  // namespace remote::ui::test
