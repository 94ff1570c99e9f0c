#include "vt/terminal_screen.h"

#include <algorithm>

namespace remote::vt {

TerminalScreen::TerminalScreen(std::size_t columns, std::size_t rows)
    : columns_(std::max<std::size_t>(columns, 1)),
      rows_(std::max<std::size_t>(rows, 1)),
      cells_(columns_ * rows_) {}

TerminalCell* TerminalScreen::row_data(std::size_t row) {
    std::size_t physical = top_ + row;
    if (physical >= rows_) {
        physical -= rows_;
    }
    return cells_.data() + physical * columns_;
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
    TerminalCell* data = row_data(row);
    std::fill(data, data + columns_, TerminalCell{});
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
    if (cursor_column_ >= columns_) {
        return;
    }
    TerminalCell* data = row_data(cursor_row_);
    std::fill(data + cursor_column_, data + columns_, TerminalCell{});
}

void TerminalScreen::print(char32_t character) {
    if (cursor_column_ >= columns_) {
        cursor_column_ = 0;
        linefeed();
    }
    row_data(cursor_row_)[cursor_column_] = TerminalCell{foreground_, bold_, character};
    ++cursor_column_;
}

void TerminalScreen::print_ascii(std::string_view run) {
    const TerminalCell blank{foreground_, bold_, U' '};
    while (!run.empty()) {
        if (cursor_column_ >= columns_) {
            cursor_column_ = 0;
            linefeed();
        }
        const std::size_t n = std::min(run.size(), columns_ - cursor_column_);
        TerminalCell* out = row_data(cursor_row_) + cursor_column_;
        for (std::size_t i = 0; i < n; ++i) {
            TerminalCell c = blank;
            c.character = static_cast<unsigned char>(run[i]);
            out[i] = c;
        }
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
                std::fill(cells_.begin(), cells_.end(), TerminalCell{});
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
