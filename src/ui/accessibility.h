#pragma once
// The accessibility tree of the current state: what screen readers read and what automation
// drives through semantic ids. Bounds are those of the hit regions of the last paint.
#include "platform/access.h"
#include "state/app_state.h"

namespace remote::ui {

// What a semantic id runs: the intent of its node, and the node's role, which says what it
// takes besides no argument (a text field text or focus, a toggle or radio option a toggle,
// a list item focus or scrolling into view, an option focus, a button nothing).
struct SemanticTarget {
    state::UiIntent intent;
    platform::AccessRole role = platform::AccessRole::Button;
};

// The tree of the current state and the semantic ids it offers: an id not in the tree runs
// nothing.
struct AccessTable {
    platform::AccessNode tree;
    std::map<std::string, SemanticTarget, std::less<>> targets;
};

// Both read the state only; they change nothing.
AccessTable accessibility_table(const state::AppState& app);
platform::AccessNode accessibility_tree(const state::AppState& app);

// The label a list row is read with: name, kind, target, status and last use.
std::string row_label(const doc::ConnectionProfile& profile, session::TransportAvailability availability,
                      std::string_view last_used);

}  // namespace remote::ui
