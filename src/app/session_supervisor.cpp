#include "app/session_supervisor.h"

#include <algorithm>
#include <limits>

#include "session/session.h"

namespace remote::app {

namespace {

constexpr std::uint64_t kEpochMax = std::numeric_limits<std::uint64_t>::max();

// Until the SSH, VNC and device workers are built, a profile that could connect gets a
// session that says so instead of pretending to connect.
constexpr const char* kNoWorkerYet = "Live sessions are not available in this build yet.";

}  // namespace

void start_session(RemoteApp& app, const doc::Uuid& id) {
    const auto it = std::find_if(app.profiles.begin(), app.profiles.end(), [&](const auto& p) { return p.id == id; });
    if (it == app.profiles.end()) return;
    app.dirty = true;
    app.active_connection = id;
    if (app.session_epoch == kEpochMax) {
        app.session = session::FailedSession{"remote session identity exhausted; restart the application"};
        app.screen = SessionScreen{id};
        return;
    }
    ++app.session_epoch;
    app.fullscreen = false;
    app.frame_image.reset();
    app.frame_rect.reset();
    app.pointer_buttons = 0;
    app.session.reset();

    const auto availability = session::availability(*it);
    if (availability != session::TransportAvailability::Ready) {
        app.session = session::UnavailableSession{availability, it->kind};
    } else {
        app.session = session::FailedSession{kNoWorkerYet};
    }
    app.screen = SessionScreen{id};
}

void end_session(RemoteApp& app) {
    app.session.reset();
    app.frame_image.reset();
    app.frame_rect.reset();
    app.active_connection.reset();
    app.fullscreen = false;
    if (app.session_epoch != kEpochMax) ++app.session_epoch;
    app.screen = ListScreen{};
    app.dirty = true;
}

std::optional<ssh::HostKeyProblem> session_host_key_problem(const RemoteApp&, const doc::Uuid&) {
    // No session variant holds an SSH worker yet, so none can have stopped at a host key.
    return std::nullopt;
}

}  // namespace remote::app
