#pragma once
// One card of the connection list.
#include "platform/canvas.h"
#include "state/app_state.h"

namespace remote::ui {

struct RowContext {
    double left = 0.0;     // the content left edge
    double right = 0.0;    // the content right edge
    double height = 72.0;  // 116 for tall rows
    platform::Rect clip;   // the list's visible area; hit regions never reach outside it
    bool live_sessions = false;
};

// Draws the card of `profile` whose top is at `top` and registers its regions: the row
// (`Select`), the star, Connect (when the profile can connect here) and Edit.
void paint_row(state::AppState& app, platform::Canvas& canvas, const RowContext& context,
               const doc::ConnectionProfile& profile, double top);

// The ten-point star of the favourite toggle, first point straight up.
platform::Path star_path(platform::Point centre);

}  // namespace remote::ui
