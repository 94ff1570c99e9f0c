#pragma once
#include <array>

#include "platform/color.h"

namespace remote::platform {

// The theme's colour roles. Screens colour everything from these tokens.
struct Colors {
    Color background;
    Color surface;
    Color surface_hover;
    Color surface_sunken;
    Color border;
    Color border_strong;
    Color text_primary;
    Color text_secondary;
    Color text_muted;
    Color accent;
    Color accent_text;
    Color success;
    Color warning;
    Color danger;
    Color info;
    Color neutral;
    Color scrim;

    static const Colors& dark();

    // A surface raised towards the text colour; `amount` 0 keeps the surface, 1 gives a
    // clearly distinct hover shade.
    Color lift(Color surface, double amount) const;
    // A one-pixel outline that stays visible on `surface`.
    Color hairline_on(Color surface) const;
};

// The 16 ANSI colours of the terminal plus its default foreground, background and cursor.
struct TerminalPalette {
    std::array<Color, 16> ansi;
    Color foreground;
    Color background;
    Color cursor;

    static const TerminalPalette& dark();
};

}  // namespace remote::platform
