#pragma once
// The session screen: a status card while a session connects, ended, failed or never
// started; once connected, a toolbar above the remote surface (terminal or picture).
#include <optional>
#include <string>
#include <vector>

#include "platform/canvas.h"
#include "state/app_state.h"

namespace remote::ui {

// Where the connected session's picture is drawn on the session screen: the rectangle pointer
// input is mapped through. None off that screen, before the session connects or before its
// first picture.
std::optional<platform::Rect> picture_frame_rect(const state::AppState& app);

// Where a connected session's terminal or picture goes: the whole content in fullscreen,
// else below the toolbar.
platform::Rect session_surface_rect(const state::AppState& app);

// Paints the session screen into the area from the content left edge to the content
// rectangle's other edges, registering its hit regions.
void paint_session(state::AppState& app, platform::Canvas& canvas);

// The status card's content, for the screen's current state.
struct StatusCard {
    std::string title;
    int tone = 0;  // 0 neutral, 1 pending, 2 error
    std::vector<std::string> lines;
    bool offer_edit = false;
};

}  // namespace remote::ui
