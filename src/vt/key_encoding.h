#pragma once
// Turns a key press that reaches the terminal into the bytes the remote shell expects.
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/event.h"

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

}  // namespace remote::vt
