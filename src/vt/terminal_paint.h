#pragma once
// Draws a terminal screen into the session surface.
#include "platform/canvas.h"
#include "platform/geometry.h"
#include "vt/terminal_screen.h"

namespace remote::vt {

// Cell grid metrics in logical units. The advance is computed, never measured: the text
// is drawn with this exact advance so glyphs stay on the grid.
inline constexpr double kTerminalInset = 16.0;
inline constexpr double kCellAdvance = 8.4;
inline constexpr double kLinePitch = 21.0;
inline constexpr double kTerminalTextSize = 14.0;
inline constexpr double kCursorHeight = 16.8;
inline constexpr double kCursorOpacity = 0.6;

// Fills `surface` with the terminal background, draws every row as runs of equal colour
// and boldness, and the cursor block over them, all clipped to `surface`.
void paint_terminal(platform::Canvas& canvas, platform::Rect surface, const TerminalScreen& screen);

}  // namespace remote::vt
