/*
 * Drives TooltipHost through pointer moves and clock ticks: a tooltip appears only once the
 * pointer has rested 500 ms on one target, leaving or dismissing hides it, and moving to another
 * target restarts the wait. Each boolean return is checked as whether what is shown changed.
 */
#include <gtest/gtest.h>

#include "platform/recording_canvas.h"
#include "platform/tooltip.h"

namespace remote::platform {
namespace {

using namespace std::chrono_literals;

TEST(TooltipHost, ShowsAfterTheDelayAndHidesOnLeaveOrDismiss) {
    TooltipHost host;
    const Instant t0{};
    const TooltipTarget star{"Add to favourites", {10, 10, 32, 32}};
    EXPECT_FALSE(host.on_pointer(star, t0));
    EXPECT_TRUE(host.pending());
    EXPECT_FALSE(host.tick(t0 + 499ms));
    EXPECT_EQ(host.shown(), nullptr);
    // The delay is inclusive: 499 ms keeps it pending, and exactly 500 ms shows it.
    EXPECT_TRUE(host.tick(t0 + 500ms));
    ASSERT_NE(host.shown(), nullptr);
    EXPECT_EQ(host.shown()->text, "Add to favourites");
    EXPECT_FALSE(host.pending());

    // Resting on the same target changes nothing; leaving hides it.
    EXPECT_FALSE(host.on_pointer(star, t0 + 600ms));
    EXPECT_TRUE(host.on_pointer(std::nullopt, t0 + 700ms));
    EXPECT_EQ(host.shown(), nullptr);
    EXPECT_FALSE(host.pending());

    host.on_pointer(star, t0 + 800ms);
    host.tick(t0 + 1400ms);
    EXPECT_TRUE(host.dismiss());
    EXPECT_FALSE(host.dismiss());
    // Dismissal holds while the pointer stays on the same target, so later ticks do not bring the
    // tooltip back.
    EXPECT_FALSE(host.tick(t0 + 5s));
}

TEST(TooltipHost, MovingToAnotherTargetRestartsTheDelay) {
    TooltipHost host;
    const Instant t0{};
    host.on_pointer(TooltipTarget{"Connections", {0, 72, 40, 112}}, t0);
    host.on_pointer(TooltipTarget{"Add connection (Ctrl+N)", {0, 128, 40, 168}}, t0 + 400ms);
    EXPECT_FALSE(host.tick(t0 + 600ms));
    // The second target arrived at 400 ms, so it shows at 900 ms, not 500 ms after the first
    // target.
    EXPECT_TRUE(host.tick(t0 + 900ms));
    RecordingCanvas canvas;
    draw_hover_tooltip(canvas, host, Colors::dark(), {0, 0, 1280, 800});
    EXPECT_NE(canvas.find_text("Add connection (Ctrl+N)"), nullptr);
}

}  // namespace
}  // namespace remote::platform
