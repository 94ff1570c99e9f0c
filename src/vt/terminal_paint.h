#pragma once
// Draws a terminal screen into the session surface.
#include <cstddef>
#include <optional>
#include <utility>

#include "platform/canvas.h"
#include "platform/geometry.h"
#include "vt/terminal_screen.h"

namespace remote::vt {

// Cell grid metrics in logical units at the default font size. The advance is computed,
// never measured: the text is drawn with this exact advance so glyphs stay on the grid.
inline constexpr double kTerminalInset = 16.0;
inline constexpr double kCellAdvance = 8.4;
inline constexpr double kLinePitch = 21.0;
inline constexpr double kTerminalTextSize = 14.0;
inline constexpr double kCursorHeight = 16.8;
inline constexpr double kCursorOpacity = 0.6;
// The font sizes the user may choose between, one point at a time.
inline constexpr double kMinTerminalTextSize = 8.0;
inline constexpr double kMaxTerminalTextSize = 36.0;

// The grid at one font size: every measure scales with it.
struct TerminalMetrics {
    double text_size = kTerminalTextSize;
    double advance = kCellAdvance;
    double pitch = kLinePitch;
    double cursor_height = kCursorHeight;

    static TerminalMetrics for_size(double text_size);
    // The cells that fit in `surface` inside the inset (at least one each way).
    std::size_t columns_in(platform::Rect surface) const;
    std::size_t rows_in(platform::Rect surface) const;
    // The cell under `p` in `surface`, clamped to a `columns` x `rows` grid.
    std::pair<std::size_t, std::size_t> cell_at(platform::Rect surface, platform::Point p, std::size_t columns,
                                                std::size_t rows) const;
};

// Cells highlighted as selected, in the view's rows: from (first_row, first_column) up to
// but not including (last_row, end_column), row by row.
struct TerminalHighlight {
    std::size_t first_row = 0;
    std::size_t first_column = 0;
    std::size_t last_row = 0;
    std::size_t end_column = 0;
};

// Fills `surface` with the terminal background, draws the view's rows (the screen, or lines
// of its scrollback when scrolled back) as runs of equal colour and boldness, the selection
// and the cursor block over them, all clipped to `surface`.
void paint_terminal(platform::Canvas& canvas, platform::Rect surface, const TerminalScreen& screen,
                    const TerminalMetrics& metrics = {}, const std::optional<TerminalHighlight>& highlight = {});

}  // namespace remote::vt
