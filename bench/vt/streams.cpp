/*
 * Builds deterministic terminal output byte streams for the benchmarks. Each generator seeds a
 * fresh Lcg from the same constant, so a given byte count always yields the same text. Each
 * appends whole records until the requested size is reached, then cuts the string to exactly that
 * size, wherever the cut falls. The shared kWords table supplies the varied names, commands and
 * code words.
 */
#include "streams.h"

#include <cstdint>
#include <string>

#include <fmt/format.h>

namespace remote::vt::bench {

namespace {

// A small fixed generator so every run and both emulators see the same bytes.
class Lcg {
public:
    // One 64-bit linear congruential step; the upper 31 bits are returned because the low bits of
    // such a generator cycle quickly.
    std::uint32_t next() {
        state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<std::uint32_t>(state_ >> 33);
    }
    // Callers pass only positive n; the result lies in 0..n-1.
    std::uint32_t below(std::uint32_t n) { return next() % n; }

private:
    // Fixed seed, so every Lcg starts the same sequence.
    std::uint64_t state_ = 0x2545F4914F6CDD1DULL;
};

// Sixteen entries, matching the below(16) draws that index it.
const char* const kWords[] = {"alpha", "build",   "config", "daemon", "editor", "format",  "gadget", "header",
                              "index", "journal", "kernel", "lambda", "module", "network", "output", "parser"};

}  // namespace

std::string plain_ascii_stream(std::size_t bytes) {
    Lcg rng;
    std::string out;
    // The last line overshoots by at most 81 bytes (79 characters plus CR LF), which the extra 128
    // covers.
    out.reserve(bytes + 128);
    while (out.size() < bytes) {
        // Line lengths run from 10 to 79 columns.
        const std::uint32_t length = 10 + rng.below(70);
        for (std::uint32_t i = 0; i < length; ++i) {
            // Characters 0x20..0x7E: printable ASCII, no DEL.
            out += static_cast<char>(0x20 + rng.below(0x5F));
        }
        out += "\r\n";
    }
    out.resize(bytes);
    return out;
}

std::string coloured_listing_stream(std::size_t bytes) {
    Lcg rng;
    std::string out;
    out.reserve(bytes + 256);
    static const char* const kStyles[] = {"01;34", "01;32", "01;36", "00;33", "01;35", "0"};
    std::size_t column = 0;
    while (out.size() < bytes) {
        const char* word = kWords[rng.below(16)];
        const char* style = kStyles[rng.below(6)];
        const std::string name = fmt::format("{}{}", word, rng.below(100));
        // Only the visible name and its two trailing spaces count toward the 80-column limit, not
        // the escape bytes; at column 72 a nine-character name needs 83 columns, so the line
        // breaks first.
        if (column + name.size() + 2 > 80) {
            out += "\r\n";
            column = 0;
        }
        out += fmt::format("\x1b[{}m{}\x1b[0m  ", style, name);
        column += name.size() + 2;
    }
    out.resize(bytes);
    return out;
}

std::string redraw_stream(std::size_t bytes) {
    Lcg rng;
    std::string out;
    out.reserve(bytes + 4096);
    while (out.size() < bytes) {
        // Each frame starts from the home position and overwrites the screen rather than
        // scrolling.
        out += "\x1b[H";
        out += fmt::format("top - 12:{:02}:{:02} up 3 days,  load average: 0.{:02}, 0.{:02}\x1b[K\r\n", rng.below(60),
                           rng.below(60), rng.below(100), rng.below(100));
        out += fmt::format("Tasks: \x1b[1m{}\x1b[m total, \x1b[1m{}\x1b[m running\x1b[K\r\n", 100 + rng.below(200),
                           rng.below(9));
        out += "\x1b[K\r\n";
        // Row 4 is the column header in black on white, padded to the full 80 columns.
        out += fmt::format("\x1b[4;1H\x1b[30;47m{:<80}\x1b[m", "  PID USER      PR  NI    VIRT    RES  %CPU  COMMAND");
        for (int row = 5; row <= 24; ++row) {
            // About one row in four is drawn bold.
            const bool hot = rng.below(4) == 0;
            out += fmt::format("\x1b[{};1H{}{:5} user      20   0 {:7} {:6} {:5}.{} {}{}\x1b[K", row,
                               hot ? "\x1b[1m" : "", 1000 + rng.below(9000), rng.below(9999999), rng.below(999999),
                               rng.below(100), rng.below(10), kWords[rng.below(16)], hot ? "\x1b[m" : "");
        }
        // Erase below the cursor, clearing anything a longer earlier frame left.
        out += "\x1b[J";
    }
    out.resize(bytes);
    return out;
}

std::string region_scroll_stream(std::size_t bytes) {
    Lcg rng;
    std::string out;
    out.reserve(bytes + 4096);
    static const int kSyntax[] = {33, 130, 28, 61, 166, 244};
    // Switch to the alternate screen and limit scrolling to rows 1..23, leaving row 24 for the
    // status line.
    out += "\x1b[?1049h\x1b[1;23r";
    std::size_t line = 0;
    while (out.size() < bytes) {
        // Four moves in five go down; only those advance the line number shown.
        const bool down = rng.below(5) != 0;
        if (down) {
            out += "\x1b[23;1H\n\x1b[23;1H";  // scroll the region up, draw the new bottom line
            ++line;
        } else {
            out += "\x1b[1;1H\x1bM";  // scroll the region down, draw the new top line
        }
        out += fmt::format("\x1b[38;5;244m{:5} \x1b[m", line);
        // Text starts after the five-digit line number and its space; words are added until column
        // 70 is passed.
        std::size_t column = 6;
        while (column < 70) {
            const char* word = kWords[rng.below(16)];
            out += fmt::format("\x1b[38;5;{}m{}\x1b[m ", kSyntax[rng.below(6)], word);
            column += std::char_traits<char>::length(word) + 1;
        }
        out += "\x1b[K";
        // The status line sits outside the scroll region, so scrolling never moves it.
        out += fmt::format("\x1b[24;1H\x1b[7m src/file.cpp  line {:6}  col 1 \x1b[m\x1b[K", line);
    }
    out.resize(bytes);
    return out;
}

std::string editor_scroll_stream(std::size_t bytes) {
    Lcg rng;
    std::string out;
    out.reserve(bytes + 4096);
    out += "\x1b[?1049h\x1b[22;0;0t\x1b[>4;2m\x1b[?1h\x1b=\x1b[?2004h\x1b[1;24r\x1b[27m\x1b[m\x1b[H\x1b[2J\x1b[?25l";
    std::size_t line = 0;
    while (out.size() < bytes) {
        // Mostly forward, in runs, as a reader pages through a file.
        const bool forward = rng.below(4) != 0;
        // A run moves 1 to 30 lines in one direction.
        const std::uint32_t run = 1 + rng.below(30);
        // The size check also ends a run early once the budget is reached.
        for (std::uint32_t i = 0; i < run && out.size() < bytes; ++i) {
            if (forward) {
                // The region is narrowed only around the scroll and then reset to the whole
                // screen.
                out += "\x1b[1;23r\x1b[23;1H\r\n\x1b[1;24r\x1b[23;1H";
                ++line;
            } else {
                out += "\x1b[1;23r\x1b[1;1H\x1b[L\x1b[1;24r\x1b[1;1H";
            }
            const char* word = kWords[rng.below(16)];
            out += fmt::format(
                "\x1b[32mint\x1b[m {}_{}(\x1b[32mconst\x1b[m \x1b[32mchar\x1b[m *name) {{ \x1b[38;5;130mreturn\x1b[m "
                "lookup(name, \x1b[31m\"{}\"\x1b[m, \x1b[35m{}\x1b[m); }} \x1b[34m// {}\x1b[m",
                word, line, kWords[rng.below(16)], rng.below(1000), kWords[rng.below(16)]);
        }
        // The status line is written once per run, and the cursor is then returned to row 23.
        out += fmt::format("\x1b[24;63H{},1\x1b[10C{}%\x1b[23;1H", line, line % 100);
    }
    out.resize(bytes);
    return out;
}

}  // namespace remote::vt::bench
