#pragma once
// The accessibility tree of the current state: what screen readers read and what automation
// drives through semantic ids. Bounds are those of the hit regions of the last paint.
#include "platform/access.h"
#include "state/app_state.h"

namespace remote::ui {

// Reads the record only; it changes nothing.
platform::AccessNode accessibility_tree(const state::AppState& app);

// The label a list row is read with: name, kind, target, status and last use.
std::string row_label(const doc::ConnectionProfile& profile, session::TransportAvailability availability,
                      std::string_view last_used);

}  // namespace remote::ui
