/*
 * Runs the terminal of a connected session on the session screen: keyboard shortcuts, wheel,
 * pointer buttons and motion, focus, selection and its text, and the grid size. Every handler
 * first gets the terminal from shown_terminal, which yields one only on the session screen of a
 * connected session. It then either forwards the event to the remote program as a mouse report,
 * when the program asked for them and Shift is not held, or acts locally by scrolling back,
 * selecting, copying or pasting. The selection lives in app.live as an anchor and a head in
 * absolute line numbers; bounds orders and grows it, and terminal_highlight clips it to the
 * visible rows for painting. Local changes mark the surface rect as damaged, and size changes set
 * chrome.dirty.
 */
#include "ui/terminal_view.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string_view>

#include "platform/clipboard.h"
#include "session/session.h"
#include "ui/session_view.h"

namespace remote::ui {

namespace {

using platform::NamedKey;
using Selection = state::TerminalSelection;

// A press within 400 ms and 4 pixels on each axis of the previous press continues the click run.
constexpr auto kMultiClick = std::chrono::milliseconds(400);
constexpr double kMultiClickSlop = 4.0;
// The number of lines scrolled back per wheel notch when the program is not taking the wheel.
constexpr std::size_t kWheelLines = 3;

// A point in the terminal's lines: a line number and a column.
struct Spot {
    // Spots compare by line first, then column, because of the defaulted <=> and the member order;
    // bounds relies on this to order anchor and head.
    std::uint64_t line = 0;
    std::size_t column = 0;
    friend auto operator<=>(const Spot&, const Spot&) = default;
};

bool terminal_screen_shown(const state::AppState& app) {
    return std::holds_alternative<state::SessionScreen>(app.screen);
}

void repaint_surface(state::AppState& app) {
    // Damages the whole surface rect, not just the rows that changed.
    app.live.surface_damage = session_surface_rect(app);
}

// Characters that end a word for a double click.
bool word_cell(const vt::TerminalCell& cell) {
    static constexpr std::u32string_view kDelimiters = U" \t()[]{}<>'\"`,;|&=";
    // Returns true for cells that belong to a word: any character not in the delimiter list, and
    // any zero-width cell.
    return cell.width == 0 || kDelimiters.find(cell.character) == std::u32string_view::npos;
}

// The selection's ordered bounds, grown to whole words or lines; `end` is exclusive.
std::pair<Spot, Spot> bounds(const vt::TerminalScreen& screen, const Selection& selection) {
    // The anchor and head can come in either order, depending on the drag direction. The swap
    // makes start ≤ end before growing.
    Spot start{selection.anchor_line, selection.anchor_column};
    Spot end{selection.head_line, selection.head_column};
    if (end < start) std::swap(start, end);
    switch (selection.unit) {
    case Selection::Unit::Cell: break;
    // A line selection runs from column 0 of its first line to columns(), so that it is exclusive
    // on its last line.
    case Selection::Unit::Line:
        start.column = 0;
        end.column = screen.columns();
        break;
    // Grows left from the start and right from the end across word cells, but only when the cell
    // itself is a word cell; a delimiter selects just itself. For example, in "ls foo", clicking
    // column 4 gives start 3 and end 5, then 6 after the increment, which selects "foo".
    case Selection::Unit::Word: {
        std::vector<vt::TerminalCell> cells;
        (void)screen.line_cells(start.line, cells);
        // The column is clamped to the line's last cell, since the pointer can lie past the line's
        // cells.
        start.column = std::min(start.column, cells.size() - 1);
        if (word_cell(cells[start.column])) {
            while (start.column > 0 && word_cell(cells[start.column - 1])) --start.column;
        }
        (void)screen.line_cells(end.line, cells);
        end.column = std::min(end.column, cells.size() - 1);
        if (word_cell(cells[end.column])) {
            while (end.column + 1 < cells.size() && word_cell(cells[end.column + 1])) ++end.column;
        }
        ++end.column;
        break;
    }
    }
    return {start, end};
}

// The cell under the pointer (for words and lines), or the boundary between cells nearest
// to it (for a selection by cells), as a line and a column.
Spot spot_at(const state::AppState& app, const vt::TerminalScreen& screen, bool boundary) {
    const auto metrics = terminal_metrics(app);
    const auto surface = session_surface_rect(app);
    // cell_at gives a column and a row within the view. The line is view_top_line plus that row,
    // so the spot names text rather than a screen position.
    const auto [column, row] = metrics.cell_at(surface, app.chrome.pointer, screen.columns(), screen.rows());
    Spot spot{screen.view_top_line() + row, column};
    if (boundary) {
        // Rounds the pointer's x, measured in cell advances, to the nearest boundary between
        // cells, clamped to 0..columns. For example, 2.6 advances gives 3, so a press in the right
        // half of cell 2 falls after that cell.
        const double x = (app.chrome.pointer.x - surface.x0 - vt::kTerminalInset) / metrics.advance;
        spot.column = static_cast<std::size_t>(std::clamp(std::round(x), 0.0, static_cast<double>(screen.columns())));
    }
    return spot;
}

bool on_surface(const state::AppState& app) {
    return session_surface_rect(app).contains(app.chrome.pointer);
}

std::optional<std::uint8_t> button_number(platform::PointerButtonKind kind) {
    // Primary is 0, middle is 1 and secondary is 2. Other has no number, so it is neither reported
    // nor used for selection.
    switch (kind) {
    case platform::PointerButtonKind::Primary: return 0;
    case platform::PointerButtonKind::Middle: return 1;
    case platform::PointerButtonKind::Secondary: return 2;
    case platform::PointerButtonKind::Other: return std::nullopt;
    }
    return std::nullopt;
}

// The pointer as the program's mouse report sees it.
vt::MouseInput mouse_input(const state::AppState& app, const vt::TerminalScreen& screen, vt::MouseInput::Action action,
                           std::optional<std::uint8_t> button, const platform::Modifiers& mods) {
    // The column and row are relative to the view, as the program's mouse report expects, not
    // absolute lines.
    const auto [column, row] =
        terminal_metrics(app).cell_at(session_surface_rect(app), app.chrome.pointer, screen.columns(), screen.rows());
    return {action, button, column, row, mods};
}

// Whether the pointer is the program's now: it asked for reports and Shift is not held.
bool program_has_mouse(const vt::TerminalScreen& screen, const platform::Modifiers& mods) {
    // Holding Shift keeps selection local even while the program tracks the mouse.
    return screen.modes().mouse != vt::MouseTracking::Off && !mods.shift;
}

void scroll_view(state::AppState& app, const vt::TerminalScreen& screen, std::ptrdiff_t lines) {
    // Positive `lines` scroll back into history, and the offset is floored at 0. The view is
    // repainted only when the offset read back differs from the old one, so a request that changes
    // nothing draws nothing.
    const auto offset = static_cast<std::ptrdiff_t>(screen.view_offset());
    const auto next = static_cast<std::size_t>(std::max<std::ptrdiff_t>(offset + lines, 0));
    app.live.session->set_terminal_view_offset(next);
    if (screen.view_offset() != static_cast<std::size_t>(offset)) repaint_surface(app);
}

void set_text_size(state::AppState& app, double size) {
    // The size is clamped to the terminal's limits, and an unchanged size does nothing.
    const double next = std::clamp(size, vt::kMinTerminalTextSize, vt::kMaxTerminalTextSize);
    if (next == app.live.terminal_text_size) return;
    app.live.terminal_text_size = next;
    app.chrome.dirty = true;  // the grid changes with the next layout
}

}  // namespace

const vt::TerminalScreen* shown_terminal(const state::AppState& app) {
    // Null off the session screen, without a session, or before the session is connected.
    if (!terminal_screen_shown(app) || !app.live.session) return nullptr;
    if (app.live.session->status().state != session::Status::State::Connected) return nullptr;
    return app.live.session->terminal();
}

vt::TerminalMetrics terminal_metrics(const state::AppState& app) {
    return vt::TerminalMetrics::for_size(app.live.terminal_text_size);
}

void fit_terminal(state::AppState& app) {
    // Skips an empty surface. chrome.dirty is set only when resize_terminal reports that the grid
    // changed.
    if (!terminal_screen_shown(app) || !app.live.session || app.live.session->terminal() == nullptr) return;
    const auto metrics = terminal_metrics(app);
    const auto surface = session_surface_rect(app);
    if (surface.width() <= 0.0 || surface.height() <= 0.0) return;
    if (app.live.session->resize_terminal(metrics.columns_in(surface), metrics.rows_in(surface))) {
        app.chrome.dirty = true;
    }
}

std::optional<vt::TerminalHighlight> terminal_highlight(const state::AppState& app) {
    const auto* screen = shown_terminal(app);
    if (screen == nullptr || !app.live.selection) return std::nullopt;
    const auto [start, end] = bounds(*screen, *app.live.selection);
    // An empty selection, such as a single click with no drag, has no highlight.
    if (!(start < Spot{end.line, end.column}) || (start.line == end.line && start.column >= end.column)) {
        return std::nullopt;
    }
    const std::uint64_t top = screen->view_top_line();
    const std::uint64_t bottom = top + screen->rows();  // exclusive
    if (end.line < top || start.line >= bottom) return std::nullopt;
    vt::TerminalHighlight highlight;
    if (start.line < top) {
        highlight.first_row = 0;
        highlight.first_column = 0;
    } else {
        highlight.first_row = static_cast<std::size_t>(start.line - top);
        highlight.first_column = start.column;
    }
    if (end.line >= bottom) {
        highlight.last_row = screen->rows() - 1;
        highlight.end_column = screen->columns();
    } else {
        highlight.last_row = static_cast<std::size_t>(end.line - top);
        highlight.end_column = end.column;
    }
    return highlight;
}

std::string selected_text(const state::AppState& app) {
    // Joins lines with newlines: the first from its start column, the last up to its end column,
    // and full width between.
    const auto* screen = shown_terminal(app);
    std::string text;
    if (screen == nullptr || !app.live.selection) return text;
    const auto [start, end] = bounds(*screen, *app.live.selection);
    for (std::uint64_t line = start.line; line <= end.line; ++line) {
        if (line != start.line) text += '\n';
        text += screen->line_text(line, line == start.line ? start.column : 0,
                                  line == end.line ? end.column : screen->columns());
    }
    return text;
}

TerminalText terminal_text(const vt::TerminalScreen& screen) {
    // Joins the visible rows with newlines and gives the caret as a byte offset. Scrolled back k
    // lines, the cursor shows k rows lower. For example, cursor row 5 with offset 3 gives row 8,
    // and a cursor pushed past the last row puts the caret at the end of the text.
    TerminalText out;
    const std::uint64_t top = screen.view_top_line();
    const std::size_t cursor_row = screen.cursor_row() + screen.view_offset();
    bool placed = false;
    for (std::size_t r = 0; r < screen.rows(); ++r) {
        if (r > 0) out.text += '\n';
        if (r == cursor_row) {
            // The caret is the bytes before this row plus the line's text up to the cursor column.
            // After the row is appended, it is clamped to the text's size, for a cursor past the
            // line's end.
            out.caret = out.text.size() + screen.line_text(top + r, 0, screen.cursor_column()).size();
            placed = true;
        }
        out.text += screen.line_text(top + r);
        if (r == cursor_row) out.caret = std::min(out.caret, out.text.size());
    }
    if (!placed) out.caret = out.text.size();
    return out;
}

std::optional<bool> terminal_key(state::AppState& app, const platform::KeyEvent& key, const platform::Modifiers& mods) {
    const auto* screen = shown_terminal(app);
    // Returns empty when the key is not handled and true when it is consumed. A session that takes
    // every key bypasses all of these shortcuts.
    if (screen == nullptr || !key.pressed || app.live.session->takes_every_key()) return std::nullopt;
    if (mods.shift && !mods.control && !mods.alt && (key.key.is(NamedKey::PageUp) || key.key.is(NamedKey::PageDown))) {
        // One page is the row count less 1, at least 1. For example, 24 rows scroll 23 lines.
        const auto page = static_cast<std::ptrdiff_t>(std::max<std::size_t>(screen->rows(), 2) - 1);
        scroll_view(app, *screen, key.key.is(NamedKey::PageUp) ? page : -page);
        return true;
    }
    // The remaining shortcuts need exactly Ctrl+Shift. They match the physical code or the
    // character, so shifted characters such as "_" and ")" also count.
    if (!mods.control || !mods.shift || mods.alt || mods.super) return std::nullopt;
    const std::string_view code = key.code;
    const std::string_view chars = key.key.kind == platform::LogicalKey::Kind::Character ? key.key.character : "";
    if (code == "KeyC" || chars == "C" || chars == "c") {
        // Copying with nothing selected still consumes the key.
        if (auto text = selected_text(app); !text.empty()) platform::clipboard().set_text(text);
        return true;
    }
    if (code == "KeyV" || chars == "V" || chars == "v") {
        app.live.session->paste(platform::clipboard().text());
        repaint_surface(app);
        return true;
    }
    if (code == "Equal" || code == "NumpadAdd" || chars == "+" || chars == "=") {
        // Steps of 1 in either direction; Ctrl+Shift+0 restores the default size.
        set_text_size(app, app.live.terminal_text_size + 1.0);
        return true;
    }
    if (code == "Minus" || code == "NumpadSubtract" || chars == "-" || chars == "_") {
        set_text_size(app, app.live.terminal_text_size - 1.0);
        return true;
    }
    if (code == "Digit0" || code == "Numpad0" || chars == "0" || chars == ")") {
        set_text_size(app, vt::kTerminalTextSize);
        return true;
    }
    return std::nullopt;
}

bool terminal_wheel(state::AppState& app, const platform::Wheel& wheel, const platform::Modifiers& mods, double scale) {
    const auto* screen = shown_terminal(app);
    // Returns false off the surface or while a confirmation is open, so the wheel goes elsewhere.
    if (screen == nullptr || !on_surface(app) || app.chrome.confirmation) return false;
    const double pitch = terminal_metrics(app).pitch;
    // Pixel deltas become notches as dy / scale / pitch / 3, that is, three lines per notch. For
    // example, 120 pixels at scale 2 with a pitch of 20 gives 1. The result is rounded and clamped
    // to ±10. A zero result still returns true.
    const double notches = wheel.unit == platform::Wheel::Unit::Pixels ? wheel.dy / scale / pitch / 3.0 : wheel.dy;
    const auto steps = static_cast<int>(std::clamp(std::round(notches), -10.0, 10.0));
    if (steps == 0) return true;
    if (program_has_mouse(*screen, mods)) {
        // Sends one wheel report per step.
        const auto action = steps > 0 ? vt::MouseInput::Action::WheelUp : vt::MouseInput::Action::WheelDown;
        for (int i = 0; i < std::abs(steps); ++i) {
            (void)app.live.session->terminal_mouse(mouse_input(app, *screen, action, std::nullopt, mods));
        }
        return true;
    }
    scroll_view(app, *screen, static_cast<std::ptrdiff_t>(steps) * static_cast<std::ptrdiff_t>(kWheelLines));
    return true;
}

bool terminal_button(state::AppState& app, const platform::PointerButton& button, const platform::Modifiers& mods) {
    const auto* screen = shown_terminal(app);
    if (screen == nullptr || app.chrome.confirmation) return false;
    auto& live = app.live;
    const auto number = button_number(button.button);
    // A release goes where its press went, wherever the pointer is now.
    if (!button.pressed) {
        if (live.terminal_button && live.terminal_button == number) {
            live.terminal_button.reset();
            (void)live.session->terminal_mouse(
                mouse_input(app, *screen, vt::MouseInput::Action::Release, number, mods));
            return true;
        }
        if (button.button == platform::PointerButtonKind::Primary && live.selection && live.selection->dragging) {
            live.selection->dragging = false;
            if (auto text = selected_text(app); !text.empty()) platform::clipboard().set_selection_text(text);
            return true;
        }
        return false;
    }
    // Presses count only on the surface and only for a numbered button.
    if (!on_surface(app) || !number) return false;
    if (program_has_mouse(*screen, mods)) {
        // Remembered so that motion reports carry the button and the release returns to the
        // program.
        live.terminal_button = number;
        (void)live.session->terminal_mouse(mouse_input(app, *screen, vt::MouseInput::Action::Press, number, mods));
        return true;
    }
    if (button.button == platform::PointerButtonKind::Middle) {
        live.session->paste(platform::clipboard().selection_text());
        repaint_surface(app);
        return true;
    }
    if (button.button != platform::PointerButtonKind::Primary) return false;
    // Presses close together in time and place count as a double and a triple click.
    const auto now = std::chrono::steady_clock::now();
    auto& clicks = live.clicks;
    const bool near = std::abs(app.chrome.pointer.x - clicks.where.x) <= kMultiClickSlop &&
                      std::abs(app.chrome.pointer.y - clicks.where.y) <= kMultiClickSlop;
    // The click count cycles 1, 2, 3, 1. A fourth quick click starts a cell selection again.
    clicks.count = near && now - clicks.at <= kMultiClick ? clicks.count % 3 + 1 : 1;
    clicks.at = now;
    clicks.where = app.chrome.pointer;
    const auto unit = clicks.count == 1   ? Selection::Unit::Cell
                      : clicks.count == 2 ? Selection::Unit::Word
                                          : Selection::Unit::Line;
    // Only a cell selection snaps to boundaries; word and line selections take the cell under the
    // pointer.
    const Spot spot = spot_at(app, *screen, unit == Selection::Unit::Cell);
    // The anchor equals the head and dragging is set, so motion grows the selection until the
    // release.
    live.selection = Selection{spot.line, spot.column, spot.line, spot.column, unit, true};
    repaint_surface(app);
    return true;
}

void terminal_pointer_moved(state::AppState& app, const platform::Modifiers& mods) {
    const auto* screen = shown_terminal(app);
    if (screen == nullptr || app.chrome.confirmation) return;
    auto& live = app.live;
    // A drag moves only the head, and repaints only when the head's line or column changes. It is
    // skipped while the program holds a button.
    if (live.selection && live.selection->dragging && !live.terminal_button) {
        const Spot spot = spot_at(app, *screen, live.selection->unit == Selection::Unit::Cell);
        if (spot.line != live.selection->head_line || spot.column != live.selection->head_column) {
            live.selection->head_line = spot.line;
            live.selection->head_column = spot.column;
            repaint_surface(app);
        }
        return;
    }
    // Motion is reported only while the program tracks the mouse: with a button held from
    // anywhere, without one only on the surface.
    if (screen->modes().mouse == vt::MouseTracking::Off || (!live.terminal_button && !on_surface(app))) return;
    const auto input = mouse_input(app, *screen, vt::MouseInput::Action::Motion, live.terminal_button, mods);
    const std::pair cell{input.column, input.row};
    // Reports at most once per cell, so motion within the same cell sends nothing.
    if (live.terminal_motion_cell == cell) return;
    live.terminal_motion_cell = cell;
    (void)live.session->terminal_mouse(input);
}

void terminal_focus(state::AppState& app, bool focused) {
    // Focus changes are passed on only while a terminal is shown.
    if (shown_terminal(app) != nullptr) app.live.session->focus_changed(focused);
}

}  // namespace remote::ui
