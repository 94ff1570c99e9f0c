/*
 * Turns encoded remote operations into changes of the running app. Both entry points decode the
 * payload first: a decoding error is reported, an empty result means the type is not ours
 * (NotHandled), and otherwise the operation is acted on. `perform` visits the decoded variant and
 * handles every operation synchronously: view operations go through apply_intent, connect,
 * disconnect and send act on `app.live`, and host-key operations go through the confirmation
 * helpers. `begin_operation` accepts only effect contracts and allows one pending operation at a
 * time. It hands connect and send-text to background starters and runs the rest through `perform`.
 */
#include "app/dispatcher.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "actions/remote_action.h"
#include "app/confirmations.h"
#include "app/intents.h"
#include "session/session.h"
#include "ssh/ssh_session.h"
#include "ui/fields.h"
#include "ui/list_view.h"
#include "ui/visible_list.h"

namespace remote::app {

namespace {

// Shared texts for an operation whose connection find_profile no longer finds, or that names a
// connection other than the active one.
constexpr const char* kNoConnection = "saved connection no longer exists";
constexpr const char* kNotActive = "that remote session is no longer active";

// View operations touch no document; the intent handler still takes one.
void apply_view_intent(RemoteApp& app, const UiIntent& intent) {
    // The three intents sent here (ShowList, NewConnection, EditConnection) reach no
    // dispatch_action in apply_intent, so this document only fills the parameter and is dropped on
    // return.
    platform::Document scratch(platform::random_actor_id());
    apply_intent(app, intent, scratch);
}

// Turns each HostKeyFailure kind into its own operation error; the store's detail is appended only
// for the storage kinds. Success does nothing further here.
PerformResult trust_key(RemoteApp& app, const actions::TrustSshHostKey& op) {
    const auto* profile = find_profile(app, op.connection_id);
    if (profile == nullptr) return OperationError{kNoConnection};
    if (auto trusted = trust_observed_key(app, *profile, op.observed); !trusted) {
        switch (trusted.error().kind) {
        case HostKeyFailure::Kind::Stale:
            return OperationError{"the observed SSH host key is stale; reconnect to inspect the current key"};
        case HostKeyFailure::Kind::NoStorage:
            return OperationError{"private SSH host-key storage is unavailable: " + trusted.error().detail};
        case HostKeyFailure::Kind::NotSaved:
            return OperationError{"could not save SSH host-key trust: " + trusted.error().detail};
        }
    }
    return Done{};
}

// Unlike trust_key, this ends the live session afterwards. That happens whether or not a pin was
// removed, because only the error case returns early.
PerformResult forget_key(RemoteApp& app, const actions::ForgetSshHostKey& op) {
    const auto* profile = find_profile(app, op.connection_id);
    if (profile == nullptr) return OperationError{kNoConnection};
    if (auto forgot = forget_changed_key(app, *profile); !forgot) {
        switch (forgot.error().kind) {
        case HostKeyFailure::Kind::Stale:
            return OperationError{"only the currently observed changed SSH host key can be forgotten"};
        case HostKeyFailure::Kind::NoStorage:
            return OperationError{"private SSH host-key storage is unavailable: " + forgot.error().detail};
        case HostKeyFailure::Kind::NotSaved:
            return OperationError{"could not forget SSH host-key trust: " + forgot.error().detail};
        }
    }
    end_session(app);
    return Done{};
}

// The last branch takes every alternative not matched above and passes it to forget_key, so a new
// RemoteOperation alternative needs its own branch.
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
                // Disconnect only ends the session when the named connection is the active one;
                // otherwise the session is left running and an error is returned.
                if (app.live.active_connection != op.connection_id) return OperationError{kNotActive};
                end_session(app);
                return Done{};
            } else if constexpr (std::is_same_v<T, actions::SendText>) {
                if (app.live.active_connection != op.connection_id) return OperationError{kNotActive};
                // There may be no session object at all; a session that does not take text is
                // refused the same way.
                if (!app.live.session || !app.live.session->takes_text())
                    return OperationError{std::string(session::kNeedsTerminalText)};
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

// Order matters. Declared kind 0 (none) is NotHandled before any decoding. Then a decode error
// becomes an error and an unknown type becomes NotHandled. Finally the operation's class must
// equal the declared byte: an operation of class 1 under declared kind 2 is refused.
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

BeginResult begin_operation(RemoteApp& app, const session::OperationHandle& handle, std::uint8_t declared_kind,
                            std::string_view type_id, std::string_view payload) {
    // Only effect contracts can begin here; any other kind is NotHandled.
    if (declared_kind != static_cast<std::uint8_t>(actions::OperationClass::Effect)) return NotHandled{};
    auto decoded = actions::decode_operation(type_id, payload);
    if (!decoded) return OperationRefused{decoded.error()};
    if (!*decoded) return NotHandled{};
    // The pending check comes after decoding, so unknown types still answer NotHandled and
    // undecodable payloads still give their own refusal while another operation runs.
    if (app.operations.pending) return OperationRefused{"another remote operation is still running"};
    const auto& operation = **decoded;
    // Maps a starter's OperationStart onto BeginResult: a refusal is carried over, pending stays
    // pending, and anything else counts as done (an empty Outcome).
    const auto from_start = [](OperationStart start) -> BeginResult {
        if (auto* refused = std::get_if<OperationRefused>(&start)) return std::move(*refused);
        if (std::holds_alternative<OperationPending>(start)) return OperationPending{};
        return Outcome{};
    };
    // These contracts passed the effect check but change only the view, so they are refused rather
    // than performed.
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
    // The remaining operations (Disconnect, TrustSshHostKey, ForgetSshHostKey) finish at once; an
    // OperationError becomes a refusal with its message, anything else an empty Outcome.
    auto result = perform(app, operation);
    if (auto* error = std::get_if<OperationError>(&result)) return OperationRefused{std::move(error->message)};
    return Outcome{};
}

}  // namespace remote::app
