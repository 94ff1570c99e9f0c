#pragma once
// The terminal on the session screen: its grid fitted to the surface at the chosen font
// size, the scrollback view, the user's selection and the clipboards, and pointer and focus
// input for a program that asked for reports.
#include <optional>
#include <string>

#include "platform/event.h"
#include "state/app_state.h"
#include "vt/terminal_paint.h"
#include "vt/terminal_screen.h"

namespace remote::ui {

// The connected SSH session's terminal while the session screen shows it; else none.
[[nodiscard]] const vt::TerminalScreen* shown_terminal(const state::AppState& app);
// The grid's measures at the chosen font size.
vt::TerminalMetrics terminal_metrics(const state::AppState& app);
// Sizes the session's terminal to the session surface (the server is told of a change).
// Runs in every layout pass.
void fit_terminal(state::AppState& app);
// The selection in the view's rows, for painting; none when nothing is selected or shown.
[[nodiscard]] std::optional<vt::TerminalHighlight> terminal_highlight(const state::AppState& app);
// The selected text, lines joined with "\n" (each without its trailing blanks).
std::string selected_text(const state::AppState& app);

// What the view shows as text, for assistive technology: its rows joined with "\n" (each
// without trailing blanks), and the cursor as a byte offset into it (at the end of its row
// when it stands past the row's text; at the end of the text when scrolled out of view).
struct TerminalText {
    std::string text;
    std::size_t caret = 0;
};
TerminalText terminal_text(const vt::TerminalScreen& screen);

// ---- input for the shown terminal; false (or none) leaves the event to the rest ----
// Shift+PageUp/PageDown scroll the view, Control+Shift+C/V copy and paste, Control+Shift
// with Plus, Minus and 0 change the font size.
[[nodiscard]] std::optional<bool> terminal_key(state::AppState& app, const platform::KeyEvent& key,
                                               const platform::Modifiers& mods);
// The wheel: reported to a program that asked for the mouse (Shift keeps it the user's),
// else it scrolls the view through the scrollback.
bool terminal_wheel(state::AppState& app, const platform::Wheel& wheel, const platform::Modifiers& mods, double scale);
// A press or release on the terminal: reported to a program that asked for the mouse (Shift
// keeps it the user's), else the primary button selects (a word on a double click, the line
// on a triple) and the middle one pastes the primary selection.
bool terminal_button(state::AppState& app, const platform::PointerButton& button, const platform::Modifiers& mods);
// The pointer moved to `app.chrome.pointer`: the selection follows a drag; motion is
// reported when the program asked for it.
void terminal_pointer_moved(state::AppState& app, const platform::Modifiers& mods);
// The window gained or lost the focus.
void terminal_focus(state::AppState& app, bool focused);

}  // namespace remote::ui
