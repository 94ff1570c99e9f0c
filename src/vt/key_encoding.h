#pragma once
// Turns what reaches the terminal (a key press, pasted text, a pointer press or motion, the
// window's focus) into the bytes the remote program expects, in the modes it asked for.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/event.h"
#include "vt/terminal_screen.h"

namespace remote::vt {

// The bytes for a pressed key, or none when the key produces nothing to send. Named keys
// ignore the modifiers; Control with a letter gives its control code (Control+A = 1 ..
// Control+Z = 26); other keys send the text they produce as UTF-8.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> terminal_bytes(const platform::KeyEvent& event,
                                                                      const platform::Modifiers& modifiers);
// The same, for a program that asked for application cursor keys (the screen's
// TerminalModes::application_cursor): the arrows, Home and End send ESC O A..D, H, F.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> terminal_bytes(const platform::KeyEvent& event,
                                                                      const platform::Modifiers& modifiers,
                                                                      bool application_cursor);
// The same in the program's modes: application cursor keys, and the application keypad
// (the keypad's digits, operators and Enter send ESC O p..y, j..o, M).
[[nodiscard]] std::optional<std::vector<std::uint8_t>> terminal_bytes(const platform::KeyEvent& event,
                                                                      const platform::Modifiers& modifiers,
                                                                      const TerminalModes& modes);

// Pasted text as sent: line ends become carriage returns, as typed Enter would send; in
// bracketed paste mode the text goes between ESC [ 200 ~ and ESC [ 201 ~, and any end
// marker inside the text itself is taken out so that it cannot end the paste early and
// have the rest run as typed commands. Other control characters but Tab are dropped from
// a bracketed paste for the same reason.
[[nodiscard]] std::string paste_bytes(std::string_view text, bool bracketed);

// A pointer event on the terminal's cells, for mouse reporting.
struct MouseInput {
    enum class Action : std::uint8_t { Press, Release, Motion, WheelUp, WheelDown };
    Action action = Action::Press;
    // 0 primary, 1 middle, 2 secondary; for Motion the button held, or none.
    std::optional<std::uint8_t> button;
    std::size_t column = 0;  // 0-based cell
    std::size_t row = 0;
    platform::Modifiers modifiers;
};
// The report the program asked for (1000 presses and releases and the wheel, 1002 also
// motion with a button held, 1003 every motion; 1006 in the SGR form), or none. The older
// form cannot name a cell past 223; such an event is not reported in it.
[[nodiscard]] std::optional<std::string> mouse_report(const TerminalModes& modes, const MouseInput& input);

// ESC [ I when the window gains the focus, ESC [ O when it loses it.
[[nodiscard]] inline std::string_view focus_report(bool focused) {
    return focused ? "\x1b[I" : "\x1b[O";
}

}  // namespace remote::vt
