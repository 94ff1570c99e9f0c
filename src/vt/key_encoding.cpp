/*
 * Encodes local input as the byte strings a remote terminal program reads. Key presses go through
 * `terminal_bytes`: the mode-aware overload handles the application keypad first, then passes to
 * the cursor-mode overload, which sends named keys, character keys and other keys to separate
 * helpers. `paste_bytes` rewrites line ends and, when bracketed, wraps the text and strips control
 * bytes. `mouse_report` builds either the SGR form or the older byte form of a pointer report,
 * depending on `TerminalModes`.
 */
#include "vt/key_encoding.h"

#include <string_view>

#include <fmt/format.h>

namespace remote::vt {

namespace {

using platform::KeyEvent;
using platform::LogicalKey;
using platform::NamedKey;
using Bytes = std::vector<std::uint8_t>;

// Empty text gives no value rather than an empty vector, so callers can treat "nothing to send"
// one way.
[[nodiscard]] std::optional<Bytes> bytes_of(std::string_view text) {
    if (text.empty()) {
        return std::nullopt;
    }
    return Bytes(text.begin(), text.end());
}

[[nodiscard]] std::optional<Bytes> produced_text(const KeyEvent& event) {
    return event.text ? bytes_of(*event.text) : std::nullopt;
}

// Named keys ignore modifiers. Keys with no sequence of their own, such as bare modifiers and
// Other, send whatever text the event produced, if any.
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
    case NamedKey::Insert: return Bytes{27, '[', '2', '~'};
    case NamedKey::PageUp: return Bytes{27, '[', '5', '~'};
    case NamedKey::PageDown: return Bytes{27, '[', '6', '~'};
    case NamedKey::F1: return Bytes{27, 'O', 'P'};
    case NamedKey::F2: return Bytes{27, 'O', 'Q'};
    case NamedKey::F3: return Bytes{27, 'O', 'R'};
    case NamedKey::F4: return Bytes{27, 'O', 'S'};
    case NamedKey::F5: return Bytes{27, '[', '1', '5', '~'};
    case NamedKey::F6: return Bytes{27, '[', '1', '7', '~'};
    case NamedKey::F7: return Bytes{27, '[', '1', '8', '~'};
    case NamedKey::F8: return Bytes{27, '[', '1', '9', '~'};
    case NamedKey::F9: return Bytes{27, '[', '2', '0', '~'};
    case NamedKey::F10: return Bytes{27, '[', '2', '1', '~'};
    case NamedKey::F11: return Bytes{27, '[', '2', '3', '~'};
    case NamedKey::F12: return Bytes{27, '[', '2', '4', '~'};
    case NamedKey::Shift:
    case NamedKey::Control:
    case NamedKey::Alt:
    case NamedKey::Meta:
    case NamedKey::CapsLock:
    case NamedKey::Other: return produced_text(event);
    }
    // Reached only for a `NamedKey` value that matches none of the cases above.
    return produced_text(event);
}

// Control plus a letter gives codes 1 to 26. For example, Control+c: 'c' is upper-cased to 'C'
// (67), and 67 - 64 = 3. Control with a non-letter, such as '[', falls through to the produced
// text.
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
    // Text the event produced takes precedence over the key's character. The character is sent
    // only when there is no text. If the character is also empty, nothing is sent.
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
    // Releases return no value here, so the mode-aware overload needs no release check of its own
    // on its fallback path.
    if (!event.pressed) {
        return std::nullopt;  // releases never reach the shell
    }
    switch (event.key.kind) {
    case LogicalKey::Kind::Named: return named_key_bytes(event, application_cursor);
    case LogicalKey::Kind::Character: return character_key_bytes(event, modifiers);
    case LogicalKey::Kind::Unidentified:
    case LogicalKey::Kind::Dead: return produced_text(event);
    }
    // Reached only for a `Kind` value outside the cases above.
    return std::nullopt;
}

