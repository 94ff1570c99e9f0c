/*
 * Keeps the lines that leave the top of a terminal screen as packed byte records in a deque of
 * large blocks, with a deque of small Line headers that point into them. push and push_ascii each
 * call make_room first, which may drop the oldest line, then take bytes at the end of the newest
 * block from allocate and copy the characters, runs and marks in. drop_oldest lowers the oldest
 * block's line count and frees that block once it holds no kept line. expand undoes the packing
 * into TerminalCells for display. The scratch vectors are members, so repeated pushes reuse their
 * capacity instead of allocating.
 */
#include "vt/scrollback.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>

namespace remote::vt {

namespace {

// Stands for the second cell of a wide character: beyond every code point.
constexpr char32_t kContinuation = 0x110000;
// The usual block size; a line that needs more than this gets a block of exactly its own size (see
// allocate).
constexpr std::size_t kBlockBytes = 64 * 1024;

}  // namespace

std::uint8_t* Scrollback::allocate(std::size_t bytes) {
    // A new block is opened whenever the newest one cannot hold all `bytes`, and the tail of the
    // old one is left unused: with 65536 bytes, 64000 used and 2000 asked for, only 1536 are free,
    // so a fresh block is made.
    if (blocks_.empty() || blocks_.back().size - blocks_.back().used < bytes) {
        Block block;
        block.size = std::max(kBlockBytes, bytes);
        // The bytes are left uninitialised; push and push_ascii write every byte they ask for
        // before expand can read it.
        block.data = std::make_unique_for_overwrite<std::uint8_t[]>(block.size);
        blocks_.push_back(std::move(block));
    }
    Block& block = blocks_.back();
    std::uint8_t* at = block.data.get() + block.used;
    block.used += bytes;
    // Each call is exactly one line, even a zero-byte one, so this count stays in step with what
    // drop_oldest subtracts.
    ++block.lines;
    return at;
}

void Scrollback::drop_oldest() {
    lines_.pop_front();
    // dropped_ only grows, so the absolute number dropped() + i of a kept line never changes as
    // older lines go.
    ++dropped_;
    // Lines are in their blocks in order: the oldest line is in the oldest block.
    if (--blocks_.front().lines == 0 && blocks_.size() > 1) blocks_.pop_front();
}

bool Scrollback::make_room() {
    // A limit of 0 keeps nothing; the callers return before allocating.
    if (limit_ == 0) return false;
    // The drop happens before the append, so the size never exceeds the limit: at 10000 of 10000
    // the oldest goes and the new line makes 10000 again.
    if (lines_.size() >= limit_) drop_oldest();
    return true;
}

void Scrollback::push_ascii(const TerminalCell* cells, std::size_t columns) {
    if (!make_room()) return;
    // The count is capped so that it fits Line::characters, a 16-bit field.
    std::size_t used = std::min<std::size_t>(columns, 0xFFFF);
    while (used > 0 && cells[used - 1].character == U' ') --used;
    Line line;
    line.characters = static_cast<std::uint16_t>(used);
    line.narrow = true;
    // One byte per character and no runs or marks, so line.runs and line.marks stay 0 and expand
    // draws every cell in the default rendition.
    std::uint8_t* at = allocate(used);
    line.data = at;
    // Eight characters a step, stored as one word: the loads are independent and there is a
    // store per eight cells rather than per cell.
    std::size_t c = 0;
    // Byte k of the word must land at at[c + k], which holds only on little-endian machines;
    // elsewhere the byte loop below writes the whole line.
    if constexpr (std::endian::native == std::endian::little) {
        for (; c + 8 <= used; c += 8) {
            std::uint64_t word = 0;
            for (std::size_t k = 0; k < 8; ++k) {
                word |= std::uint64_t{static_cast<std::uint8_t>(cells[c + k].character)} << (8 * k);
            }
            std::memcpy(at + c, &word, sizeof word);
        }
    }
    for (; c < used; ++c) at[c] = static_cast<std::uint8_t>(cells[c].character);
    lines_.push_back(line);
}

void Scrollback::push(const TerminalCell* cells, std::size_t columns) {
    if (!make_room()) return;
    columns = std::min<std::size_t>(columns, 0xFFFF);
    // Trailing default blanks are not kept. Each cell is tested without branches, field by
    // field (never the padding between them).
    const auto word = [](const void* at) {
        std::uint32_t value;
        std::memcpy(&value, at, sizeof value);
        return value;
    };
    const auto blank = [&](const TerminalCell& cell) {
        // Every term is zero only for a default blank: both colour words are 0 (the default colour
        // is the all-zero TerminalColor{}), the character is a space, there is no mark, bold or
        // attribute, and the width is 1.
        const std::uint32_t differs = word(&cell.foreground) | word(&cell.background) | (cell.character ^ U' ') |
                                      cell.combining | static_cast<std::uint32_t>(cell.bold) | cell.attributes |
                                      (cell.width ^ 1u);
        return differs == 0;
    };
    static_assert(TerminalColor::default_color() == TerminalColor{});
    std::size_t used = columns;
    while (used > 0 && blank(cells[used - 1])) --used;

    // Most lines are ASCII in one rendition: each cell is checked with a few word compares
    // and its character kept as one byte; the first other cell sends the line to the general
    // path below.
    narrow_.resize(used);
    runs_.clear();
    marks_.clear();
    bool narrow = true;
    // The fast path is compiled only when the cell layout matches the byte offsets its masks
    // assume; on any other layout every line takes the general path.
    if constexpr (sizeof(TerminalCell) == 24 && offsetof(TerminalCell, character) == 8 &&
                  offsetof(TerminalCell, background) == 12 && offsetof(TerminalCell, attributes) == 16 &&
                  offsetof(TerminalCell, width) == 17 && offsetof(TerminalCell, combining) == 20 &&
                  std::endian::native == std::endian::little) {
        // Each cell as three 8-byte words, the padding masked off: the foreground and bold;
        // the character and the background; the attributes, the width and the combining mark.
        constexpr std::uint64_t kFirst = 0x000000FF'FFFFFFFF;
        // Starting at zero matches the masked words of a default-rendition cell, so a line that
        // begins in the default rendition records no run at column 0 and expand's default
        // Rendition covers it.
        std::uint64_t previous0 = 0;
        std::uint64_t previous1 = 0;
        std::uint64_t previous2 = 0;
        const auto* bytes = reinterpret_cast<const unsigned char*>(cells);
        for (std::size_t c = 0; c < used; ++c, bytes += sizeof(TerminalCell)) {
            // Three separate loads: one wide load split through the stack would stall.
            std::uint64_t w0;
            std::uint64_t w1;
            std::uint64_t w2;
            std::memcpy(&w0, bytes, 8);
            std::memcpy(&w1, bytes + 8, 8);
            std::memcpy(&w2, bytes + 16, 8);
            // Nonzero when the character is 0x80 or above (bits 7 to 31 of the low half), the
            // width byte is not 1, or the mark in the top half is set; for example a character
            // 0xE9 sets bit 7 and sends the line to the general path.
            const std::uint64_t unusual = (w1 & 0xFFFFFF80) | (((w2 >> 8) & 0xFF) ^ 1) | (w2 >> 32);
            if (unusual != 0) [[unlikely]] {
                narrow = false;
                break;
            }
            // The character's low byte is the lowest byte of the middle word.
            narrow_[c] = static_cast<std::uint8_t>(w1);
            const std::uint64_t changed =
                ((w0 ^ previous0) & kFirst) | ((w1 ^ previous1) >> 32) | ((w2 ^ previous2) & 0xFF);
            if (changed != 0) [[unlikely]] {
                previous0 = w0;
                previous1 = w1;
                previous2 = w2;
                const TerminalCell& cell = cells[c];
                runs_.push_back({static_cast<std::uint16_t>(c),
                                 Rendition{cell.foreground, cell.background, cell.bold, cell.attributes}});
            }
        }
    } else {
        narrow = false;
    }
    // The general path starts over from column 0 because the fast path may have stopped partway;
    // its runs are rebuilt and only this path fills marks_.
    if (!narrow) {
        characters_.resize(used);
        runs_.clear();
        char32_t widest = 0;
        // A default Rendition to compare against means a default-rendition prefix records no run,
        // the same as on the fast path.
        Rendition current;
        for (std::size_t c = 0; c < used; ++c) {
            const TerminalCell& cell = cells[c];
            // Continuation cells are stored as kContinuation so that expand can rebuild width 0;
            // their own character (a space) is not kept.
            const char32_t character = cell.width == 0 ? kContinuation : cell.character;
            characters_[c] = character;
            widest |= character;
            // Marks are stored sparsely, each with its column, since most cells carry none.
            if (cell.combining != 0) marks_.push_back({static_cast<std::uint16_t>(c), cell.combining});
            const Rendition rendition{cell.foreground, cell.background, cell.bold, cell.attributes};
            if (rendition != current) {
                current = rendition;
                runs_.push_back({static_cast<std::uint16_t>(c), current});
            }
        }
    }

    Line line;
    line.characters = static_cast<std::uint16_t>(used);
    line.runs = static_cast<std::uint16_t>(runs_.size());
    line.marks = static_cast<std::uint16_t>(marks_.size());
    line.narrow = narrow;
    // For 80 used cells that is 80 bytes on a narrow line and 320 on a wide one; the runs and
    // marks follow with no alignment padding.
    const std::size_t character_bytes = used * (line.narrow ? 1 : sizeof(char32_t));
    const std::size_t bytes = character_bytes + runs_.size() * sizeof(Run) + marks_.size() * sizeof(Mark);
    std::uint8_t* at = allocate(bytes);
    line.data = at;
    // The guard keeps memcpy off the data pointer of an empty scratch vector.
    if (used > 0)
        std::memcpy(at, line.narrow ? static_cast<const void*>(narrow_.data()) : characters_.data(), character_bytes);
    at += character_bytes;
    if (!runs_.empty()) std::memcpy(at, runs_.data(), runs_.size() * sizeof(Run));
    at += runs_.size() * sizeof(Run);
    if (!marks_.empty()) std::memcpy(at, marks_.data(), marks_.size() * sizeof(Mark));
    lines_.push_back(line);
}

void Scrollback::clear() {
    // Every kept line counts as dropped, so absolute line numbers keep rising across a clear; with
    // all blocks freed, the next push opens a fresh block.
    dropped_ += lines_.size();
    lines_.clear();
    blocks_.clear();
}

void Scrollback::expand(std::size_t i, TerminalCell* out, std::size_t columns) const {
    // Filling first means an index out of range, or columns past the stored characters, come out
    // as default blanks.
    std::fill(out, out + columns, TerminalCell{});
    if (i >= lines_.size()) return;
    const Line& line = lines_[i];
    const auto character_at = [&](std::size_t c) -> char32_t {
        if (line.narrow) return line.data[c];
        char32_t character;
        // Records are packed back to back with no alignment, so a 4-byte character may start at
        // any address and is read with memcpy rather than through a char32_t pointer.
        std::memcpy(&character, line.data + c * sizeof(char32_t), sizeof character);
        return character;
    };
    // Runs and marks sit right after the characters, in the same order push wrote them.
    const std::uint8_t* runs = line.data + line.characters * (line.narrow ? 1 : sizeof(char32_t));
    const std::uint8_t* marks = runs + line.runs * sizeof(Run);
    const std::size_t n = std::min<std::size_t>(columns, line.characters);
    std::size_t next_run = 0;
    Run run;
    Rendition rendition;
    for (std::size_t c = 0; c < n; ++c) {
        // Runs were appended in column order, so one forward pass applies each run whose start is
        // at or before c and leaves the rest for later cells.
        while (next_run < line.runs) {
            std::memcpy(&run, runs + next_run * sizeof(Run), sizeof run);
            if (run.start > c) break;
            rendition = run.rendition;
            ++next_run;
        }
        TerminalCell& cell = out[c];
        cell.foreground = rendition.foreground;
        cell.background = rendition.background;
        cell.bold = rendition.bold;
        cell.attributes = rendition.attributes;
        const char32_t character = character_at(c);
        // The character stays the space written by the fill, as a continuation holds.
        if (character == kContinuation) {
            cell.width = 0;
        } else {
            cell.character = character;
            const bool wide = c + 1 < line.characters && character_at(c + 1) == kContinuation;
            // A wide character cut by a narrower screen is shown as a blank.
            if (wide && c + 1 >= columns) cell.character = U' ';
            // With 80 columns and a wide character stored at column 79 whose continuation is at
            // 80, c + 1 is not below columns, so the cell shows a blank of width 1.
            cell.width = wide && c + 1 < columns ? 2 : 1;
        }
    }
    for (std::size_t m = 0; m < line.marks; ++m) {
        Mark mark;
        std::memcpy(&mark, marks + m * sizeof(Mark), sizeof mark);
        // Marks past the cut are dropped with the cells they belong to.
        if (mark.column < n) out[mark.column].combining = mark.mark;
    }
}

std::size_t Scrollback::heap_bytes() const {
    // Counts whole block sizes, unused tails included, plus the Line headers; the scratch vectors
    // and the deques' own bookkeeping are not counted.
    std::size_t bytes = lines_.size() * sizeof(Line);
    for (const Block& block : blocks_) bytes += block.size;
    return bytes;
}

}  // namespace remote::vt
