#pragma once
// The frame every screen shares: the layout pass, the navigation flap and the paint order.
#include "app/remote_app.h"
#include "platform/canvas.h"

namespace remote::ui {

inline constexpr double kNarrowWidth = 720.0;

// The effective navigation-open value and the flap position it aims for.
bool navigation_open(const app::RemoteApp& app);
double flap_target(const app::RemoteApp& app);
// Where screens start: behind the rail's gutter, or at the very edge in a full-screen session.
double content_left(const app::RemoteApp& app);

void layout_pass(app::RemoteApp& app, platform::Rect box, platform::Point origin);
void paint_frame(app::RemoteApp& app, platform::Canvas& canvas);

}  // namespace remote::ui
