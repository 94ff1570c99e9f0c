/*
 * Checks the VT parser by feeding it byte scripts and recording each handler callback as one line
 * of text, so a whole action stream compares in one assertion. Each table case is checked against
 * its expected lines and then re-fed in two chunks at every cut and one byte at a time, which must
 * give the same lines. Further tests cover UTF-8 decoding, the limits on parameters, intermediates
 * and OSC length, and the defaults of CsiParams::param.
 */
#include "vt/parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

namespace remote::vt {
namespace {

// Writes every action as a line of text so a whole stream compares in one assertion.
class RecordingHandler final : public ParserHandler {
public:
    // One entry per callback, in call order, such as "print 0061" or "csi ?1049 '' h".
    std::vector<std::string> events;

    // The code point is printed as at least four uppercase hex digits, so U+1F600 gives "print
    // 1F600".
    void print(char32_t c) override { events.push_back(fmt::format("print {:04X}", static_cast<unsigned>(c))); }
    void execute(std::uint8_t control) override { events.push_back(fmt::format("execute {}", control)); }
    // Builds the marker, then parameters joined by ';' with sub-parameters joined by ':', then
    // quoted intermediates and the final byte; "\x1b[38:2::10m" gives "csi 38:2:_:10 '' m".
    void csi_dispatch(const CsiParams& params, std::uint8_t final_byte) override {
        std::string text = "csi ";
        // A zero marker means none; a marker is written straight before the first parameter,
        // giving "?1049".
        if (params.private_marker() != 0) {
            text += params.private_marker();
        }
        for (std::size_t i = 0; i < params.size(); ++i) {
            text += i == 0 ? "" : ";";
            bool first = true;
            for (const std::int32_t v : params.sub_params(i)) {
                text += first ? "" : ":";
                // kMissing marks an empty field, printed as '_' so that it is never mixed up with
                // an explicit 0.
                text += v == CsiParams::kMissing ? "_" : std::to_string(v);
                first = false;
            }
        }
        // With no parameters this leaves two spaces, "csi  '' m", and empty intermediates still
        // show as ''.
        text += fmt::format(" '{}' {}", std::string(params.intermediates()), static_cast<char>(final_byte));
        events.push_back(text);
    }
    void esc_dispatch(std::string_view intermediates, std::uint8_t final_byte) override {
        events.push_back(fmt::format("esc '{}' {}", intermediates, static_cast<char>(final_byte)));
    }
    void osc_dispatch(std::string_view payload) override { events.push_back(fmt::format("osc {}", payload)); }
};

// A fresh parser per call, so no partial sequence carries over from one case to the next.
std::vector<std::string> parse_whole(const std::string& input) {
    Parser parser;
    RecordingHandler handler;
    parser.feed(input, handler);
    return handler.events;
}

// The same input cut into two chunks at every position, and fed one byte at a time,
// must give the same actions as fed whole.
void expect_split_invariant(const std::string& input, const std::vector<std::string>& whole) {
    // Cuts run from 1 to size-1, so both chunks are non-empty; each cut gets its own parser, so
    // the parser must carry a half-read sequence across feed calls by itself.
    for (std::size_t cut = 1; cut < input.size(); ++cut) {
        Parser parser;
        RecordingHandler handler;
        parser.feed(std::string_view(input).substr(0, cut), handler);
        parser.feed(std::string_view(input).substr(cut), handler);
        ASSERT_EQ(handler.events, whole) << "cut at " << cut;
    }
    Parser parser;
    RecordingHandler handler;
    for (const char c : input) {
        // c is the loop's own copy and lives through the call, so the one-byte view stays valid.
        parser.feed(std::string_view(&c, 1), handler);
    }
    ASSERT_EQ(handler.events, whole) << "byte at a time";
}

struct ParserCase {
    const char* name;
    std::string input;
    std::vector<std::string> expected;
};

TEST(Parser, ActionsForByteScripts) {
    const std::vector<ParserCase> cases = {
        {"ascii and controls", "a\r\n\x07", {"print 0061", "execute 13", "execute 10", "execute 7"}},
        {"DEL is ignored",
         "a\x7f"
         "b",
         {"print 0061", "print 0062"}},
        {"no parameters", "\x1b[m", {"csi  '' m"}},
        {"empty parameters", "\x1b[;5H", {"csi _;5 '' H"}},
        {"trailing empty parameter", "\x1b[1;m", {"csi 1;_ '' m"}},
        {"private marker", "\x1b[?1049h", {"csi ?1049 '' h"}},
        {"sub-parameters", "\x1b[38:2::10:20:30;1m", {"csi 38:2:_:10:20:30;1 '' m"}},
        {"intermediate", "\x1b[2 q", {"csi 2 ' ' q"}},
        {"marker after a parameter makes the sequence void", "\x1b[1?hA", {"print 0041"}},
        {"parameter after an intermediate makes it void", "\x1b[ 1qA", {"print 0041"}},
        {"C0 inside a sequence is executed in place", "\x1b[1\n2H", {"execute 10", "csi 12 '' H"}},
        {"CAN cancels a sequence", "\x1b[12\x18m", {"execute 24", "print 006D"}},
        {"ESC restarts a sequence", "\x1b[12\x1b[3m", {"csi 3 '' m"}},
        {"ESC sequences",
         "\x1b"
         "7\x1b(B\x1b#8x",
         {"esc '' 7", "esc '(' B", "esc '#' 8", "print 0078"}},
        {"OSC ended by BEL", "\x1b]0;title\x07x", {"osc 0;title", "print 0078"}},
        {"OSC ended by ST", "\x1b]2;t\xc3\xa9tle\x1b\\x", {"osc 2;t\xc3\xa9tle", "esc '' \\", "print 0078"}},
        {"OSC drops controls inside", "\x1b]0;a\rb\nc\x07x", {"osc 0;abc", "print 0078"}},
        {"CAN abandons an OSC string", "\x1b]0;a\x18x", {"execute 24", "print 0078"}},
        {"DCS string", "\x1bP1;2|payload\r\n\x1b\\x", {"esc '' \\", "print 0078"}},
        {"DCS with intermediates", "\x1bP$qm\x1b\\x", {"esc '' \\", "print 0078"}},
        {"APC, PM and SOS strings",
         "\x1b_apc\x1b\\\x1b^pm\x1b\\\x1bXsos\x1b\\x",
         {"esc '' \\", "esc '' \\", "esc '' \\", "print 0078"}},
        {"high bytes inside a sequence are ignored", "\x1b[3\xc3\xa9m", {"csi 3 '' m"}},
        {"DEL inside a sequence is ignored", "\x1b[3\x7f;4m", {"csi 3;4 '' m"}},
        {"a second marker makes the sequence void", "\x1b[??1hA", {"print 0041"}},
        {"marker and final alone", "\x1b[>c", {"csi > '' c"}},
    };
    // The split check compares against the parser's actual whole result, not the expected lines,
    // so a wrong expectation is reported once, by EXPECT_EQ, and split failures show only
    // inconsistency.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto whole = parse_whole(c.input);
        EXPECT_EQ(whole, c.expected);
        expect_split_invariant(c.input, whole);
    }
}

// Printable runs are found many bytes at a time: a byte that ends a run must be seen at
// every position of a long line, whatever it is.
TEST(Parser, RunsOfTextEndWhereverTheFirstOtherByteIs) {
    // NUL, the last C0 byte, DEL, the lowest and highest high bytes, and ESC each replace one 'a'
    // in a line of forty.
    for (const char other : {'\x00', '\x1f', '\x7f', '\x80', '\xff', '\x1b'}) {
        for (std::size_t at = 0; at < 40; ++at) {
            std::string input(40, 'a');
            input[at] = other;
            SCOPED_TRACE(fmt::format("byte {:02X} at {}", static_cast<unsigned char>(other), at));
            // Only consistency across splits is checked here, not the exact actions.
            expect_split_invariant(input, parse_whole(input));
        }
    }
}

// Each invalid case gives one U+FFFD per rejected byte; the overlong three-byte form, for example,
// gives three.
TEST(Parser, Utf8Decoding) {
    const std::vector<ParserCase> cases = {
        {"two bytes", "\xc3\xa9", {"print 00E9"}},
        {"three bytes", "\xe2\x82\xac", {"print 20AC"}},
        {"four bytes", "\xf0\x9f\x98\x80", {"print 1F600"}},
        {"stray continuation",
         "\x80"
         "a",
         {"print FFFD", "print 0061"}},
        {"invalid lead bytes", "\xc0\xc1\xf5\xff", {"print FFFD", "print FFFD", "print FFFD", "print FFFD"}},
        {"overlong two-byte form", "\xc0\xaf", {"print FFFD", "print FFFD"}},
        {"overlong three-byte form", "\xe0\x80\x80", {"print FFFD", "print FFFD", "print FFFD"}},
        {"surrogate", "\xed\xa0\x80", {"print FFFD", "print FFFD", "print FFFD"}},
        {"above U+10FFFF", "\xf4\x90\x80\x80", {"print FFFD", "print FFFD", "print FFFD", "print FFFD"}},
        {"truncated by ASCII",
         "\xe2\x82"
         "a",
         {"print FFFD", "print 0061"}},
        {"truncated by a control", "\xe2\n", {"print FFFD", "execute 10"}},
        {"truncated by ESC", "\xf0\x9f\x1b[m", {"print FFFD", "csi  '' m"}},
        {"C1 control in UTF-8 form is dropped",
         "\xc2\x9b"
         "a",
         {"print 0061"}},
        {"first non-control above C1", "\xc2\xa0", {"print 00A0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto whole = parse_whole(c.input);
        EXPECT_EQ(whole, c.expected);
        expect_split_invariant(c.input, whole);
    }
}

TEST(Parser, KeepsItsStateBounded) {
    // Parameters past the limit are dropped, values saturate, extra intermediates vanish.
    std::string many = "\x1b[";
    // Forty parameters, each followed by ';'; only 1 through kMaxCsiParams are expected, so
    // nothing past the limit is reported.
    for (int i = 1; i <= 40; ++i) {
        many += std::to_string(i) + ";";
    }
    many += "m";
    std::string expected = "csi ";
    for (std::size_t i = 1; i <= kMaxCsiParams; ++i) {
        if (i > 1) {
            expected += ';';
        }
        expected += std::to_string(i);
    }
    expected += " '' m";
    EXPECT_EQ(parse_whole(many), std::vector<std::string>{expected});

    // Twenty nines saturate at kMaxParamValue instead of overflowing, and the following 7 is still
    // read.
    EXPECT_EQ(parse_whole("\x1b[99999999999999999999;7H"),
              std::vector<std::string>{fmt::format("csi {};7 '' H", kMaxParamValue)});
    // Six intermediates follow the 1, and only the first two, space and '!', are kept.
    EXPECT_EQ(parse_whole("\x1b[1 !\"#$%p"), std::vector<std::string>{"csi 1 ' !' p"});

    // Sub-parameters cannot crowd out the values array beyond its size.
    std::string subs = "\x1b[1";
    // The 1 and a hundred ":2" sub-parameters share one values array; each kept ":2" adds two
    // characters, so the length check allows kMaxCsiValues-1 of them, and the ";3" parameter finds
    // no room and is absent.
    for (int i = 0; i < 100; ++i) {
        subs += ":2";
    }
    subs += ";3m";
    const auto events = parse_whole(subs);
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(events[0].size(), std::string("csi 1 '' m").size() + 2 * (kMaxCsiValues - 1));

    // An OSC string over the limit is dropped whole and ends normally; one at the limit is kept.
    std::string osc = "\x1b]0;" + std::string(kMaxOscBytes, 'x') +
                      "\x07"
                      "A";
    EXPECT_EQ(parse_whole(osc), std::vector<std::string>{"print 0041"});
    // "0;" plus kMaxOscBytes-2 'x' is exactly kMaxOscBytes bytes, so the event is "osc " plus the
    // payload, 4 + kMaxOscBytes characters.
    const auto kept = parse_whole("\x1b]0;" + std::string(kMaxOscBytes - 2, 'x') + "\x07");
    ASSERT_EQ(kept.size(), 1U);
    EXPECT_EQ(kept[0].size(), 4 + kMaxOscBytes);
}

// param(i, default) returns the first value of parameter i, or the default when that value is
// missing or i is past the end.
TEST(Parser, ParamAccessorDefaults) {
    struct Capture final : ParserHandler {
        std::int32_t first = 0, second = 0, absent = 0;
        void print(char32_t) override {}
        void execute(std::uint8_t) override {}
        void csi_dispatch(const CsiParams& p, std::uint8_t) override {
            first = p.param(0, 7);
            second = p.param(1, 8);
            absent = p.param(5, 9);
        }
    } capture;
    Parser parser;
    // Parameter 0 is empty, parameter 1 is 0 with sub-parameter 4, and there is no parameter 5.
    parser.feed("\x1b[;0:4H", capture);
    EXPECT_EQ(capture.first, 7);   // empty falls back
    EXPECT_EQ(capture.second, 0);  // zero is a value, not missing
    EXPECT_EQ(capture.absent, 9);
}

}  // namespace
}  // namespace remote::vt
