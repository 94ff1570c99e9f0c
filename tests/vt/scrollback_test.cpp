#include <malloc.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vt/screen_text.h"
#include "vt/terminal_screen.h"

namespace remote::vt {
namespace {

using testing::row_text;

// Prints lines "0".."n-1", one per row.
void print_numbered(TerminalScreen& screen, int n) {
    for (int i = 0; i < n; ++i) screen.feed((i == 0 ? "" : "\r\n") + std::to_string(i));
}

std::vector<std::string> view_text(const TerminalScreen& screen) {
    std::vector<std::string> out;
    for (std::size_t r = 0; r < screen.rows(); ++r) out.push_back(screen.line_text(screen.view_top_line() + r));
    return out;
}

TEST(Scrollback, LinesLeavingTheTopAreKeptInOrder) {
    TerminalScreen screen(10, 3);
    print_numbered(screen, 7);
    ASSERT_EQ(screen.scrollback().size(), 4u);
    EXPECT_EQ(screen.line_text(screen.first_line()), "0");
    EXPECT_EQ(screen.line_text(screen.first_line() + 3), "3");
    EXPECT_EQ(screen.line_text(screen.first_line() + 4), "4");  // the top row
    EXPECT_EQ(screen.line_count(), 7u);

    // Scrolled back two lines, the view shows 2, 3, 4; new output keeps it on those lines.
    screen.set_view_offset(2);
    EXPECT_EQ(view_text(screen), (std::vector<std::string>{"2", "3", "4"}));
    screen.feed("\r\n7");
    EXPECT_EQ(screen.view_offset(), 3u);
    EXPECT_EQ(view_text(screen), (std::vector<std::string>{"2", "3", "4"}));
    const auto rows = screen.view_rows();
    EXPECT_EQ(rows[0][0].character, U'2');
    // The offset stops at the oldest line.
    screen.set_view_offset(100);
    EXPECT_EQ(screen.view_offset(), screen.scrollback().size());
    EXPECT_EQ(view_text(screen).front(), "0");
    screen.set_view_offset(0);
    EXPECT_EQ(view_text(screen), (std::vector<std::string>{"5", "6", "7"}));
}

TEST(Scrollback, KeepsRenditionsWideAndCombiningCharacters) {
    TerminalScreen screen(8, 2);
    // Red "a", a wide character, "e" with a combining acute, then a blank line.
    screen.feed(
        "\x1b[31ma\x1b[0m\xe4\xb8\xad"
        "e\xcc\x81\x1b[44m \x1b[0m\r\n\r\nx");
    ASSERT_EQ(screen.scrollback().size(), 1u);
    std::vector<TerminalCell> kept;
    ASSERT_TRUE(screen.line_cells(screen.first_line(), kept));
    EXPECT_EQ(kept[0].character, U'a');
    EXPECT_EQ(kept[0].foreground, TerminalColor::indexed(1));
    EXPECT_EQ(kept[1].character, U'\u4E2D');
    EXPECT_EQ(kept[1].width, 2);
    EXPECT_EQ(kept[2].width, 0);
    EXPECT_EQ(kept[3].character, U'e');
    EXPECT_EQ(kept[3].combining, U'\u0301');
    EXPECT_EQ(kept[3].foreground, TerminalColor::default_color());
    EXPECT_EQ(kept[4].background, TerminalColor::indexed(4));
    EXPECT_EQ(kept[5], TerminalCell{});
    EXPECT_EQ(screen.line_text(screen.first_line()),
              "a\xe4\xb8\xad"
              "e\xcc\x81");
}

// Lines are kept cell for cell however they were written: plain text goes to the scrollback
// by a shorter path than lines with renditions, marks or wide characters, and a row flips
// between the two as it is written, erased and reused. A screen of three rows must keep the
// same lines as one tall enough never to scroll.
TEST(Scrollback, KeepsEachLineAsTheScreenHadIt) {
    const std::vector<std::string> lines = {
        "plain text",
        "\x1b[31mred\x1b[m and plain",
        "abc\x1b[42m\x1b[K\x1b[mx",
        "wide \xe4\xb8\xad end",
        "e\xcc\x81 mark",
        "\x1b[1mbold\x1b[m\r\x1b[2Kplain again",
        "\x1b[7minverse\x1b[m\r\x1b[Kplain",
        "ab\x1b[44m\x1b[1K\x1b[m",
        "abcdef\x1b[3D\x1b[2@X",
        "trailing   ",
        "\x1b(0lqk\x1b(B",
        "12345678901234",
        "",
        "   lead",
        "\x1b[44m \x1b[m",
        "abcdefgh\x1b[4D\x1b[K",
    };
    constexpr std::size_t kColumns = 12;
    TerminalScreen small(kColumns, 3);
    TerminalScreen tall(kColumns, 80);
    for (int pass = 0; pass < 2; ++pass) {  // the second pass writes over rows the first used
        for (const std::string& line : lines) {
            small.feed(line + "\r\n");
            tall.feed(line + "\r\n");
        }
    }
    ASSERT_EQ(small.first_line(), 0u);
    ASSERT_EQ(small.line_count(), tall.cursor_row() + 1);
    std::vector<TerminalCell> kept;
    std::vector<TerminalCell> shown;
    for (std::uint64_t line = 0; line < small.line_count(); ++line) {
        ASSERT_TRUE(small.line_cells(line, kept));
        ASSERT_TRUE(tall.line_cells(line, shown));
        EXPECT_EQ(kept, shown) << "line " << line << ": " << tall.line_text(line);
    }
}

TEST(Scrollback, NoneFromRegionsOrTheAlternateScreenAndEd3ClearsIt) {
    TerminalScreen screen(10, 4);
    screen.feed("\x1b[2;4r\x1b[4;1Ha\nb\nc\nd");  // a region below the top row
    EXPECT_EQ(screen.scrollback().size(), 0u);
    screen.feed("\x1b[r\x1b[?1049h");
    print_numbered(screen, 10);
    EXPECT_EQ(screen.scrollback().size(), 0u);
    EXPECT_EQ(screen.view_offset(), 0u);
    screen.feed("\x1b[?1049l");
    print_numbered(screen, 10);
    EXPECT_GT(screen.scrollback().size(), 0u);
    // The alternate screen has nothing to scroll back to, and leaves the main view where it was.
    screen.feed("\x1b[?1049h");
    screen.set_view_offset(3);
    screen.feed("\x1b[?1049l");
    EXPECT_EQ(screen.view_offset(), 0u);
    screen.set_view_offset(2);
    screen.feed("\x1b[3J");
    EXPECT_EQ(screen.scrollback().size(), 0u);
    EXPECT_EQ(screen.view_offset(), 0u);
}

// As in xterm, a region that starts at the top row keeps what leaves it, though its bottom
// margin is above the last row; the rows below the region stay where they are.
TEST(Scrollback, ARegionFromTheTopRowKeepsItsLines) {
    TerminalScreen screen(10, 4);
    screen.feed("top\x1b[1;2r\x1b[4;1Hlast\x1b[2;1Ha\r\nb\r\nc");
    ASSERT_EQ(screen.scrollback().size(), 2u);
    std::vector<std::string> lines;
    for (std::uint64_t line = screen.first_line(); line < screen.first_line() + screen.line_count(); ++line) {
        lines.push_back(screen.line_text(line));
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"top", "a", "b", "c", "", "last"}));
}

