#include "vt/key_encoding.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace remote::vt {
namespace {

using platform::KeyEvent;
using platform::LogicalKey;
using platform::Modifiers;
using platform::NamedKey;
using Bytes = std::vector<std::uint8_t>;

KeyEvent named(NamedKey k, std::optional<std::string> text = std::nullopt) {
    return KeyEvent{.key = LogicalKey::named_key(k), .code = {}, .text = std::move(text)};
}

KeyEvent character(std::string chars, std::optional<std::string> text) {
    return KeyEvent{.key = LogicalKey::character_key(std::move(chars)), .code = {}, .text = std::move(text)};
}

KeyEvent other_kind(LogicalKey::Kind kind, std::optional<std::string> text) {
    return KeyEvent{.key = LogicalKey{kind, NamedKey::Other, {}}, .code = {}, .text = std::move(text)};
}

constexpr Modifiers kNone{};
constexpr Modifiers kControl{.control = true};
constexpr Modifiers kShift{.shift = true};

TEST(TerminalBytes, Table) {
    struct Case {
        const char* name;
        KeyEvent event;
        Modifiers modifiers;
        std::optional<Bytes> expected;
    };
    const std::vector<Case> cases = {
        {"Enter", named(NamedKey::Enter, "\r"), kNone, Bytes{13}},
        {"Control+Enter", named(NamedKey::Enter), kControl, Bytes{13}},
        {"Tab", named(NamedKey::Tab), kNone, Bytes{9}},
        {"Shift+Tab", named(NamedKey::Tab), kShift, Bytes{9}},
        {"Space", named(NamedKey::Space, " "), kNone, Bytes{32}},
        {"ArrowUp", named(NamedKey::ArrowUp), kNone, Bytes{27, 91, 65}},
        {"ArrowDown", named(NamedKey::ArrowDown), kNone, Bytes{27, 91, 66}},
        {"ArrowRight", named(NamedKey::ArrowRight), kNone, Bytes{27, 91, 67}},
        {"ArrowLeft", named(NamedKey::ArrowLeft), kControl, Bytes{27, 91, 68}},
        {"Home", named(NamedKey::Home), kNone, Bytes{27, 91, 72}},
        {"End", named(NamedKey::End), kNone, Bytes{27, 91, 70}},
        {"Backspace sends DEL, not BS", named(NamedKey::Backspace, "\b"), kNone, Bytes{127}},
        {"Delete", named(NamedKey::Delete), kNone, Bytes{27, 91, 51, 126}},
        {"Escape", named(NamedKey::Escape), kNone, Bytes{27}},
        {"PageUp without text", named(NamedKey::PageUp), kNone, std::nullopt},
        {"F5 with empty text", named(NamedKey::F5, ""), kNone, std::nullopt},
        {"other named key with text", named(NamedKey::Other, "x"), kNone, Bytes{'x'}},
        {"Insert with text", named(NamedKey::Insert, "\x1b[2~"), kNone, Bytes{27, 91, 50, 126}},
        {"Control+c", character("c", "\x03"), kControl, Bytes{3}},
        {"Control+C", character("C", "\x03"), kControl, Bytes{3}},
        {"Control+a", character("a", std::nullopt), kControl, Bytes{1}},
        {"Control+z", character("z", std::nullopt), kControl, Bytes{26}},
        {"Control+Z", character("Z", std::nullopt), kControl, Bytes{26}},
        {"Control+1 sends the text", character("1", "1"), kControl, Bytes{'1'}},
        {"Control+1 without text sends the character string", character("1", std::nullopt), kControl, Bytes{'1'}},
        {"Control+[ is not a letter", character("[", "["), kControl, Bytes{'['}},
        {"Control with a non-ASCII letter", character("\xc3\xa9", "\xc3\xa9"), kControl, Bytes{195, 169}},
        {"plain letter", character("a", "a"), kNone, Bytes{'a'}},
        {"shifted letter sends the text", character("A", "A"), kShift, Bytes{'A'}},
        {"e acute as UTF-8", character("\xc3\xa9", "\xc3\xa9"), kNone, Bytes{195, 169}},
        {"text wins over the character string", character("q", "@"), kNone, Bytes{'@'}},
        {"no text: the character string", character("x", std::nullopt), kNone, Bytes{'x'}},
        {"empty text: the character string", character("x", ""), kNone, Bytes{'x'}},
        {"nothing at all", character("", std::nullopt), kNone, std::nullopt},
        {"dead key with text", other_kind(LogicalKey::Kind::Dead, "^"), kNone, Bytes{'^'}},
        {"dead key without text", other_kind(LogicalKey::Kind::Dead, std::nullopt), kNone, std::nullopt},
        {"unidentified key with text", other_kind(LogicalKey::Kind::Unidentified, "\xc3\xa9"), kNone, Bytes{195, 169}},
        {"unidentified key without text", other_kind(LogicalKey::Kind::Unidentified, std::nullopt), kNone,
         std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(terminal_bytes(c.event, c.modifiers), c.expected) << c.name;
    }
}

TEST(TerminalBytes, ApplicationCursorKeysSendSs3) {
    const std::pair<NamedKey, char> keys[] = {{NamedKey::ArrowUp, 'A'},    {NamedKey::ArrowDown, 'B'},
                                              {NamedKey::ArrowRight, 'C'}, {NamedKey::ArrowLeft, 'D'},
                                              {NamedKey::Home, 'H'},       {NamedKey::End, 'F'}};
    for (const auto& [key, final_byte] : keys) {
        EXPECT_EQ(terminal_bytes(named(key), kNone, true), (Bytes{27, 'O', static_cast<std::uint8_t>(final_byte)}));
        EXPECT_EQ(terminal_bytes(named(key), kNone, false), (Bytes{27, '[', static_cast<std::uint8_t>(final_byte)}));
    }
    // Other keys do not change with the mode.
    EXPECT_EQ(terminal_bytes(named(NamedKey::Delete), kNone, true), (Bytes{27, '[', '3', '~'}));
    EXPECT_EQ(terminal_bytes(character("a", "a"), kNone, true), (Bytes{'a'}));
}

TEST(TerminalBytes, ReleasesSendNothing) {
    KeyEvent release = character("a", "a");
    release.pressed = false;
    EXPECT_EQ(terminal_bytes(release, kNone), std::nullopt);
    KeyEvent enter = named(NamedKey::Enter);
    enter.pressed = false;
    EXPECT_EQ(terminal_bytes(enter, kNone), std::nullopt);
}

}  // namespace
}  // namespace remote::vt
