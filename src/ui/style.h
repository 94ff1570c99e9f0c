#pragma once
// Text styles as the screens name them (size and weight level), and fitting a text to a width.
#include <string>
#include <string_view>

#include "platform/canvas.h"

namespace remote::ui {

inline platform::TextStyle text_style(double size, int weight) { return {.size = size, .weight = weight}; }

// `text` when it fits in `max_width`; otherwise its longest prefix (whole characters) that fits
// followed by "…", or nothing when not even the ellipsis fits.
std::string fit_text(platform::Canvas& canvas, std::string_view text, const platform::TextStyle& style,
                     double max_width);

}  // namespace remote::ui
