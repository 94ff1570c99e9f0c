#pragma once
// Text styles as the screens name them: size and weight level.
#include "platform/canvas.h"

namespace remote::ui {

inline platform::TextStyle text_style(double size, int weight) { return {.size = size, .weight = weight}; }

}  // namespace remote::ui
