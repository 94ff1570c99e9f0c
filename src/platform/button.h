#pragma once
// Push buttons drawn through the canvas. The owner registers the hit region; the button only
// paints.
#include <cstdint>
#include <string_view>

#include "platform/canvas.h"
#include "platform/theme.h"

namespace remote::platform {

enum class ButtonStyle : std::uint8_t { Primary, Normal, Destructive };

struct Button {
    std::string_view label;
    ButtonStyle style = ButtonStyle::Normal;
    bool hovered = false;
    double text_size = 13.0;
    double padding = 8.0;

    // Draws the button filling `rect`, its label centred.
    void paint(Canvas& canvas, Rect rect, const Colors& colors) const;
};

}  // namespace remote::platform
