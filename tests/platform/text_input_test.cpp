/*
 * These tests check TextInput, a single-line edit field, by feeding it built key, pointer and
 * input-method events. handle_event reports whether the field consumed the event. They cover
 * editing and caret moves that respect UTF-8 character boundaries, shift selection, cut/copy/paste
 * through the shared clipboard(), masking and wipe, a character limit whose refusals are read with
 * take_refusal, and drawing checked through RecordingCanvas. CountingCanvas wraps a
 * RecordingCanvas to count measured characters, showing that a very long text is laid out only
 * around the caret. The tests set clipboard() first wherever they rely on its contents.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/clipboard.h"
#include "platform/recording_canvas.h"
#include "platform/text_input.h"

namespace remote::platform {
namespace {

KeyEvent named(NamedKey k) {
    return KeyEvent{LogicalKey::named_key(k), "", std::nullopt, true, false};
}
// chr builds a character key press whose optional text is the character itself; named builds a
// press of a named key with no text.
KeyEvent chr(std::string s) {
    return KeyEvent{LogicalKey::character_key(s), "", s, true, false};
}

// The Field helper's key() passes empty modifiers and pointer position unless given; type() sends
// one chr per byte, so it suits ASCII only. Multi-byte text goes in through set_text or ImeCommit.
struct Field {
    TextInput input = TextInput::local(1);
    bool key(const KeyEvent& k, Modifiers m = {}) { return input.handle_event(k, m, {}); }
    void type(std::string_view s) {
        for (char c : s) key(chr(std::string(1, c)));
    }
};

TEST(TextInput, TypingEditingAndCaretMovement) {
    Field f;
    f.type("hostx");
    EXPECT_EQ(f.input.text(), "hostx");
    EXPECT_TRUE(f.key(named(NamedKey::Backspace)));
    EXPECT_EQ(f.input.text(), "host");
    f.key(named(NamedKey::Home));
    // Home then Delete removes the first character: "host" becomes "ost". ArrowRight then puts the
    // caret after 'o', so '-' lands at index 1, giving "o-st".
    f.key(named(NamedKey::Delete));
    EXPECT_EQ(f.input.text(), "ost");
    f.key(named(NamedKey::ArrowRight));
    f.type("-");
    EXPECT_EQ(f.input.text(), "o-st");
    f.key(named(NamedKey::End));
    // cursor() counts bytes; "o-st" is 4 bytes, so End puts it at 4.
    EXPECT_EQ(f.input.cursor(), 4U);
    // Keys the field does not own pass through.
    EXPECT_FALSE(f.key(named(NamedKey::Enter)));
    EXPECT_FALSE(f.key(named(NamedKey::Tab)));
    EXPECT_FALSE(f.key(named(NamedKey::Escape)));
    KeyEvent release = chr("a");
    release.pressed = false;
    EXPECT_FALSE(f.key(release));
    EXPECT_EQ(f.input.text(), "o-st");
}

TEST(TextInput, MultiByteCharactersMoveAndDeleteWhole) {
    Field f;
    f.input.set_text("caf\xC3\xA9!");
    f.key(named(NamedKey::ArrowLeft));
    // ArrowLeft puts the caret before "!", and Backspace removes both bytes of the two-byte
    // character before it, leaving "caf!".
    f.key(named(NamedKey::Backspace));
    EXPECT_EQ(f.input.text(), "caf!");
    f.input.set_text("\xC3\xA9");
    f.input.set_cursor_pos(1);  // inside the character: snapped back
    EXPECT_EQ(f.input.cursor(), 0U);
    // Out-of-range positions clamp to the text's byte length, which is 2 here.
    f.input.set_cursor_pos(99);
    EXPECT_EQ(f.input.cursor(), 2U);
}

TEST(TextInput, ShiftSelectionReplaceAndSelectAll) {
    Field f;
    f.input.set_text("admin@host");
    f.key(named(NamedKey::Home));
    // Five shift-ArrowRight presses from Home select the five bytes "admin", and typing then
    // replaces the selection.
    for (int i = 0; i < 5; ++i) f.key(named(NamedKey::ArrowRight), Modifiers{.shift = true});
    EXPECT_EQ(f.input.selected_text(), "admin");
    f.type("root");
    EXPECT_EQ(f.input.text(), "root@host");
    EXPECT_TRUE(f.key(chr("a"), Modifiers{.control = true}));
    EXPECT_EQ(f.input.selected_text(), "root@host");
    f.key(named(NamedKey::ArrowLeft));  // collapses to the start without moving further
    EXPECT_EQ(f.input.cursor(), 0U);
    EXPECT_FALSE(f.input.has_selection());
}

TEST(TextInput, CutCopyPasteUseTheClipboard) {
    Field f;
    f.input.set_text("10.0.0.20");
    f.key(chr("a"), Modifiers{.control = true});
    f.key(chr("c"), Modifiers{.control = true});
    EXPECT_EQ(clipboard().text(), "10.0.0.20");
    f.key(chr("x"), Modifiers{.control = true});
    EXPECT_EQ(f.input.text(), "");
    clipboard().set_text("line one\nline two");
    f.key(chr("v"), Modifiers{.control = true});
    // Pasting "line one\nline two" into the single-line field joins the two lines with a space.
    EXPECT_EQ(f.input.text(), "line one line two");  // single line: breaks become spaces
}

TEST(TextInput, MaskedFieldDrawsBulletsKeepsTheClipboardOutAndWipes) {
    Field f;
    f.input.set_max_chars(64);
    f.input.set_masked(true);
    // buffer is taken before typing and read again after wipe(); that check only means something
    // because typing under the limit leaves the text where it was.
    const char* const buffer = f.input.text().data();
    f.type("hunter2");
    EXPECT_EQ(f.input.text().data(), buffer) << "typing up to the limit never moves the text";
    EXPECT_EQ(f.input.text(), "hunter2");

    RecordingCanvas canvas;
    f.input.draw(canvas, {10, 10, 310, 46}, true, Colors::dark());
    EXPECT_EQ(canvas.find_text("hunter2"), nullptr);
    // One bullet is drawn per character: seven for the seven characters typed.
    ASSERT_NE(canvas.find_text("\u2022\u2022\u2022\u2022\u2022\u2022\u2022"), nullptr);

    clipboard().set_text("before");
    f.key(chr("a"), Modifiers{.control = true});
    f.key(chr("c"), Modifiers{.control = true});
    f.key(chr("x"), Modifiers{.control = true});
    // Copy and cut are both refused on a masked field, so the clipboard still holds "before".
    EXPECT_EQ(clipboard().text(), "before");
    EXPECT_EQ(f.input.text(), "hunter2") << "a masked field is not cut either";

    f.input.wipe();
    EXPECT_EQ(f.input.text(), "");
    // After wipe, the old buffer holds zeros, not just an emptied string.
    EXPECT_EQ(std::string_view(buffer, 7), std::string_view("\0\0\0\0\0\0\0", 7)) << "the bytes are overwritten";
}

TEST(TextInput, ImeCommitInsertsComposedText) {
    Field f;
    f.input.set_text("na");
    // set_text leaves the caret at the end, so the commit is appended. An empty commit changes
    // nothing and is not consumed.
    EXPECT_TRUE(f.input.handle_event(ImeCommit{"\xC3\xAFve"}, {}, {}));
    EXPECT_EQ(f.input.text(), "na\xC3\xAFve");
    EXPECT_FALSE(f.input.handle_event(ImeCommit{""}, {}, {}));
}

TEST(TextInput, DrawsPlaceholderWhenEmptyAndCaretWhenFocused) {
    auto input = TextInput::local(0).with_placeholder("Search machines");
    RecordingCanvas canvas;
    input.draw(canvas, {10, 10, 310, 46}, false, Colors::dark());
    const auto* placeholder = canvas.find_text("Search machines");
    ASSERT_NE(placeholder, nullptr);
    // An empty, unfocused field draws its placeholder in the theme's muted text colour.
    EXPECT_EQ(placeholder->color, Colors::dark().text_muted);

    canvas.clear();
    input.set_text("abc");
    input.draw(canvas, {10, 10, 310, 46}, true, Colors::dark());
    EXPECT_EQ(canvas.find_text("Search machines"), nullptr);
    ASSERT_NE(canvas.find_text("abc"), nullptr);
    // The caret stands after the text.
    const auto& caret = canvas.calls()[canvas.calls().size() - 2];
    EXPECT_EQ(caret.kind, DrawCall::Kind::FillRect);
    EXPECT_NEAR(caret.rect.x0, 10 + TextInput::kPadding + canvas.measure_text("abc", {.size = 14}), 1e-9);
}

TEST(TextInput, PointerPressPlacesTheCaretAtTheNearestBoundary) {
    auto input = TextInput::local(2);
    input.set_text("abcdef");
    RecordingCanvas canvas;
    input.draw(canvas, {0, 0, 300, 36}, true, Colors::dark());
    // RecordingCanvas gives every character the same width here, so 2.4 widths in from the padding
    // is nearest the boundary after two characters, and the press at y 18 falls inside the 0 to 36
    // field.
    const double per_char = canvas.measure_text("a", {.size = 14});
    const double x = TextInput::kPadding + 2.4 * per_char;  // nearest boundary: after "ab"
    EXPECT_TRUE(input.handle_event(PointerButton{PointerButtonKind::Primary, true}, {}, {x, 18}));
    EXPECT_EQ(input.cursor(), 2U);
}

// Typing, pasting, input-method commits and the space key past the limit are refused whole:
// the field keeps its text and reports the refusal once.
TEST(TextInput, InputPastTheLimitIsRefusedWhole) {
    // huge is 1 MiB of 'p'.
    const std::string huge(1u << 20, 'p');
    const struct {
        const char* what;
        const char* before;
        std::size_t max;
        std::function<void(Field&)> act;
        const char* after;
        bool refused;
    } rows[] = {
        {"typing below the limit", "abc", 4, [](Field& f) { f.type("d"); }, "abcd", false},
        {"typing at the limit", "abcd", 4, [](Field& f) { f.type("e"); }, "abcd", true},
        {"space at the limit", "abcd", 4, [](Field& f) { f.key(named(NamedKey::Space)); }, "abcd", true},
        {"paste that just fits", "ab", 4,
         [](Field& f) {
             clipboard().set_text("cd");
             f.key(chr("v"), Modifiers{.control = true});
         },
         "abcd", false},
        {"paste past the limit", "a", 4,
         [](Field& f) {
             // The first paste makes "a" into "ac d", exactly 4 characters, once the break becomes
             // a space. The second paste would reach 7, so it is refused whole and raises the one
             // refusal.
             clipboard().set_text("c\nd");
             f.key(chr("v"), Modifiers{.control = true});
             f.key(chr("v"), Modifiers{.control = true});
         },
         "ac d", true},
        {"paste over a selection", "abcd", 4,
         [](Field& f) {
             f.key(chr("a"), Modifiers{.control = true});
             clipboard().set_text("wxyz");
             f.key(chr("v"), Modifiers{.control = true});
         },
         "wxyz", false},
        {"1 MiB pasted", "Build box", 256,
         [&](Field& f) {
             clipboard().set_text(huge);
             f.key(chr("v"), Modifiers{.control = true});
         },
         "Build box", true},
        {"commit counted in characters", "", 3,
         [](Field& f) { f.input.handle_event(ImeCommit{"\xC3\xAF\xC3\xAF\xC3\xAF"}, {}, {}); },
         "\xC3\xAF\xC3\xAF\xC3\xAF", false},
        {"commit one character too many", "a", 3, [](Field& f) { f.input.handle_event(ImeCommit{"bcd"}, {}, {}); }, "a",
         true},
        // A longer text loaded from elsewhere can be shortened and replaced, not lengthened.
        {"deleting from a text past the limit", "abcdef", 4, [](Field& f) { f.key(named(NamedKey::Backspace)); },
         "abcde", false},
        {"typing into a text past the limit", "abcdef", 4, [](Field& f) { f.type("g"); }, "abcdef", true},
        {"replacing a text past the limit", "abcdef", 4,
         [](Field& f) {
             f.key(chr("a"), Modifiers{.control = true});
             f.type("x");
         },
         "x", false},
    };
    for (const auto& row : rows) {
        Field f;
        f.input.set_max_chars(row.max);
        f.input.set_text(row.before);
        row.act(f);
        EXPECT_EQ(f.input.text(), row.after) << row.what;
        // take_refusal reports a refusal and clears it, so the second call must return false even
        // after a refused row.
        EXPECT_EQ(f.input.take_refusal(), row.refused) << row.what;
        EXPECT_FALSE(f.input.take_refusal()) << row.what;
    }
}

// A canvas that counts the characters it was asked to measure and draw.
class CountingCanvas final : public Canvas {
public:
    // CountingCanvas forwards every call to inner, so its records answer the same queries;
    // measure_text adds the UTF-8 character count of each measured text to measured.
    RecordingCanvas inner;
    std::size_t measured = 0;
    bool no_width = false;  // every text measures 0, as combining marks do

    void fill_rect(Rect r, Color c) override { inner.fill_rect(r, c); }
    void fill_rounded_rect(Rect r, double radius, Color c) override { inner.fill_rounded_rect(r, radius, c); }
    void stroke_rounded_rect(Rect r, double radius, double width, Color c) override {
        inner.stroke_rounded_rect(r, radius, width, c);
    }
    void fill_circle(Point p, double radius, Color c) override { inner.fill_circle(p, radius, c); }
    void stroke_circle(Point p, double radius, double width, Color c) override {
        inner.stroke_circle(p, radius, width, c);
    }
    void stroke_line(Point a, Point b, double width, Color c) override { inner.stroke_line(a, b, width, c); }
    void fill_path(const Path& path, Color c) override { inner.fill_path(path, c); }
    void stroke_path(const Path& path, double width, Color c) override { inner.stroke_path(path, width, c); }
    void push_clip(Rect r) override { inner.push_clip(r); }
    void pop_clip() override { inner.pop_clip(); }
    double measure_text(std::string_view text, const TextStyle& style) override {
        measured += utf8_length(text);
        return no_width ? 0.0 : inner.measure_text(text, style);
    }
    double line_height(const TextStyle& style) override { return inner.line_height(style); }
    void draw_text(Point p, std::string_view text, const TextStyle& style, Color c) override {
        inner.draw_text(p, text, style, c);
    }
    void draw_image(const ImageRgba& image, Rect dest) override { inner.draw_image(image, dest); }

    // text_call returns the first text drawn; at() throws if the frame drew no text.
    const DrawCall& text_call() const { return *inner.texts().at(0); }
    // The filled rectangles: the selection, if any, then the caret.
    std::vector<Rect> filled() const {
        std::vector<Rect> out;
        for (const auto& call : inner.calls())
            if (call.kind == DrawCall::Kind::FillRect) out.push_back(call.rect);
        return out;
    }
    // caret_x returns -1 when nothing was filled; otherwise it is the left edge of the last filled
    // rectangle, the caret.
    double caret_x() const { return filled().empty() ? -1.0 : filled().back().x0; }
};

// A text of 1 MiB costs a frame what a short one does: only the characters around the caret
// are measured and drawn, once per change; the caret stays in view and presses land on the
// characters shown.
TEST(TextInput, ALongTextIsLaidOutOnlyAroundTheCaret) {
    constexpr Rect kRect{0, 0, 300, 36};
    const double per_char = RecordingCanvas().measure_text("a", {.size = 14});
    // fits is the number of whole characters that fit between the two paddings of the 300-wide
    // field, rounded down.
    const std::size_t fits = static_cast<std::size_t>((kRect.width() - 2 * TextInput::kPadding) / per_char);
    std::string text;
    // The letters a to z repeat until the text reaches 1 MiB, giving every window a distinct place
    // in the alphabet.
    for (std::size_t i = 0; text.size() < (1u << 20); ++i) text += static_cast<char>('a' + i % 26);
    Field f;
    f.input.set_text(text);

    // What one layout may measure: a few windows' worth, nothing near the text's length.
    const std::size_t budget = 16 * TextInput::kLayoutChars;
    CountingCanvas canvas;
    f.input.draw(canvas, kRect, true, Colors::dark());
    EXPECT_LT(canvas.measured, budget);
    // The caret at the end, at the field's right edge, after the end of the text.
    const DrawCall shown = canvas.text_call();
    // set_text leaves the caret at the end, so the last fits characters are shown and the caret
    // stands fits widths right of the padding.
    EXPECT_EQ(shown.text, text.substr(text.size() - fits));
    EXPECT_NEAR(canvas.caret_x(), TextInput::kPadding + static_cast<double>(fits) * per_char, 1e-9);

    // An unchanged frame lays nothing out again.
    canvas = CountingCanvas();
    f.input.draw(canvas, kRect, true, Colors::dark());
    // The second frame measures at most one character, so the first frame's layout was reused.
    EXPECT_LE(canvas.measured, 1u);
    EXPECT_EQ(canvas.text_call().text, shown.text);

    // Moving the caret inside the view keeps the view where it is.
    for (int i = 0; i < 5; ++i) f.key(named(NamedKey::ArrowLeft));
    canvas = CountingCanvas();
    f.input.draw(canvas, kRect, true, Colors::dark());
    EXPECT_EQ(canvas.text_call().text, shown.text);
    // Five ArrowLeft presses leave the shown text unchanged and move the caret back five widths,
    // to fits - 5.
    EXPECT_NEAR(canvas.caret_x(), TextInput::kPadding + static_cast<double>(fits - 5) * per_char, 1e-9);

    // A press at the field's left edge lands on the first character shown.
    EXPECT_TRUE(f.input.handle_event(PointerButton{PointerButtonKind::Primary, true}, {}, {TextInput::kPadding, 18}));
    // A press at the padding maps to the first shown character, whose index is size - fits.
    EXPECT_EQ(f.input.cursor(), text.size() - fits);

    // Home shows the start, with a selection where its characters are drawn.
    f.key(named(NamedKey::Home));
    f.input.draw(canvas, kRect, true, Colors::dark());
    for (int i = 0; i < 3; ++i) f.key(named(NamedKey::ArrowRight), Modifiers{.shift = true});
    canvas = CountingCanvas();
    f.input.draw(canvas, kRect, true, Colors::dark());
    // After Home and three shift-ArrowRight presses, the view starts at the text's beginning. The
    // two filled rectangles are the selection, spanning three character widths from the padding,
    // then the caret.
    EXPECT_EQ(canvas.text_call().text.substr(0, fits), text.substr(0, fits));
    ASSERT_EQ(canvas.filled().size(), 2u);
    EXPECT_NEAR(canvas.filled()[0].x0, TextInput::kPadding, 1e-9);
    EXPECT_NEAR(canvas.filled()[0].x1, TextInput::kPadding + 3 * per_char, 1e-9);

    // Deleting at the end of a long text: each change lays out only the window again.
    f.key(named(NamedKey::End));
    for (int i = 0; i < 3; ++i) {
        f.key(named(NamedKey::Backspace));
        canvas = CountingCanvas();
        f.input.draw(canvas, kRect, true, Colors::dark());
        EXPECT_LT(canvas.measured, budget);
        // After i + 1 backspaces at the end, the text is i + 1 shorter and the view still ends at
        // the caret. For i = 0 it shows the fits characters before the last one removed.
        EXPECT_EQ(canvas.text_call().text, text.substr(text.size() - 1 - i - fits, fits));
    }
}

// Characters that take no width cannot make the field lay out the whole text.
TEST(TextInput, ZeroWidthCharactersStillBoundTheLayout) {
    std::string marks;
    // The text is 100000 two-byte marks, 200000 bytes in all.
    for (int i = 0; i < 100000; ++i) marks += "\xCC\x81";  // combining acute accent
    Field f;
    f.input.set_text(marks);
    CountingCanvas canvas;
    // With every width 0, filling the field's width can never end the layout, so only the
    // character bound keeps the shown text within kLayoutChars.
    canvas.no_width = true;
    f.input.draw(canvas, {0, 0, 300, 36}, true, Colors::dark());
    EXPECT_LE(utf8_length(canvas.text_call().text), TextInput::kLayoutChars);
    EXPECT_LT(canvas.measured, TextInput::kLayoutChars * TextInput::kLayoutChars);
    // After Home, the layout at the start of the text must stay under the same bound as the layout
    // at the end.
    f.key(named(NamedKey::Home));
    canvas.measured = 0;
    f.input.draw(canvas, {0, 0, 300, 36}, true, Colors::dark());
    EXPECT_LT(canvas.measured, TextInput::kLayoutChars * TextInput::kLayoutChars);
}

}  // namespace
}  // namespace remote::platform
