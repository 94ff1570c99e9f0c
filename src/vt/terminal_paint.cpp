/*
 * Turns a TerminalScreen's view into drawing calls on a platform Canvas, and does the grid
 * arithmetic that maps a font size and a surface to columns, rows and cells. paint_terminal fills
 * the surface, then walks each view row and groups neighbouring cells that same_run accepts into
 * one UTF-8 string; for each group it fills the background unless it is the default, draws the
 * text at the grid advance, and strokes underline and strike. The selection shade and then the
 * cursor block are drawn over the text, all inside a clip pushed at the start and popped at the
 * end. colors_of resolves a cell's colours through the dark palette.
 */
#include "vt/terminal_paint.h"

#include <algorithm>
#include <string>

#include "platform/theme.h"
#include "platform/utf8.h"

namespace remote::vt {

namespace {

using platform::Color;
using platform::TerminalPalette;

// The 256-colour palette beyond the 16 themed colours: a 6 x 6 x 6 cube, then 24 greys.
Color extended_color(std::uint8_t n) {
    // The 24 greys step by 10 from 8: index 232 gives 8 and 255 gives 238.
    if (n >= 232) {
        const auto level = static_cast<std::uint8_t>(8 + 10 * (n - 232));
        return Color::rgb8(level, level, level);
    }
    const int i = n - 16;
    // Cube indices are base-6 digits with levels 0, 95, 135, 175, 215 and 255: index 196 gives i =
    // 180, digits 5, 0, 0, which is (255, 0, 0). Only indices 16 and up reach here.
    const auto level = [](int v) { return static_cast<std::uint8_t>(v == 0 ? 0 : 55 + 40 * v); };
    return Color::rgb8(level(i / 36), level(i / 6 % 6), level(i % 6));
}

Color color_of(TerminalColor color, const TerminalPalette& palette, Color default_color) {
    switch (color.kind) {
    case TerminalColor::Kind::Default: return default_color;
    case TerminalColor::Kind::Indexed:
        return color.index < 16 ? palette.ansi[color.index] : extended_color(color.index);
    case TerminalColor::Kind::Rgb: return Color::rgb8(color.red(), color.green, color.blue);
    }
    // Reached only if kind holds a value outside the three enumerators.
    return default_color;
}

// The colours a cell is drawn in, with inverse, dim and hidden applied.
struct CellColors {
    Color foreground;
    Color background;
    bool default_background;
};

CellColors colors_of(const TerminalCell& cell, const TerminalPalette& palette) {
    Color fg = color_of(cell.foreground, palette, palette.foreground);
    Color bg = color_of(cell.background, palette, palette.background);
    // Taken before inverse is applied; inverse forces a fill, because the background is then the
    // foreground colour.
    bool default_bg = cell.background == TerminalColor::default_color();
    if (cell.attributes & attr::kInverse) {
        std::swap(fg, bg);
        default_bg = false;
    }
    if (cell.attributes & attr::kDim) {
        // Dim blends the foreground at 60% over the background, so the result is opaque; it comes
        // after inverse, so it dims the swapped colour.
        fg = platform::blend_over(fg.with_alpha(0.6), bg);
    }
    if (cell.attributes & attr::kHidden) {
        // Hidden comes last, so hidden text is drawn in its own background colour whatever dim
        // did.
        fg = bg;
    }
    return {fg, bg, default_bg};
}

platform::TextStyle text_style(bool bold, const TerminalMetrics& metrics) {
    // The advance is passed so that glyphs are placed at the grid step and not at the font's own
    // width.
    return {.size = metrics.text_size,
            .weight = bold ? 2 : 0,
            .family = platform::FontFamily::Mono,
            .advance = metrics.advance};
}

// Cells that can share one text run: same colours and renditions, and neither is wide
// (a wide character is drawn on its own so its two cells stay on the grid).
bool same_run(const TerminalCell& a, const TerminalCell& b) {
    // Requiring width 1 on both cells means a wide character or a continuation always ends a run
    // after one cell.
    return a.foreground == b.foreground && a.background == b.background && a.bold == b.bold &&
           a.attributes == b.attributes && a.width == 1 && b.width == 1;
}

constexpr std::uint8_t kLineAttributes = attr::kUnderline | attr::kStrike;

}  // namespace

TerminalMetrics TerminalMetrics::for_size(double text_size) {
    // Every measure scales with the clamped size: 28 gives a scale of 2, an advance of 16.8 and a
    // pitch of 42, while 6 is clamped to 8 first.
    const double size = std::clamp(text_size, kMinTerminalTextSize, kMaxTerminalTextSize);
    const double scale = size / kTerminalTextSize;
    return {size, kCellAdvance * scale, kLinePitch * scale, kCursorHeight * scale};
}

std::size_t TerminalMetrics::columns_in(platform::Rect surface) const {
    const double room = surface.width() - 2 * kTerminalInset;
    // A surface narrower than one cell, even with negative room, still gives 1; 800 wide leaves
    // 768, and 768 / 8.4 gives 91 columns.
    return room < advance ? 1 : static_cast<std::size_t>(room / advance);
}

std::size_t TerminalMetrics::rows_in(platform::Rect surface) const {
    const double room = surface.height() - 2 * kTerminalInset;
    return room < pitch ? 1 : static_cast<std::size_t>(room / pitch);
}

std::pair<std::size_t, std::size_t> TerminalMetrics::cell_at(platform::Rect surface, platform::Point p,
                                                             std::size_t columns, std::size_t rows) const {
    const auto index = [](double offset, double step, std::size_t count) {
        // The negated test also sends NaN to 0, and min clamps a point past the grid to the last
        // cell.
        if (!(offset > 0.0) || count == 0) return std::size_t{0};
        return std::min(static_cast<std::size_t>(offset / step), count - 1);
    };
    return {index(p.x - surface.x0 - kTerminalInset, advance, columns),
            index(p.y - surface.y0 - kTerminalInset, pitch, rows)};
}

void paint_terminal(platform::Canvas& canvas, platform::Rect surface, const TerminalScreen& screen,
                    const TerminalMetrics& metrics, const std::optional<TerminalHighlight>& highlight) {
    const TerminalPalette& palette = TerminalPalette::dark();
    canvas.fill_rect(surface, palette.background);

    const auto rows = screen.view_rows();
    const std::size_t cursor_column = screen.cursor_column();
    // When the view is scrolled back by k lines, the live screen sits k rows lower, so the cursor
    // moves down with it and is drawn only while still inside the rows.
    const std::size_t cursor_row = screen.cursor_row() + screen.view_offset();
    const double advance = metrics.advance;
    const double pitch = metrics.pitch;
    const double cursor_height = metrics.cursor_height;
    canvas.push_clip(surface);

    const double left = surface.x0 + kTerminalInset;
    std::string run;
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const auto& row = rows[r];
        const double y = surface.y0 + kTerminalInset + pitch * static_cast<double>(r);
        double x = left;
        std::size_t start = 0;
        while (start < row.size()) {
            const TerminalCell& first = row[start];
            std::size_t end = start;
            run.clear();
            // A do-while takes at least one cell, so the loop moves on even when same_run rejects
            // the next cell; continuation cells add no text but count in the width.
            do {
                if (row[end].width != 0) {
                    platform::utf8::append(run, row[end].character);
                    if (row[end].combining != 0) {
                        platform::utf8::append(run, row[end].combining);
                    }
                }
                ++end;
            } while (end < row.size() && same_run(first, row[end]));
            // The continuation of a wide character belongs to its run.
            if (first.width == 2 && end < row.size() && row[end].width == 0) {
                ++end;
            }
            const double width = advance * static_cast<double>(end - start);
            const CellColors colors = colors_of(first, palette);
            // Default backgrounds need no fill because the whole surface was filled with the
            // palette background first.
            if (!colors.default_background) {
                canvas.fill_rect(platform::Rect::from_xywh(x, y, width, pitch), colors.background);
            }
            canvas.draw_text({x, y}, run, text_style(first.bold, metrics), colors.foreground);
            if (first.attributes & kLineAttributes) {
                if (first.attributes & attr::kUnderline) {
                    // The underline sits at the cursor height below the row's top and the strike
                    // at half of it, both in the foreground colour.
                    canvas.stroke_line({x, y + cursor_height}, {x + width, y + cursor_height}, 1.0, colors.foreground);
                }
                if (first.attributes & attr::kStrike) {
                    const double middle = y + cursor_height / 2;
                    canvas.stroke_line({x, middle}, {x + width, middle}, 1.0, colors.foreground);
                }
            }
            x += width;
            start = end;
        }
    }

