#include "vt/terminal_screen.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>
#include <type_traits>

namespace remote::vt {

TerminalScreen::TerminalScreen(std::size_t columns, std::size_t rows)
    : columns_(std::max<std::size_t>(columns, 1)),
      rows_(std::max<std::size_t>(rows, 1)),
      cells_(columns_ * rows_),
      blank_row_(columns_),
      row_blank_(rows_, 1) {}

TerminalCell* TerminalScreen::row_data(std::size_t row) {
    return cells_.data() + physical_row(row) * columns_;
}

const TerminalCell* TerminalScreen::row_data(std::size_t row) const {
    return const_cast<TerminalScreen*>(this)->row_data(row);
}

std::vector<std::vector<TerminalCell>> TerminalScreen::snapshot_rows() const {
    std::vector<std::vector<TerminalCell>> rows;
    rows.reserve(rows_);
    for (std::size_t r = 0; r < rows_; ++r) {
        const TerminalCell* data = row_data(r);
        rows.emplace_back(data, data + columns_);
    }
    return rows;
}

void TerminalScreen::blank_row(std::size_t row) {
    std::uint8_t& blank = row_blank_[physical_row(row)];
    if (blank) {
        return;
    }
    std::copy(blank_row_.begin(), blank_row_.end(), row_data(row));
    blank = 1;
}

void TerminalScreen::clear_screen() {
    // Clearing a screen that nothing was written to since the last clear is free; after a
    // little output only the rows written are erased.
    if (screen_blank_) {
        return;
    }
    if (written_rows_.size() <= rows_) {
        for (const std::size_t physical : written_rows_) {
            if (!row_blank_[physical]) {
                std::copy(blank_row_.begin(), blank_row_.end(), cells_.data() + physical * columns_);
                row_blank_[physical] = 1;
            }
        }
    } else {
        for (std::size_t r = 0; r < rows_; ++r) {
            blank_row(r);
        }
    }
    written_rows_.clear();
    screen_blank_ = true;
}

void TerminalScreen::linefeed() {
    if (cursor_row_ + 1 < rows_) {
        ++cursor_row_;
        return;
    }
    // Scroll: the old top row becomes the new, blank bottom row.
    top_ = top_ + 1 == rows_ ? 0 : top_ + 1;
    blank_row(rows_ - 1);
}

void TerminalScreen::erase_to_end_of_line() {
    if (cursor_column_ >= columns_ || row_blank_[physical_row(cursor_row_)]) {
        return;
    }
    if (cursor_column_ == 0) {
        blank_row(cursor_row_);
        return;
    }
    std::copy(blank_row_.begin() + static_cast<std::ptrdiff_t>(cursor_column_), blank_row_.end(),
              row_data(cursor_row_) + cursor_column_);
}

void TerminalScreen::print(char32_t character) {
    if (cursor_column_ >= columns_) {
        cursor_column_ = 0;
        linefeed();
    }
    row_data(cursor_row_)[cursor_column_] = TerminalCell{foreground_, bold_, character};
    mark_written(cursor_row_);
    ++cursor_column_;
}

namespace {

static_assert(std::is_trivially_copyable_v<TerminalCell>);

// Writes `n` cells with the attributes of `style` and the characters of `text`. Plain text
// is most of what a terminal receives, so each cell is written as one 8-byte word.
void write_ascii_cells(TerminalCell* out, const char* text, std::size_t n, TerminalCell style) {
    if constexpr (sizeof(TerminalCell) == 8 && offsetof(TerminalCell, character) == 4 &&
                  std::endian::native == std::endian::little) {
        style.character = 0;
        std::uint64_t attributes;
        std::memcpy(&attributes, &style, sizeof attributes);
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint64_t word = attributes | (std::uint64_t{static_cast<unsigned char>(text[i])} << 32);
            std::memcpy(static_cast<void*>(out + i), &word, sizeof word);
        }
    } else {
        for (std::size_t i = 0; i < n; ++i) {
            style.character = static_cast<unsigned char>(text[i]);
            out[i] = style;
        }
    }
}

}  // namespace

