/*
 * Runs the terminal's state machine, driven by a parser through print, print_ascii, execute,
 * esc_dispatch, csi_dispatch and osc_dispatch. Cells live in a Buffer, the main one or an
 * alternate made on first use, whose row_of maps screen rows to storage rows so that scrolling
 * rotates indices instead of moving cells; per-row blank, extent and ascii flags and a written
 * count let erases and scrollback pushes skip work. Lines leaving the top of the main screen go to
 * scrollback_, view_offset_ picks how far back view_rows shows, and replies and clipboard writes
 * wait until take_replies and take_clipboard_write collect them.
 */
#include "vt/terminal_screen.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstring>
#include <numeric>
#include <type_traits>

#include <fmt/format.h>

#include "platform/utf8.h"
#include "vt/char_width.h"

namespace remote::vt {

namespace {

// Cells are copied with memcpy and written as raw words below, which needs a trivially copyable
// type.
static_assert(std::is_trivially_copyable_v<TerminalCell>);

constexpr std::size_t kTabWidth = 8;

// The DEC special graphics set replaces 0x5F..0x7E with line-drawing and other symbols.
constexpr std::array<char32_t, 32> kDecGraphics = {
    U'\u00A0', U'\u25C6', U'\u2592', U'\u2409', U'\u240C', U'\u240D', U'\u240A', U'\u00B0',
    U'\u00B1', U'\u2424', U'\u240B', U'\u2518', U'\u2510', U'\u250C', U'\u2514', U'\u253C',
    U'\u23BA', U'\u23BB', U'\u2500', U'\u23BC', U'\u23BD', U'\u251C', U'\u2524', U'\u2534',
    U'\u252C', U'\u2502', U'\u2264', U'\u2265', U'\u03C0', U'\u2260', U'\u00A3', U'\u00B7',
};

std::size_t count_of(const CsiParams& params, std::size_t i = 0) {
    const auto n = static_cast<std::size_t>(params.param(i, 0));
    // A missing or zero count means one, so CSI A and CSI 0 A both move one row.
    return n == 0 ? 1 : n;
}

// Standard base64 with optional padding; nullopt when anything else appears.
std::optional<std::string> decode_base64(std::string_view text) {
    std::string out;
    // Each 4 characters give 3 bytes, so this reserves the unpadded size.
    out.reserve(text.size() / 4 * 3);
    std::uint32_t bits = 0;
    int held = 0;
    for (const char c : text) {
        int v;
        if (c >= 'A' && c <= 'Z') {
            v = c - 'A';
        } else if (c >= 'a' && c <= 'z') {
            v = c - 'a' + 26;
        } else if (c >= '0' && c <= '9') {
            v = c - '0' + 52;
        } else if (c == '+') {
            v = 62;
        } else if (c == '/') {
            v = 63;
        } else if (c == '=') {
            // The first '=' ends decoding, and anything after it is not examined.
            break;
        } else {
            return std::nullopt;
        }
        bits = (bits << 6) | static_cast<std::uint32_t>(v);
        held += 6;
        // Every 6-bit value is appended, and a byte is emitted each time 8 or more bits are held:
        // two characters give 12 bits, so one byte with 4 bits left over. Leftover bits under 8 at
        // the end are dropped.
        if (held >= 8) {
            held -= 8;
            out += static_cast<char>((bits >> held) & 0xFF);
        }
    }
    return out;
}

}  // namespace

void TerminalScreen::Buffer::reset(std::size_t columns, std::size_t rows) {
    // Matches an all-default buffer: identity row mapping, every row blank and ASCII with extent
    // 0, and no written rows.
    cells.assign(columns * rows, TerminalCell{});
    row_of.resize(rows);
    std::iota(row_of.begin(), row_of.end(), std::uint32_t{0});
    blank.assign(rows, 1);
    extent.assign(rows, 0);
    ascii.assign(rows, 1);
    written = 0;
}

TerminalScreen::TerminalScreen(std::size_t columns, std::size_t rows)
    : columns_(std::max<std::size_t>(columns, 1)), rows_(std::max<std::size_t>(rows, 1)), blank_row_(columns_) {
    // main_ must exist before reset(), which erases rows through active_.
    main_.reset(columns_, rows_);
    reset();
}

void TerminalScreen::reset() {
    if (active_ != &main_) {
        active_ = &main_;
    }
    // The alternate buffer is discarded; being empty again, it is rebuilt at the current size by
    // the next switch to it.
    alternate_ = Buffer{};
    pen_ = Pen{};
    erase_rows(0, rows_);
    cursor_column_ = 0;
    cursor_row_ = 0;
    pending_wrap_ = false;
    scroll_top_ = 0;
    scroll_bottom_ = rows_ - 1;
    pen_ = Pen{};
    modes_ = TerminalModes{};
    saved_main_ = SavedCursor{};
    saved_alternate_ = SavedCursor{};
    g0_ = g1_ = Charset::Ascii;
    shifted_ = false;
    tab_stops_.assign(columns_, 0);
    // Stops fall every 8 columns from column 8: at 80 columns that is 8, 16, ... 72.
    for (std::size_t c = kTabWidth; c < columns_; c += kTabWidth) {
        tab_stops_[c] = 1;
    }
    last_printed_ = 0;
}

std::vector<std::vector<TerminalCell>> TerminalScreen::snapshot_rows() const {
    std::vector<std::vector<TerminalCell>> rows;
    rows.reserve(rows_);
    for (std::size_t r = 0; r < rows_; ++r) {
        const TerminalCell* data = row_data(r);
        // row_data follows row_of, so the copies come out in screen order and not in storage
        // order.
        rows.emplace_back(data, data + columns_);
    }
    return rows;
}

std::vector<std::vector<TerminalCell>> TerminalScreen::view_rows() const {
    const std::size_t offset = view_offset();
    // With no offset the view is the live screen; otherwise each view row is the absolute line
    // view_top_line() + r, and lines past the end come out blank.
    if (offset == 0) return snapshot_rows();
    std::vector<std::vector<TerminalCell>> rows(rows_, std::vector<TerminalCell>(columns_));
    const std::uint64_t top = view_top_line();
    for (std::size_t r = 0; r < rows_; ++r) (void)line_cells(top + r, rows[r]);
    return rows;
}

void TerminalScreen::set_view_offset(std::size_t lines) {
    // The alternate screen is never scrolled back, and the offset can be no larger than the number
    // of kept lines.
    view_offset_ = alternate_screen() ? 0 : std::min(lines, scrollback_.size());
}

bool TerminalScreen::line_cells(std::uint64_t line, std::vector<TerminalCell>& out) const {
    // out is blanked first, so a line that is not found (false) still gives a full row of default
    // cells.
    out.assign(columns_, TerminalCell{});
    if (line < first_line()) return false;
    const std::uint64_t i = line - first_line();
    const std::size_t history = visible_history();
    // Indices below visible_history() are scrollback lines; the next rows_ indices are screen rows
    // from the top.
    if (i < history) {
        scrollback_.expand(static_cast<std::size_t>(i), out.data(), columns_);
        return true;
    }
    if (i - history >= rows_) return false;
    const TerminalCell* data = row_data(static_cast<std::size_t>(i - history));
    std::copy(data, data + columns_, out.begin());
    return true;
}

std::string TerminalScreen::line_text(std::uint64_t line, std::size_t from, std::size_t to) const {
    std::vector<TerminalCell> cells;
    std::string text;
    if (!line_cells(line, cells)) return text;
    to = std::min(to, columns_);
    std::size_t kept = 0;  // the length of `text` up to its last character that is not a blank
    for (std::size_t c = from; c < to; ++c) {
        const TerminalCell& cell = cells[c];
        // Continuations are skipped, so a wide character is emitted once.
        if (cell.width == 0) continue;
        platform::utf8::append(text, cell.character);
        if (cell.combining != 0) platform::utf8::append(text, cell.combining);
        // kept marks the end of the last non-blank character, so trailing blanks are cut: cells
        // "ab  " give "ab". A from at or past to gives an empty string.
        if (cell.character != U' ' || cell.combining != 0) kept = text.size();
    }
    text.resize(kept);
    return text;
}

void TerminalScreen::resize(std::size_t columns, std::size_t rows) {
    columns = std::max<std::size_t>(columns, 1);
    rows = std::max<std::size_t>(rows, 1);
    if (columns == columns_ && rows == rows_) return;
    // Rows that would leave the bottom of the main screen with the cursor on them go off the
    // top instead, as the scrollback's newest lines.
    std::size_t shift = 0;
    // With the cursor on row 30 and 24 new rows, shift is 7, so rows 0 to 6 leave the top and the
    // cursor lands on row 23.
    if (cursor_row_ >= rows) shift = cursor_row_ + 1 - rows;
    // Only the main screen feeds the scrollback, but the skip still applies when the alternate
    // buffer is active.
    if (shift > 0 && active_ == &main_) {
        for (std::size_t r = 0; r < shift; ++r) scrollback_.push(row_data(r), columns_);
    }
    const auto rebuild = [&](Buffer& buffer, bool active_buffer) {
        // An alternate buffer never used stays empty and is not built.
        if (buffer.cells.empty()) return;
        Buffer next;
        next.reset(columns, rows);
        const std::size_t skip = active_buffer ? shift : 0;
        const std::size_t keep_columns = std::min(columns, columns_);
        for (std::size_t r = 0; r + skip < rows_ && r < rows; ++r) {
            const std::size_t from_row = buffer.row_of[r + skip];
            // Blank rows are left as the default rows that next.reset made.
            if (buffer.blank[from_row]) continue;
            const TerminalCell* from = buffer.cells.data() + from_row * columns_;
            TerminalCell* to = next.cells.data() + r * columns;
            std::copy(from, from + keep_columns, to);
            // A wide character cut at the new right edge is blanked.
            if (keep_columns < columns_ && from[keep_columns].width == 0) {
                to[keep_columns - 1].character = U' ';
                to[keep_columns - 1].combining = 0;
                to[keep_columns - 1].width = 1;
            }
            // Copied rows are flagged written, not ASCII and full width, so later erases and
            // scrollback pushes take the paths that read every cell.
            next.blank[r] = 0;
            next.ascii[r] = 0;
            next.extent[r] = static_cast<std::uint16_t>(std::min<std::size_t>(columns, 0xFFFF));
            ++next.written;
        }
        buffer = std::move(next);
    };
    rebuild(main_, active_ == &main_);
    rebuild(alternate_, active_ == &alternate_);
    const std::size_t old_columns = columns_;
    columns_ = columns;
    rows_ = rows;
    blank_row_.assign(columns_, TerminalCell{});
    tab_stops_.resize(columns_, 0);
    // Existing stops are kept and stops are added only in the new columns, from the first multiple
    // of 8 at or past the old width: from 80 to 100 columns adds 80, 88 and 96.
    for (std::size_t c = (old_columns + kTabWidth - 1) / kTabWidth * kTabWidth; c < columns_; c += kTabWidth) {
        tab_stops_[c] = 1;
    }
    // The cursor moves up with the shifted rows, then is clamped to the new grid.
    cursor_row_ = std::min(cursor_row_ - std::min(cursor_row_, shift), rows_ - 1);
    cursor_column_ = std::min(cursor_column_, columns_ - 1);
    // A pending wrap survives only while the cursor is still in the last column.
    pending_wrap_ = pending_wrap_ && cursor_column_ == columns_ - 1;
    scroll_top_ = 0;
    scroll_bottom_ = rows_ - 1;
    view_offset_ = std::min(view_offset_, scrollback_.size());
}

std::string TerminalScreen::take_replies() {
    std::string out;
    // Swapping hands back the queued bytes and leaves the queue empty in one step.
    out.swap(replies_);
    return out;
}

std::optional<std::string> TerminalScreen::take_clipboard_write() {
    std::optional<std::string> out;
    out.swap(clipboard_write_);
    return out;
}

void TerminalScreen::reply(std::string_view bytes) {
    // A reply that would pass the cap is dropped whole, so the queue never holds part of a
    // sequence.
    if (replies_.size() + bytes.size() <= kMaxReplyBytes) {
        replies_ += bytes;
    }
}

// ---- Cells

// Erased cells take the current background colour and nothing else.
TerminalCell TerminalScreen::blank_cell() const {
    TerminalCell blank;
    blank.background = pen_.background;
    return blank;
}

// Half a wide character cannot stand alone: when [from, to) of `row` is about to change,
// a wide character cut at either edge is blanked whole.
void TerminalScreen::fix_wide_edges(std::size_t row, std::size_t from, std::size_t to) {
    TerminalCell* cells = row_data(row);
    // With a wide character in columns 4 and 5, a change starting at 5 turns column 4 into a
    // narrow space; a change ending before a continuation turns that continuation into a narrow
    // space instead.
    if (from < columns_ && from > 0 && cells[from].width == 0) {
        cells[from - 1].character = U' ';
        cells[from - 1].combining = 0;
        cells[from - 1].width = 1;
    }
    if (to < columns_ && to > from && cells[to].width == 0) {
        cells[to].character = U' ';
        cells[to].width = 1;
    }
}

void TerminalScreen::erase_cells(std::size_t row, std::size_t from, std::size_t to) {
    to = std::min(to, columns_);
    if (from >= to) {
        return;
    }
    const TerminalCell blank = blank_cell();
    // Plain means the blank is exactly the default cell, that is the pen's background is the
    // default.
    const bool plain = blank == TerminalCell{};
    std::uint8_t& row_blank = active_->blank[active_->row_of[row]];
    // A plain erase of a row already blank changes nothing.
    if (plain && row_blank) {
        return;
    }
    fix_wide_edges(row, from, to);
    TerminalCell* cells = row_data(row);
    if (plain) {
        // Past the row's extent the cells are default blanks already.
        const std::size_t end = std::min<std::size_t>(to, active_->extent[active_->row_of[row]]);
        if (from < end) {
            std::memcpy(static_cast<void*>(cells + from), blank_row_.data(), (end - from) * sizeof(TerminalCell));
        }
    } else {
        std::fill(cells + from, cells + to, blank);
    }
    // A full-row plain erase puts the row back in its blank state; since a blank row returned
    // earlier, written is lowered only for a row that was counted.
    if (plain && from == 0 && to == columns_) {
        row_blank = 1;
        active_->extent[active_->row_of[row]] = 0;
        active_->ascii[active_->row_of[row]] = 1;
        --active_->written;
    } else if (!plain) {
        // A coloured erase leaves non-default cells, so the row counts as written.
        mark_written(row);
    }  // default blanks written into a row leave its extent and plain text as they were
}

void TerminalScreen::erase_rows(std::size_t from, std::size_t to) {
    // No written row and a default background means every row already is a default blank.
    if (active_->written == 0 && pen_.background == TerminalColor::default_color()) {
        return;  // nothing to erase: a flood of clears costs no more than the bytes
    }
    for (std::size_t r = from; r < to; ++r) {
        erase_cells(r, 0, columns_);
    }
}

void TerminalScreen::scroll_up(std::size_t top, std::size_t bottom, std::size_t n) {
    const std::size_t height = bottom - top + 1;
    n = std::min(n, height);
    // Lines leaving the top of the main screen are kept; a region below the top keeps none.
    if (active_ == &main_ && top == 0) {
        for (std::size_t r = 0; r < n; ++r) {
            const std::uint32_t storage = active_->row_of[r];
            const std::size_t extent =
                active_->blank[storage] ? 0 : std::min<std::size_t>(active_->extent[storage], columns_);
            if (active_->ascii[storage]) {
                scrollback_.push_ascii(row_data(r), extent);
            } else {
                scrollback_.push(row_data(r), extent);
            }
        }
        // While the user is scrolled back, the offset grows by the lines added so the view stays
        // on the same text, up to the kept size.
        if (view_offset_ > 0) view_offset_ = std::min(view_offset_ + n, scrollback_.size());
    }
    auto first = active_->row_of.begin() + static_cast<std::ptrdiff_t>(top);
    // Rotating row_of moves the top n storage rows to the bottom of the region: with top 0, bottom
    // 23 and n 1, row 23 now maps to the old row 0, which erase_rows then clears.
    std::rotate(first, first + static_cast<std::ptrdiff_t>(n), first + static_cast<std::ptrdiff_t>(height));
    erase_rows(bottom + 1 - n, bottom + 1);
}

void TerminalScreen::scroll_down(std::size_t top, std::size_t bottom, std::size_t n) {
    const std::size_t height = bottom - top + 1;
    n = std::min(n, height);
    auto first = active_->row_of.begin() + static_cast<std::ptrdiff_t>(top);
    // The bottom n storage rows are rotated to the top of the region and cleared there.
    std::rotate(first, first + static_cast<std::ptrdiff_t>(height - n), first + static_cast<std::ptrdiff_t>(height));
    erase_rows(top, top + n);
}

// Index and reverse index end a pending wrap only when the cursor moves; after a scroll
// the next character still wraps first.
void TerminalScreen::linefeed() {
    if (cursor_row_ == scroll_bottom_) {
        scroll_up(scroll_top_, scroll_bottom_, 1);
    } else if (cursor_row_ + 1 < rows_) {
        ++cursor_row_;
        pending_wrap_ = false;
    }
}

void TerminalScreen::reverse_index() {
    if (cursor_row_ == scroll_top_) {
        scroll_down(scroll_top_, scroll_bottom_, 1);
    } else if (cursor_row_ > 0) {
        --cursor_row_;
        pending_wrap_ = false;
    }
}

// The cursor rests on the last column after filling it and goes to the next line only when another
// character arrives.
void TerminalScreen::wrap_if_pending() {
    if (pending_wrap_) {
        pending_wrap_ = false;
        cursor_column_ = 0;
        linefeed();
    }
}

void TerminalScreen::insert_blanks(std::size_t n) {
    pending_wrap_ = false;
    n = std::min(n, columns_ - cursor_column_);
    fix_wide_edges(cursor_row_, cursor_column_, columns_);
    TerminalCell* cells = row_data(cursor_row_);
    // Cells shift right by n, and the n cells past the right edge are lost.
    std::copy_backward(cells + cursor_column_, cells + columns_ - n, cells + columns_);
    std::fill(cells + cursor_column_, cells + cursor_column_ + n, blank_cell());
    // After the shift a wide character at the last column has lost its continuation.
    if (cells[columns_ - 1].width == 2) {  // a wide character pushed half off the edge
        cells[columns_ - 1].character = U' ';
        cells[columns_ - 1].width = 1;
    }
    mark_written(cursor_row_);
}

void TerminalScreen::delete_chars(std::size_t n) {
    pending_wrap_ = false;
    n = std::min(n, columns_ - cursor_column_);
    fix_wide_edges(cursor_row_, cursor_column_, cursor_column_ + n);
    TerminalCell* cells = row_data(cursor_row_);
    // Cells shift left by n, and the freed cells on the right take blank_cell, the pen's
    // background.
    std::copy(cells + cursor_column_ + n, cells + columns_, cells + cursor_column_);
    std::fill(cells + columns_ - n, cells + columns_, blank_cell());
    mark_written(cursor_row_);
}

// ---- Printing

char32_t TerminalScreen::translate(char32_t character) const {
    const Charset set = shifted_ ? g1_ : g0_;
    // Only 0x5F to 0x7E are replaced; the index character - 0x5F runs from 0 to 31, the table's
    // size.
    if (set == Charset::DecGraphics && character >= 0x5F && character <= 0x7E) {
        return kDecGraphics[character - 0x5F];
    }
    return character;
}

void TerminalScreen::attach_combining(char32_t mark) {
    std::size_t column;
    // With a wrap pending the cursor still sits on the cell just written; otherwise that cell is
    // left of the cursor.
    if (pending_wrap_) {
        column = cursor_column_;
    } else if (cursor_column_ > 0) {
        column = cursor_column_ - 1;
    } else {
        return;  // nothing before it on the row
    }
    TerminalCell* cells = row_data(cursor_row_);
    // A mark after a wide character belongs on its first cell, not on the continuation.
    if (cells[column].width == 0 && column > 0) {
        --column;
    }
    // Only the first mark is kept; later ones on the same cell are dropped.
    if (cells[column].combining == 0) {
        cells[column].combining = mark;
        mark_written(cursor_row_, column + 1);
    }
}

void TerminalScreen::put_wide_or_narrow(char32_t character, int width) {
    const auto w = static_cast<std::size_t>(width);
    if (w > columns_) {
        return;  // a wide character on a one-column screen has nowhere to go
    }
    wrap_if_pending();
    // A wide character at column 79 of 80 does not fit: with auto wrap it moves to the next line,
    // without it is placed at column 78.
    if (cursor_column_ + w > columns_) {
        if (modes_.auto_wrap) {
            cursor_column_ = 0;
            linefeed();
        } else {
            cursor_column_ = columns_ - w;
        }
    }
    if (modes_.insert) {
        insert_blanks(w);
    }
    fix_wide_edges(cursor_row_, cursor_column_, cursor_column_ + w);
    TerminalCell* cells = row_data(cursor_row_);
    // A new character takes the pen's colours and clears any mark the cell held.
    TerminalCell cell{
        pen_.foreground, pen_.bold, character, pen_.background, pen_.attributes, static_cast<std::uint8_t>(w), 0};
    cells[cursor_column_] = cell;
    if (w == 2) {
        cell.character = U' ';
        cell.width = 0;
        cells[cursor_column_ + 1] = cell;
    }
    mark_written(cursor_row_, cursor_column_ + w);
    cursor_column_ += w;
    // The cursor stays on the last column; without auto wrap no wrap is pending, so the next
    // character overwrites that column.
    if (cursor_column_ >= columns_) {
        cursor_column_ = columns_ - 1;
        pending_wrap_ = modes_.auto_wrap;
    }
}

void TerminalScreen::print(char32_t character) {
    character = translate(character);
    // Code points below U+0300, where the combining diacritical marks begin, are taken as narrow
    // without a lookup.
    const int width = character < 0x300 ? 1 : char_width(character);
    if (width == 0) {
        attach_combining(character);
        return;
    }
    put_wide_or_narrow(character, width);
    // Marks return before this, so CSI b repeats the last spacing character.
    last_printed_ = character;
}

namespace {

// A narrow cell as three little-endian 8-byte words: foreground and bold; character and
// background; attributes, width and combining mark. Plain text is most of what a terminal
// receives, so printing builds these words in registers from the pen and merges each
// character into the middle one; building a cell on the stack and reading it back as words
// would stall on every run.
constexpr bool kCellIsThreeWords = std::endian::native == std::endian::little && sizeof(TerminalCell) == 24 &&
                                   sizeof(TerminalColor) == 4 && sizeof(bool) == 1 &&
                                   offsetof(TerminalCell, foreground) == 0 && offsetof(TerminalCell, bold) == 4 &&
                                   offsetof(TerminalCell, character) == 8 && offsetof(TerminalCell, background) == 12 &&
                                   offsetof(TerminalCell, attributes) == 16 && offsetof(TerminalCell, width) == 17 &&
                                   offsetof(TerminalCell, combining) == 20;

struct CellWords {
    std::uint64_t first;
    std::uint64_t middle;  // the character is 0
    std::uint64_t last;
};

CellWords narrow_cell_words(TerminalColor foreground, bool bold, TerminalColor background, std::uint8_t attributes) {
    // The pen's words with the character byte left 0: foreground in bytes 0 to 3, bold in byte 4,
    // background in bytes 12 to 15, attributes in byte 16 and width 1 in byte 17; padding and the
    // mark are written as zero.
    return {std::uint64_t{std::bit_cast<std::uint32_t>(foreground)} | (std::uint64_t{bold} << 32),
            std::uint64_t{std::bit_cast<std::uint32_t>(background)} << 32,
            std::uint64_t{attributes} | (std::uint64_t{1} << 8)};
}

// Writes `n` narrow cells with the characters of `text`.
void write_ascii_cells(TerminalCell* out, const char* text, std::size_t n, const CellWords& words) {
    auto* bytes = reinterpret_cast<unsigned char*>(out);
    for (std::size_t i = 0; i < n; ++i, bytes += sizeof(TerminalCell)) {
        // The byte goes in at offset 8, the character's low byte; the unsigned char cast keeps
        // bytes 0x80 and up from being sign-extended.
        const std::uint64_t middle = words.middle | static_cast<unsigned char>(text[i]);
        std::memcpy(bytes, &words.first, 8);
        std::memcpy(bytes + 8, &middle, 8);
        std::memcpy(bytes + 16, &words.last, 8);
    }
}

// Used when the cell layout differs from three words: each cell is copied from the style and given
// its character.
void write_ascii_cells(TerminalCell* out, const char* text, std::size_t n, const TerminalCell& style) {
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = style;
        out[i].character = static_cast<unsigned char>(text[i]);
    }
}

}  // namespace

