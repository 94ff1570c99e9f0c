/*
 * Maps each named key to its W3C UI Events key value, the string the application reports for that
 * key.
 */
#include "platform/event.h"

namespace remote::platform {

const char* named_key_value(NamedKey key) {
    switch (key) {
    case NamedKey::Enter: return "Enter";
    case NamedKey::Tab: return "Tab";
    // The key value for Space is the character itself, a single space, rather than a name.
    case NamedKey::Space: return " ";
    case NamedKey::Backspace: return "Backspace";
    case NamedKey::Delete: return "Delete";
    case NamedKey::Escape: return "Escape";
    case NamedKey::Insert: return "Insert";
    case NamedKey::ArrowDown: return "ArrowDown";
    case NamedKey::ArrowLeft: return "ArrowLeft";
    case NamedKey::ArrowRight: return "ArrowRight";
    case NamedKey::ArrowUp: return "ArrowUp";
    case NamedKey::End: return "End";
    case NamedKey::Home: return "Home";
    case NamedKey::PageDown: return "PageDown";
    case NamedKey::PageUp: return "PageUp";
    case NamedKey::F1: return "F1";
    case NamedKey::F2: return "F2";
    case NamedKey::F3: return "F3";
    case NamedKey::F4: return "F4";
    case NamedKey::F5: return "F5";
    case NamedKey::F6: return "F6";
    case NamedKey::F7: return "F7";
    case NamedKey::F8: return "F8";
    case NamedKey::F9: return "F9";
    case NamedKey::F10: return "F10";
    case NamedKey::F11: return "F11";
    case NamedKey::F12: return "F12";
    case NamedKey::Shift: return "Shift";
    case NamedKey::Control: return "Control";
    case NamedKey::Alt: return "Alt";
    case NamedKey::Meta: return "Meta";
    case NamedKey::CapsLock: return "CapsLock";
    // Other, a named key the enum does not list, reports the key value for keys whose meaning is
    // not known.
    case NamedKey::Other: return "Unidentified";
    }
    // Reached only for a value outside the enumerators, such as a byte cast into NamedKey. It gets
    // the same answer as Other.
    return "Unidentified";
}

}  // namespace remote::platform
