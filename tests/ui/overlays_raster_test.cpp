// The overlays painted into a real raster image with the real fonts: the scrim, the panel and
// the destructive button land where they should, and the notice's wrapped text stays inside
// its box. REMOTE_UI_REVIEW_DIR=folder keeps every painted frame as a PNG for a look.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "doc/sample_library.h"
#include "platform/qt/image_canvas.h"
#include "screen_support.h"
#include "ui/overlays.h"

namespace remote::ui::test {
namespace {

using Kind = state::PendingConfirmation::Kind;

void expect_pixel(platform::qt::ImageCanvas& image, platform::Point at, platform::Color expected) {
    const std::uint32_t p = image.pixel(static_cast<int>(at.x), static_cast<int>(at.y));
    const int channels[3][2] = {{static_cast<int>((p >> 16) & 0xFF), expected.red8()},
                                {static_cast<int>((p >> 8) & 0xFF), expected.green8()},
                                {static_cast<int>(p & 0xFF), expected.blue8()}};
    for (const auto& c : channels) EXPECT_NEAR(c[0], c[1], 2) << "at " << at.x << "," << at.y;
}

void keep_for_review(platform::qt::ImageCanvas& image, const std::string& name) {
    if (const char* dir = std::getenv("REMOTE_UI_REVIEW_DIR"); dir != nullptr && *dir != '\0') {
        image.save_png(std::string(dir) + "/" + name + ".png");
    }
}

std::unique_ptr<app::RemoteApp> sample(double width, double height) {
    auto a = std::make_unique<app::RemoteApp>(doc::sample_profiles(), doc::sample_devices());
    a->set_reduce_motion(true);
    a->layout({0, 0, width, height}, {0, 0});
    return a;
}

TEST(OverlaysRaster, ConfirmationDialogOverTheList) {
    const struct {
        Kind kind;
        const char* name;
        double width;
        double height;
    } rows[] = {
        {Kind::Connect, "confirm-connect", 1280, 800},     {Kind::Delete, "confirm-delete", 1280, 800},
        {Kind::TrustKey, "confirm-trust", 1280, 800},      {Kind::ForgetKey, "confirm-forget", 1280, 800},
        {Kind::Delete, "confirm-delete-narrow", 360, 640},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto a = sample(row.width, row.height);
        a->chrome.confirmation = state::PendingConfirmation{.kind = row.kind, .id = a->profiles[4].id};  // Edge Gateway
        if (row.kind == Kind::TrustKey) {
            a->chrome.confirmation->observed =
                ssh::HostKeyIdentity{"ssh-ed25519", "SHA256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU"};
        }
        const Rect panel = confirmation_panel_rect(*a);
        const Rect confirm{panel.x1 - 120, panel.y1 - 58, panel.x1 - 18, panel.y1 - 18};
        a->chrome.pointer = {confirm.x0 + 4, confirm.center().y};  // hovered: the destructive fill is full danger
        platform::qt::ImageCanvas image(static_cast<int>(row.width), static_cast<int>(row.height));
        a->paint(image.canvas());
        image.finish();
        keep_for_review(image, row.name);

        // The background is darkened by the scrim (no rail is drawn under a dialog); the panel
        // is not.
        const platform::Color scrim = colors().scrim.with_alpha(0.62);
        expect_pixel(image, {4, row.height - 4}, platform::blend_over(scrim, colors().background));
        expect_pixel(image, {panel.x1 - 6, panel.y0 + 20}, colors().surface_hover);
        const platform::Color button = row.kind == Kind::Delete ? colors().danger : colors().lift(colors().accent, 0.5);
        expect_pixel(image, {confirm.x0 + 3, confirm.y0 + 4}, button);
    }
}

TEST(OverlaysRaster, NoticeWrapsInsideItsBox) {
    for (const double width : {1280.0, 420.0}) {
        SCOPED_TRACE(width);
        auto a = sample(width, 800);
        platform::qt::ImageCanvas plain(static_cast<int>(width), 800);
        a->paint(plain.canvas());
        plain.finish();

        a->chrome.notice =
            "Only a currently changed SSH host key can be forgotten. Reconnect to revalidate this target first.";
        platform::qt::ImageCanvas image(static_cast<int>(width), 800);
        a->paint(image.canvas());
        image.finish();
        keep_for_review(image, "notice-" + std::to_string(static_cast<int>(width)));

        // Outside the box (and its antialiased outline) nothing was drawn: above the strip the
        // notice keeps free nothing changed, and in it the rows gave way to the background.
        const Rect box = notice_rect(*a);
        const int strip = static_cast<int>(box.y0) - 8;
        const std::uint32_t background = image.pixel(static_cast<int>(width) - 2, 798);
        int changed_outside = 0;
        for (int y = strip - 12; y < 800; ++y) {
            for (int x = 0; x < static_cast<int>(width); ++x) {
                const bool near_box = x >= box.x0 - 1 && x <= box.x1 && y >= box.y0 - 1 && y <= box.y1;
                const bool same = image.pixel(x, y) == plain.pixel(x, y);
                if (!near_box && !same && (y < strip || image.pixel(x, y) != background)) ++changed_outside;
            }
        }
        EXPECT_EQ(changed_outside, 0);
        // The second line is drawn: text pixels in the band below the first line.
        const platform::Color fill = platform::blend_over(colors().warning.with_alpha(0.18), colors().background);
        int text_pixels = 0;
        for (int y = static_cast<int>(box.y0) + 41; y < static_cast<int>(box.y0) + 50; ++y) {
            for (int x = static_cast<int>(box.x0) + 12; x < static_cast<int>(box.x0) + 60; ++x) {
                const std::uint32_t p = image.pixel(x, y);
                if (std::abs(static_cast<int>((p >> 8) & 0xFF) - fill.green8()) > 40) ++text_pixels;
            }
        }
        EXPECT_GT(text_pixels, 10);
    }
}

TEST(OverlaysRaster, TooltipBesideTheRail) {
    auto a = sample(1280, 800);
    a->chrome.pointer = {30, 90};  // on "Connections"
    platform::qt::ImageCanvas first(1280, 800);
    a->paint(first.canvas());  // registers the regions the hover is found in
    first.finish();
    const auto target = hover_target(*a);
    ASSERT_TRUE(target.has_value());
    EXPECT_EQ(target->text, "Connections");
    a->chrome.tooltip.on_pointer(target, std::chrono::steady_clock::now() - std::chrono::seconds(1));
    platform::qt::ImageCanvas image(1280, 800);
    a->paint(image.canvas());
    image.finish();
    keep_for_review(image, "tooltip-rail");
    // The tip sits right of the item, vertically centred on it, over the list's background.
    expect_pixel(image, {52 + 8 + 3, 92}, colors().surface_hover);
    EXPECT_NE(image.pixel(52 + 8 + 3, 92), first.pixel(52 + 8 + 3, 92));
}

}  // namespace
}  // namespace remote::ui::test