void TerminalScreen::print_ascii(std::string_view run) {
    if (run.empty()) {
        return;
    }
    // Graphics translation, insert mode and the clamping used without auto wrap are all handled by
    // print one character at a time.
    if ((shifted_ ? g1_ : g0_) != Charset::Ascii || modes_.insert || !modes_.auto_wrap) {
        for (const char c : run) {
            print(static_cast<unsigned char>(c));
        }
        return;
    }
    const CellWords words = narrow_cell_words(pen_.foreground, pen_.bold, pen_.background, pen_.attributes);
    const TerminalCell style{pen_.foreground, pen_.bold, U' ', pen_.background, pen_.attributes, 1, 0};
    const bool default_rendition = style == TerminalCell{};
    // Set at the start, since the loop below consumes the run.
    last_printed_ = static_cast<unsigned char>(run.back());
    while (!run.empty()) {
        wrap_if_pending();
        // A run is written one row at a time: 100 bytes with the cursor at 70 of 80 writes 10,
        // leaves a wrap pending, then wraps and writes 80 on the next line.
        const std::size_t n = std::min(run.size(), columns_ - cursor_column_);
        TerminalCell* row = row_data(cursor_row_);
        const std::size_t to = cursor_column_ + n;
        // fix_wide_edges is called only when an edge of the range lands on a continuation.
        if (row[cursor_column_].width == 0 || (to < columns_ && row[to].width == 0)) {
            fix_wide_edges(cursor_row_, cursor_column_, to);
        }
        if constexpr (kCellIsThreeWords) {
            write_ascii_cells(row + cursor_column_, run.data(), n, words);
        } else {
            write_ascii_cells(row + cursor_column_, run.data(), n, style);
        }
        mark_written(cursor_row_, to, default_rendition);
        cursor_column_ += n;
        if (cursor_column_ >= columns_) {
            cursor_column_ = columns_ - 1;
            // Set without checking the mode, since the slow path above handled auto wrap off.
            pending_wrap_ = true;
        }
        run.remove_prefix(n);
    }
}

