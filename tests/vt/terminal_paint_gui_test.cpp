// paint_terminal into a real raster image: the glyphs must land on the computed cell grid.
#include <gtest/gtest.h>

#include "platform/qt/image_canvas.h"
#include "platform/theme.h"
#include "vt/terminal_paint.h"

namespace remote::vt {
namespace {

constexpr int kWidth = 720;
constexpr int kHeight = 80;

std::uint32_t packed(platform::Color c) {
    return 0xFF000000U | (std::uint32_t{c.red8()} << 16) | (std::uint32_t{c.green8()} << 8) | c.blue8();
}

// The leftmost and rightmost x in [from, to) of a pixel row that differ from `background`.
std::pair<int, int> lit_span(platform::qt::ImageCanvas& image, int y, int from, int to, std::uint32_t background) {
    int first = -1;
    int last = -1;
    for (int x = from; x < to; ++x) {
        if (image.pixel(x, y) != background) {
            first = first < 0 ? x : first;
            last = x;
        }
    }
    return {first, last};
}

TEST(PaintTerminalRaster, GlyphsStayOnTheGridAcrossEightyColumns) {
    TerminalScreen screen(80, 2);
    // Full blocks in the first and the last column, one text run with 78 spaces between.
    screen.feed("\xe2\x96\x88\x1b[80G\xe2\x96\x88\r\n");
    platform::qt::ImageCanvas image(kWidth, kHeight);
    paint_terminal(image.canvas(), platform::Rect::from_xywh(0, 0, kWidth, kHeight), screen);
    image.finish();

    const std::uint32_t background = packed(platform::TerminalPalette::dark().background);
    EXPECT_EQ(image.pixel(2, 2), background);

    const int y = 16 + 8;  // through the middle of the first text line
    const auto [first_left, first_right] = lit_span(image, y, 0, 40, background);
    EXPECT_NEAR(first_left, 16, 1);
    EXPECT_NEAR(first_right, 16 + 8.4, 1.5);

    const double column_79 = 16 + 79 * kCellAdvance;
    const auto [last_left, last_right] = lit_span(image, y, 600, kWidth, background);
    EXPECT_NEAR(last_left, column_79, 1.0);
    EXPECT_NEAR(last_right, column_79 + kCellAdvance, 1.5);
}

TEST(PaintTerminalRaster, CursorBlockIsBlendedOverTheBackground) {
    TerminalScreen screen(80, 24);
    screen.feed("\x1b[3;11H");
    platform::qt::ImageCanvas image(kWidth, 120);
    paint_terminal(image.canvas(), platform::Rect::from_xywh(0, 0, kWidth, 120), screen);
    const auto& palette = platform::TerminalPalette::dark();
    const auto expected = platform::blend_over(palette.foreground.with_alpha(0.6), palette.background);
    const std::uint32_t pixel = image.pixel(static_cast<int>(16 + 10 * kCellAdvance + 4), 16 + 2 * 21 + 8);
    EXPECT_NEAR(static_cast<int>((pixel >> 16) & 0xFF), expected.red8(), 2);
    EXPECT_NEAR(static_cast<int>((pixel >> 8) & 0xFF), expected.green8(), 2);
    EXPECT_NEAR(static_cast<int>(pixel & 0xFF), expected.blue8(), 2);
}

}  // namespace
}  // namespace remote::vt
