// Arbitrary bytes through the parser and the screen. The first two bytes choose the screen
// size and the chunk length; the rest is fed once whole and once in chunks. Both screens
// must keep exactly rows x columns cells and the cursor in range, and end up identical.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "vt/terminal_screen.h"

namespace {

void check_shape(const remote::vt::TerminalScreen& screen, std::size_t columns, std::size_t rows) {
    const auto snapshot = screen.snapshot_rows();
    if (snapshot.size() != rows || screen.rows() != rows || screen.columns() != columns) {
        std::abort();
    }
    for (const auto& row : snapshot) {
        if (row.size() != columns) {
            std::abort();
        }
    }
    if (screen.cursor_column() > columns || screen.cursor_row() >= rows) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    // Sizes from 0 (taken as 1) to 15 x 7 keep wrapping and scrolling frequent.
    const std::size_t asked_columns = data[0] & 0x0F;
    const std::size_t asked_rows = (data[0] >> 4) & 0x07;
    const std::size_t chunk = 1 + data[1] % 7;
    const std::span<const std::uint8_t> bytes(data + 2, size - 2);
    const std::size_t columns = asked_columns == 0 ? 1 : asked_columns;
    const std::size_t rows = asked_rows == 0 ? 1 : asked_rows;

    remote::vt::TerminalScreen whole(asked_columns, asked_rows);
    whole.feed(bytes);
    check_shape(whole, columns, rows);

    remote::vt::TerminalScreen chunked(asked_columns, asked_rows);
    for (std::size_t at = 0; at < bytes.size(); at += chunk) {
        chunked.feed(bytes.subspan(at, std::min(chunk, bytes.size() - at)));
        check_shape(chunked, columns, rows);
    }
    if (whole.snapshot_rows() != chunked.snapshot_rows() || whole.cursor_column() != chunked.cursor_column() ||
        whole.cursor_row() != chunked.cursor_row() || whole.current_foreground() != chunked.current_foreground() ||
        whole.current_bold() != chunked.current_bold()) {
        std::abort();
    }
    return 0;
}