namespace {

// The keypad's keys in application keypad mode: the final byte after ESC O.
[[nodiscard]] std::optional<std::uint8_t> keypad_final(std::string_view code) {
    // The length check keeps this to one digit after "Numpad". For example, "Numpad7" gives 'p' +
    // 7 = 'w', and "Numpad0" gives 'p'.
    if (code.size() == 7 && code.starts_with("Numpad") && code[6] >= '0' && code[6] <= '9') {
        return static_cast<std::uint8_t>('p' + (code[6] - '0'));
    }
    static constexpr struct {
        std::string_view code;
        std::uint8_t final_byte;
    } kKeys[] = {
        {"NumpadEnter", 'M'},    {"NumpadMultiply", 'j'}, {"NumpadAdd", 'k'},    {"NumpadComma", 'l'},
        {"NumpadSubtract", 'm'}, {"NumpadDecimal", 'n'},  {"NumpadDivide", 'o'},
    };
    for (const auto& key : kKeys) {
        if (key.code == code) return key.final_byte;
    }
    return std::nullopt;
}

}  // namespace

std::optional<Bytes> terminal_bytes(const KeyEvent& event, const platform::Modifiers& modifiers,
                                    const TerminalModes& modes) {
    // The keypad reports its digits as text whatever the mode: Num Lock decides what the user
    // means, so only keys that produce text or Enter are taken over.
    if (event.pressed && modes.application_keypad && !modifiers.control && !modifiers.alt) {
        if (const auto final_byte = keypad_final(event.code)) return Bytes{27, 'O', *final_byte};
    }
    return terminal_bytes(event, modifiers, modes.application_cursor);
}

// Each input byte becomes at most one output byte, so the reserve covers the whole result.
std::string paste_bytes(std::string_view text, bool bracketed) {
    static constexpr std::string_view kStart = "\x1b[200~";
    static constexpr std::string_view kEnd = "\x1b[201~";
    std::string out;
    out.reserve(text.size() + (bracketed ? kStart.size() + kEnd.size() : 0));
    if (bracketed) out += kStart;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\r' || c == '\n') {
            // CR LF collapses to one CR, and a lone CR or LF becomes CR. For example, "a\r\nb\nc"
            // becomes "a\rb\rc".
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            out += '\r';
            continue;
        }
        // Dropping every byte below 0x20 also drops ESC, so no ESC [ 201 ~ inside the text
        // survives to end the bracket.
        if (bracketed && (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) && c != '\t') continue;
        out += c;
    }
    if (bracketed) out += kEnd;
    return out;
}

std::optional<std::string> mouse_report(const TerminalModes& modes, const MouseInput& input) {
    using Action = MouseInput::Action;
    if (modes.mouse == MouseTracking::Off) return std::nullopt;
    int code = 0;
    switch (input.action) {
    case Action::Press:
        if (!input.button || *input.button > 2) return std::nullopt;
        code = *input.button;
        break;
    case Action::Release:
        if (!input.button || *input.button > 2) return std::nullopt;
        // The older form uses 3 to mean "some button released". SGR keeps the button number and
        // marks the release with a final 'm' instead.
        code = modes.sgr_mouse ? *input.button : 3;  // the older form cannot say which
        break;
    case Action::Motion:
        if (modes.mouse == MouseTracking::Clicks) return std::nullopt;
        if (modes.mouse == MouseTracking::Drags && !input.button) return std::nullopt;
        // Motion adds 32 to the held button, or to 3 when no button is held. For example, a drag
        // with the primary button held gives 32.
        code = 32 + (input.button && *input.button <= 2 ? *input.button : 3);
        break;
    case Action::WheelUp: code = 64; break;
    case Action::WheelDown: code = 65; break;
    }
    // Modifier bits add to the code. For example, Shift+Control on a primary press gives 0 + 4 +
    // 16 = 20.
    if (input.modifiers.shift) code += 4;
    if (input.modifiers.alt) code += 8;
    if (input.modifiers.control) code += 16;
    // Reports use 1-based cells, so cell (0, 0) is sent as 1;1.
    const std::size_t x = input.column + 1;
    const std::size_t y = input.row + 1;
    if (modes.sgr_mouse) {
        return fmt::format("\x1b[<{};{};{}{}", code, x, y, input.action == Action::Release ? 'm' : 'M');
    }
    // The older form puts 32 + coordinate in a single byte, so 223 is the largest coordinate that
    // still fits (32 + 223 = 255).
    if (x > 223 || y > 223) return std::nullopt;
    std::string out = "\x1b[M";
    out += static_cast<char>(32 + code);
    out += static_cast<char>(32 + x);
    out += static_cast<char>(32 + y);
    return out;
}

}  // namespace remote::vt
