/*
 * Tests for TerminalScreen that feed it terminal byte streams and then check its rows as text
 * (through row_text), its cursor, chosen cells, modes, queued replies, title and clipboard output.
 * Most checks are table-driven: each ScreenCase is a script plus the screen it must produce, and
 * run_case also replays the script in every chunking and requires the same State at the end, so
 * parsing must not depend on where feed() boundaries fall. The remaining tests use a single screen
 * for behaviour a row table can't capture, such as the alternate screen, reply queues, wide
 * characters and scrolled storage order.
 */
#include "vt/terminal_screen.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "screen_text.h"

namespace remote::vt {
namespace {

using testing::row_text;

// A default-constructed cell. A fresh screen compares equal to it in every cell, so it also serves
// as the expected value for erased or skipped cells.
const TerminalCell kBlank{};

// Braces fill the first three members in declaration order (foreground, bold, character) and leave
// the rest value-initialized, so the background and attributes stay at their defaults unless the
// helpers below override them.
TerminalCell cell(char32_t c, TerminalColor fg = TerminalColor::default_color(), bool bold = false) {
    return TerminalCell{fg, bold, c};
}

// Takes the cell by value and returns the changed copy, so calls can nest, as in
// with_attributes(with_background(...), ...).
TerminalCell with_background(TerminalCell cell, TerminalColor bg) {
    cell.background = bg;
    return cell;
}

TerminalCell with_attributes(TerminalCell cell, std::uint8_t attributes) {
    cell.attributes = attributes;
    return cell;
}

// Coordinates here are row first, as screen.cell(row, column) takes them, while ScreenCase lists
// the cursor column first.
struct CellCheck {
    std::size_t row;
    std::size_t column;
    TerminalCell cell;
};

// A byte script: fed into a fresh screen, it must leave these rows (top first; unlisted
// rows blank), this cursor, and these cells.
struct ScreenCase {
    const char* name;
    std::size_t columns;
    std::size_t rows;
    std::string input;
    std::vector<std::string> expected_rows;
    // Column comes before row in aggregate order, so "{..., 9, 4}" means column 9, row 4. For
    // example, CUP 5;10 is 1-based and lands at 0-based column 9, row 4. A column equal to the
    // width is the pending-wrap position.
    std::size_t cursor_column;
    std::size_t cursor_row;
    // Defaults to empty so most cases can end their braces after the cursor.
    std::vector<CellCheck> cells = {};
};

void expect_screen(const TerminalScreen& screen, const ScreenCase& c) {
    for (std::size_t r = 0; r < screen.rows(); ++r) {
        // Rows past the end of expected_rows must render as "", so a case lists only rows up to
        // its last non-empty one.
        const std::string expected = r < c.expected_rows.size() ? c.expected_rows[r] : "";
        EXPECT_EQ(row_text(screen, r), expected) << "row " << r;
    }
    EXPECT_EQ(screen.cursor_column(), c.cursor_column);
    EXPECT_EQ(screen.cursor_row(), c.cursor_row);
    // Each listed cell is compared in full, including colours, width, combining mark and
    // attributes, not just its character.
    for (const auto& check : c.cells) {
        EXPECT_EQ(screen.cell(check.row, check.column), check.cell) << "cell " << check.row << "," << check.column;
    }
}

// Everything that must match between whole and chunked runs: the full grid plus the cursor and the
// pen's foreground and bold. The defaulted == compares these memberwise.
struct State {
    std::vector<std::vector<TerminalCell>> rows;
    std::size_t column, row;
    TerminalColor foreground;
    bool bold;
    bool operator==(const State&) const = default;
};

State state_of(const TerminalScreen& s) {
    // Initializers follow State's member order, column before row, and must stay in that order.
    return {s.snapshot_rows(), s.cursor_column(), s.cursor_row(), s.current_foreground(), s.current_bold()};
}

// Runs the script whole, then cut in two at every byte boundary and one byte at a time;
// every way of chunking must end in the same state.
void run_case(const ScreenCase& c) {
    // Names the case in every failure from expect_screen and the asserts below, because all cases
    // of a test share one loop.
    SCOPED_TRACE(c.name);
    TerminalScreen whole(c.columns, c.rows);
    whole.feed(c.input);
    // The expected rows and cells are checked only on the whole-input run. The chunked runs are
    // compared against its State, so one correct run pins down all of them.
    expect_screen(whole, c);
    const State expected = state_of(whole);

    const std::string_view input = c.input;
    // Cuts run from 1 to size-1, so both parts are non-empty. A 3-byte script is cut after byte 1
    // and after byte 2; a script of 0 or 1 bytes gets no cuts.
    for (std::size_t cut = 1; cut < input.size(); ++cut) {
        TerminalScreen split(c.columns, c.rows);
        split.feed(input.substr(0, cut));
        split.feed(input.substr(cut));
        // ASSERT stops at the first bad cut, and that message names it, rather than flooding the
        // log with one failure per byte.
        ASSERT_TRUE(state_of(split) == expected) << "cut at " << cut;
    }
    TerminalScreen bytewise(c.columns, c.rows);
    for (const char b : input) {
        // A one-byte view of the loop variable. It points into b and stays valid only for this
        // call, which is enough because feed returns before b changes.
        bytewise.feed(std::string_view(&b, 1));
    }
    ASSERT_TRUE(state_of(bytewise) == expected) << "byte at a time";
}

TEST(TerminalScreen, StartsBlankWithTheCursorHome) {
    TerminalScreen screen(80, 24);
    EXPECT_EQ(screen.columns(), 80U);
    EXPECT_EQ(screen.rows(), 24U);
    const auto rows = screen.snapshot_rows();
    ASSERT_EQ(rows.size(), 24U);
    for (const auto& row : rows) {
        ASSERT_EQ(row.size(), 80U);
        for (const auto& c : row) {
            EXPECT_EQ(c, kBlank);
        }
    }
    EXPECT_EQ(screen.cursor_column(), 0U);
    EXPECT_EQ(screen.cursor_row(), 0U);

    // A 0-by-0 request yields a 1-by-1 screen, and the stream then scrolls it. Traced: 'a' prints
    // at column 0, 'b' wraps and scrolls, CR and LF scroll again, 'c' prints, 'd' wraps and
    // scrolls, leaving "d" with the cursor in the pending-wrap column 1.
    TerminalScreen tiny(0, 0);  // zero counts as one
    EXPECT_EQ(tiny.columns(), 1U);
    EXPECT_EQ(tiny.rows(), 1U);
    tiny.feed("ab\r\ncd");
    EXPECT_EQ(row_text(tiny, 0), "d");
    EXPECT_EQ(tiny.cursor_column(), 1U);
}

TEST(TerminalScreen, PrintingWrappingAndControls) {
    // Exactly one row's worth, so the cursor ends at column 80, one past the last, and wraps only
    // if another printable character follows.
    const std::string eighty(80, 'x');
    // String literals are split where a hex escape is followed by a hex-digit letter ("\x1f" "b")
    // because a \x escape would otherwise swallow it. Expected rows show blanks before text as
    // spaces, as in " d".
    const std::vector<ScreenCase> cases = {
        {"80 characters leave the cursor at column 80", 80, 24, eighty, {eighty}, 80, 0},
        {"the 81st character wraps", 80, 24, eighty + "y", {eighty, "y"}, 1, 1},
        {"wrap happens only when a character arrives", 80, 24, eighty + "\r", {eighty}, 0, 0},
        {"line feed scrolls on the last row", 4, 3, "a\r\nb\r\nc\nd", {"b", "c", " d"}, 2, 2, {{2, 0, kBlank}}},
        {"line feed keeps the column", 10, 3, "ab\ncd", {"ab", "  cd"}, 4, 1},
        {"vertical tab and form feed feed lines", 10, 4, "a\vb\fc", {"a", " b", "  c"}, 3, 2},
        {"wrapping off the last row scrolls", 3, 2, "abcdefg", {"def", "g"}, 1, 1},
        {"tab stops every 8", 80, 24, "abc\tX\tY", {"abc     X       Y"}, 17, 0},
        {"tab from column 75 stops at 79", 80, 24, "\x1b[76G\t", {}, 79, 0},
        {"tab in the pending-wrap column changes nothing", 80, 24, eighty + "\t", {eighty}, 80, 0},
        {"backspace stops at column 0", 10, 2, "ab\b\b\bX", {"Xb"}, 1, 0},
        {"backspace from the pending-wrap column", 3, 2, "abc\bX", {"aXc"}, 2, 0},
        {"bell and other controls change nothing",
         10,
         2,
         "a\x07\x01\x0e\x1f"
         "b",
         {"ab"},
         2,
         0},
        {"UTF-8 characters; an emoji takes two cells",
         10,
         2,
         "\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
         {"\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
         8,
         0,
         {{0, 0, cell(U'\u00e9')}}},
        {"invalid UTF-8 prints U+FFFD",
         10,
         2,
         "a\xff"
         "b",
         {"a\xef\xbf\xbd"
          "b"},
         3,
         0},
    };
    // Each case builds fresh screens inside run_case, so cases don't affect one another.
    for (const auto& c : cases) {
        run_case(c);
    }
}

TEST(TerminalScreen, CursorMovement) {
    const std::vector<ScreenCase> cases = {
        {"CUP 5;10", 80, 24, "\x1b[5;10H", {}, 9, 4},
        {"CUP 0;0", 80, 24, "\x1b[5;10H\x1b[0;0H", {}, 0, 0},
        {"CUP without parameters", 80, 24, "\x1b[5;10H\x1b[H", {}, 0, 0},
        {"CUP clamps to the screen", 80, 24, "\x1b[99;200H", {}, 79, 23},
        {"HVP like CUP", 80, 24, "\x1b[3;4f", {}, 3, 2},
        {"CUP with only a column", 80, 24, "\x1b[;7H", {}, 6, 0},
        {"CUU at the top stays", 80, 24, "\x1b[A", {}, 0, 0},
        {"CUU 0 moves one", 80, 24, "\x1b[3;1H\x1b[0A", {}, 0, 1},
        {"CUU n", 80, 24, "\x1b[10;1H\x1b[4A", {}, 0, 5},
        {"CUD clamps", 80, 24, "\x1b[99B", {}, 0, 23},
        {"CUF clamps to the last column", 80, 24, "\x1b[500C", {}, 79, 0},
        {"CUF from the pending-wrap column", 4, 2, "abcd\x1b[C", {"abcd"}, 3, 0},
        {"CUB clamps", 80, 24, "\x1b[1;5H\x1b[9D", {}, 0, 0},
        {"CHA", 80, 24, "\x1b[10G", {}, 9, 0},
        {"CHA 0 is column 1", 80, 24, "abc\x1b[0G", {"abc"}, 0, 0},
        {"CHA clamps", 80, 24, "\x1b[200G", {}, 79, 0},
        {"saturated parameters clamp", 80, 24, "\x1b[99999999999999999999;99999999999999999999H", {}, 79, 23},
        {"sub-parameters after the value are ignored", 80, 24, "\x1b[3:9;4:9H", {}, 3, 2},
        {"an unknown private sequence is ignored", 80, 24, "\x1b[?3;4H", {}, 0, 0},
        {"CNL, CPL and CHT", 80, 24, "\x1b[3;4H\x1b[2E\x1b[F\x1b[I", {}, 8, 3},
    };
    for (const auto& c : cases) {
        run_case(c);
    }
}

TEST(TerminalScreen, Erasing) {
    // Leaves the cursor at column 6, row 2 after "mnopqr". ED 1 at 2;3H (column 2, row 1) blanks
    // row 0 and columns 0 to 2 of row 1, hence "   jkl".
    const std::string three_lines = "abcdef\r\nghijkl\r\nmnopqr";
    const std::vector<ScreenCase> cases = {
        {"ED 2 blanks everything and keeps the cursor", 10, 3, three_lines + "\x1b[2;3H\x1b[2J", {}, 2, 1},
        {"ED 3 erases saved lines only", 10, 3, three_lines + "\x1b[3J", {"abcdef", "ghijkl", "mnopqr"}, 6, 2},
        {"ED 0 erases from the cursor to the end of the screen",
         10,
         3,
         three_lines + "\x1b[2;3H\x1b[J",
         {"abcdef", "gh"},
         2,
         1},
        {"ED 1 erases from the start of the screen through the cursor",
         10,
         3,
         three_lines + "\x1b[2;3H\x1b[1J",
         {"", "   jkl", "mnopqr"},
         2,
         1},
        {"ED 7 is ignored", 10, 3, three_lines + "\x1b[2;3H\x1b[7J", {"abcdef", "ghijkl", "mnopqr"}, 2, 1},
        {"EL", 10, 3, three_lines + "\x1b[2;3H\x1b[K", {"abcdef", "gh", "mnopqr"}, 2, 1},
        {"EL 1 erases from the start of the line through the cursor",
         10,
         3,
         three_lines + "\x1b[2;3H\x1b[1K",
         {"abcdef", "   jkl", "mnopqr"},
         2,
         1},
        {"EL 2 blanks the whole row", 10, 3, three_lines + "\x1b[2;3H\x1b[2K", {"abcdef", "", "mnopqr"}, 2, 1},
        {"EL in the pending-wrap column erases the last column", 4, 2, "abcd\x1b[K", {"abc"}, 4, 0},
        {"erased cells lose their colour",
         10,
         2,
         "\x1b[31;1mab\x1b[1G\x1b[K",
         {},
         0,
         0,
         {{0, 0, kBlank}, {0, 1, kBlank}}},
        {"screen redraw after scrolling",
         5,
         3,
         "1\r\n2\r\n3\r\n4\r\n5\x1b[H\x1b[2Jtop\x1b[3;1Hend",
         {"top", "", "end"},
         3,
         2},
    };
    for (const auto& c : cases) {
        run_case(c);
    }
}

// Erasing skips rows and screens known to be blank; every write must undo that knowledge.
TEST(TerminalScreen, ErasingWhatIsAlreadyBlank) {
    // Each case alternates clears with writes on one row, another row or through scrolling. A
    // stale "already blank" mark would leave text behind after a later clear, or drop it before
    // one, and the expected rows would catch this.
    const std::vector<ScreenCase> cases = {
        {"clear, clear again, write, clear", 6, 3, "ab\x1b[2J\x1b[2Jcd\x1b[2J", {}, 4, 0},
        {"write after a clear shows, and the next clear removes it", 6, 3, "\x1b[2J\x1b[3;2Hzz", {"", "", " zz"}, 3, 2},
        {"a write on another row after a clear", 6, 3, "\x1b[2J\x1b[3;1Hzz\x1b[2J", {}, 2, 2},
        {"non-ASCII write after a clear", 6, 2, "\x1b[2J\xc3\xa9\x1b[2J\xc3\xa9", {" \xc3\xa9"}, 2, 0},
        {"a row erased whole from its start takes text again", 6, 2, "abc\r\x1b[Kxy", {"xy"}, 2, 0},
        {"which the next clear removes", 6, 2, "abc\r\x1b[Kxy\x1b[2J", {}, 2, 0},
        {"a row erased with EL 2, rewritten, erased from the middle",
         6,
         2,
         "abcd\x1b[2Kwxyz\x1b[1;3H\x1b[K",
         {"", "yz"},
         2,
         0},
        {"rows scrolled through after a clear", 4, 2, "\x1b[2J1\r\n2\r\n3\x1b[2J\r\n4", {"", "4"}, 1, 1},
        {"more rewrites between two clears than there are rows",
         4,
         2,
         "x\x1b[2Kx\x1b[2Kx\x1b[2Kx\x1b[2Kx\x1b[2K\x1b[1;1Hab\x1b[2;1Hy\x1b[2J",
         {},
         1,
         1},
        {"scrolling a written row off keeps the new bottom row blank",
         4,
         2,
         "1\r\n2\x1b[2J\x1b[2;1Hx\r\n",
         {"x"},
         0,
         1},
    };
    for (const auto& c : cases) {
        run_case(c);
    }
}

TEST(TerminalScreen, GraphicRendition) {
    // SGR 31 selects palette index 1. In these cases 30 to 37 map to 0 to 7, 90 to 97 to 8 to 15,
    // and the backgrounds 41 and 104 map to 1 and 12.
    const auto red = TerminalColor::indexed(1);
    // In "codes past the kept parameters", 31 is the seventeenth code and is discarded, so the
    // cell is bold with the default colour. In the direct-colour case, 4 after the colour
    // parameters still sets underline, showing the 38 and 48 forms consume exactly their own
    // arguments.
    const std::vector<ScreenCase> cases = {
        {"bold red", 10, 2, "\x1b[1;31mx", {"x"}, 1, 0, {{0, 0, cell(U'x', red, true)}}},
        {"ESC [ m resets both", 10, 2, "\x1b[1;31mx\x1b[my", {"xy"}, 2, 0, {{0, 1, cell(U'y')}}},
        {"an empty parameter resets",
         10,
         2,
         "\x1b[1;31m\x1b[;32mx",
         {"x"},
         1,
         0,
         {{0, 0, cell(U'x', TerminalColor::indexed(2))}}},
        {"background colours",
         10,
         2,
         "\x1b[41mz\x1b[1;33m\x1b[44;104mw\x1b[49mv",
         {"zwv"},
         3,
         0,
         {{0, 0, with_background(cell(U'z'), TerminalColor::indexed(1))},
          {0, 1, with_background(cell(U'w', TerminalColor::indexed(3), true), TerminalColor::indexed(12))},
          {0, 2, cell(U'v', TerminalColor::indexed(3), true)}}},
        {"22 ends bold, 39 the colour",
         10,
         2,
         "\x1b[1;35ma\x1b[22mb\x1b[39mc",
         {"abc"},
         3,
         0,
         {{0, 0, cell(U'a', TerminalColor::indexed(5), true)},
          {0, 1, cell(U'b', TerminalColor::indexed(5))},
          {0, 2, cell(U'c')}}},
        {"bright colours are 8 to 15",
         10,
         2,
         "\x1b[90ma\x1b[97mb",
         {"ab"},
         2,
         0,
         {{0, 0, cell(U'a', TerminalColor::indexed(8))}, {0, 1, cell(U'b', TerminalColor::indexed(15))}}},
        {"256 colours with semicolons",
         10,
         2,
         "\x1b[38;5;196;1mx",
         {"x"},
         1,
         0,
         {{0, 0, cell(U'x', TerminalColor::indexed(196), true)}}},
        {"direct colour with semicolons, the following code still read",
         10,
         2,
         "\x1b[38;2;10;20;30;48;5;17;4mx",
         {"x"},
         1,
         0,
         {{0, 0,
           with_attributes(with_background(cell(U'x', TerminalColor::rgb(10, 20, 30)), TerminalColor::indexed(17)),
                           attr::kUnderline)}}},
        {"colon forms, with and without the colour space",
         10,
         2,
         "\x1b[38:5:1mx\x1b[38:2::1:2:3;48:2:4:5:6my",
         {"xy"},
         2,
         0,
         {{0, 0, cell(U'x', TerminalColor::indexed(1))},
          {0, 1, with_background(cell(U'y', TerminalColor::rgb(1, 2, 3)), TerminalColor::rgb(4, 5, 6))}}},
        {"renditions and their resets",
         10,
         2,
         "\x1b[2;3;4;5;7;8;9ma\x1b[22;23;24;25;27;28;29mb\x1b[4:0mc",
         {"abc"},
         3,
         0,
         {{0, 0,
           with_attributes(cell(U'a'), attr::kDim | attr::kItalic | attr::kUnderline | attr::kBlink | attr::kInverse |
                                           attr::kHidden | attr::kStrike)},
          {0, 1, cell(U'b')}}},
        {"a private m is not a rendition", 10, 2, "\x1b[>4;1mx", {"x"}, 1, 0, {{0, 0, cell(U'x')}}},
        {"codes past the kept parameters are dropped",
         10,
         2,
         "\x1b[1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;31mx",
         {"x"},
         1,
         0,
         {{0, 0, cell(U'x', TerminalColor::default_color(), true)}}},
        {"attributes survive a wrap", 2, 2, "\x1b[1;31mabc", {"ab", "c"}, 1, 1, {{1, 0, cell(U'c', red, true)}}},
    };
    // The same run_case chunking applies, so SGR parameters split mid-number or mid-colon must
    // still parse the same way.
    for (const auto& c : cases) {
        run_case(c);
    }
}

TEST(TerminalScreen, SequencesThatDoNotDrawChangeNothingOnTheGrid) {
    // Every case prints "ab", sends a non-drawing sequence and then "c". The sequence must consume
    // all its bytes, including the CR and LF inside the DCS string, so that "c" lands right after
    // "b".
    const std::vector<ScreenCase> cases = {
        {"hide cursor", 10, 2, "ab\x1b[?25lc", {"abc"}, 3, 0},
        {"OSC title ended by BEL",
         10,
         2,
         "ab\x1b]0;title\x07"
         "c",
         {"abc"},
         3,
         0},
        {"OSC title ended by ST", 10, 2, "ab\x1b]2;t\xc3\xa9tle\x1b\\c", {"abc"}, 3, 0},
        {"DCS string", 10, 2, "ab\x1bP1;2|p\r\nq\x1b\\c", {"abc"}, 3, 0},
        {"charset and keypad modes", 10, 2, "ab\x1b(B\x1b=\x1b>c", {"abc"}, 3, 0},
        {"reports and unknown finals", 10, 2, "ab\x1b[5n\x1b[c\x1b[>c\x1b[6n\x1b[?1;2$p\x1b[ q\x1b[yc", {"abc"}, 3, 0},
    };
    for (const auto& c : cases) {
        run_case(c);
    }
    // Separate from the table: an OSC title and a cursor-mode change between an SGR and the next
    // check must leave the pen's colour and bold as set.
    TerminalScreen screen(10, 2);
    screen.feed("\x1b[1;31m\x1b]0;x\x07\x1b[?25l");
    EXPECT_EQ(screen.current_foreground(), TerminalColor::indexed(1));
    EXPECT_TRUE(screen.current_bold());
}

TEST(TerminalScreen, ModesAreRecorded) {
    // Modes are checked on one whole feed per case with no chunking. The expected value is a full
    // TerminalModes, so any stray flag set by the input fails the case.
    struct Case {
        const char* name;
        const char* input;
        TerminalModes expected;
    };
    // Starts from a default TerminalModes and applies only the given change. Cases expecting
    // nothing changed use {} instead.
    const auto modes = [](auto change) {
        TerminalModes m;
        change(m);
        return m;
    };
    // The mouse lambda uses the comma operator to set two fields in one expression. "\x1b" "c" is
    // split so the c is not read as a hex digit of the escape.
    const std::vector<Case> cases = {
        {"application cursor", "\x1b[?1h", modes([](TerminalModes& m) { m.application_cursor = true; })},
        {"application keypad on and off", "\x1b=", modes([](TerminalModes& m) { m.application_keypad = true; })},
        {"keypad back to normal", "\x1b=\x1b>", {}},
        {"bracketed paste", "\x1b[?2004h", modes([](TerminalModes& m) { m.bracketed_paste = true; })},
        {"focus events", "\x1b[?1004h", modes([](TerminalModes& m) { m.focus_events = true; })},
        {"mouse clicks in SGR form", "\x1b[?1000;1006h",
         modes([](TerminalModes& m) { m.mouse = MouseTracking::Clicks, m.sgr_mouse = true; })},
        {"mouse drags replace clicks", "\x1b[?1000h\x1b[?1002h",
         modes([](TerminalModes& m) { m.mouse = MouseTracking::Drags; })},
        {"mouse off", "\x1b[?1002h\x1b[?1002l", {}},
        {"hidden cursor", "\x1b[?25l", modes([](TerminalModes& m) { m.cursor_visible = false; })},
        {"auto-wrap off", "\x1b[?7l", modes([](TerminalModes& m) { m.auto_wrap = false; })},
        {"insert mode", "\x1b[4h", modes([](TerminalModes& m) { m.insert = true; })},
        {"unknown modes are ignored", "\x1b[?9999h\x1b[77h\x1b[>1h", {}},
        {"a full reset clears them",
         "\x1b[?1;2004;1000;25l\x1b[?25l\x1b"
         "c",
         {}},
    };
    for (const auto& c : cases) {
        TerminalScreen screen(10, 4);
        // A fresh 10-by-4 screen per case, so earlier mode changes never carry over.
        screen.feed(c.input);
        EXPECT_EQ(screen.modes(), c.expected) << c.name;
    }
}

TEST(TerminalScreen, AlternateScreenKeepsTheMainScreenAndItsCursor) {
    TerminalScreen screen(10, 4);
    // Red pen, "main" on row 0, cursor moved to column 2, row 1, then mode 1049 switches to the
    // alternate screen.
    screen.feed("\x1b[31mmain\x1b[2;3H\x1b[?1049h");
    EXPECT_TRUE(screen.alternate_screen());
    EXPECT_EQ(row_text(screen, 0), "");
    // ESC [ m resets the pen before drawing on the alternate screen. The red seen after leaving
    // must therefore come from what 1049 saved, not from the current pen.
    screen.feed("\x1b[mfull\x1b[4;1Hscreen\x1b[?1049l");
    EXPECT_FALSE(screen.alternate_screen());
    EXPECT_EQ(row_text(screen, 0), "main");
    EXPECT_EQ(row_text(screen, 3), "");
    EXPECT_EQ(screen.cursor_row(), 1U);
    EXPECT_EQ(screen.cursor_column(), 2U);
    EXPECT_EQ(screen.current_foreground(), TerminalColor::indexed(1));  // the pen is restored too
    // Entering again shows a cleared alternate screen.
    screen.feed("\x1b[?1049h");
    EXPECT_EQ(row_text(screen, 3), "");
}

TEST(TerminalScreen, ScrollingARegionLeavesTheRestAlone) {
    TerminalScreen screen(4, 6);
    // The region covers rows 2 to 4 (indices 1 to 3) and 4;1H puts the cursor on its bottom line.
    // Each of the three LFs scrolls only the region, so r1 to r3 scroll out, and x prints at row
    // 3, column 0. Rows r0, r4 and r5 are outside the region and stay.
    screen.feed("r0\r\nr1\r\nr2\r\nr3\r\nr4\r\nr5\x1b[2;4r\x1b[4;1H\n\n\nx");
    const std::vector<std::string> expected = {"r0", "", "", "x", "r4", "r5"};
    for (std::size_t r = 0; r < expected.size(); ++r) {
        EXPECT_EQ(row_text(screen, r), expected[r]) << r;
    }
}

TEST(TerminalScreen, AnswersStatusAndAttributeRequests) {
    TerminalScreen screen(20, 10);
    EXPECT_EQ(screen.take_replies(), "");
    screen.feed("\x1b[5n\x1b[3;7H\x1b[6n\x1b[c\x1b[>c\x1b[0c\x1b[?6n");
    // Replies queue in request order: 5n gives 0n, 6n after 3;7H gives 3;7R, c and 0c both give
    // the ?62;22c identity, >c gives the secondary one, and ?6n gives the private-form position
    // report.
    EXPECT_EQ(screen.take_replies(), "\x1b[0n\x1b[3;7R\x1b[?62;22c\x1b[>1;10;0c\x1b[?62;22c\x1b[?3;7R");
    // take_replies drains the queue, so a second call right after returns nothing.
    EXPECT_EQ(screen.take_replies(), "");
    // In origin mode the row counts from the top of the region.
    screen.feed("\x1b[4;8r\x1b[?6h\x1b[2;5H\x1b[6n");
    EXPECT_EQ(screen.take_replies(), "\x1b[2;5R");
    // A server asking without reading cannot grow the queue without bound.
    for (int i = 0; i < 10000; ++i) {
        screen.feed("\x1b[5n");
    }
    EXPECT_LE(screen.take_replies().size(), TerminalScreen::kMaxReplyBytes);
}

TEST(TerminalScreen, WindowTitle) {
    TerminalScreen screen(10, 2);
    EXPECT_EQ(screen.title(), "");
    // OSC 0 and 2 set the title, and a semicolon inside the text is kept. OSC 1 and 7 leave it
    // unchanged.
    screen.feed("\x1b]0;first\x07");
    EXPECT_EQ(screen.title(), "first");
    screen.feed("\x1b]2;t\xc3\xa9tle; with semicolon\x1b\\");
    EXPECT_EQ(screen.title(), "t\xc3\xa9tle; with semicolon");
    screen.feed("\x1b]1;icon only\x07\x1b]7;file://host/\x07");
    EXPECT_EQ(screen.title(), "t\xc3\xa9tle; with semicolon");
    // An overlong title is cut at a character boundary.
    screen.feed("\x1b]2;" + std::string(TerminalScreen::kMaxTitleBytes - 1, 'x') + "\xc3\xa9\x07");
    EXPECT_EQ(screen.title(), std::string(TerminalScreen::kMaxTitleBytes - 1, 'x'));
    // The title text is never drawn on the grid.
    EXPECT_EQ(row_text(screen, 0), "");
}

TEST(TerminalScreen, ClipboardWritesOnlyWhenAllowed) {
    TerminalScreen screen(10, 2);
    screen.feed("\x1b]52;c;aGVsbG8=\x07");
    // A well-formed OSC 52 write is ignored until set_allow_clipboard_write(true), and the ignored
    // payload isn't queued for later.
    EXPECT_EQ(screen.take_clipboard_write(), std::nullopt);  // off by default

    screen.set_allow_clipboard_write(true);
    screen.feed("\x1b]52;c;aGVsbG8=\x07");
    EXPECT_EQ(screen.take_clipboard_write(), "hello");
    // Taking the write clears it, so each write is delivered once.
    EXPECT_EQ(screen.take_clipboard_write(), std::nullopt);
    // A "?" query and an undecodable payload both produce no clipboard write, and the query gets
    // no reply.
    screen.feed("\x1b]52;c;?\x07\x1b]52;c;not base64!\x07");  // a read is never answered
    EXPECT_EQ(screen.take_clipboard_write(), std::nullopt);
    EXPECT_EQ(screen.take_replies(), "");
}

TEST(TerminalScreen, WideAndCombiningCharacters) {
    TerminalScreen screen(4, 2);
    // Traced on 4 columns: the first wide character takes columns 0 and 1, with column 1 as a
    // width-0 continuation cell; e and its accent share column 2. The second wide character needs
    // two cells but only column 3 is left, so it wraps to row 1, columns 0 and 1, leaving column 3
    // blank and the cursor at column 2.
    screen.feed(
        "\xe4\xb8\xad"
        "e\xcc\x81"
        "\xe6\x96\x87");  // wide, e + acute, wide that wraps
    EXPECT_EQ(screen.cell(0, 0).character, U'\u4e2d');
    EXPECT_EQ(screen.cell(0, 0).width, 2);
    EXPECT_EQ(screen.cell(0, 1).width, 0);
    EXPECT_EQ(screen.cell(0, 2).character, U'e');
    EXPECT_EQ(screen.cell(0, 2).combining, U'\u0301');
    EXPECT_EQ(screen.cell(0, 3), kBlank);  // too narrow for the second wide character there
    EXPECT_EQ(screen.cell(1, 0).character, U'\u6587');
    EXPECT_EQ(screen.cursor_row(), 1U);
    EXPECT_EQ(screen.cursor_column(), 2U);
}

TEST(TerminalScreen, SplitUtf8CharacterPrintsOnceWhenComplete) {
    TerminalScreen screen(10, 2);
    // The first two bytes of a three-byte character are held without printing or moving the
    // cursor. The third byte completes it, so it prints once and takes one cell.
    screen.feed("a\xe2\x82");
    EXPECT_EQ(row_text(screen, 0), "a");
    EXPECT_EQ(screen.cursor_column(), 1U);
    screen.feed(
        "\xac"
        "b");
    EXPECT_EQ(row_text(screen, 0),
              "a\xe2\x82\xac"
              "b");
    EXPECT_EQ(screen.cell(0, 1).character, U'\u20ac');
    EXPECT_EQ(screen.cursor_column(), 3U);
}

TEST(TerminalScreen, SnapshotHoldsEveryCellInScreenOrder) {
    TerminalScreen screen(5, 3);
    // Four lines on three rows: the screen has scrolled once, so its storage no longer starts
    // at the top row.
    screen.feed("one\r\ntwo\r\nthree\r\nfo\x1b[1;31mur");
    const auto rows = screen.snapshot_rows();
    ASSERT_EQ(rows.size(), 3U);
    for (std::size_t r = 0; r < rows.size(); ++r) {
        ASSERT_EQ(rows[r].size(), 5U) << r;
        // The snapshot must match cell() everywhere, in screen order, even though storage has
        // rotated. rows[0][1] being 'w' from "two" shows that.
        for (std::size_t c = 0; c < 5; ++c) EXPECT_EQ(rows[r][c], screen.cell(r, c)) << r << "," << c;
    }
    EXPECT_EQ(rows[0][1].character, U'w');
    // The rendition travels with the cell.
    EXPECT_EQ(rows[2][3], (TerminalCell{TerminalColor::indexed(1), true, U'r'}));
    EXPECT_EQ(rows[2][1], (TerminalCell{TerminalColor::default_color(), false, U'o'}));
}

TEST(TerminalScreen, ManyScrollsKeepTheRowsInOrder) {
    TerminalScreen screen(6, 4);
    // i % 100 keeps each line at 6 characters at most, so it fits the 6 columns without wrapping.
    // 1000 lines force the row storage to rotate many times.
    for (int i = 0; i < 1000; ++i) {
        screen.feed("line" + std::to_string(i % 100) + "\r\n");
    }
    // The last line printed is "line99" (i = 999), preceded by 97 and 98. The final CR LF scrolls
    // once more, leaving row 3 blank with the cursor on it.
    EXPECT_EQ(row_text(screen, 0), "line97");
    EXPECT_EQ(row_text(screen, 1), "line98");
    EXPECT_EQ(row_text(screen, 2), "line99");
    EXPECT_EQ(row_text(screen, 3), "");
    EXPECT_EQ(screen.cursor_row(), 3U);
    const auto rows = screen.snapshot_rows();
    // Row 2 is "line99", whose column 4 holds '9'.
    EXPECT_EQ(rows[2][4].character, U'9');
}

}  // namespace
}  // namespace remote::vt