// ---- Cursor

void TerminalScreen::move_to(std::size_t row, std::size_t column) {
    cursor_row_ = std::min(row, rows_ - 1);
    cursor_column_ = std::min(column, columns_ - 1);
    pending_wrap_ = false;
}

// Addresses count from the top of the scrolling region and stay inside it in origin mode.
void TerminalScreen::move_to_origin(std::size_t row, std::size_t column) {
    if (modes_.origin) {
        // In origin mode row 0 is the region's top and rows past its bottom are clamped to it.
        move_to(std::min(scroll_top_ + row, scroll_bottom_), column);
    } else {
        move_to(row, column);
    }
}

// A tab in the last column, pending wrap or not, changes nothing.
void TerminalScreen::tab_forward(std::size_t n) {
    if (cursor_column_ + 1 < columns_) {
        pending_wrap_ = false;
    }
    // Each tab moves to the next stop, or to the last column when none is left: from column 3 with
    // stops at 8 and 16, two tabs reach 16.
    while (n-- > 0 && cursor_column_ + 1 < columns_) {
        ++cursor_column_;
        while (cursor_column_ + 1 < columns_ && !tab_stops_[cursor_column_]) {
            ++cursor_column_;
        }
    }
}

void TerminalScreen::tab_backward(std::size_t n) {
    pending_wrap_ = false;
    while (n-- > 0 && cursor_column_ > 0) {
        --cursor_column_;
        while (cursor_column_ > 0 && !tab_stops_[cursor_column_]) {
            --cursor_column_;
        }
    }
}

