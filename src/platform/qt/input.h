#pragma once
// Translation of window-system input into the application's event model.
#include <QKeyEvent>
#include <string>

#include "platform/event.h"

namespace remote::platform::qt {

// W3C code value for a Linux evdev key code ("KeyA" for 30); empty when unknown.
std::string code_for_evdev(unsigned evdev);
// W3C code value from an X11 native scan code (evdev + 8); empty for 0 or unknown.
std::string code_for_native_scan_code(quint32 scan_code);

KeyEvent translate_key(const QKeyEvent& event, bool pressed);
Modifiers translate_modifiers(Qt::KeyboardModifiers mods);

}  // namespace remote::platform::qt