TEST(Scrollback, DropsTheOldestLineAtItsLimit) {
    TerminalScreen screen(6, 2);
    print_numbered(screen, Scrollback::kDefaultLimit + 12);
    EXPECT_EQ(screen.scrollback().size(), Scrollback::kDefaultLimit);
    EXPECT_EQ(screen.first_line(), 10u);
    EXPECT_EQ(screen.line_text(screen.first_line()), "10");
    EXPECT_EQ(screen.line_text(9), "");  // dropped
}

// Ten thousand full 200-column lines, each in many renditions, held within 40 MB as the
// allocator counts it.
TEST(Scrollback, TenThousandWideLinesFitInFortyMegabytes) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's allocator keeps the heap where mallinfo2 does not see it";
#endif
    const auto heap = [] { return mallinfo2().uordblks; };
    const std::size_t before = heap();
    {
        TerminalScreen screen(200, 50);
        std::string line;
        for (int c = 0; c < 200; ++c) {
            line += "\x1b[38;5;" + std::to_string(c % 256) + "m" + static_cast<char>('a' + c % 26);
        }
        for (int i = 0; i < 10'050; ++i) screen.feed(line + "\r\n");
        ASSERT_EQ(screen.scrollback().size(), Scrollback::kDefaultLimit);
        const std::size_t used = heap() - before;
        RecordProperty("scrollback_bytes", std::to_string(used));
        EXPECT_LE(used, 40u * 1024 * 1024);
        EXPECT_LE(screen.scrollback().heap_bytes(), used);
    }
}

