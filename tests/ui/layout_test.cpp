#include <gtest/gtest.h>

#include "app/startup.h"
#include "ui/frame.h"

namespace remote::app {
namespace {

TEST(Layout, NarrowThresholdAndContentRect) {
    auto app = fresh_app();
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
    EXPECT_FALSE(app->wants_frame());
    app->chrome.flap.revealed = true;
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
    app->layout({0, 0, 600, 800}, {0, 0});
    EXPECT_EQ(app->chrome.flap.revealed, std::optional<bool>(true));
    EXPECT_EQ(app->chrome.flap.position, 1.0);
    EXPECT_FALSE(app->chrome.layout_override.has_value());
    auto closed = init_app({"narrow"});
    closed->layout({0, 0, 1280, 800}, {0, 0});
    EXPECT_EQ(closed->chrome.flap.position, 0.0);
    EXPECT_EQ(closed->chrome.flap.revealed, std::optional<bool>(false));
}

}  // namespace
}  // namespace remote::app
