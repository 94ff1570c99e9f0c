#pragma once
// Starting and ending the one live session, and what the confirmations need to know about
// it. The intent handler and the confirmations call only these.
#include <optional>

#include "app/remote_app.h"
#include "doc/uuid.h"
#include "ssh/host_key.h"

namespace remote::app {

// Starts a session for the saved connection `id` and shows the session screen; a profile that
// cannot connect here gets a session that says why. An unknown id changes nothing.
void start_session(RemoteApp& app, const doc::Uuid& id);

// Drops the current session (its worker learns of it when its queue closes) and shows the list.
void end_session(RemoteApp& app);

// The host-key problem the current SSH session of `id` stopped at, if it stopped at one.
std::optional<ssh::HostKeyProblem> session_host_key_problem(const RemoteApp& app, const doc::Uuid& id);

}  // namespace remote::app
