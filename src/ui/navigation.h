#pragma once
// The navigation button of the narrow layout and the sliding navigation rail.
#include "app/remote_app.h"
#include "platform/canvas.h"

namespace remote::ui {

// The 40 x 40 square in the top-left corner that opens and closes the narrow navigation.
platform::Rect navigation_button_rect(const app::RemoteApp& app);
void paint_navigation_button(app::RemoteApp& app, platform::Canvas& canvas);

// The rail slides in from the content's left edge: the logo, then "Connections" and
// "Add connection".
void paint_navigation_rail(app::RemoteApp& app, platform::Canvas& canvas);

// The rail's sync entry at its foot (a dot and one word: ok, paused, recovered), or nullopt
// when no sync folder is configured.
std::optional<platform::Rect> sync_status_rect(const app::RemoteApp& app);

}  // namespace remote::ui
