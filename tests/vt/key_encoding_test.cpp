/*
 * Checks how keyboard, paste, mouse and focus events become the bytes a terminal program reads.
 * terminal_bytes maps a KeyEvent and Modifiers to optional bytes, and nullopt means nothing is
 * sent. Its third argument is either a flag for application cursor keys or a TerminalModes value
 * that also carries the keypad mode. paste_bytes turns clipboard text into typed input, with or
 * without brackets. mouse_report encodes a MouseInput by the tracking and SGR settings in
 * TerminalModes, returning nullopt when the mode does not report that input. Each table case
 * carries a name that is streamed into its failure message.
 */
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

// Named and character keys get an empty code, so only the keypad test, which sets code itself,
// exercises choices made by physical key.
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
    // Named keys ignore the event's text: Backspace sends DEL (127) even though its text is \b,
    // and F5 with empty text still sends its sequence. F1 to F4 use ESC O P to S. F5 to F12 use
    // ESC [ number ~ with 15, then 17 to 21, then 23 and 24. Control with a letter sends that
    // letter's control code regardless of case, so a gives 1, C gives 3 and z gives 26. Control
    // with any other character sends the text or the character string unchanged.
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
        {"PageUp", named(NamedKey::PageUp), kNone, Bytes{27, '[', '5', '~'}},
        {"PageDown", named(NamedKey::PageDown), kNone, Bytes{27, '[', '6', '~'}},
        {"F1 as SS3", named(NamedKey::F1), kNone, Bytes{27, 'O', 'P'}},
        {"F4 as SS3", named(NamedKey::F4), kNone, Bytes{27, 'O', 'S'}},
        {"F5 skips 16", named(NamedKey::F5, ""), kNone, Bytes{27, '[', '1', '5', '~'}},
        {"F6", named(NamedKey::F6), kNone, Bytes{27, '[', '1', '7', '~'}},
        {"F10", named(NamedKey::F10), kNone, Bytes{27, '[', '2', '1', '~'}},
        {"F11 skips 22", named(NamedKey::F11), kNone, Bytes{27, '[', '2', '3', '~'}},
        {"F12", named(NamedKey::F12), kNone, Bytes{27, '[', '2', '4', '~'}},
        {"other named key with text", named(NamedKey::Other, "x"), kNone, Bytes{'x'}},
        {"Insert", named(NamedKey::Insert), kNone, Bytes{27, 91, 50, 126}},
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
        // For character keys, non-empty text wins over the character string. With neither, and for
        // dead or unidentified keys without text, nothing is sent.
        EXPECT_EQ(terminal_bytes(c.event, c.modifiers), c.expected) << c.name;
    }
}

TEST(TerminalBytes, ApplicationCursorKeysSendSs3) {
    const std::pair<NamedKey, char> keys[] = {{NamedKey::ArrowUp, 'A'},    {NamedKey::ArrowDown, 'B'},
                                              {NamedKey::ArrowRight, 'C'}, {NamedKey::ArrowLeft, 'D'},
                                              {NamedKey::Home, 'H'},       {NamedKey::End, 'F'}};
    for (const auto& [key, final_byte] : keys) {
        // The boolean third argument picks application cursor mode, which sends ESC O with the
        // same final byte in place of ESC [.
        EXPECT_EQ(terminal_bytes(named(key), kNone, true), (Bytes{27, 'O', static_cast<std::uint8_t>(final_byte)}));
        EXPECT_EQ(terminal_bytes(named(key), kNone, false), (Bytes{27, '[', static_cast<std::uint8_t>(final_byte)}));
    }
    // Other keys do not change with the mode.
    EXPECT_EQ(terminal_bytes(named(NamedKey::Delete), kNone, true), (Bytes{27, '[', '3', '~'}));
    EXPECT_EQ(terminal_bytes(character("a", "a"), kNone, true), (Bytes{'a'}));
}

TEST(TerminalBytes, ReleasesSendNothing) {
    KeyEvent release = character("a", "a");
    // Only presses produce bytes; the same events, pressed, give 'a' and 13 in the table.
    release.pressed = false;
    EXPECT_EQ(terminal_bytes(release, kNone), std::nullopt);
    KeyEvent enter = named(NamedKey::Enter);
    enter.pressed = false;
    EXPECT_EQ(terminal_bytes(enter, kNone), std::nullopt);
}

TEST(TerminalBytes, ApplicationKeypadSendsSs3ForKeypadKeys) {
    TerminalModes modes;
    const auto keypad = [](std::string code, std::string text) {
        // The choice rests on code, the physical key, since the text and character key are plain
        // digits either way.
        return KeyEvent{.key = LogicalKey::character_key(text), .code = std::move(code), .text = text};
    };
    // Without application keypad mode, a Numpad digit is just its text.
    EXPECT_EQ(terminal_bytes(keypad("Numpad5", "5"), kNone, modes), (Bytes{'5'}));
    modes.application_keypad = true;
    // Digits map to ESC O p through y, so 0 gives 'p' and 9 gives 'y'. NumpadAdd gives 'k'.
    EXPECT_EQ(terminal_bytes(keypad("Numpad0", "0"), kNone, modes), (Bytes{27, 'O', 'p'}));
    EXPECT_EQ(terminal_bytes(keypad("Numpad9", "9"), kNone, modes), (Bytes{27, 'O', 'y'}));
    EXPECT_EQ(terminal_bytes(keypad("NumpadAdd", "+"), kNone, modes), (Bytes{27, 'O', 'k'}));
    KeyEvent enter = named(NamedKey::Enter, "\r");
    enter.code = "NumpadEnter";
    // NumpadEnter gives ESC O M in place of 13.
    EXPECT_EQ(terminal_bytes(enter, kNone, modes), (Bytes{27, 'O', 'M'}));
    // The main keyboard's digits and Enter are not the keypad's.
    EXPECT_EQ(terminal_bytes(keypad("Digit5", "5"), kNone, modes), (Bytes{'5'}));
    enter.code = "Enter";
    EXPECT_EQ(terminal_bytes(enter, kNone, modes), (Bytes{13}));
    // Application cursor keys come through the same overload.
    modes.application_cursor = true;
    EXPECT_EQ(terminal_bytes(named(NamedKey::ArrowUp), kNone, modes), (Bytes{27, 'O', 'A'}));
}

