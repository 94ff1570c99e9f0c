#include "vt/scrollback.h"

#include <algorithm>

namespace remote::vt {

namespace {

// Stands for the second cell of a wide character: beyond every code point.
constexpr char32_t kContinuation = 0x110000;

}  // namespace

void Scrollback::push(const TerminalCell* cells, std::size_t columns) {
    if (limit_ == 0) return;
    columns = std::min<std::size_t>(columns, 0xFFFF);
    // The oldest line's storage is reused once the limit is reached: no allocation then.
    Line line;
    if (lines_.size() >= limit_) {
        line = std::move(lines_.front());
        lines_.pop_front();
        ++dropped_;
        line.characters.clear();
        line.runs.clear();
        line.marks.clear();
    }
    std::size_t used = columns;
    while (used > 0 && cells[used - 1] == TerminalCell{}) --used;
    // Counted first, so that each vector takes exactly what it holds.
    std::size_t runs = 0;
    std::size_t marks = 0;
    for (std::size_t c = 0; c < used; ++c) {
        const TerminalCell& cell = cells[c];
        const TerminalCell& before = c == 0 ? TerminalCell{} : cells[c - 1];
        runs += cell.foreground != before.foreground || cell.background != before.background ||
                cell.bold != before.bold || cell.attributes != before.attributes;
        marks += cell.combining != 0;
    }
    line.characters.reserve(used);
    line.runs.reserve(runs);
    line.marks.reserve(marks);
    for (std::size_t c = 0; c < used; ++c) {
        const TerminalCell& cell = cells[c];
        line.characters.push_back(cell.width == 0 ? kContinuation : cell.character);
        if (cell.combining != 0) line.marks.push_back({static_cast<std::uint16_t>(c), cell.combining});
        const Rendition rendition{cell.foreground, cell.background, cell.bold, cell.attributes};
        if (line.runs.empty() ? rendition != Rendition{} : line.runs.back().rendition != rendition) {
            line.runs.push_back({static_cast<std::uint16_t>(c), rendition});
        }
    }
    lines_.push_back(std::move(line));
}

void Scrollback::clear() {
    dropped_ += lines_.size();
    lines_.clear();
}

void Scrollback::expand(std::size_t i, TerminalCell* out, std::size_t columns) const {
    std::fill(out, out + columns, TerminalCell{});
    if (i >= lines_.size()) return;
    const Line& line = lines_[i];
    const std::size_t n = std::min(columns, line.characters.size());
    std::size_t run = 0;
    Rendition rendition;
    for (std::size_t c = 0; c < n; ++c) {
        while (run < line.runs.size() && line.runs[run].start <= c) rendition = line.runs[run++].rendition;
        TerminalCell& cell = out[c];
        cell.foreground = rendition.foreground;
        cell.background = rendition.background;
        cell.bold = rendition.bold;
        cell.attributes = rendition.attributes;
        const char32_t character = line.characters[c];
        if (character == kContinuation) {
            cell.width = 0;
        } else {
            cell.character = character;
            const bool wide = c + 1 < line.characters.size() && line.characters[c + 1] == kContinuation;
            // A wide character cut by a narrower screen is shown as a blank.
            if (wide && c + 1 >= columns) cell.character = U' ';
            cell.width = wide && c + 1 < columns ? 2 : 1;
        }
    }
    for (const Mark& mark : line.marks) {
        if (mark.column < n) out[mark.column].combining = mark.mark;
    }
}

std::size_t Scrollback::heap_bytes() const {
    std::size_t bytes = 0;
    for (const Line& line : lines_) {
        bytes += line.characters.capacity() * sizeof(char32_t) + line.runs.capacity() * sizeof(Run) +
                 line.marks.capacity() * sizeof(Mark);
    }
    return bytes;
}

}  // namespace remote::vt
