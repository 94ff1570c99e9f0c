#pragma once
// The navigation button of the narrow layout and the sliding navigation rail.
#include "platform/canvas.h"
#include "state/app_state.h"

namespace remote::ui {

// The 40 x 40 square in the top-left corner that opens and closes the narrow navigation.
platform::Rect navigation_button_rect(const state::AppState& app);
void paint_navigation_button(state::AppState& app, platform::Canvas& canvas);

// The rail slides in from the content's left edge: the logo, then "Connections" and
// "Add connection".
void paint_navigation_rail(state::AppState& app, platform::Canvas& canvas);

// The rail's sync entry at its foot (a dot and one word: ok, paused, recovered), or nullopt
// when no sync folder is configured.
[[nodiscard]] std::optional<platform::Rect> sync_status_rect(const state::AppState& app);

}  // namespace remote::ui
