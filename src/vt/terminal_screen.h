#pragma once
// The terminal screen model: a fixed grid of character cells fed with the byte stream of a
// remote shell. No scrollback, no alternate screen, no scrolling region; a foreground colour
// and bold are the only character attributes. Touched only on the UI thread.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "vt/parser.h"

namespace remote::vt {

// The palette's default foreground, or one of its 16 indexed colours (0..7 normal,
// 8..15 bright).
struct TerminalColor {
    enum class Kind : std::uint8_t { Default, Indexed };
    Kind kind = Kind::Default;
    std::uint8_t index = 0;  // when kind == Indexed

    static constexpr TerminalColor default_color() { return {}; }
    static constexpr TerminalColor indexed(std::uint8_t n) { return {Kind::Indexed, n}; }
    friend bool operator==(const TerminalColor&, const TerminalColor&) = default;
};

// A blank cell holds a space in the default colour, not bold.
struct TerminalCell {
    TerminalColor foreground;
    bool bold = false;
    char32_t character = U' ';
    friend bool operator==(const TerminalCell&, const TerminalCell&) = default;
};

class TerminalScreen final : public ParserHandler {
public:
    // A count of 0 is taken as 1.
    TerminalScreen(std::size_t columns, std::size_t rows);

    // Runs `bytes` through the parser; chunks may split characters and sequences anywhere.
    void feed(std::span<const std::uint8_t> bytes) { parser_.feed(bytes, *this); }
    void feed(std::string_view bytes) { parser_.feed(bytes, *this); }

    // A copy of every row, top row first, for painting while the model is fed again.
    std::vector<std::vector<TerminalCell>> snapshot_rows() const;
    // One cell, without copying the screen; `row` < rows(), `column` < columns().
    const TerminalCell& cell(std::size_t row, std::size_t column) const { return row_data(row)[column]; }

    std::size_t columns() const { return columns_; }
    std::size_t rows() const { return rows_; }
    // 0..columns(): the value columns() means the last column was just written and the
    // next character wraps.
    std::size_t cursor_column() const { return cursor_column_; }
    std::size_t cursor_row() const { return cursor_row_; }
    TerminalColor current_foreground() const { return foreground_; }
    bool current_bold() const { return bold_; }

    // The parser's actions.
    void print(char32_t character) override;
    void print_ascii(std::string_view run) override;
    void execute(std::uint8_t control) override;
    void csi_dispatch(const CsiParams& params, std::uint8_t final_byte) override;

private:
    // Rows live in one block used as a ring: logical row r is physical row (top_ + r) mod
    // rows_, so a scroll moves the top instead of copying the screen.
    TerminalCell* row_data(std::size_t row);
    const TerminalCell* row_data(std::size_t row) const;
    std::size_t physical_row(std::size_t row) const {
        const std::size_t physical = top_ + row;
        return physical >= rows_ ? physical - rows_ : physical;
    }
    // Something was written on the row: it and the screen may no longer be blank.
    void mark_written(std::size_t row) {
        std::uint8_t& blank = row_blank_[physical_row(row)];
        if (blank) {
            blank = 0;
            if (written_rows_.size() <= rows_) {
                written_rows_.push_back(physical_row(row));
            }
        }
        screen_blank_ = false;
    }
    void clear_screen();
    void linefeed();
    void erase_to_end_of_line();
    void blank_row(std::size_t row);
    void select_graphic_rendition(const CsiParams& params);

    std::size_t columns_;
    std::size_t rows_;
    std::vector<TerminalCell> cells_;
    std::vector<TerminalCell> blank_row_;  // copied over rows and row ends that are erased
    // Which physical rows are known to be blank, and whether the whole screen is: erasing
    // what is already blank is skipped, so a flood of clears costs no more than plain text.
    // A row is marked blank only by erasing it whole; any write clears the mark.
    std::vector<std::uint8_t> row_blank_;
    bool screen_blank_ = true;
    // Physical rows written since the last clear of the screen, so that a clear after a
    // little output touches only those. More entries than rows means "look at every row".
    std::vector<std::size_t> written_rows_;
    std::size_t top_ = 0;
    std::size_t cursor_column_ = 0;
    std::size_t cursor_row_ = 0;
    TerminalColor foreground_;
    bool bold_ = false;
    Parser parser_;
};

}  // namespace remote::vt
