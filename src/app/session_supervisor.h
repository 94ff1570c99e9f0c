#pragma once
// Starting and ending the one live session, the two background operations that wait on it
// (connecting and sending text to a terminal) and the polls that finish them. Everything
// here runs on the UI thread and never waits for a worker.
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "app/remote_app.h"
#include "doc/uuid.h"
#include "ssh/host_key.h"

namespace remote::app {

// Starts a session for the saved connection `id` and shows the session screen; a profile that
// cannot connect here gets a session that says why. An unknown id changes nothing.
void start_session(RemoteApp& app, const doc::Uuid& id);

// Drops the current session (its worker learns of it when its queue closes) and shows the list.
void end_session(RemoteApp& app);

// Takes what the live session's worker published: a status change marks the record dirty, new
// output or a new picture damages the session's surface; a connected profile shows as online.
void poll_session(RemoteApp& app);

// Sends `secret` to the question the session waits on (the field's text when none is given)
// and wipes the field; nothing happens when no question waits.
void submit_secret(RemoteApp& app, std::optional<platform::Secret> secret = std::nullopt);
// Cancels the login that waits on a question.
void cancel_secret(RemoteApp& app);
// Forgets what this device remembers for the connection `id`, on a short-lived thread of its
// own (the keyring is never asked on the UI thread).
void forget_saved_secret(RemoteApp& app, const doc::Uuid& id);

// The host-key problem the current SSH session of `id` stopped at, if it stopped at one.
[[nodiscard]] std::optional<ssh::HostKeyProblem> session_host_key_problem(const RemoteApp& app, const doc::Uuid& id);

// How beginning a background operation went: finished at once, refused with a text, or left
// pending for `poll_workers`.
struct OperationDone {
    friend bool operator==(const OperationDone&, const OperationDone&) = default;
};
struct OperationRefused {
    std::string message;
    friend bool operator==(const OperationRefused&, const OperationRefused&) = default;
};
struct OperationPending {
    friend bool operator==(const OperationPending&, const OperationPending&) = default;
};
using OperationStart = std::variant<OperationDone, OperationRefused, OperationPending>;

// The two session operations. The caller has already refused a second operation while one
// is pending.
OperationStart begin_connect(RemoteApp& app, const session::OperationHandle& handle, const doc::Uuid& id);
OperationStart begin_send_text(RemoteApp& app, const session::OperationHandle& handle, const doc::Uuid& id,
                               std::string_view text);

// The outcome of the pending operation with `handle`, once it has one; none while it runs or
// when the handle is not the pending operation's.
[[nodiscard]] std::optional<session::OperationOutcome> poll_workers(RemoteApp& app,
                                                                    const session::OperationHandle& handle,
                                                                    bool cancel);

}  // namespace remote::app
