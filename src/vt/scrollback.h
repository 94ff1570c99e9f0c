#pragma once
// Lines that scrolled off the top of the main screen, kept compactly: one code point per
// cell up to the last cell that is not a default blank, the renditions as runs, and the
// combining marks apart. At 200 columns a line costs a few hundred bytes where its cells
// would cost 4.8 KB. The oldest line goes when the limit is reached.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "vt/terminal_cell.h"

namespace remote::vt {

class Scrollback {
public:
    static constexpr std::size_t kDefaultLimit = 10'000;

    explicit Scrollback(std::size_t limit = kDefaultLimit) : limit_(limit) {}

    // Keeps `columns` cells as the newest line, dropping the oldest when full.
    void push(const TerminalCell* cells, std::size_t columns);
    void clear();

    std::size_t size() const { return lines_.size(); }
    std::size_t limit() const { return limit_; }
    // Lines dropped off the oldest end since the start: line `i` is the `dropped() + i`th
    // line ever kept, which stays its number while newer lines arrive.
    std::uint64_t dropped() const { return dropped_; }
    // Line `i` (0 the oldest kept) written into `out[0, columns)`: cut or padded with blanks.
    void expand(std::size_t i, TerminalCell* out, std::size_t columns) const;
    // The bytes the kept lines hold on the heap (their capacities), for the memory bound.
    std::size_t heap_bytes() const;

private:
    struct Rendition {
        TerminalColor foreground;
        TerminalColor background;
        bool bold = false;
        std::uint8_t attributes = 0;
        friend bool operator==(const Rendition&, const Rendition&) = default;
    };
    struct Run {
        std::uint16_t start = 0;  // the first cell in this rendition
        Rendition rendition;
    };
    struct Mark {
        std::uint16_t column = 0;
        char32_t mark = 0;
    };
    struct Line {
        std::vector<char32_t> characters;  // kContinuation for the second cell of a wide one
        std::vector<Run> runs;
        std::vector<Mark> marks;
    };

    std::size_t limit_;
    std::uint64_t dropped_ = 0;
    std::deque<Line> lines_;
};

}  // namespace remote::vt
