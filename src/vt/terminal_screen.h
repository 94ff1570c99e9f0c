#pragma once
// The terminal screen model: a fixed grid of character cells fed with the byte stream of a
// remote shell, implementing what an xterm-256color terminal promises: cursor addressing
// and save/restore, scrolling regions, insert/delete of lines and characters, erasing,
// tab stops, origin and auto-wrap modes, the alternate screen, character renditions with
// 16/256/direct colours, wide and combining characters and DEC line drawing. Modes the
// rest of the program must honour (bracketed paste, application cursor keys, mouse and
// focus reporting), the window title, answers owed to the server and clipboard writes
// are kept here as plain data. Lines scrolled off the top of the whole main screen go to
// the scrollback, which the view may be scrolled back into. Touched only on the UI thread.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vt/parser.h"
#include "vt/scrollback.h"
#include "vt/terminal_cell.h"

namespace remote::vt {

// The modes a program sets that change what the terminal sends back.
enum class MouseTracking : std::uint8_t {
    Off,
    Clicks,  // 1000: presses and releases
    Drags,   // 1002: and motion while a button is down
    Motion,  // 1003: and every motion
};

struct TerminalModes {
    bool application_cursor = false;  // DECCKM: arrows send ESC O A..D
    bool application_keypad = false;  // DECKPAM / DECKPNM
    bool bracketed_paste = false;     // 2004
    bool focus_events = false;        // 1004
    bool sgr_mouse = false;           // 1006: mouse reports in the SGR form
    MouseTracking mouse = MouseTracking::Off;
    bool cursor_visible = true;  // 25
    bool auto_wrap = true;       // DECAWM
    bool origin = false;         // DECOM
    bool insert = false;         // IRM
    friend bool operator==(const TerminalModes&, const TerminalModes&) = default;
};

class TerminalScreen final : public ParserHandler {
public:
    // Answers owed to the server are dropped beyond this many bytes until taken.
    static constexpr std::size_t kMaxReplyBytes = 4096;
    // A title longer than this is cut (at a character boundary).
    static constexpr std::size_t kMaxTitleBytes = 1024;

    // A count of 0 is taken as 1.
    TerminalScreen(std::size_t columns, std::size_t rows);

    // Runs `bytes` through the parser; chunks may split characters and sequences anywhere.
    void feed(std::span<const std::uint8_t> bytes) { parser_.feed(bytes, *this); }
    void feed(std::string_view bytes) { parser_.feed(bytes, *this); }

    // A copy of every row, top row first, for painting while the model is fed again.
    std::vector<std::vector<TerminalCell>> snapshot_rows() const;
    // The rows the view shows: the screen's rows moved down by the view's offset into the
    // scrollback (the newest scrolled-off lines above them).
    std::vector<std::vector<TerminalCell>> view_rows() const;

    // A new grid size (a count of 0 is taken as 1). Rows and columns are cut or extended
    // with blanks, never reflowed; when rows are taken from a main screen whose cursor would
    // fall below the new bottom, the top rows go to the scrollback instead. The scrolling
    // region becomes the whole screen and the cursor stays on its cell where it can.
    void resize(std::size_t columns, std::size_t rows);

    // ---- the scrollback and the view into it (the alternate screen has none) ----
    const Scrollback& scrollback() const { return scrollback_; }
    // How many lines the view is scrolled back, 0 when it shows the live screen. New lines
    // arriving keep a scrolled view on the same lines.
    std::size_t view_offset() const { return alternate_screen() ? 0 : view_offset_; }
    // Clamped to the lines kept.
    void set_view_offset(std::size_t lines);

