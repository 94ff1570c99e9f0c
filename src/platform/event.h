#pragma once
// Window input as the application sees it, independent of the window system.
// Logical keys use the W3C UI Events key values, physical keys the W3C code values.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "platform/geometry.h"

namespace remote::platform {

// The named keys the application distinguishes; their names are the W3C key values.
enum class NamedKey : std::uint8_t {
    Enter,
    Tab,
    Space,
    Backspace,
    Delete,
    Escape,
    Insert,
    ArrowDown,
    ArrowLeft,
    ArrowRight,
    ArrowUp,
    End,
    Home,
    PageDown,
    PageUp,
    F1,
    F2,
    F3,
    F4,
    F5,
    F6,
    F7,
    F8,
    F9,
    F10,
    F11,
    F12,
    Shift,
    Control,
    Alt,
    Meta,
    CapsLock,
    Other,  // a named key not listed above
};

// "Enter", "ArrowDown", ...
const char* named_key_value(NamedKey key);

struct LogicalKey {
    enum class Kind : std::uint8_t { Named, Character, Unidentified, Dead };
    Kind kind = Kind::Unidentified;
    NamedKey named = NamedKey::Other;  // when kind == Named
    std::string character;             // when kind == Character: the character string

    static LogicalKey named_key(NamedKey k) { return {Kind::Named, k, {}}; }
    static LogicalKey character_key(std::string s) { return {Kind::Character, NamedKey::Other, std::move(s)}; }
    bool is(NamedKey k) const { return kind == Kind::Named && named == k; }
    friend bool operator==(const LogicalKey&, const LogicalKey&) = default;
};

struct Modifiers {
    bool control = false;
    bool super = false;  // the logo key
    bool shift = false;
    bool alt = false;
    friend bool operator==(const Modifiers&, const Modifiers&) = default;
};

struct KeyEvent {
    LogicalKey key;
    // W3C code value of the physical key ("KeyA", "Escape", ...); empty when unidentified.
    std::string code;
    // The text the key produces, if any.
    std::optional<std::string> text;
    bool pressed = true;
    bool repeat = false;
};

// Committed text from an input method (composed characters, pasted candidates).
struct ImeCommit {
    std::string text;
};

// Position in physical pixels.
struct PointerMoved {
    Point position;
};

struct Wheel {
    enum class Unit : std::uint8_t { Pixels, Lines };
    Unit unit = Unit::Lines;
    double dx = 0.0;
    double dy = 0.0;
};

enum class PointerButtonKind : std::uint8_t { Primary, Secondary, Middle, Other };

struct PointerButton {
    PointerButtonKind button = PointerButtonKind::Primary;
    bool pressed = true;
};

// The window gained or lost the keyboard focus.
struct WindowFocus {
    bool focused = true;
};

struct OtherEvent {};

using Event = std::variant<KeyEvent, ImeCommit, PointerMoved, Wheel, PointerButton, WindowFocus, OtherEvent>;

}  // namespace remote::platform