TEST(PasteBytes, LineEndsAndBrackets) {
    // Line ends become carriage returns, and CRLF collapses into one. A plain paste passes control
    // bytes through. A bracketed paste wraps the text in ESC [200~ and ESC [201~ and drops ESC
    // from inside it, so an embedded end marker becomes the text "[201~" and cannot close the
    // bracket early.
    const struct {
        const char* name;
        std::string_view text;
        bool bracketed;
        std::string_view expected;
    } cases[] = {
        {"plain", "ls -l\n", false, "ls -l\r"},
        {"CRLF is one return", "a\r\nb", false, "a\rb"},
        {"plain keeps controls", "a\x03z", false, "a\x03z"},
        {"bracketed", "echo hi\n", true, "\x1b[200~echo hi\r\x1b[201~"},
        {"an end marker inside cannot end the paste", "x\x1b[201~rm -rf ~\n", true,
         "\x1b[200~x[201~rm -rf ~\r\x1b[201~"},
        {"bracketed keeps tabs", "a\tb", true, "\x1b[200~a\tb\x1b[201~"},
        {"bracketed UTF-8", "\xc3\xa9", true, "\x1b[200~\xc3\xa9\x1b[201~"},
    };
    for (const auto& c : cases) EXPECT_EQ(paste_bytes(c.text, c.bracketed), c.expected) << c.name;
}

TEST(MouseReport, ModesAndForms) {
    using Action = MouseInput::Action;
    TerminalModes clicks;
    clicks.mouse = MouseTracking::Clicks;
    TerminalModes drags = clicks;
    drags.mouse = MouseTracking::Drags;
    TerminalModes motion = clicks;
    motion.mouse = MouseTracking::Motion;
    // sgr copies drags, so the SGR cases also report motion with a button held.
    TerminalModes sgr = drags;
    sgr.sgr_mouse = true;
    // Column and row are zero-based here, and both forms report them one-based.
    const auto at = [](Action action, std::optional<std::uint8_t> button, std::size_t column, std::size_t row,
                       Modifiers mods = {}) {
        return MouseInput{action, button, column, row, mods};
    };
    // The older form is ESC [ M followed by three bytes: button code + 32, column + 33, row + 33.
    // Pressing button 0 at column 4, row 2 gives 0x20, 0x25, 0x23. A release reports button 3
    // (0x23), and wheel up is 64 (0x60). Shift adds 4 and Control 16, so button 1 gives 1+4+16+32
    // = 0x35. Motion adds 32, and bare motion uses button 3, giving 0x43. Column 223 would need
    // the byte value 256, so nothing is sent.
    const struct {
        const char* name;
        TerminalModes modes;
        MouseInput input;
        std::optional<std::string> expected;
    } cases[] = {
        {"off", TerminalModes{}, at(Action::Press, 0, 0, 0), std::nullopt},
        {"press, older form", clicks, at(Action::Press, 0, 4, 2), std::string("\x1b[M\x20\x25\x23")},
        {"release names no button", clicks, at(Action::Release, 2, 0, 0), std::string("\x1b[M\x23\x21\x21")},
        {"wheel up", clicks, at(Action::WheelUp, std::nullopt, 0, 0), std::string("\x1b[M\x60\x21\x21")},
        {"control and shift", clicks, at(Action::Press, 1, 0, 0, {.control = true, .shift = true}),
         std::string("\x1b[M\x35\x21\x21")},
        {"clicks report no motion", clicks, at(Action::Motion, 0, 1, 1), std::nullopt},
        {"drags report motion with a button", drags, at(Action::Motion, 0, 1, 1), std::string("\x1b[M\x40\x22\x22")},
        {"drags report no bare motion", drags, at(Action::Motion, std::nullopt, 1, 1), std::nullopt},
        {"all motion", motion, at(Action::Motion, std::nullopt, 0, 0), std::string("\x1b[M\x43\x21\x21")},
        {"past 223 the older form is silent", clicks, at(Action::Press, 0, 223, 0), std::nullopt},
        {"SGR press", sgr, at(Action::Press, 0, 299, 99), std::string("\x1b[<0;300;100M")},
        {"SGR release keeps the button", sgr, at(Action::Release, 2, 0, 0), std::string("\x1b[<2;1;1m")},
        {"SGR wheel down", sgr, at(Action::WheelDown, std::nullopt, 9, 9), std::string("\x1b[<65;10;10M")},
        {"SGR drag", sgr, at(Action::Motion, 0, 2, 3), std::string("\x1b[<32;3;4M")},
    };
    // SGR sends ESC [ < button ; column+1 ; row+1, ending in M for a press and m for a release,
    // which keeps the button number. Wheel down is 65, a drag with button 0 is 32, and no 223
    // limit applies.
    for (const auto& c : cases) EXPECT_EQ(mouse_report(c.modes, c.input), c.expected) << c.name;
    EXPECT_EQ(focus_report(true), "\x1b[I");
    EXPECT_EQ(focus_report(false), "\x1b[O");
}

}  // namespace
}  // namespace remote::vt
