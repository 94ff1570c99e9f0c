/*
 * Checks the layout pass of the app. It covers how a window rectangle and an offset become the
 * content rect, where the narrow threshold falls, and how the navigation flap reacts to width
 * changes and to reduced motion. The flap is tracked as its revealed flag, its target and its
 * animated position. Each test builds an app and calls layout before it reads the chrome state.
 * The last test paints every screen at several widths into a RecordingCanvas and checks the
 * recorded texts and shapes against the hit regions.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "app/startup.h"
#include "platform/recording_canvas.h"
#include "ui/frame.h"
#include "ui/navigation.h"

namespace remote::app {
namespace {

TEST(Layout, NarrowThresholdAndContentRect) {
    auto app = fresh_app();
    // The content rect is the window rect moved by the second argument, so {10, 20} plus {5, 6}
    // gives {15, 26} and the 719 by 500 size is kept. A width of 719 is narrow and the 720 that
    // follows is not, so the threshold lies between them.
    app->layout({10, 20, 10 + 719, 20 + 500}, {5, 6});
    EXPECT_EQ(app->chrome.content_rect, (platform::Rect{15, 26, 15 + 719, 26 + 500}));
    EXPECT_TRUE(app->chrome.narrow);
    EXPECT_EQ(app->chrome.flap.position, 0.0);  // first layout: narrow starts closed at once
    app->layout({0, 0, 720, 500}, {0, 0});
    EXPECT_FALSE(app->chrome.narrow);
}

TEST(Layout, CrossingTheThresholdReturnsToTheDefaultAndAnimates) {
    auto app = fresh_app();
    app->layout({0, 0, 1280, 800}, {0, 0});
    EXPECT_EQ(app->chrome.flap.position, 1.0);
    // A wide first layout places the flap fully open with nothing left to animate, so no frame is
    // requested.
    EXPECT_FALSE(app->wants_frame());
    app->chrome.flap.revealed = true;
    // Going narrow discards the explicit revealed choice. The target falls back to the narrow
    // default of closed, while the position stays at 1 until frames move it.
    app->layout({0, 0, 600, 800}, {0, 0});
    EXPECT_FALSE(app->chrome.flap.revealed.has_value());
    EXPECT_EQ(ui::flap_target(*app), 0.0);
    EXPECT_EQ(app->chrome.flap.position, 1.0);  // no jump: the animation moves it
    EXPECT_TRUE(app->wants_frame());
    app->set_reduce_motion(true);  // snaps, and no frame is requested for it
    EXPECT_EQ(app->chrome.flap.position, 0.0);
    EXPECT_FALSE(app->wants_frame());
}

TEST(Layout, NarrowOpenSceneOpensTheNavigationOnTheFirstLayout) {
    auto app = init_app({"narrow-open"});
    // The narrow-open scene starts revealed and fully open at once, and it does this through the
    // flap state rather than through layout_override.
    app->layout({0, 0, 600, 800}, {0, 0});
    EXPECT_EQ(app->chrome.flap.revealed, std::optional<bool>(true));
    EXPECT_EQ(app->chrome.flap.position, 1.0);
    EXPECT_FALSE(app->chrome.layout_override.has_value());
    auto closed = init_app({"narrow"});
    // The narrow scene stores an explicit false even at 1280 wide, so the flap sits closed there.
    closed->layout({0, 0, 1280, 800}, {0, 0});
    EXPECT_EQ(closed->chrome.flap.position, 0.0);
    EXPECT_EQ(closed->chrome.flap.revealed, std::optional<bool>(false));
}

// Regions that hold texts of their own (a row, an input, a device entry) are not buttons.
bool is_button(const state::HitRegion& region) {
    using state::IntentCode;
    const auto code = region.intent.code;
    return code != IntentCode::Select && code != IntentCode::FocusField && code != IntentCode::UseDevice;
}

std::string describe(const platform::Rect& r) {
    return "(" + std::to_string(r.x0) + ", " + std::to_string(r.y0) + ", " + std::to_string(r.x1) + ", " +
           std::to_string(r.y1) + ")";
}

bool overlaps(const platform::Rect& a, const platform::Rect& b) {
    // The comparisons are strict, so rects that only share an edge (a.x1 == b.x0 == 10) do not
    // overlap, and a label flush against a button passes.
    return a.x0 < b.x1 && b.x0 < a.x1 && a.y0 < b.y1 && b.y0 < a.y1;
}
bool inside(const platform::Rect& inner, const platform::Rect& outer) {
    // The comparisons are inclusive on all four edges, so a text exactly the size of the button
    // counts as inside it.
    return inner.x0 >= outer.x0 && inner.x1 <= outer.x1 && inner.y0 >= outer.y0 && inner.y1 <= outer.y1;
}

// At every width and on every screen, a text that touches a button is that button's own label:
// nothing runs under a button, and no label spills out of one.
TEST(Layout, NoTextRunsUnderAButton) {
    // The widths run from below the narrow threshold to far above it, so both the narrow and the
    // wide layouts are painted.
    const double widths[] = {420, 600, 1280, 2560};
    const struct {
        const char* name;
        std::function<void(RemoteApp&)> show;
    } screens[] = {
        {"list", [](RemoteApp&) {}},
        {"form with problems",
         [](RemoteApp& a) {
             a.screen = state::FormScreen{};
             a.form.draft = doc::ProfileDraft{};
             // Every field wrong at once: the problems take several lines at any width.
             a.form.draft.name = std::string(1000, 'n');
             a.form.draft.port = "0";
             a.form.draft.user = std::string(1000, 'u');
             a.form.draft.group = std::string(1000, 'g');
             a.form.submitted = true;
         }},
        {"connected desktop with a long name",
         [](RemoteApp& a) {
             auto& p = a.profiles.front();
             p.kind = doc::ConnectionKind::Vnc;
             p.name = "A desktop with a name long enough to reach the toolbar buttons at any width";
             p.host = "a-very-long-host-name.build-farm.example.net";
             // Makes the first sample profile the live, connected VNC session, so the session
             // screen draws its long name and host.
             a.live.active_connection = p.id;
             a.live.session = session::PreviewSession{session::Status::connected()};
             a.screen = state::SessionScreen{p.id};
         }},
        {"narrow navigation open", [](RemoteApp& a) { a.chrome.layout_override = true; }},
    };
    for (const double width : widths) {
        for (const auto& screen : screens) {
            SCOPED_TRACE(std::string(screen.name) + " at " + std::to_string(static_cast<int>(width)));
            auto app = sample_app();
            // Reduced motion snaps the flap to its target, so the painted frame shows the final
            // layout and not a mid-animation position.
            app->set_reduce_motion(true);
            // The screen setup runs before layout, so layout sees the chosen screen.
            screen.show(*app);
            app->layout({0, 0, width, 800}, {0, 0});
            platform::RecordingCanvas canvas;
            app->paint(canvas);
            // Without at least one region, the loops below would pass with nothing checked.
            ASSERT_FALSE(app->chrome.hit_regions.empty());
            for (const auto& region : app->chrome.hit_regions) {
                if (!is_button(region)) continue;
                for (const auto* text : canvas.texts()) {
                    // A text must either miss the button or lie wholly within it. A partial
                    // overlap means a text runs under the button or its label spills out.
                    EXPECT_TRUE(!overlaps(text->rect, region.rect) || inside(text->rect, region.rect))
                        << "\"" << text->text << "\" at " << describe(text->rect) << " against button "
                        << static_cast<int>(region.intent.code) << " at " << describe(region.rect);
                }
            }
            // The navigation button stays on top of whatever it shares its place with.
            if (app->chrome.narrow) {
                // The toggle must be the last hit region recorded. The last non-clip draw call
                // that covers the button's centre is what shows on top there, and it must fit
                // inside the button, so no later, larger shape hides it.
                const platform::Rect button = ui::navigation_button_rect(*app);
                EXPECT_EQ(app->chrome.hit_regions.back().intent.code, state::IntentCode::ToggleNavigation);
                const platform::DrawCall* last = nullptr;
                for (const auto& call : canvas.calls()) {
                    if (call.kind != platform::DrawCall::Kind::PushClip &&
                        call.kind != platform::DrawCall::Kind::PopClip && call.rect.contains(button.center()))
                        last = &call;
                }
                ASSERT_NE(last, nullptr);
                EXPECT_TRUE(inside(last->rect, button)) << "covered by a call at " << describe(last->rect);
            }
        }
    }
}

}  // namespace
}  // namespace remote::app
