/*
 * Checks paint_terminal against a canvas that records draw calls instead of drawing them. The
 * expected order is a background fill over the whole surface, one clip push, text runs row by row,
 * a cursor fill, and one clip pop. The numbers fix the layout: a 16-pixel inset from the surface
 * corner, a 21-pixel row pitch and 8.4-pixel cells. Runs are split where colour or weight changes,
 * and their text is UTF-8.
 */
#include "vt/terminal_paint.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/recording_canvas.h"
#include "platform/theme.h"

namespace remote::vt {
namespace {

using platform::DrawCall;
using platform::RecordingCanvas;
using platform::Rect;
using platform::TerminalPalette;

const TerminalPalette& palette() {
    return TerminalPalette::dark();
}

// Returns pointers into canvas.calls(), which stay valid only while the canvas lives and records
// nothing more.
std::vector<const DrawCall*> of_kind(const RecordingCanvas& canvas, DrawCall::Kind kind) {
    std::vector<const DrawCall*> out;
    for (const auto& call : canvas.calls()) {
        if (call.kind == kind) {
            out.push_back(&call);
        }
    }
    return out;
}

TEST(PaintTerminal, EmptyScreenDrawsBackgroundBlankRowsAndCursor) {
    TerminalScreen screen(80, 24);
    RecordingCanvas canvas;
    // The surface is offset to 100,50 so that the inset shows: text starts at 116,66.
    const Rect surface = Rect::from_xywh(100, 50, 900, 600);
    paint_terminal(canvas, surface, screen);

    const auto& calls = canvas.calls();
    ASSERT_GE(calls.size(), 4U);
    EXPECT_EQ(calls.front().kind, DrawCall::Kind::FillRect);
    EXPECT_EQ(calls.front().rect, surface);
    EXPECT_EQ(calls.front().color, palette().background);
    EXPECT_EQ(calls[1].kind, DrawCall::Kind::PushClip);
    EXPECT_EQ(calls[1].rect, surface);
    EXPECT_EQ(calls.back().kind, DrawCall::Kind::PopClip);

    // One all-blank run per row, nothing visible but spaces.
    const auto texts = canvas.texts();
    // Blank cells are still drawn, as one 80-space run per row, each 21 pixels below the last.
    ASSERT_EQ(texts.size(), 24U);
    for (std::size_t r = 0; r < texts.size(); ++r) {
        EXPECT_EQ(texts[r]->text, std::string(80, ' '));
        EXPECT_DOUBLE_EQ(texts[r]->rect.x0, 116.0);
        EXPECT_DOUBLE_EQ(texts[r]->rect.y0, 66.0 + 21.0 * static_cast<double>(r));
    }

    // The cursor is the call just before PopClip: a fill one cell wide (8.4) and 16.8 high at row
    // 0, column 0, in the foreground colour at alpha 0.6.
    const auto& cursor = calls[calls.size() - 2];
    EXPECT_EQ(cursor.kind, DrawCall::Kind::FillRect);
    EXPECT_DOUBLE_EQ(cursor.rect.x0, 116.0);
    EXPECT_DOUBLE_EQ(cursor.rect.y0, 66.0);
    EXPECT_NEAR(cursor.rect.width(), 8.4, 1e-9);
    EXPECT_NEAR(cursor.rect.height(), 16.8, 1e-9);
    EXPECT_EQ(cursor.color, palette().foreground.with_alpha(0.6));
}

TEST(PaintTerminal, RunsOfEqualColourAndBoldness) {
    TerminalScreen screen(6, 2);
    screen.feed("ab\x1b[1;31mcd\x1b[m");
    RecordingCanvas canvas;
    paint_terminal(canvas, Rect::from_xywh(0, 0, 400, 200), screen);

    const auto texts = canvas.texts();
    // Row 0 splits into three runs where colour or weight changes; row 1 is one blank run.
    ASSERT_EQ(texts.size(), 4U);  // "ab", "cd", the blank rest of row 0, row 1
    EXPECT_EQ(texts[0]->text, "ab");
    EXPECT_EQ(texts[0]->color, palette().foreground);
    EXPECT_EQ(texts[0]->style.weight, 0);
    EXPECT_EQ(texts[0]->style.family, platform::FontFamily::Mono);
    EXPECT_DOUBLE_EQ(texts[0]->style.size, 14.0);
    EXPECT_DOUBLE_EQ(texts[0]->style.advance, 8.4);

    EXPECT_EQ(texts[1]->text, "cd");
    EXPECT_EQ(texts[1]->color, palette().ansi[1]);
    // Bold maps to weight 2, and red is palette entry 1; the run starts two cells (2 × 8.4 = 16.8)
    // after "ab".
    EXPECT_EQ(texts[1]->style.weight, 2);
    EXPECT_NEAR(texts[1]->rect.x0 - texts[0]->rect.x0, 16.8, 1e-9);
    EXPECT_DOUBLE_EQ(texts[1]->rect.y0, texts[0]->rect.y0);

    EXPECT_EQ(texts[2]->text, "  ");
    // The blank remainder starts at column 4: 16 + 4 × 8.4.
    EXPECT_NEAR(texts[2]->rect.x0, 16.0 + 4 * 8.4, 1e-9);
    EXPECT_DOUBLE_EQ(texts[3]->rect.y0, 16.0 + 21.0);
}

TEST(PaintTerminal, CursorFollowsTheModelIncludingThePendingWrapColumn) {
    TerminalScreen screen(10, 3);
    // Ten characters fill the row and leave the cursor at column 10, one past the last cell.
    screen.feed("\x1b[3;1H0123456789");  // cursor column 10 on the last row
    RecordingCanvas canvas;
    paint_terminal(canvas, Rect::from_xywh(0, 0, 50, 40), screen);  // smaller than the grid

    const auto fills = of_kind(canvas, DrawCall::Kind::FillRect);
    // Only the background and the cursor are filled, and the cursor is drawn at column 10 even
    // though that lies outside the 50-pixel-wide surface.
    ASSERT_EQ(fills.size(), 2U);
    EXPECT_NEAR(fills[1]->rect.x0, 16.0 + 10 * 8.4, 1e-9);
    EXPECT_DOUBLE_EQ(fills[1]->rect.y0, 16.0 + 2 * 21.0);
    // Everything after the background is inside the clip, whatever the surface size.
    EXPECT_EQ(of_kind(canvas, DrawCall::Kind::PushClip).size(), 1U);
    EXPECT_EQ(canvas.calls()[1].kind, DrawCall::Kind::PushClip);
    EXPECT_EQ(canvas.calls().back().kind, DrawCall::Kind::PopClip);
}

TEST(PaintTerminal, NonAsciiCharactersAreDrawnAsUtf8) {
    TerminalScreen screen(4, 1);
    screen.feed("\xc3\xa9\xe2\x82\xac\x1b[32m\xf0\x9f\x98\x80");
    RecordingCanvas canvas;
    paint_terminal(canvas, Rect::from_xywh(0, 0, 100, 40), screen);
    const auto texts = canvas.texts();
    // The two-byte and three-byte characters share one default-coloured run; the green emoji is a
    // run of its own that starts at column 2.
    ASSERT_EQ(texts.size(), 2U);  // the emoji takes the last two cells
    EXPECT_EQ(texts[0]->text, "\xc3\xa9\xe2\x82\xac");
    EXPECT_EQ(texts[1]->text, "\xf0\x9f\x98\x80");
    EXPECT_EQ(texts[1]->color, palette().ansi[2]);
    EXPECT_NEAR(texts[1]->rect.x0, 16.0 + 2 * 8.4, 1e-9);
}

}  // namespace
}  // namespace remote::vt
