#pragma once
// Requests from outside the view: encoded operations (another program, the accessibility
// layer, an action specification) and named semantic actions. Both become changes of the
// record; anything that takes time is started here and finished by poll_workers.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "app/remote_app.h"
#include "app/session_supervisor.h"
#include "platform/document/document.h"

namespace remote::app {

struct NotHandled {
    friend bool operator==(const NotHandled&, const NotHandled&) = default;
};
struct Done {
    friend bool operator==(const Done&, const Done&) = default;
};
struct OperationError {
    std::string message;
    friend bool operator==(const OperationError&, const OperationError&) = default;
};
using PerformResult = std::variant<NotHandled, Done, OperationError>;

// The declared kind is the operation class of the invoked contract (1 effect, 2 view, 0 none).
PerformResult perform_operation(RemoteApp& app, std::uint8_t declared_kind, std::string_view type_id,
                                std::string_view payload);

// Done, in the framework's outcome shape: an outcome with no messages and no value.
struct Outcome {
    std::vector<std::string> messages;
    std::optional<std::string> value;
    friend bool operator==(const Outcome&, const Outcome&) = default;
};

// Begins an effect operation: not handled, failed, pending (finished by poll_workers) or done.
using BeginResult = std::variant<NotHandled, OperationRefused, OperationPending, Outcome>;
BeginResult begin_operation(RemoteApp& app, const session::OperationHandle& handle, std::uint8_t declared_kind,
                            std::string_view type_id, std::string_view payload);

// Semantic actions (ids of the accessibility tree) run through `run_semantic_action`
// (app/semantic_actions.h), shared with assistive technology and the automation endpoint.

}  // namespace remote::app