void TerminalScreen::save_cursor() {
    SavedCursor& saved = alternate_screen() ? saved_alternate_ : saved_main_;
    // Each screen has its own saved state, holding the pen, origin mode and both character sets
    // along with the position.
    saved = {cursor_column_, cursor_row_, pending_wrap_, pen_, modes_.origin, g0_, g1_, shifted_};
}

void TerminalScreen::restore_cursor() {
    const SavedCursor& saved = alternate_screen() ? saved_alternate_ : saved_main_;
    // Clamped because a resize may have shrunk the grid since the save.
    cursor_column_ = std::min(saved.column, columns_ - 1);
    cursor_row_ = std::min(saved.row, rows_ - 1);
    pending_wrap_ = saved.pending_wrap;
    pen_ = saved.pen;
    modes_.origin = saved.origin;
    g0_ = saved.g0;
    g1_ = saved.g1;
    shifted_ = saved.shifted;
}

void TerminalScreen::switch_screen(bool alternate, bool clear) {
    Buffer* target = alternate ? &alternate_ : &main_;
    // The alternate buffer is made on first use at the current size; resize rebuilds it only after
    // that.
    if (alternate && alternate_.cells.empty()) {
        alternate_.reset(columns_, rows_);
    }
    active_ = target;
    if (clear) {
        erase_rows(0, rows_);
    }
}

