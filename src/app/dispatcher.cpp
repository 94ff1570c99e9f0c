#include "app/dispatcher.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "actions/remote_action.h"
#include "app/intents.h"
#include "platform/private_store.h"
#include "session/session.h"
#include "ssh/known_hosts.h"
#include "ssh/ssh_session.h"
#include "ui/fields.h"
#include "ui/list_view.h"
#include "ui/visible_list.h"

namespace remote::app {

namespace {

constexpr const char* kNoConnection = "saved connection no longer exists";
constexpr const char* kNotActive = "that remote session is no longer active";
constexpr const char* kNeedsTerminal = "text input requires a connected SSH terminal";

// View operations touch no document; the intent handler still takes one.
void apply_view_intent(RemoteApp& app, const UiIntent& intent) {
    platform::Document scratch(platform::random_actor_id());
    apply_intent(app, intent, scratch);
}

// The host-key problem of the current SSH session of `id`.
std::optional<ssh::HostKeyProblem> observed_problem(RemoteApp& app, const doc::Uuid& id) {
    if (app.live.active_connection != id || !app.live.session) return std::nullopt;
    return app.live.session->host_key_problem();
}

PerformResult trust_key(RemoteApp& app, const actions::TrustSshHostKey& op) {
    const auto* profile = find_profile(app, op.connection_id);
    if (profile == nullptr) return OperationError{kNoConnection};
    const auto problem = observed_problem(app, op.connection_id);
    const auto* unpinned = problem ? std::get_if<ssh::HostKeyProblem::Unpinned>(&problem->reason) : nullptr;
    if (unpinned == nullptr || unpinned->observed != op.observed) {
        return OperationError{"the observed SSH host key is stale; reconnect to inspect the current key"};
    }
    const auto store = platform::known_hosts_path();
    if (!store) return OperationError{"private SSH host-key storage is unavailable: " + store.error()};
    if (auto pinned = ssh::trust_host_key(*store, profile->host, profile->port, op.observed); !pinned) {
        return OperationError{"could not save SSH host-key trust: " + pinned.error()};
    }
    start_session(app, op.connection_id);
    return Done{};
}

PerformResult forget_key(RemoteApp& app, const actions::ForgetSshHostKey& op) {
    const auto* profile = find_profile(app, op.connection_id);
    if (profile == nullptr) return OperationError{kNoConnection};
    const auto problem = observed_problem(app, op.connection_id);
    if (!problem || !std::holds_alternative<ssh::HostKeyProblem::Changed>(problem->reason)) {
        return OperationError{"only the currently observed changed SSH host key can be forgotten"};
    }
    const auto store = platform::known_hosts_path();
    if (!store) return OperationError{"private SSH host-key storage is unavailable: " + store.error()};
    if (auto forgot = ssh::forget_host_key(*store, profile->host, profile->port); !forgot) {
        return OperationError{"could not forget SSH host-key trust: " + forgot.error()};
    }
    end_session(app);
    return Done{};
}

PerformResult perform(RemoteApp& app, const actions::RemoteOperation& operation) {
    return std::visit(
        [&](const auto& op) -> PerformResult {
            using T = std::decay_t<decltype(op)>;
            if constexpr (std::is_same_v<T, actions::ShowConnections>) {
                apply_view_intent(app, UiIntent::plain(IntentCode::ShowList));
                return Done{};
            } else if constexpr (std::is_same_v<T, actions::NewConnectionForm>) {
                apply_view_intent(app, UiIntent::plain(IntentCode::NewConnection));
                return Done{};
            } else if constexpr (std::is_same_v<T, actions::EditConnection>) {
                if (find_profile(app, op.connection_id) == nullptr) return OperationError{kNoConnection};
                apply_view_intent(app, UiIntent::for_profile(IntentCode::EditConnection, op.connection_id));
                return Done{};
            } else if constexpr (std::is_same_v<T, actions::Connect>) {
                if (find_profile(app, op.connection_id) == nullptr) return OperationError{kNoConnection};
                start_session(app, op.connection_id);
                return Done{};
            } else if constexpr (std::is_same_v<T, actions::Disconnect>) {
                if (app.live.active_connection != op.connection_id) return OperationError{kNotActive};
                end_session(app);
                return Done{};
            } else if constexpr (std::is_same_v<T, actions::SendText>) {
                if (app.live.active_connection != op.connection_id) return OperationError{kNotActive};
                if (!app.live.session || !app.live.session->takes_text()) return OperationError{kNeedsTerminal};
                if (auto sent = app.live.session->send_text(op.text); !sent) {
                    return OperationError{sent.error()};
                }
                app.chrome.dirty = true;
                return Done{};
            } else if constexpr (std::is_same_v<T, actions::TrustSshHostKey>) {
                return trust_key(app, op);
            } else {
                return forget_key(app, op);
            }
        },
        operation);
}

}  // namespace

PerformResult perform_operation(RemoteApp& app, std::uint8_t declared_kind, std::string_view type_id,
                                std::string_view payload) {
    if (declared_kind == 0) return NotHandled{};
    auto decoded = actions::decode_operation(type_id, payload);
    if (!decoded) return OperationError{decoded.error()};
    if (!*decoded) return NotHandled{};
    if (static_cast<std::uint8_t>(actions::operation_class(**decoded)) != declared_kind) {
        return OperationError{"remote operation kind does not match its declared contract"};
    }
    return perform(app, **decoded);
}

PerformOutcome perform_operation_outcome(RemoteApp& app, std::uint8_t declared_kind, std::string_view type_id,
                                         std::string_view payload) {
    auto result = perform_operation(app, declared_kind, type_id, payload);
    if (std::holds_alternative<Done>(result)) return Outcome{};
    if (auto* error = std::get_if<OperationError>(&result)) return std::move(*error);
    return NotHandled{};
}

BeginResult begin_operation(RemoteApp& app, const session::OperationHandle& handle, std::uint8_t declared_kind,
                            std::string_view type_id, std::string_view payload) {
    if (declared_kind != static_cast<std::uint8_t>(actions::OperationClass::Effect)) return NotHandled{};
    auto decoded = actions::decode_operation(type_id, payload);
    if (!decoded) return OperationRefused{decoded.error()};
    if (!*decoded) return NotHandled{};
    if (app.operations.pending) return OperationRefused{"another remote operation is still running"};
    const auto& operation = **decoded;
    const auto from_start = [](OperationStart start) -> BeginResult {
        if (auto* refused = std::get_if<OperationRefused>(&start)) return std::move(*refused);
        if (std::holds_alternative<OperationPending>(start)) return OperationPending{};
        return Outcome{};
    };
    if (std::holds_alternative<actions::ShowConnections>(operation) ||
        std::holds_alternative<actions::NewConnectionForm>(operation) ||
        std::holds_alternative<actions::EditConnection>(operation)) {
        return OperationRefused{"view operations do not start background work"};
    }
    if (const auto* connect = std::get_if<actions::Connect>(&operation)) {
        return from_start(begin_connect(app, handle, connect->connection_id));
    }
    if (const auto* send = std::get_if<actions::SendText>(&operation)) {
        return from_start(begin_send_text(app, handle, send->connection_id, send->text));
    }
    auto result = perform(app, operation);
    if (auto* error = std::get_if<OperationError>(&result)) return OperationRefused{std::move(error->message)};
    return Outcome{};
}

}  // namespace remote::app