    // Lines by a number that does not change while output arrives: the scrollback's lines
    // from scrollback().dropped(), then the screen's rows. `first_line()` is the oldest
    // kept, `first_line() + line_count()` is one past the bottom row.
    std::uint64_t first_line() const { return scrollback_.dropped(); }
    std::size_t line_count() const { return visible_history() + rows_; }
    // The line number of the view's top row.
    std::uint64_t view_top_line() const { return first_line() + visible_history() - view_offset(); }
    // The cells of line `line` (`columns()` of them); false, and blanks, when it is not kept.
    bool line_cells(std::uint64_t line, std::vector<TerminalCell>& out) const;
    // A line's text (UTF-8, combining marks included, the second cell of a wide character
    // left out), from column `from` to `to` (exclusive, in cells); trailing blanks dropped.
    std::string line_text(std::uint64_t line, std::size_t from = 0, std::size_t to = SIZE_MAX) const;
    // One cell, without copying the screen; `row` < rows(), `column` < columns().
    const TerminalCell& cell(std::size_t row, std::size_t column) const { return row_data(row)[column]; }

    std::size_t columns() const { return columns_; }
    std::size_t rows() const { return rows_; }
    // 0..columns(): the value columns() means the last column was just written and the
    // next character wraps (auto-wrap's pending state).
    std::size_t cursor_column() const { return pending_wrap_ ? columns_ : cursor_column_; }
    std::size_t cursor_row() const { return cursor_row_; }
    TerminalColor current_foreground() const { return pen_.foreground; }
    TerminalColor current_background() const { return pen_.background; }
    bool current_bold() const { return pen_.bold; }
    std::uint8_t current_attributes() const { return pen_.attributes; }

    const TerminalModes& modes() const { return modes_; }
    bool cursor_visible() const { return modes_.cursor_visible; }
    bool alternate_screen() const { return active_ == &alternate_; }
    // The window title from OSC 0 or 2 (UTF-8), empty until one arrives.
    const std::string& title() const { return title_; }

    // Bytes owed to the server (answers to status and attribute requests), in order; the
    // caller sends them and the queue is emptied.
    [[nodiscard]] std::string take_replies();
    // Clipboard writes (OSC 52) are honoured only when allowed; off by default.
    void set_allow_clipboard_write(bool allow) { allow_clipboard_write_ = allow; }
    // The text of the latest allowed clipboard write, decoded, once.
    [[nodiscard]] std::optional<std::string> take_clipboard_write();

    // The parser's actions.
    void print(char32_t character) override;
    void print_ascii(std::string_view run) override;
    void execute(std::uint8_t control) override;
    void csi_dispatch(const CsiParams& params, std::uint8_t final_byte) override;
    void esc_dispatch(std::string_view intermediates, std::uint8_t final_byte) override;
    void osc_dispatch(std::string_view payload) override;

private:
    // The rendition applied to printed and erased cells.
    struct Pen {
        TerminalColor foreground;
        TerminalColor background;
        bool bold = false;
        std::uint8_t attributes = 0;
    };
    enum class Charset : std::uint8_t { Ascii, DecGraphics };
    // What DECSC saves and DECRC restores.
    struct SavedCursor {
        std::size_t column = 0;
        std::size_t row = 0;
        bool pending_wrap = false;
        Pen pen;
        bool origin = false;
        Charset g0 = Charset::Ascii;
        Charset g1 = Charset::Ascii;
        bool shifted = false;
    };
    // One screen's cells. Rows are reached through `row_of`, logical row to row of storage,
    // so scrolling a region rotates that region's indices and blanks one row of cells.
    struct Buffer {
        std::vector<TerminalCell> cells;
        std::vector<std::uint32_t> row_of;
        // Rows of storage known to hold only default blanks; erasing them again is skipped.
        std::vector<std::uint8_t> blank;
        // For each row of storage, a column at or past which it holds only default blanks
        // (at least as far as anything was written): the scrollback reads no further.
        std::vector<std::uint16_t> extent;
        // Rows of storage holding, up to their extent, only narrow ASCII characters in the
        // default rendition with no marks (plain text, as most output is): such a row goes
        // to the scrollback as a gather of its characters' bytes, with no cell examined.
        std::vector<std::uint8_t> ascii;
        std::size_t written = 0;  // rows not known to be blank
        void reset(std::size_t columns, std::size_t rows);
    };

