#include "vt/terminal_paint.h"

#include <string>

#include "platform/theme.h"
#include "platform/utf8.h"

namespace remote::vt {

namespace {

using platform::Color;
using platform::TerminalPalette;

Color color_of(TerminalColor color, const TerminalPalette& palette) {
    switch (color.kind) {
        case TerminalColor::Kind::Default: return palette.foreground;
        case TerminalColor::Kind::Indexed: return palette.ansi[color.index > 15 ? 15 : color.index];
    }
    return palette.foreground;
}

platform::TextStyle text_style(bool bold) {
    return {.size = kTerminalTextSize, .weight = bold ? 2 : 0, .family = platform::FontFamily::Mono,
            .advance = kCellAdvance};
}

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
            while (end < row.size() && row[end].foreground == first.foreground && row[end].bold == first.bold) {
                platform::utf8::append(run, row[end].character);
                ++end;
            }
            canvas.draw_text({x, y}, run, text_style(first.bold), color_of(first.foreground, palette));
            x += kCellAdvance * static_cast<double>(end - start);
            start = end;
        }
    }

    const platform::Rect cursor = platform::Rect::from_xywh(
        left + kCellAdvance * static_cast<double>(cursor_column),
        surface.y0 + kTerminalInset + kLinePitch * static_cast<double>(cursor_row), kCellAdvance, kCursorHeight);
    canvas.fill_rect(cursor, palette.foreground.with_alpha(kCursorOpacity));

    canvas.pop_clip();
}

}  // namespace remote::vt
