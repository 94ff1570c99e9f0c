#pragma once
// The connection form: protocol, discovered devices, the fields the protocol needs, its
// authentication, the problems line and the Save, Cancel and Delete buttons.
#include <string>
#include <vector>

#include "platform/canvas.h"
#include "state/app_state.h"

namespace remote::ui {

// The validation messages the form shows now: all of them after a save attempt, before that
// only those of fields the user has left.
std::vector<std::string> visible_problems(const state::AppState& app);

// Draws the form screen and registers its hit regions in drawing order.
void paint_form(state::AppState& app, platform::Canvas& canvas);

}  // namespace remote::ui