    TerminalCell* row_data(std::size_t row) { return active_->cells.data() + active_->row_of[row] * columns_; }
    const TerminalCell* row_data(std::size_t row) const {
        return active_->cells.data() + active_->row_of[row] * columns_;
    }
    // Every change that may leave a cell other than a default blank says so here, with the
    // column past the last cell it changed.
    // `ascii` says the change wrote only narrow ASCII in the default rendition.
    void mark_written(std::size_t row, std::size_t end, bool ascii = false) {
        const std::uint32_t storage = active_->row_of[row];
        active_->ascii[storage] &= static_cast<std::uint8_t>(ascii);
        std::uint8_t& blank = active_->blank[storage];
        if (blank) {
            blank = 0;
            ++active_->written;
        }
        std::uint16_t& extent = active_->extent[storage];
        extent = std::max<std::uint16_t>(extent, static_cast<std::uint16_t>(std::min<std::size_t>(end, 0xFFFF)));
    }
    void mark_written(std::size_t row) { mark_written(row, columns_); }
    TerminalCell blank_cell() const;
    void erase_cells(std::size_t row, std::size_t from, std::size_t to);  // [from, to)
    void erase_rows(std::size_t from, std::size_t to);                    // [from, to)
    void fix_wide_edges(std::size_t row, std::size_t from, std::size_t to);
    void scroll_up(std::size_t top, std::size_t bottom, std::size_t n);    // region rows [top, bottom]
    void scroll_down(std::size_t top, std::size_t bottom, std::size_t n);  // region rows [top, bottom]
    void linefeed();
    void reverse_index();
    void wrap_if_pending();
    void put_wide_or_narrow(char32_t character, int width);
    void attach_combining(char32_t mark);
    void insert_blanks(std::size_t n);
    void delete_chars(std::size_t n);
    void move_to(std::size_t row, std::size_t column);
    void move_to_origin(std::size_t row, std::size_t column);
    void tab_forward(std::size_t n);
    void tab_backward(std::size_t n);
    void set_mode(const CsiParams& params, bool on);
    void set_dec_mode(std::int32_t mode, bool on);
    void switch_screen(bool alternate, bool clear);
    void save_cursor();
    void restore_cursor();
    void reset();
    void select_graphic_rendition(const CsiParams& params);
    void device_status(const CsiParams& params);
    void reply(std::string_view bytes);
    char32_t translate(char32_t character) const;

    std::size_t columns_;
    std::size_t rows_;
    std::vector<TerminalCell> blank_row_;  // default blanks, copied over erased cells
    Buffer main_;
    Buffer alternate_;
    Buffer* active_ = &main_;
    std::size_t cursor_column_ = 0;  // 0..columns_ - 1
    std::size_t cursor_row_ = 0;
    bool pending_wrap_ = false;
    std::size_t scroll_top_ = 0;
    std::size_t scroll_bottom_ = 0;  // inclusive
    Pen pen_;
    TerminalModes modes_;
    SavedCursor saved_main_;
    SavedCursor saved_alternate_;
    Charset g0_ = Charset::Ascii;
    Charset g1_ = Charset::Ascii;
    bool shifted_ = false;  // SO: G1 is in use
    std::size_t visible_history() const { return alternate_screen() ? 0 : scrollback_.size(); }

    Scrollback scrollback_;
    std::size_t view_offset_ = 0;
    std::vector<std::uint8_t> tab_stops_;
    char32_t last_printed_ = 0;  // for REP; 0 when nothing may be repeated
    std::string title_;
    std::string replies_;
    bool allow_clipboard_write_ = false;
    std::optional<std::string> clipboard_write_;
    Parser parser_;
};

}  // namespace remote::vt
