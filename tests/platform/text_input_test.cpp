#include <gtest/gtest.h>

#include "platform/clipboard.h"
#include "platform/recording_canvas.h"
#include "platform/text_input.h"

namespace remote::platform {
namespace {

KeyEvent named(NamedKey k) { return KeyEvent{LogicalKey::named_key(k), "", std::nullopt, true, false}; }
KeyEvent chr(std::string s) { return KeyEvent{LogicalKey::character_key(s), "", s, true, false}; }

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
    f.key(named(NamedKey::Delete));
    EXPECT_EQ(f.input.text(), "ost");
    f.key(named(NamedKey::ArrowRight));
    f.type("-");
    EXPECT_EQ(f.input.text(), "o-st");
    f.key(named(NamedKey::End));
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
    f.key(named(NamedKey::Backspace));
    EXPECT_EQ(f.input.text(), "caf!");
    f.input.set_text("\xC3\xA9");
    f.input.set_cursor_pos(1);  // inside the character: snapped back
    EXPECT_EQ(f.input.cursor(), 0U);
    f.input.set_cursor_pos(99);
    EXPECT_EQ(f.input.cursor(), 2U);
}

TEST(TextInput, ShiftSelectionReplaceAndSelectAll) {
    Field f;
    f.input.set_text("admin@host");
    f.key(named(NamedKey::Home));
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
    EXPECT_EQ(f.input.text(), "line one line two");  // single line: breaks become spaces
}

TEST(TextInput, ImeCommitInsertsComposedText) {
    Field f;
    f.input.set_text("na");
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
    const double per_char = canvas.measure_text("a", {.size = 14});
    const double x = TextInput::kPadding + 2.4 * per_char;  // nearest boundary: after "ab"
    EXPECT_TRUE(input.handle_event(PointerButton{PointerButtonKind::Primary, true}, {}, {x, 18}));
    EXPECT_EQ(input.cursor(), 2U);
}

}  // namespace
}  // namespace remote::platform
