#pragma once
// Lines that scrolled off the top of the main screen, kept compactly: one code point per
// cell up to the last cell that is not a default blank (one byte each for a line of ASCII),
// the renditions as runs, and the combining marks apart. Lines are appended one after the
// other into blocks of 64 KiB, so that a flood of output writes memory in sequence; a block
// is freed once every line in it was dropped. At 200 columns a line costs at most about
// 3.2 KB where its cells would cost 4.8 KB. The oldest line goes when the limit is reached.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "vt/terminal_cell.h"

namespace remote::vt {

class Scrollback {
public:
    static constexpr std::size_t kDefaultLimit = 10'000;

    explicit Scrollback(std::size_t limit = kDefaultLimit) : limit_(limit) {}

    // Keeps `columns` cells as the newest line, dropping the oldest when full.
    void push(const TerminalCell* cells, std::size_t columns);
    // The same for a line the caller knows holds only narrow ASCII characters in the default
    // rendition with no marks: only the characters are read.
    void push_ascii(const TerminalCell* cells, std::size_t columns);
    void clear();

    std::size_t size() const { return lines_.size(); }
    std::size_t limit() const { return limit_; }
    // Lines dropped off the oldest end since the start: line `i` is the `dropped() + i`th
    // line ever kept, which stays its number while newer lines arrive.
    std::uint64_t dropped() const { return dropped_; }
    // Line `i` (0 the oldest kept) written into `out[0, columns)`: cut or padded with blanks.
    void expand(std::size_t i, TerminalCell* out, std::size_t columns) const;
    // The bytes the scrollback holds on the heap, for the memory bound.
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
    // Where a line's bytes are: its characters (1 or 4 bytes each), then its runs, then its
    // marks, each copied in and out with memcpy.
    struct Line {
        const std::uint8_t* data = nullptr;
        std::uint16_t characters = 0;
        std::uint16_t runs = 0;
        std::uint16_t marks = 0;
        bool narrow = false;  // one byte per character
    };
    struct Block {
        std::unique_ptr<std::uint8_t[]> data;
        std::size_t size = 0;
        std::size_t used = 0;
        std::size_t lines = 0;  // lines still kept in it
    };

    // Room for `bytes` at the end of the newest block (a new block when it has none).
    std::uint8_t* allocate(std::size_t bytes);
    void drop_oldest();
    // Makes room for the newest line, dropping the oldest when full; false when nothing is kept.
    bool make_room();

    std::size_t limit_;
    std::uint64_t dropped_ = 0;
    std::deque<Line> lines_;
    std::deque<Block> blocks_;
    // Scratch for push, reused.
    std::vector<std::uint8_t> narrow_;
    std::vector<char32_t> characters_;
    std::vector<Run> runs_;
    std::vector<Mark> marks_;
};

}  // namespace remote::vt