TEST(TerminalResize, CutsAndExtendsWithoutReflow) {
    TerminalScreen screen(10, 4);
    screen.feed("0123456789\r\nab\xe4\xb8\xad\x1b[2;5Hx");
    screen.resize(5, 4);
    EXPECT_EQ(screen.columns(), 5u);
    EXPECT_EQ(row_text(screen, 0), "01234");
    EXPECT_EQ(screen.line_text(screen.view_top_line() + 1), "ab\xe4\xb8\xadx");
    EXPECT_EQ(screen.cursor_column(), 4u);  // stays on its cell (it is still on the grid)

    screen.resize(3, 4);  // cuts the wide character in half: it is blanked
    EXPECT_EQ(row_text(screen, 1), "ab");
    EXPECT_EQ(screen.cell(1, 2).width, 1);
    EXPECT_EQ(screen.cursor_column(), 2u);

    screen.resize(12, 6);
    EXPECT_EQ(row_text(screen, 0), "012");
    EXPECT_EQ(screen.cell(5, 11), TerminalCell{});
    // The region is the whole new screen, and tab stops reach the new columns.
    screen.feed("\x1b[6;1H\n");
    EXPECT_EQ(row_text(screen, 0), "ab");
    screen.feed("\r\t");
    EXPECT_EQ(screen.cursor_column(), 8u);
}

TEST(TerminalResize, RowsAboveACursorNearTheBottomGoToTheScrollback) {
    TerminalScreen screen(10, 5);
    print_numbered(screen, 5);  // cursor on the bottom row
    screen.resize(10, 3);
    EXPECT_EQ(screen.scrollback().size(), 2u);
    EXPECT_EQ(row_text(screen, 0), "2");
    EXPECT_EQ(row_text(screen, 2), "4");
    EXPECT_EQ(screen.cursor_row(), 2u);

    // A cursor near the top keeps the top rows; the bottom ones are cut.
    TerminalScreen top(10, 5);
    top.feed("a\r\nb\x1b[H");
    top.resize(10, 1);
    EXPECT_EQ(top.scrollback().size(), 0u);
    EXPECT_EQ(row_text(top, 0), "a");

    // The alternate screen is resized too and gives nothing to the scrollback.
    TerminalScreen alt(10, 5);
    alt.feed("\x1b[?1049h");
    print_numbered(alt, 5);
    alt.resize(4, 2);
    EXPECT_EQ(alt.scrollback().size(), 0u);
    EXPECT_EQ(row_text(alt, 1), "4");
    alt.feed("\x1b[?1049l");
    EXPECT_EQ(alt.rows(), 2u);
}

}  // namespace
}  // namespace remote::vt