// ---- Controls and sequences

void TerminalScreen::execute(std::uint8_t control) {
    switch (control) {
    case 8:  // backspace; from the pending-wrap state it leaves the last column
        pending_wrap_ = false;
        if (cursor_column_ > 0) {
            --cursor_column_;
        }
        break;
    case 9: tab_forward(1); break;
    case 10:  // line feed, vertical tab, form feed: no carriage return
    case 11:
    case 12: linefeed(); break;
    case 13:
        cursor_column_ = 0;
        pending_wrap_ = false;
        break;
    case 14:  // shift out: G1
        shifted_ = true;
        break;
    case 15:  // shift in: G0
        shifted_ = false;
        break;
    default:  // bell and the rest
        break;
    }
}

void TerminalScreen::esc_dispatch(std::string_view intermediates, std::uint8_t final_byte) {
    if (intermediates.size() == 1) {
        // A final '0' selects the graphics set and any other final byte selects ASCII.
        const Charset set = final_byte == '0' ? Charset::DecGraphics : Charset::Ascii;
        switch (intermediates[0]) {
        case '(': g0_ = set; break;
        case ')': g1_ = set; break;
        case '#':
            if (final_byte == '8') {  // screen alignment test: fill with E
                scroll_top_ = 0;
                scroll_bottom_ = rows_ - 1;
                for (std::size_t r = 0; r < rows_; ++r) {
                    // Default colours and rendition with the character E, narrow.
                    std::fill_n(row_data(r), columns_, TerminalCell{{}, false, U'E'});
                    mark_written(r);
                }
                move_to(0, 0);
            }
            break;
        default: break;
        }
        return;
    }
    if (!intermediates.empty()) {
        return;
    }
    switch (final_byte) {
    case '7': save_cursor(); break;
    case '8': restore_cursor(); break;
    case 'D': linefeed(); break;
    case 'E':  // a carriage return and a line feed: the cursor moves, so no wrap is pending
        cursor_column_ = 0;
        pending_wrap_ = false;
        linefeed();
        break;
    case 'M': reverse_index(); break;
    // Sets a tab stop at the cursor column.
    case 'H': tab_stops_[cursor_column_] = 1; break;
    case 'c': reset(); break;
    case '=': modes_.application_keypad = true; break;
    case '>': modes_.application_keypad = false; break;
    default: break;
    }
}

