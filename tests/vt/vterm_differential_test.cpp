// TerminalScreen against libvterm: each stream goes whole to libvterm and to our screen,
// then to our screen cut in two at every byte; every visible cell (character, combining
// mark, width, colours, renditions) and the cursor must agree. Where the two terminals
// deliberately differ, the stream names its exception and the reason.
#include <gtest/gtest.h>

#include <ostream>

#include <cctype>

#include <string>
#include <string_view>
#include <vector>

#include "vterm_oracle.h"

namespace remote::vt {
namespace {

// Deliberate differences from libvterm. Where libvterm lacks a sequence or reads it
// otherwise, it is fed `reference` instead: bytes that mean the same to it.
enum class Exception {
    None,
    // libvterm gives erased cells the whole pen (bold, underline, inverse, ...); this
    // screen, like xterm, gives them only the background colour. Blank cells' renditions
    // other than the background are therefore not compared.
    ErasedCellsKeepOnlyTheBackground,
    // libvterm ignores CSI s and CSI u (save and restore the cursor); programs written
    // for xterm use them as ESC 7 and ESC 8.
    SaveRestoreWithCsi,
    // IL and DL put the cursor at the start of the line (ECMA-48, xterm); libvterm leaves
    // the column alone. The reference adds a carriage return.
    InsertDeleteLineReturnsTheCarriage,
    // REP prints its character like any other, wrapping at the margin (xterm); libvterm
    // stops at the end of the line. The reference spells the characters out.
    RepeatWraps,
    // Mode 47 switches to the alternate screen as in xterm; libvterm ignores it.
    AlternateScreen47,
    // "38:2:Pi:r:g:b" carries a colour space before r, g and b (ITU T.416, xterm);
    // libvterm takes the first three numbers as r, g, b.
    DirectColourWithColourSpace,
    // Writing over half of a wide character blanks the other half (xterm); libvterm
    // leaves a lone half. The reference writes the blanks.
    HalfOfAWideCharacterIsBlanked,
    // A soft reset (DECSTR) selects ASCII into G0 and G1, shifts in, resets the rendition
    // and turns insert mode off and auto-wrap on, as xterm does; libvterm keeps them.
    SoftResetSelectsAsciiAndNormalRendition,
    // A scrolling region of fewer than two lines is ignored, cursor included (xterm);
    // libvterm still homes the cursor.
    InvalidRegionIsIgnored,
    // Restoring a cursor never saved goes home with the normal rendition (xterm); libvterm
    // restores colours it never set. The reference saves the cursor first.
    RestoreWithoutSave,
    // Saving the cursor (DECSC) saves origin mode too, and restoring brings it back (DEC,
    // xterm); libvterm leaves the mode as it is. The reference sets the mode again.
    SaveRestoreIncludesOriginMode,
    // The alignment pattern (DECALN) fills the screen with E in the normal rendition,
    // resets the scrolling region and homes the cursor (xterm); libvterm uses the current
    // pen and leaves the region and the cursor.
    AlignmentPatternInNormalRendition,
    // A full reset (RIS) returns to the main screen (xterm); libvterm stays on the
    // alternate screen. The reference leaves it first.
    ResetReturnsToTheMainScreen,
    // A combining mark with no character before it on the row is dropped; libvterm
    // stores it in a cell of its own.
    LoneCombiningMarkIsDropped,
    // Saving the cursor saves the character sets and the shift state too, and restoring
    // brings them back (DEC, xterm); libvterm leaves them as they are.
    SaveRestoreIncludesCharacterSets,
};

struct Stream {
    const char* name;
    std::string bytes;
    Exception exception = Exception::None;
    std::string reference = {};  // what libvterm is fed instead, when not empty
    std::size_t rows = 0;        // the screen's height, when not the usual
};

void PrintTo(const Stream& stream, std::ostream* os) {
    *os << stream.name;
}

constexpr std::size_t kColumns = 20;
constexpr std::size_t kRows = 8;

std::string filler() {
    std::string s;
    for (int r = 0; r < 8; ++r) {
        s += "\x1b[" + std::to_string(r + 1) + ";1H";
        s += std::string(1, static_cast<char>('A' + r)) + "0123456789abcdefgh";
    }
    return s;
}

const std::vector<Stream>& streams() {
    static const std::string fill = filler();
    static const std::vector<Stream> all = {
        // Text, wrapping and scrolling.
        {"text wraps and scrolls",
         "hello world\r\n" + std::string(45, 'x') + "\r\nline\nfeed\rcr\r\n1\r\n2\r\n3\r\n4\r\n5"},
        {"pending wrap then CR, BS, LF", std::string(20, 'a') + "\r" + std::string(20, 'b') +
                                             "\b"
                                             "c" +
                                             std::string(5, 'd') +
                                             "\x1b[1;20Hz\n"
                                             "y"},
        {"controls inside sequences",
         "ab\x1b[2\rC"
         "c\x1b[\n1mX"},
        {"UTF-8 and invalid bytes",
         "\xc3\xa9t\xc3\xa9 \xe2\x82\xac\xff"
         "b\xe2\x82"
         "c"},
        // Cursor movement.
        {"CUP, HVP and clamping", "\x1b[5;10Hx\x1b[;3Hy\x1b[99;99Hz\x1b[3;4fw\x1b[0;0Hv"},
        {"CUU CUD CUF CUB", "\x1b[5;5H\x1b[2Aa\x1b[3Bb\x1b[4Cc\x1b[9Dd\x1b[0Ae\x1b[99Bf\x1b[99Cg"},
        {"CHA HPA HPR VPA VPR CNL CPL", "\x1b[7Ga\x1b[12`b\x1b[2ac\x1b[6dd\x1b[2ee\x1b[2Ef\x1b[3Fg"},
        {"save and restore cursor with the pen",
         "\x1b[3;4H\x1b[1;31m\x1b"
         "7\x1b[m\x1b[8;8Hx\x1b"
         "8y"},
        {"CSI s and CSI u", "\x1b[5;5H\x1b[4m\x1b[s\x1b[m\x1b[1;1Hq\x1b[uz", Exception::SaveRestoreWithCsi,
         "\x1b[5;5H\x1b[4m\x1b"
         "7\x1b[m\x1b[1;1Hq\x1b"
         "8z"},
        // Scrolling regions.
        {"region: LF at the bottom margin scrolls only the region", fill + "\x1b[3;6r\x1b[6;1H\n\nnew"},
        {"region: IND NEL RI", fill + "\x1b[2;5r\x1b[5;3H\x1b"
                                      "D\x1b"
                                      "Ea\x1b[2;1H\x1b"
                                      "M\x1b"
                                      "Mb"},
        {"NEL at the bottom after the last column ends the pending wrap", fill + "\x1b[8;20Hx\x1b"
                                                                                 "Ey"},
        {"region: cursor below the region scrolls nothing", fill + "\x1b[2;4r\x1b[8;1H\n\nx\x1b[1;1H\x1b"
                                                                   "My"},
        {"region: SU and SD", fill + "\x1b[3;7r\x1b[2S\x1b[T\x1b[4;1Hk"},
        {"region: reset and invalid regions", fill + "\x1b[5;3r\x1b[3;9r\x1b[2;5r\x1b[r\x1b[8;1H\nz"},
        {"region: IL and DL",
         fill + "\x1b[2;6r\x1b[3;5H\x1b[2L"
                "a\x1b[5;3H\x1b[M"
                "b\x1b[7;1H\x1b[L"
                "c",
         Exception::InsertDeleteLineReturnsTheCarriage,
         fill + "\x1b[2;6r\x1b[3;5H\x1b[2L\ra\x1b[5;3H\x1b[M\rb\x1b[7;1H\x1b[L\rc"},
        {"IL DL with large counts", fill + "\x1b[4;7H\x1b[99L\x1b[2;2H\x1b[99M",
         Exception::InsertDeleteLineReturnsTheCarriage, fill + "\x1b[4;7H\x1b[99L\r\x1b[2;2H\x1b[99M\r"},
        {"scroll with a background colour", fill + "\x1b[44m\x1b[2;5r\x1b[5;1H\n\n\x1b[2;1H\x1b[L"},
        // Characters.
        {"ICH DCH ECH", fill + "\x1b[1;5H\x1b[3@\x1b[2;5H\x1b[4P\x1b[3;5H\x1b[6X\x1b[4;18H\x1b[9@\x1b[5;1H\x1b[99P"},
        {"REP", "ab\x1b[5bc\x1b[b\r\n\x1b[31mx\x1b[25b", Exception::RepeatWraps,
         "abbbbbbcc\r\n\x1b[31m" + std::string(26, 'x')},
        {"insert mode", "abcdef\x1b[1;3H\x1b[4hXY\x1b[4lZ"},
        // Erasing, with the background colour.
        {"ED 0 1 2 3", fill + "\x1b[3;5H\x1b[J\x1b[2;5H\x1b[1J\x1b[3J"},
        {"ED 2 with a background", fill + "\x1b[42m\x1b[2J\x1b[3;3Hx", Exception::ErasedCellsKeepOnlyTheBackground},
        {"EL 0 1 2", fill + "\x1b[1;5H\x1b[K\x1b[2;5H\x1b[1K\x1b[3;5H\x1b[2K\x1b[4;20H\x1b[K"},
        {"erase with renditions set", fill + "\x1b[1;4;7;45m\x1b[1;5H\x1b[K\x1b[2;5H\x1b[3X\x1b[3;1H\x1b[2@",
         Exception::ErasedCellsKeepOnlyTheBackground},
        // Tab stops.
        {"tabs default, HTS, TBC, CHT, CBT",
         "a\tb\tc\r\x1b[3C\x1bH\r\tX\x1b[2Z\x1b[3gY\x1b[I\r\n\x1b[3g\tQ"
         "\r\n\x1b[5C\x1bH\r\x1b[2IR\x1b[ZS"},
        // Modes.
        {"origin mode", fill + "\x1b[3;6r\x1b[?6h\x1b[1;1Ha\x1b[99;1Hb\x1b[2;2Hc\x1b[?6l\x1b[1;1Hd"},
        {"auto-wrap off", "\x1b[?7l" + std::string(25, 'w') + "\x1b[?7h\r\n" + std::string(21, 'v')},
        {"alternate screen 1049", "main\x1b[2;3H\x1b[?1049halt\x1b[5;5Hx\x1b[?1049ly"},
        {"alternate screen 1047", "main\x1b[?1047halt\x1b[?1047lq"},
        {"alternate screen 47", "main\x1b[?47hzz\x1b[?47lq", Exception::AlternateScreen47,
         "main\x1b[?1047hzz\x1b[?1047lq"},
        {"RIS on the alternate screen",
         "main\x1b[?1049halt\x1b"
         "cx",
         Exception::ResetReturnsToTheMainScreen,
         "main\x1b[?1049halt\x1b[?1047l\x1b"
         "cx"},
        {"DECSTR and RIS",
         "\x1b[31;1m\x1b[2;4r\x1b[!pplain\x1b[3;3Hk\x1b"
         "cnew"},
        {"DECSTR selects ASCII and the normal rendition",
         "\x1b(0\x1b)0\x0eq\x1b[31m\x1b[4h\x1b[?7l\x1b[!pq\r" + std::string(22, 'w'),
         Exception::SoftResetSelectsAsciiAndNormalRendition,
         "\x1b(0\x1b)0\x0eq\x1b[31m\x1b[4h\x1b[?7l\x1b[!p\x1b(B\x1b)B\x0f\x1b[m\x1b[4l\x1b[?7hq\r" +
             std::string(22, 'w')},
        {"a one-line region is ignored", "ab\x1b[3;3H\x1b[2;2rg", Exception::InvalidRegionIsIgnored, "ab\x1b[3;3Hg"},
        {"a region reset on a one-row screen is a one-line region, ignored", "abc\x1b[rd\x1b[;1rx",
         Exception::InvalidRegionIsIgnored, "abcdx", 1},
        {"a region below the screen is cut at its bottom", fill + "\x1b[3;3H\x1b[2;99rg\x1b[8;1H\nz"},
        {"origin mode is saved with the cursor",
         fill + "\x1b[3;6r\x1b"
                "7\x1b[?6h\x1b"
                "8\x1b[1;1Hx",
         Exception::SaveRestoreIncludesOriginMode,
         fill + "\x1b[3;6r\x1b"
                "7\x1b[?6h\x1b"
                "8\x1b[?6l\x1b[1;1Hx"},
        {"character sets are saved with the cursor",
         "\x1b"
         "7\x1b(0q\x1b"
         "8q",
         Exception::SaveRestoreIncludesCharacterSets,
         "\x1b"
         "7\x1b(0q\x1b"
         "8\x1b(Bq"},
        {"restore without save",
         "ab\x1b[3;3H\x1b[31m\x1b"
         "8y",
         Exception::RestoreWithoutSave,
         "\x1b"
         "7ab\x1b[3;3H\x1b[31m\x1b"
         "8y"},
        {"DECALN", "\x1b[1;41m\x1b[3;3H\x1b#8x", Exception::AlignmentPatternInNormalRendition,
         "\x1b[3;3H\x1b#8\x1b[H\x1b[1;41mx"},
        // Renditions and colours.
        {"SGR attributes and resets",
         "\x1b[1ma\x1b[3mb\x1b[4mc\x1b[5md\x1b[7me\x1b[9mf\x1b[22mg\x1b[23mh"
         "\x1b[24mi\x1b[25mj\x1b[27mk\x1b[29ml\x1b[1;3;4;5;7;9m\x1b[0mm"},
        {"SGR 16 colours", "\x1b[31ma\x1b[42mb\x1b[97mc\x1b[104md\x1b[39me\x1b[49mf\x1b[30;47mg"},
        {"SGR 256 and direct, semicolons",
         "\x1b[38;5;196ma\x1b[48;5;21mb\x1b[38;2;1;2;3mc\x1b[48;2;4;5;6md"
         "\x1b[38;5;3;1me"},
        {"SGR 256 and direct, colons", "\x1b[38:5:196ma\x1b[48:5:21mb\x1b[38:2:1:2:3mc"},
        {"SGR direct colour with a colour space", "\x1b[38:2:0:1:2:3mc\x1b[48:2::4:5:6md",
         Exception::DirectColourWithColourSpace, "\x1b[38:2:1:2:3mc\x1b[48:2:4:5:6md"},
        {"SGR private and empty", "\x1b[1;31m\x1b[>4;2mx\x1b[;32my\x1b[mz"},
        // Wide and combining characters.
        {"wide characters", "\xe4\xb8\xad\xe6\x96\x87ab\xf0\x9f\x98\x80|"},
        {"wide character at the last column wraps", std::string(19, '.') + "\xe4\xb8\xad"
                                                                           "x"},
        {"a combining mark at the start of a row", "\xcc\x81x", Exception::LoneCombiningMarkIsDropped, "x"},
        {"combining marks", "e\xcc\x81 a\xcc\x88\xcc\x81 \xe4\xb8\xad\xcc\x81"},
        {"overwriting half of a wide character", "\xe4\xb8\xad\xe6\x96\x87\xe4\xb8\xad\x1b[1;2Hx\x1b[1;5Hy",
         Exception::HalfOfAWideCharacterIsBlanked,
         "\xe4\xb8\xad\xe6\x96\x87\xe4\xb8\xad\x1b[1;1H x\x1b[1;5Hy \x1b[1;6H"},
        // DEC special graphics.
        {"DEC line drawing", "\x1b(0lqqk\r\nx  x\r\nmqqj\x1b(Bq\x1b)0\x0elqk\x0fq"},
    };
    return all;
}

class VtermDifferential : public ::testing::TestWithParam<Stream> {};

TEST_P(VtermDifferential, EveryCellAndTheCursorAgree) {
    const Stream& stream = GetParam();
    const bool blank_renditions = stream.exception != Exception::ErasedCellsKeepOnlyTheBackground;
    const std::size_t rows = stream.rows == 0 ? kRows : stream.rows;
    oracle::Vterm reference(kColumns, rows);
    reference.feed(stream.reference.empty() ? stream.bytes : stream.reference);

    TerminalScreen whole(kColumns, rows);
    whole.feed(stream.bytes);
    const auto difference = oracle::first_difference(whole, reference, blank_renditions);
    ASSERT_FALSE(difference) << *difference;

    const std::string_view bytes = stream.bytes;
    for (std::size_t cut = 1; cut < bytes.size(); ++cut) {
        TerminalScreen split(kColumns, rows);
        split.feed(bytes.substr(0, cut));
        split.feed(bytes.substr(cut));
        const auto split_difference = oracle::first_difference(split, reference, blank_renditions);
        ASSERT_FALSE(split_difference) << "cut at " << cut << ": " << *split_difference;
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, VtermDifferential, ::testing::ValuesIn(streams()),
                         [](const ::testing::TestParamInfo<Stream>& info) {
                             std::string name;
                             for (const char c : std::string_view(info.param.name)) {
                                 name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             }
                             return std::to_string(info.index) + "_" + name;
                         });

}  // namespace
}  // namespace remote::vt
