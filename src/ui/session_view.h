#pragma once
// The session screen: a status card while a session connects, ended, failed or never
// started; once connected, a toolbar above the remote surface (terminal or picture).
#include <string>
#include <vector>

#include "app/remote_app.h"
#include "platform/canvas.h"

namespace remote::ui {

// Takes what the workers produced since the last frame: the shell's queued output into the
// terminal, and the newest picture when it changed. True when something arrived.
bool take_session_output(app::RemoteApp& app);

// Paints the session screen into the area from the content left edge to the content
// rectangle's other edges, registering its hit regions.
void paint_session(app::RemoteApp& app, platform::Canvas& canvas);

// The status card's content, for the screen's current state.
struct StatusCard {
    std::string title;
    int tone = 0;  // 0 neutral, 1 pending, 2 error
    std::vector<std::string> lines;
    bool offer_edit = false;
};

}  // namespace remote::ui
