#pragma once
// Text styles as the screens name them (size and weight level), and fitting a text to a width.
#include <string>
#include <string_view>
#include <vector>

#include "platform/canvas.h"

namespace remote::ui {

inline platform::TextStyle text_style(double size, int weight) {
    return {.size = size, .weight = weight};
}

// `text` when it fits in `max_width`; otherwise its longest prefix (whole characters) that fits
// followed by "…", or nothing when not even the ellipsis fits. A text of more than 512
// characters is always cut, before anything is measured.
std::string fit_text(platform::Canvas& canvas, std::string_view text, const platform::TextStyle& style,
                     double max_width);

// Word-wrapped lines no wider than `max_width`; a word longer than a whole line (a key
// fingerprint, a long host name) is broken between characters instead of running over.
std::vector<std::string> wrap_lines(platform::Canvas& canvas, std::string_view text, const platform::TextStyle& style,
                                    double max_width);

// Draws the wrapped lines `pitch` apart (the line height when 0); returns the height used.
double draw_wrapped(platform::Canvas& canvas, platform::Point top_left, std::string_view text,
                    const platform::TextStyle& style, platform::Color color, double max_width, double pitch = 0.0);

}  // namespace remote::ui
