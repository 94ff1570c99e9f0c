#pragma once
// What the typed-action dispatch keeps per application between actions.
#include <optional>
#include <vector>

#include "platform/actions/action.h"
#include "platform/actions/bound_dispatch.h"
#include "platform/actions/registry.h"
#include "platform/document/document.h"

namespace remote::platform {

struct ActionHost {
    // The application's action types; the launcher's registration callback fills it.
    ActionRegistry registry;
    // The document heads from before the first action since take_action_heads last ran.
    std::optional<std::vector<ChangeHash>> captured_heads;
    // The last action dispatched successfully.
    std::optional<EncodedAction> last_action;
    // Merged into the context of every dispatch (ActionContext::enriched_by).
    std::optional<ActionContext> context;
    // The typed actions this application dispatched, and its open bound dispatch.
    TypedActionJournal journal;

    // Hands over the captured heads and clears them, so the next action captures afresh.
    [[nodiscard]] std::optional<std::vector<ChangeHash>> take_action_heads();
};

}  // namespace remote::platform