void TerminalScreen::print_ascii(std::string_view run) {
    const TerminalCell style{foreground_, bold_, U' '};
    while (!run.empty()) {
        if (cursor_column_ >= columns_) {
            cursor_column_ = 0;
            linefeed();
        }
        const std::size_t n = std::min(run.size(), columns_ - cursor_column_);
        write_ascii_cells(row_data(cursor_row_) + cursor_column_, run.data(), n, style);
        mark_written(cursor_row_);
        cursor_column_ += n;
        run.remove_prefix(n);
    }
}

void TerminalScreen::execute(std::uint8_t control) {
    switch (control) {
        case 8:  // backspace
            if (cursor_column_ > 0) {
                --cursor_column_;
            }
            break;
        case 9:  // horizontal tab: the next multiple of 8, never past the last column
            cursor_column_ = std::min(columns_ - 1, cursor_column_ / 8 * 8 + 8);
            break;
        case 10:  // line feed, vertical tab, form feed: no carriage return
        case 11:
        case 12:
            linefeed();
            break;
        case 13:
            cursor_column_ = 0;
            break;
        default:  // bell and the rest
            break;
    }
}

void TerminalScreen::csi_dispatch(const CsiParams& params, std::uint8_t final_byte) {
    // Parameter values are at most kMaxParamValue, so the sums below cannot overflow.
    const auto first = static_cast<std::size_t>(params.param(0, 0));
    const std::size_t n = first == 0 ? 1 : first;
    switch (final_byte) {
        case 'A':
            cursor_row_ = cursor_row_ > n ? cursor_row_ - n : 0;
            break;
        case 'B':
            cursor_row_ = std::min(rows_ - 1, cursor_row_ + n);
            break;
        case 'C':
            cursor_column_ = std::min(columns_ - 1, cursor_column_ + n);
            break;
        case 'D':
            cursor_column_ = cursor_column_ > n ? cursor_column_ - n : 0;
            break;
        case 'G':
            cursor_column_ = std::min(columns_ - 1, n - 1);
            break;
        case 'H':
        case 'f': {
            const auto column = static_cast<std::size_t>(params.param(1, 0));
            cursor_row_ = std::min(rows_ - 1, n - 1);
            cursor_column_ = std::min(columns_ - 1, (column == 0 ? 1 : column) - 1);
            break;
        }
        case 'J':
            if (first == 2 || first == 3) {
                clear_screen();
            } else {
                erase_to_end_of_line();
            }
            break;
        case 'K':
            if (first == 2) {
                blank_row(cursor_row_);
            } else {
                erase_to_end_of_line();
            }
            break;
        case 'm':
            select_graphic_rendition(params);
            break;
        default:
            break;
    }
}

// Each parameter is taken on its own, so the numbers of an extended colour written with
// semicolons act as separate codes.
void TerminalScreen::select_graphic_rendition(const CsiParams& params) {
    if (params.size() == 0) {
        foreground_ = TerminalColor::default_color();
        bold_ = false;
        return;
    }
    for (std::size_t i = 0; i < params.size(); ++i) {
        const std::int32_t v = params.param(i, 0);
        if (v == 0) {
            foreground_ = TerminalColor::default_color();
            bold_ = false;
        } else if (v == 1) {
            bold_ = true;
        } else if (v == 22) {
            bold_ = false;
        } else if (v >= 30 && v <= 37) {
            foreground_ = TerminalColor::indexed(static_cast<std::uint8_t>(v - 30));
        } else if (v == 39) {
            foreground_ = TerminalColor::default_color();
        } else if (v >= 90 && v <= 97) {
            foreground_ = TerminalColor::indexed(static_cast<std::uint8_t>(v - 82));
        }
    }
}

}  // namespace remote::vt
