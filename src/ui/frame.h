#pragma once
// The frame every screen shares: the layout pass, the navigation flap and the paint order.
#include <chrono>

#include "platform/canvas.h"
#include "state/app_state.h"

namespace remote::ui {

inline constexpr double kNarrowWidth = 720.0;
inline constexpr double kRailWidth = 64.0;

// The effective navigation-open value and the flap position it aims for.
bool navigation_open(const state::AppState& app);
double flap_target(const state::AppState& app);

void layout_pass(state::AppState& app, platform::Rect box, platform::Point origin);

// Moves the flap towards its target by the time since the previous paint (at most 0.1 s);
// marks the record dirty while it is still moving.
void advance_flap(state::AppState& app, std::chrono::steady_clock::time_point now);

// Where screens start: the rail's gutter in a narrow layout, the revealed rail in a wide one,
// nothing in a full-screen session.
double content_left(const state::AppState& app);

// Copies the stored texts (the search and the draft) into every text input but the focused
// one; an input whose text is already equal keeps its caret.
void refresh_unfocused_inputs(state::AppState& app);

// One frame: background, screen, notice, then either the confirmation dialog or the
// navigation and the tooltip. Rebuilds the hit regions.
void paint_frame(state::AppState& app, platform::Canvas& canvas);

}  // namespace remote::ui
