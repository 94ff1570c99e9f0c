#pragma once
// Starting the live session a saved profile asks for: the one place that picks the transport.
#include <memory>

#include "doc/profile.h"
#include "platform/queue.h"
#include "session/session.h"

namespace remote::session {

// The session for `profile`, its workers ringing `notifier` whenever they publish something.
// SSH and VNC start their workers with the secrets the environment gives (what it lacks is
// asked for in the session card while the worker waits); a device profile
// opens an authenticated route to its exact endpoint through the relay the environment names.
// A transport that cannot start gives a FailedSession with
// the reason; a profile whose kind has no transport here gives an UnavailableSession. Does not
// block: every connection is made on the worker.
[[nodiscard]] LiveSession open_session(const doc::ConnectionProfile& profile,
                                       std::shared_ptr<platform::Notifier> notifier);

}  // namespace remote::session
