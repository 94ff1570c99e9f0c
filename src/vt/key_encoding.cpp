#include "vt/key_encoding.h"

#include <string_view>

namespace remote::vt {

namespace {

using platform::KeyEvent;
using platform::LogicalKey;
using platform::NamedKey;
using Bytes = std::vector<std::uint8_t>;

[[nodiscard]] std::optional<Bytes> bytes_of(std::string_view text) {
    if (text.empty()) {
        return std::nullopt;
    }
    return Bytes(text.begin(), text.end());
}

[[nodiscard]] std::optional<Bytes> produced_text(const KeyEvent& event) {
    return event.text ? bytes_of(*event.text) : std::nullopt;
}

[[nodiscard]] std::optional<Bytes> named_key_bytes(const KeyEvent& event, bool application_cursor) {
    // Cursor keys are CSI sequences normally and SS3 sequences in application mode.
    const std::uint8_t cursor_intro = application_cursor ? 'O' : '[';
    switch (event.key.named) {
    case NamedKey::Enter: return Bytes{13};
    case NamedKey::Tab: return Bytes{9};
    case NamedKey::Space: return Bytes{32};
    case NamedKey::ArrowUp: return Bytes{27, cursor_intro, 'A'};
    case NamedKey::ArrowDown: return Bytes{27, cursor_intro, 'B'};
    case NamedKey::ArrowRight: return Bytes{27, cursor_intro, 'C'};
    case NamedKey::ArrowLeft: return Bytes{27, cursor_intro, 'D'};
    case NamedKey::Home: return Bytes{27, cursor_intro, 'H'};
    case NamedKey::End: return Bytes{27, cursor_intro, 'F'};
    case NamedKey::Backspace: return Bytes{127};
    case NamedKey::Delete: return Bytes{27, '[', '3', '~'};
    case NamedKey::Escape: return Bytes{27};
    case NamedKey::Insert:
    case NamedKey::PageDown:
    case NamedKey::PageUp:
    case NamedKey::F1:
    case NamedKey::F2:
    case NamedKey::F3:
    case NamedKey::F4:
    case NamedKey::F5:
    case NamedKey::F6:
    case NamedKey::F7:
    case NamedKey::F8:
    case NamedKey::F9:
    case NamedKey::F10:
    case NamedKey::F11:
    case NamedKey::F12:
    case NamedKey::Shift:
    case NamedKey::Control:
    case NamedKey::Alt:
    case NamedKey::Meta:
    case NamedKey::CapsLock:
    case NamedKey::Other: return produced_text(event);
    }
    return produced_text(event);
}

[[nodiscard]] std::optional<Bytes> character_key_bytes(const KeyEvent& event, const platform::Modifiers& modifiers) {
    const std::string& chars = event.key.character;
    if (modifiers.control && !chars.empty()) {
        // Only an ASCII letter has a control code; the first byte of any other character
        // is not a letter, so it falls through to the text.
        char c = chars.front();
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
        if (c >= 'A' && c <= 'Z') {
            return Bytes{static_cast<std::uint8_t>(c - 64)};
        }
    }
    if (event.text && !event.text->empty()) {
        return bytes_of(*event.text);
    }
    return bytes_of(chars);
}

}  // namespace

std::optional<Bytes> terminal_bytes(const KeyEvent& event, const platform::Modifiers& modifiers) {
    return terminal_bytes(event, modifiers, false);
}

std::optional<Bytes> terminal_bytes(const KeyEvent& event, const platform::Modifiers& modifiers,
                                    bool application_cursor) {
    if (!event.pressed) {
        return std::nullopt;  // releases never reach the shell
    }
    switch (event.key.kind) {
    case LogicalKey::Kind::Named: return named_key_bytes(event, application_cursor);
    case LogicalKey::Kind::Character: return character_key_bytes(event, modifiers);
    case LogicalKey::Kind::Unidentified:
    case LogicalKey::Kind::Dead: return produced_text(event);
    }
    return std::nullopt;
}

}  // namespace remote::vt
