/*
 * Translates Qt key events into the platform's KeyEvent. The physical code comes from the native
 * scan code through an evdev table, and the logical key from a cascade of checks in translate_key.
 * Only keys that produce characters carry text, and modifiers are mapped flag by flag.
 */
#include "platform/qt/input.h"

#include <array>
#include <string_view>

namespace remote::platform::qt {

namespace {

// Linux input event codes (linux/input-event-codes.h) to W3C UI Events code values.
struct EvdevCode {
    unsigned evdev;
    std::string_view code;
};

// Codes missing from the table, such as 84 and 85, give an empty code.
constexpr EvdevCode kEvdevCodes[] = {
    {1, "Escape"},
    {2, "Digit1"},
    {3, "Digit2"},
    {4, "Digit3"},
    {5, "Digit4"},
    {6, "Digit5"},
    {7, "Digit6"},
    {8, "Digit7"},
    {9, "Digit8"},
    {10, "Digit9"},
    {11, "Digit0"},
    {12, "Minus"},
    {13, "Equal"},
    {14, "Backspace"},
    {15, "Tab"},
    {16, "KeyQ"},
    {17, "KeyW"},
    {18, "KeyE"},
    {19, "KeyR"},
    {20, "KeyT"},
    {21, "KeyY"},
    {22, "KeyU"},
    {23, "KeyI"},
    {24, "KeyO"},
    {25, "KeyP"},
    {26, "BracketLeft"},
    {27, "BracketRight"},
    {28, "Enter"},
    {29, "ControlLeft"},
    {30, "KeyA"},
    {31, "KeyS"},
    {32, "KeyD"},
    {33, "KeyF"},
    {34, "KeyG"},
    {35, "KeyH"},
    {36, "KeyJ"},
    {37, "KeyK"},
    {38, "KeyL"},
    {39, "Semicolon"},
    {40, "Quote"},
    {41, "Backquote"},
    {42, "ShiftLeft"},
    {43, "Backslash"},
    {44, "KeyZ"},
    {45, "KeyX"},
    {46, "KeyC"},
    {47, "KeyV"},
    {48, "KeyB"},
    {49, "KeyN"},
    {50, "KeyM"},
    {51, "Comma"},
    {52, "Period"},
    {53, "Slash"},
    {54, "ShiftRight"},
    {55, "NumpadMultiply"},
    {56, "AltLeft"},
    {57, "Space"},
    {58, "CapsLock"},
    {59, "F1"},
    {60, "F2"},
    {61, "F3"},
    {62, "F4"},
    {63, "F5"},
    {64, "F6"},
    {65, "F7"},
    {66, "F8"},
    {67, "F9"},
    {68, "F10"},
    {69, "NumLock"},
    {70, "ScrollLock"},
    {71, "Numpad7"},
    {72, "Numpad8"},
    {73, "Numpad9"},
    {74, "NumpadSubtract"},
    {75, "Numpad4"},
    {76, "Numpad5"},
    {77, "Numpad6"},
    {78, "NumpadAdd"},
    {79, "Numpad1"},
    {80, "Numpad2"},
    {81, "Numpad3"},
    {82, "Numpad0"},
    {83, "NumpadDecimal"},
    {86, "IntlBackslash"},
    {87, "F11"},
    {88, "F12"},
    {96, "NumpadEnter"},
    {97, "ControlRight"},
    {98, "NumpadDivide"},
    {99, "PrintScreen"},
    {100, "AltRight"},
    {102, "Home"},
    {103, "ArrowUp"},
    {104, "PageUp"},
    {105, "ArrowLeft"},
    {106, "ArrowRight"},
    {107, "End"},
    {108, "ArrowDown"},
    {109, "PageDown"},
    {110, "Insert"},
    {111, "Delete"},
    {119, "Pause"},
    {125, "MetaLeft"},
    {126, "MetaRight"},
    {127, "ContextMenu"},
};

// Backtab, which Qt reports for Shift+Tab, still counts as Tab; AltGr counts as Alt, and both
// Super keys count as Meta. Named keys without a NamedKey of their own, such as NumLock or F13 to
// F35, become Other. Anything else gives nullopt, so the caller goes on to the character checks.
[[nodiscard]] std::optional<NamedKey> named_for(int key) {
    switch (key) {
    case Qt::Key_Return:
    case Qt::Key_Enter: return NamedKey::Enter;
    case Qt::Key_Tab:
    case Qt::Key_Backtab: return NamedKey::Tab;
    case Qt::Key_Backspace: return NamedKey::Backspace;
    case Qt::Key_Delete: return NamedKey::Delete;
    case Qt::Key_Escape: return NamedKey::Escape;
    case Qt::Key_Insert: return NamedKey::Insert;
    case Qt::Key_Down: return NamedKey::ArrowDown;
    case Qt::Key_Left: return NamedKey::ArrowLeft;
    case Qt::Key_Right: return NamedKey::ArrowRight;
    case Qt::Key_Up: return NamedKey::ArrowUp;
    case Qt::Key_End: return NamedKey::End;
    case Qt::Key_Home: return NamedKey::Home;
    case Qt::Key_PageDown: return NamedKey::PageDown;
    case Qt::Key_PageUp: return NamedKey::PageUp;
    case Qt::Key_Shift: return NamedKey::Shift;
    case Qt::Key_Control: return NamedKey::Control;
    case Qt::Key_Alt:
    case Qt::Key_AltGr: return NamedKey::Alt;
    case Qt::Key_Meta:
    case Qt::Key_Super_L:
    case Qt::Key_Super_R: return NamedKey::Meta;
    case Qt::Key_CapsLock: return NamedKey::CapsLock;
    default: break;
    }
    // Relies on NamedKey::F1 to F12 being consecutive: Key_F5 gives F1 + 4, that is F5.
    if (key >= Qt::Key_F1 && key <= Qt::Key_F12)
        return static_cast<NamedKey>(static_cast<int>(NamedKey::F1) + (key - Qt::Key_F1));
    if (key == Qt::Key_NumLock || key == Qt::Key_ScrollLock || key == Qt::Key_Print || key == Qt::Key_Pause ||
        key == Qt::Key_Menu || (key >= Qt::Key_F13 && key <= Qt::Key_F35)) {
        return NamedKey::Other;
    }
    return std::nullopt;
}

}  // namespace

std::string code_for_evdev(unsigned evdev) {
    // A linear search; an unknown code gives an empty string.
    for (const auto& entry : kEvdevCodes) {
        if (entry.evdev == evdev) return std::string(entry.code);
    }
    return {};
}

std::string code_for_native_scan_code(quint32 scan_code) {
    // Native scan codes are taken as evdev codes plus 8, the XKB keycode offset, so anything below
    // 8 has no code. Scan code 38 gives evdev 30, which is "KeyA".
    if (scan_code < 8) return {};
    return code_for_evdev(scan_code - 8);
}

Modifiers translate_modifiers(Qt::KeyboardModifiers mods) {
    // Qt's Meta modifier is reported as super.
    return Modifiers{
        .control = mods.testFlag(Qt::ControlModifier),
        .super = mods.testFlag(Qt::MetaModifier),
        .shift = mods.testFlag(Qt::ShiftModifier),
        .alt = mods.testFlag(Qt::AltModifier),
    };
}

KeyEvent translate_key(const QKeyEvent& event, bool pressed) {
    KeyEvent out;
    out.pressed = pressed;
    out.repeat = event.isAutoRepeat();
    // The physical code is set for every key, even when the logical key ends up unidentified.
    out.code = code_for_native_scan_code(event.nativeScanCode());
    const int key = event.key();
    const QString text = event.text();
    const bool printable = !text.isEmpty() && text.at(0).isPrint();
    // Space is caught first because named_for has no case for it, and its text is always a space,
    // whatever Qt's text is.
    if (key == Qt::Key_Space) {
        out.key = LogicalKey::named_key(NamedKey::Space);
        out.text = " ";
        return out;
    }
    // Among named keys only Enter and Tab carry text, fixed as a carriage return and a tab.
    // Backspace, Delete and the rest carry none.
    if (auto named = named_for(key)) {
        out.key = LogicalKey::named_key(*named);
        if (*named == NamedKey::Enter) out.text = "\r";
        if (*named == NamedKey::Tab) out.text = "\t";
        return out;
    }
    // Dead keys produce no character on their own, so they get the Dead kind and no text.
    if (key >= Qt::Key_Dead_Grave && key <= Qt::Key_Dead_Longsolidusoverlay) {
        out.key = LogicalKey{LogicalKey::Kind::Dead, NamedKey::Other, {}};
        return out;
    }
    // Printable text wins over the key code, so the layout's character, say "é" or a shifted "!",
    // is used as it came.
    if (printable) {
        out.key = LogicalKey::character_key(text.toStdString());
        out.text = text.toStdString();
        return out;
    }
    // With Control held the produced text is a control character: the key's character comes
    // from the key itself.
    if (key >= Qt::Key_A && key <= Qt::Key_Z) {
        // Qt reports letters by their uppercase code, so the case follows Shift: Ctrl+Shift+C
        // gives 'A' + 2 = "C", while Ctrl+C gives "c". No text is set.
        const char c =
            static_cast<char>((event.modifiers().testFlag(Qt::ShiftModifier) ? 'A' : 'a') + (key - Qt::Key_A));
        out.key = LogicalKey::character_key(std::string(1, c));
        return out;
    }
    // Other ASCII keys whose text was not printable take their character from the key code and
    // carry no text; for example, Ctrl+1 has key 0x31 and gives "1".
    if (key >= 0x20 && key < 0x7F) {
        out.key = LogicalKey::character_key(std::string(1, static_cast<char>(key)));
        return out;
    }
    // Remaining key values inside the Unicode range are taken as code points and encoded as UTF-8,
    // so 0xE9 gives "é". Qt's special keys lie above 0x10FFFF and fall through.
    if (key > 0 && key < 0x110000 && key != Qt::Key_unknown) {
        const char32_t key32 = static_cast<char32_t>(key);
        out.key =
            LogicalKey::character_key(QString::fromUcs4(reinterpret_cast<const char32_t*>(&key32), 1).toStdString());
        return out;
    }
    // Anything left, including Qt::Key_unknown, is Unidentified with no text.
    out.key = LogicalKey{LogicalKey::Kind::Unidentified, NamedKey::Other, {}};
    return out;
}

}  // namespace remote::platform::qt