void TerminalScreen::osc_dispatch(std::string_view payload) {
    // The payload is the command, a semicolon, then its text; anything without a semicolon is
    // ignored.
    const std::size_t semicolon = payload.find(';');
    if (semicolon == std::string_view::npos) {
        return;
    }
    const std::string_view command = payload.substr(0, semicolon);
    std::string_view text = payload.substr(semicolon + 1);
    if (command == "0" || command == "2") {
        if (text.size() > kMaxTitleBytes) {
            std::size_t cut = kMaxTitleBytes;
            // Stepping back past UTF-8 continuation bytes (10xxxxxx) makes the cut fall at the
            // start of a character, so no character is split.
            while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
                --cut;
            }
            text = text.substr(0, cut);
        }
        title_.assign(text);
    } else if (command == "52" && allow_clipboard_write_) {
        // "52;<selections>;<base64>"; a query ("?") is never answered.
        const std::size_t data_at = text.find(';');
        if (data_at == std::string_view::npos) {
            return;
        }
        const std::string_view data = text.substr(data_at + 1);
        if (data == "?") {
            return;
        }
        // Text that is not base64 is ignored; valid text replaces any write not yet taken.
        if (auto decoded = decode_base64(data)) {
            clipboard_write_ = std::move(*decoded);
        }
    }
}

void TerminalScreen::set_dec_mode(std::int32_t mode, bool on) {
    switch (mode) {
    case 1: modes_.application_cursor = on; break;
    case 6:
        modes_.origin = on;
        // Switching origin mode on or off homes the cursor.
        move_to_origin(0, 0);
        break;
    case 7: modes_.auto_wrap = on; break;
    case 25: modes_.cursor_visible = on; break;
    case 47: switch_screen(on, false); break;
    case 1047:  // cleared on entry (in the current background) and on leaving
        // Leaving 1047 clears the alternate screen before returning to the main one.
        if (!on && alternate_screen()) {
            erase_rows(0, rows_);
        }
        // Entering clears only when not already on the alternate screen, so repeating the sequence
        // keeps its content.
        switch_screen(on, on && !alternate_screen());
        break;
    case 1048:
        if (on) {
            save_cursor();
        } else {
            restore_cursor();
        }
        break;
    case 1049:  // 1048 and 47 together; the alternate screen is cleared on entry
        if (on) {
            // The save happens before the switch, so it lands in the main screen's slot.
            save_cursor();
            switch_screen(true, !alternate_screen());
        } else {
            // Switching back first makes restore_cursor read the main screen's slot.
            switch_screen(false, false);
            restore_cursor();
        }
        break;
    // Turning off any one of the three tracking modes turns tracking off, whichever was on.
    case 1000: modes_.mouse = on ? MouseTracking::Clicks : MouseTracking::Off; break;
    case 1002: modes_.mouse = on ? MouseTracking::Drags : MouseTracking::Off; break;
    case 1003: modes_.mouse = on ? MouseTracking::Motion : MouseTracking::Off; break;
    case 1004: modes_.focus_events = on; break;
    case 1006: modes_.sgr_mouse = on; break;
    case 2004: modes_.bracketed_paste = on; break;
    default: break;
    }
}

void TerminalScreen::set_mode(const CsiParams& params, bool on) {
    // Each parameter is applied: with the '?' marker it is a DEC mode, and with no marker only
    // mode 4 (insert) is known.
    for (std::size_t i = 0; i < params.size(); ++i) {
        const std::int32_t mode = params.param(i, 0);
        if (params.private_marker() == '?') {
            set_dec_mode(mode, on);
        } else if (params.private_marker() == 0 && mode == 4) {
            modes_.insert = on;
        }
    }
}

void TerminalScreen::device_status(const CsiParams& params) {
    const std::int32_t what = params.param(0, 0);
    if (what == 5 && params.private_marker() == 0) {
        reply("\x1b[0n");
    } else if (what == 6) {
        // In origin mode the row is reported relative to the region's top; rows and columns are
        // 1-based, so row 10 under a top of 5 reports row 6.
        const std::size_t row = modes_.origin && cursor_row_ >= scroll_top_ ? cursor_row_ - scroll_top_ : cursor_row_;
        reply(fmt::format("\x1b[{}{};{}R", params.private_marker() == '?' ? "?" : "", row + 1, cursor_column_ + 1));
    }
}