    if (highlight) {
        const Color shade = palette.foreground.with_alpha(0.3);
        // Rows past the view are skipped; the first and last rows use the selection's columns and
        // any row between them spans the full width.
        for (std::size_t r = highlight->first_row; r <= highlight->last_row && r < rows.size(); ++r) {
            const std::size_t from = r == highlight->first_row ? highlight->first_column : 0;
            const std::size_t to = r == highlight->last_row ? highlight->end_column : screen.columns();
            // An empty selection, such as first_column equal to end_column on one row, draws
            // nothing.
            if (to <= from) continue;
            canvas.fill_rect(platform::Rect::from_xywh(left + advance * static_cast<double>(from),
                                                       surface.y0 + kTerminalInset + pitch * static_cast<double>(r),
                                                       advance * static_cast<double>(to - from), pitch),
                             shade);
        }
    }

    // Drawn last, so the cursor block is on top of the text and the selection.
    if (screen.cursor_visible() && cursor_row < rows.size()) {
        const platform::Rect cursor = platform::Rect::from_xywh(
            left + advance * static_cast<double>(cursor_column),
            surface.y0 + kTerminalInset + pitch * static_cast<double>(cursor_row), advance, cursor_height);
        canvas.fill_rect(cursor, palette.foreground.with_alpha(kCursorOpacity));
    }

    canvas.pop_clip();
}

}  // namespace remote::vt
