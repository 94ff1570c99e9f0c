#include "vt/terminal_paint.h"

#include <string>

#include "platform/theme.h"
#include "platform/utf8.h"

namespace remote::vt {

namespace {

using platform::Color;
using platform::TerminalPalette;

// The 256-colour palette beyond the 16 themed colours: a 6 x 6 x 6 cube, then 24 greys.
Color extended_color(std::uint8_t n) {
    if (n >= 232) {
        const auto level = static_cast<std::uint8_t>(8 + 10 * (n - 232));
        return Color::rgb8(level, level, level);
    }
    const int i = n - 16;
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
    bool default_bg = cell.background == TerminalColor::default_color();
    if (cell.attributes & attr::kInverse) {
        std::swap(fg, bg);
        default_bg = false;
    }
    if (cell.attributes & attr::kDim) {
        fg = platform::blend_over(fg.with_alpha(0.6), bg);
    }
    if (cell.attributes & attr::kHidden) {
        fg = bg;
    }
    return {fg, bg, default_bg};
}

platform::TextStyle text_style(bool bold) {
    return {.size = kTerminalTextSize,
            .weight = bold ? 2 : 0,
            .family = platform::FontFamily::Mono,
            .advance = kCellAdvance};
}

// Cells that can share one text run: same colours and renditions, and neither is wide
// (a wide character is drawn on its own so its two cells stay on the grid).
bool same_run(const TerminalCell& a, const TerminalCell& b) {
    return a.foreground == b.foreground && a.background == b.background && a.bold == b.bold &&
           a.attributes == b.attributes && a.width == 1 && b.width == 1;
}

constexpr std::uint8_t kLineAttributes = attr::kUnderline | attr::kStrike;

}  // namespace

void paint_terminal(platform::Canvas& canvas, platform::Rect surface, const TerminalScreen& screen) {
    const TerminalPalette& palette = TerminalPalette::dark();
    canvas.fill_rect(surface, palette.background);

    const auto rows = screen.snapshot_rows();
    const std::size_t cursor_column = screen.cursor_column();
    const std::size_t cursor_row = screen.cursor_row();
    canvas.push_clip(surface);

    const double left = surface.x0 + kTerminalInset;
    std::string run;
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const auto& row = rows[r];
        const double y = surface.y0 + kTerminalInset + kLinePitch * static_cast<double>(r);
        double x = left;
        std::size_t start = 0;
        while (start < row.size()) {
            const TerminalCell& first = row[start];
            std::size_t end = start;
            run.clear();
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
            const double width = kCellAdvance * static_cast<double>(end - start);
            const CellColors colors = colors_of(first, palette);
            if (!colors.default_background) {
                canvas.fill_rect(platform::Rect::from_xywh(x, y, width, kLinePitch), colors.background);
            }
            canvas.draw_text({x, y}, run, text_style(first.bold), colors.foreground);
            if (first.attributes & kLineAttributes) {
                if (first.attributes & attr::kUnderline) {
                    canvas.stroke_line({x, y + kCursorHeight}, {x + width, y + kCursorHeight}, 1.0, colors.foreground);
                }
                if (first.attributes & attr::kStrike) {
                    const double middle = y + kCursorHeight / 2;
                    canvas.stroke_line({x, middle}, {x + width, middle}, 1.0, colors.foreground);
                }
            }
            x += width;
            start = end;
        }
    }

    if (screen.cursor_visible()) {
        const platform::Rect cursor = platform::Rect::from_xywh(
            left + kCellAdvance * static_cast<double>(cursor_column),
            surface.y0 + kTerminalInset + kLinePitch * static_cast<double>(cursor_row), kCellAdvance, kCursorHeight);
        canvas.fill_rect(cursor, palette.foreground.with_alpha(kCursorOpacity));
    }

    canvas.pop_clip();
}

}  // namespace remote::vt