void TerminalScreen::csi_dispatch(const CsiParams& params, std::uint8_t final_byte) {
    const char marker = params.private_marker();
    // With intermediates only the soft reset is handled; the rest are ignored.
    if (!params.intermediates().empty()) {
        if (params.intermediates() == "!" && final_byte == 'p' && marker == 0) {  // soft reset
            modes_.cursor_visible = true;
            modes_.origin = false;
            modes_.auto_wrap = true;
            modes_.insert = false;
            modes_.application_cursor = false;
            modes_.application_keypad = false;
            scroll_top_ = 0;
            scroll_bottom_ = rows_ - 1;
            pen_ = Pen{};
            g0_ = g1_ = Charset::Ascii;
            shifted_ = false;
            (alternate_screen() ? saved_alternate_ : saved_main_) = SavedCursor{};
        }
        return;
    }
    switch (final_byte) {
    case 'h': set_mode(params, true); return;
    case 'l': set_mode(params, false); return;
    case 'n': device_status(params); return;
    case 'c':
        // Only a query with no parameter or 0 is answered.
        if (params.param(0, 0) != 0) {
            return;
        }
        if (marker == 0) {
            reply("\x1b[?62;22c");  // a VT220-class terminal with ANSI colour
        } else if (marker == '>') {
            reply("\x1b[>1;10;0c");
        }
        return;
    case 'J':
    case 'K':
        // The '?' marker is accepted for J and K and erased the same way as without it.
        if (marker != 0 && marker != '?') {
            return;
        }
        break;
    default:
        if (marker != 0) {
            return;  // private sequences this screen does not know
        }
        break;
    }
    // Parameter values are at most kMaxParamValue, so the sums below cannot overflow.
    const std::size_t n = count_of(params);
    switch (final_byte) {
    case '@': insert_blanks(n); break;
    case 'A': {
        // Up stops at the region's top when the cursor is at or below it, and at row 0 above it:
        // from row 10 with top 5, 20 up gives row 5.
        const std::size_t limit = cursor_row_ >= scroll_top_ ? scroll_top_ : 0;
        move_to(cursor_row_ >= limit + n ? cursor_row_ - n : limit, cursor_column_);
        break;
    }
    case 'B':
    case 'e': {
        // Down stops at the region's bottom when the cursor is at or above it, and at the last row
        // below it.
        const std::size_t limit = cursor_row_ <= scroll_bottom_ ? scroll_bottom_ : rows_ - 1;
        move_to(std::min(limit, cursor_row_ + n), cursor_column_);
        break;
    }
    case 'C':
    case 'a': move_to(cursor_row_, cursor_column_ + n); break;
    case 'D': move_to(cursor_row_, cursor_column_ > n ? cursor_column_ - n : 0); break;
    case 'E': {
        const std::size_t limit = cursor_row_ <= scroll_bottom_ ? scroll_bottom_ : rows_ - 1;
        move_to(std::min(limit, cursor_row_ + n), 0);
        break;
    }
    case 'F': {
        const std::size_t limit = cursor_row_ >= scroll_top_ ? scroll_top_ : 0;
        move_to(cursor_row_ >= limit + n ? cursor_row_ - n : limit, 0);
        break;
    }
    case 'G':
    // Columns, like rows in H, f and d, are 1-based, so a default or 0 gives column 0.
    case '`': move_to(cursor_row_, n - 1); break;
    case 'H':
    case 'f': move_to_origin(n - 1, count_of(params, 1) - 1); break;
    case 'd': move_to_origin(n - 1, cursor_column_); break;
    case 'I': tab_forward(n); break;
    case 'Z': tab_backward(n); break;
    case 'J': {
        const std::int32_t which = params.param(0, 0);
        if (which == 0) {
            erase_cells(cursor_row_, cursor_column_, columns_);
            // From the cursor: the rest of its row, then every row below.
            erase_rows(cursor_row_ + 1, rows_);
        } else if (which == 1) {
            erase_rows(0, cursor_row_);
            erase_cells(cursor_row_, 0, cursor_column_ + 1);
        } else if (which == 2) {
            erase_rows(0, rows_);
        } else if (which == 3) {
            // 3 clears the kept lines and returns the view to the live screen.
            scrollback_.clear();  // the saved lines
            view_offset_ = 0;
        }
        break;
    }
    case 'K': {
        const std::int32_t which = params.param(0, 0);
        if (which == 0) {
            erase_cells(cursor_row_, cursor_column_, columns_);
        } else if (which == 1) {
            erase_cells(cursor_row_, 0, cursor_column_ + 1);
        } else if (which == 2) {
            erase_cells(cursor_row_, 0, columns_);
        }
        break;
    }
    case 'L':
        // Inserting lines pushes the rows from the cursor down within the region; outside the
        // region nothing happens.
        if (cursor_row_ >= scroll_top_ && cursor_row_ <= scroll_bottom_) {
            scroll_down(cursor_row_, scroll_bottom_, n);
            cursor_column_ = 0;
            pending_wrap_ = false;
        }
        break;
    case 'M':
        if (cursor_row_ >= scroll_top_ && cursor_row_ <= scroll_bottom_) {
            // The region here starts at the cursor row, so only deleting from row 0 of the main
            // screen sends lines to the scrollback.
            scroll_up(cursor_row_, scroll_bottom_, n);
            cursor_column_ = 0;
            pending_wrap_ = false;
        }
        break;
    case 'P': delete_chars(n); break;
    case 'S': scroll_up(scroll_top_, scroll_bottom_, n); break;
    case 'T':
        // A second parameter makes the sequence ignored.
        if (params.size() <= 1) {
            scroll_down(scroll_top_, scroll_bottom_, n);
        }
        break;
    case 'X': erase_cells(cursor_row_, cursor_column_, cursor_column_ + n); break;
    case 'b':
        // 0 means nothing has been printed since the last reset, so there is nothing to repeat.
        if (last_printed_ != 0) {
            const char32_t repeated = last_printed_;
            for (std::size_t i = 0; i < n; ++i) {
                put_wide_or_narrow(repeated, char_width(repeated) == 2 ? 2 : 1);
            }
        }
        break;
    case 'g': {
        const std::int32_t which = params.param(0, 0);
        if (which == 0) {
            tab_stops_[cursor_column_] = 0;
        } else if (which == 3) {
            std::fill(tab_stops_.begin(), tab_stops_.end(), 0);
        }
        break;
    }
    case 'm': select_graphic_rendition(params); break;
    case 'r': {
        const auto top = static_cast<std::size_t>(count_of(params, 0));
        const auto asked_bottom = static_cast<std::size_t>(params.param(1, 0));
        // The top defaults to 1 and a bottom of 0 means the last row; a region of 5;10 becomes
        // rows 4 to 9, and a top not above the bottom leaves the region as it was.
        const std::size_t bottom = asked_bottom == 0 ? rows_ : std::min(asked_bottom, rows_);
        if (top < bottom && bottom <= rows_) {
            scroll_top_ = top - 1;
            scroll_bottom_ = bottom - 1;
            // Setting the region homes the cursor, relative to the region in origin mode.
            move_to_origin(0, 0);
        }
        break;
    }
    case 's': save_cursor(); break;
    case 'u': restore_cursor(); break;
    default: break;
    }
}

// Extended colours come as "38;5;n" / "38;2;r;g;b" (separate parameters) or as
// "38:5:n" / "38:2:[colour space]:r:g:b" (sub-parameters of one).
void TerminalScreen::select_graphic_rendition(const CsiParams& params) {
    // No parameters at all is a full reset of the pen.
    if (params.size() == 0) {
        pen_ = Pen{};
        return;
    }
    // Colour components are clamped to 0 to 255.
    const auto value = [](std::int32_t v) { return static_cast<std::uint8_t>(v < 0 ? 0 : std::min(v, 255)); };
    for (std::size_t i = 0; i < params.size(); ++i) {
        const std::int32_t v = params.param(i, 0);
        if (v == 38 || v == 48 || v == 58) {
            std::optional<TerminalColor> color;
            const auto subs = params.sub_params(i);
            if (subs.size() > 1) {
                if (subs[1] == 5 && subs.size() >= 3 && subs[2] >= 0 && subs[2] <= 255) {
                    color = TerminalColor::indexed(value(subs[2]));
                } else if (subs[1] == 2 && subs.size() >= 5) {
                    // Six or more sub-parameters include a colour-space slot, so 38:2::10:20:30
                    // reads red from position 3.
                    const std::size_t at = subs.size() >= 6 ? 3 : 2;
                    color = TerminalColor::rgb(value(subs[at]), value(subs[at + 1]), value(subs[at + 2]));
                }
            } else if (params.param(i + 1, 0) == 5 && i + 2 < params.size()) {
                const std::int32_t index = params.param(i + 2, 0);
                if (index <= 255) {
                    color = TerminalColor::indexed(value(index));
                }
                i += 2;
            } else if (params.param(i + 1, 0) == 2 && i + 4 < params.size()) {
                color = TerminalColor::rgb(value(params.param(i + 2, 0)), value(params.param(i + 3, 0)),
                                           value(params.param(i + 4, 0)));
                i += 4;
            } else {
                // Parsing stops here, so later parameters in the same sequence are not applied.
                return;  // malformed: the rest cannot be read reliably
            }
            if (color && v == 38) {
                pen_.foreground = *color;
            } else if (color && v == 48) {
                pen_.background = *color;
            }  // 58, the underline colour, is read and not drawn
            continue;
        }
        switch (v) {
        case 0: pen_ = Pen{}; break;
        case 1: pen_.bold = true; break;
        case 2: pen_.attributes |= attr::kDim; break;
        case 3: pen_.attributes |= attr::kItalic; break;
        case 4: {
            const auto subs = params.sub_params(i);
            // 4:0 turns underline off; 4 with any other sub-parameter turns it on.
            if (subs.size() > 1 && subs[1] == 0) {
                pen_.attributes &= static_cast<std::uint8_t>(~attr::kUnderline);
            } else {
                pen_.attributes |= attr::kUnderline;
            }
            break;
        }
        case 5:
        case 6: pen_.attributes |= attr::kBlink; break;
        case 7: pen_.attributes |= attr::kInverse; break;
        case 8: pen_.attributes |= attr::kHidden; break;
        case 9: pen_.attributes |= attr::kStrike; break;
        case 21: pen_.attributes |= attr::kUnderline; break;
        case 22:
            pen_.bold = false;
            pen_.attributes &= static_cast<std::uint8_t>(~attr::kDim);
            break;
        case 23: pen_.attributes &= static_cast<std::uint8_t>(~attr::kItalic); break;
        case 24: pen_.attributes &= static_cast<std::uint8_t>(~attr::kUnderline); break;
        case 25: pen_.attributes &= static_cast<std::uint8_t>(~attr::kBlink); break;
        case 27: pen_.attributes &= static_cast<std::uint8_t>(~attr::kInverse); break;
        case 28: pen_.attributes &= static_cast<std::uint8_t>(~attr::kHidden); break;
        case 29: pen_.attributes &= static_cast<std::uint8_t>(~attr::kStrike); break;
        case 39: pen_.foreground = TerminalColor::default_color(); break;
        case 49: pen_.background = TerminalColor::default_color(); break;
        default:
            if (v >= 30 && v <= 37) {
                pen_.foreground = TerminalColor::indexed(static_cast<std::uint8_t>(v - 30));
            } else if (v >= 40 && v <= 47) {
                pen_.background = TerminalColor::indexed(static_cast<std::uint8_t>(v - 40));
            } else if (v >= 90 && v <= 97) {
                // 90 to 97 and 100 to 107 select the bright colours 8 to 15.
                pen_.foreground = TerminalColor::indexed(static_cast<std::uint8_t>(v - 82));
            } else if (v >= 100 && v <= 107) {
                pen_.background = TerminalColor::indexed(static_cast<std::uint8_t>(v - 92));
            }
            break;
        }
    }
}

}  // namespace remote::vt
