#include "app/session_supervisor.h"

#include <algorithm>
#include <limits>

#include "device/handle.h"
#include "device/identity.h"
#include "device/stream.h"
#include "platform/private_store.h"
#include "session/session.h"
#include "ssh/credentials.h"
#include "ui/session_view.h"
#include "vnc/worker.h"

namespace remote::app {

namespace {

constexpr std::uint64_t kEpochMax = std::numeric_limits<std::uint64_t>::max();

doc::ConnectionProfile* find_profile(RemoteApp& app, const doc::Uuid& id) {
    const auto it = std::find_if(app.profiles.begin(), app.profiles.end(), [&](const auto& p) { return p.id == id; });
    return it == app.profiles.end() ? nullptr : &*it;
}

session::LiveSession start_ssh_session(RemoteApp& app, const doc::ConnectionProfile& profile) {
    auto store = platform::known_hosts_path();
    if (!store) return session::FailedSession{"SSH host-key trust is unavailable: " + store.error()};
    const auto candidates = ssh::default_key_candidates();
    auto credentials = ssh::ssh_credentials(profile.auth == doc::AuthMethod::PublicKey, candidates);
    if (!credentials) return session::FailedSession{credentials.error()};
    ssh::SshConnectRequest request;
    request.host = profile.host;
    request.user = ssh::ssh_login_name(profile.user);
    request.known_hosts_path = std::move(*store);
    request.credentials = std::move(*credentials);
    request.port = profile.port;
    request.columns = 80;
    request.rows = 24;
    request.notifier = app.notifier;
    auto handle = ssh::start_ssh(std::move(request));
    if (!handle) return session::FailedSession{handle.error()};
    return session::SshSession{std::move(*handle)};
}

session::LiveSession start_vnc_session(RemoteApp& app, const doc::ConnectionProfile& profile) {
    auto handle = vnc::start_vnc(profile.host, profile.port, vnc::vnc_password_from_environment(), {}, app.notifier);
    if (!handle) return session::FailedSession{handle.error()};
    return session::VncSession{std::move(*handle)};
}

// A device-control session to the profile's exact endpoint through the relay VELTO_RELAY
// names.
std::expected<session::DeviceSession, std::string> open_device_session(RemoteApp& app,
                                                                       const doc::ConnectionProfile& profile) {
    const auto target = doc::EndpointId::parse(profile.host);
    if (!target) return std::unexpected("Velto host must be an exact certified device endpoint id");
    auto relay = device::relay_address_from_environment();
    if (!relay) return std::unexpected(relay.error());
    auto identity_file = device::device_identity_path();
    if (!identity_file) return std::unexpected("this device's Velto identity is unavailable: " + identity_file.error());
    auto identity = device::load_or_create_identity(*identity_file);
    if (!identity) return std::unexpected("this device's Velto identity is unavailable: " + identity.error());

    const std::uint64_t session_id = app.next_session_id;
    if (app.next_session_id != kEpochMax) ++app.next_session_id;
    app.host_requests.push_back(HostRequest{"open", session_id});
    auto handle = device::DeviceHandle::start(std::move(*relay), std::move(*identity), *target, app.notifier);
    if (!handle) return std::unexpected(std::move(handle.error()));
    return session::DeviceSession{session_id, std::move(*handle)};
}

session::LiveSession start_device_session(RemoteApp& app, const doc::ConnectionProfile& profile) {
    auto record = open_device_session(app, profile);
    if (!record) return session::FailedSession{std::move(record.error())};
    return std::move(*record);
}

std::optional<session::Status> current_status(const RemoteApp& app) {
    if (!app.session) return std::nullopt;
    return app.session->status();
}

bool is_current(const RemoteApp& app, const doc::Uuid& id, std::uint64_t epoch) {
    return app.active_connection.has_value() && *app.active_connection == id && app.session_epoch == epoch;
}

}  // namespace

void start_session(RemoteApp& app, const doc::Uuid& id) {
    auto* profile = find_profile(app, id);
    if (profile == nullptr) return;
    app.dirty = true;
    app.active_connection = id;
    if (app.session_epoch == kEpochMax) {
        app.session = session::FailedSession{"remote session identity exhausted; restart the application"};
        app.screen = SessionScreen{id};
        return;
    }
    ++app.session_epoch;
    app.fullscreen = false;
    app.frame_rect.reset();
    app.session.reset();

    const auto availability = session::availability(*profile);
    if (availability != session::TransportAvailability::Ready) {
        app.session = session::UnavailableSession{availability, profile->kind};
        app.screen = SessionScreen{id};
        return;
    }
    switch (profile->kind) {
    case doc::ConnectionKind::Ssh: app.session = start_ssh_session(app, *profile); break;
    case doc::ConnectionKind::Vnc: app.session = start_vnc_session(app, *profile); break;
    case doc::ConnectionKind::Velto: app.session = start_device_session(app, *profile); break;
    case doc::ConnectionKind::Rdp:
        app.session =
            session::UnavailableSession{session::TransportAvailability::BackendUnavailable, doc::ConnectionKind::Rdp};
        break;
    }
    // Shown at once; the stored library is not written for it.
    profile->last_used = "just now";
    app.screen = SessionScreen{id};
    if (app.session) app.polled_status = app.session->status();
}

void end_session(RemoteApp& app) {
    if (app.session) {
        if (const auto id = app.session->device_session_id()) app.host_requests.push_back(HostRequest{"close", *id});
    }
    app.session.reset();
    app.frame_rect.reset();
    app.active_connection.reset();
    app.fullscreen = false;
    if (app.session_epoch != kEpochMax) ++app.session_epoch;
    app.screen = ListScreen{};
    app.dirty = true;
}

void poll_session(RemoteApp& app) {
    if (!app.session) return;
    const bool changed = app.session->poll();
    auto status = app.session->status();
    if (status != app.polled_status) {
        // A new status changes the whole screen (a card for the surface, or the reverse).
        app.polled_status = status;
        app.dirty = true;
    } else if (changed && std::holds_alternative<SessionScreen>(app.screen)) {
        // Only the surface shows what arrived; off the session screen nothing does.
        app.surface_damage = ui::session_surface_rect(app);
    }
    // While a session is connected its profile shows as online (in memory only).
    if (!app.active_connection || status.state != session::Status::State::Connected) return;
    for (auto& profile : app.profiles) {
        if (profile.id == *app.active_connection && profile.presence != doc::Presence::Online) {
            profile.presence = doc::Presence::Online;
            app.dirty = true;
        }
    }
}

std::optional<ssh::HostKeyProblem> session_host_key_problem(const RemoteApp& app, const doc::Uuid& id) {
    if (!app.session || app.active_connection != id) return std::nullopt;
    return app.session->host_key_problem();
}

OperationStart begin_connect(RemoteApp& app, const session::OperationHandle& handle, const doc::Uuid& id) {
    const auto* profile = find_profile(app, id);
    if (profile == nullptr) return OperationRefused{"saved connection no longer exists"};
    const auto availability = session::availability(*profile);
    if (availability == session::TransportAvailability::InvalidProfile) {
        const auto problems = doc::validate(doc::profile_to_draft(*profile));
        if (!problems.empty()) return OperationRefused{problems.front()};
        return OperationRefused{session::availability_message(availability, profile->kind)};
    }
    if (availability != session::TransportAvailability::Ready) {
        return OperationRefused{session::availability_message(availability, profile->kind)};
    }
    start_session(app, id);
    const auto status = current_status(app);
    if (!status) return OperationRefused{"remote transport did not start"};
    switch (status->state) {
    case session::Status::State::Closed: return OperationRefused{"remote transport did not start"};
    case session::Status::State::Connecting:
        app.pending_operation = session::PendingConnect{handle, id, app.session_epoch};
        return OperationPending{};
    case session::Status::State::Connected: return OperationDone{};
    case session::Status::State::Unavailable:
    case session::Status::State::Failed: return OperationRefused{status->message};
    }
    return OperationRefused{"remote transport did not start"};
}

OperationStart begin_send_text(RemoteApp& app, const session::OperationHandle& handle, const doc::Uuid& id,
                               std::string_view text) {
    if (app.active_connection != id) return OperationRefused{"that remote session is no longer active"};
    if (!app.session || !app.session->takes_text()) return OperationRefused{std::string(session::kNeedsTerminalText)};
    auto ack = app.session->send_text_with_reply(text);
    if (!ack) return OperationRefused{ack.error()};
    app.pending_operation = session::PendingSendText{std::move(*ack), handle, id, app.session_epoch};
    return OperationPending{};
}

std::optional<session::OperationOutcome> poll_workers(RemoteApp& app, const session::OperationHandle& handle,
                                                      bool cancel) {
    using session::OperationOutcome;
    using State = session::Status::State;
    if (!app.pending_operation) return std::nullopt;
    if (auto* connect = std::get_if<session::PendingConnect>(&*app.pending_operation)) {
        if (connect->handle != handle) return std::nullopt;
        const bool current = is_current(app, connect->connection_id, connect->epoch);
        if (cancel) {
            app.pending_operation.reset();
            if (current) end_session(app);
            return OperationOutcome::cancelled("remote connection attempt cancelled");
        }
        if (!current) {
            app.pending_operation.reset();
            return OperationOutcome::failed("remote.session_replaced",
                                            "the connection attempt was superseded by a newer session");
        }
        const auto status = current_status(app);
        if (status && status->state == State::Connecting) return std::nullopt;
        app.pending_operation.reset();
        if (!status || status->state == State::Closed) {
            return OperationOutcome::failed("remote.connection_closed",
                                            "remote connection closed before it became ready");
        }
        switch (status->state) {
        case State::Connected: return OperationOutcome::completed();
        case State::Unavailable: return OperationOutcome::failed("remote.transport_unavailable", status->message);
        default: return OperationOutcome::failed("remote.connect_failed", status->message);
        }
    }
    auto& send = std::get<session::PendingSendText>(*app.pending_operation);
    if (send.handle != handle) return std::nullopt;
    if (!is_current(app, send.connection_id, send.epoch)) {
        app.pending_operation.reset();
        return OperationOutcome::failed("remote.session_replaced",
                                        "the SSH session ended before input delivery was acknowledged");
    }
    auto result = send.ack.try_take();
    if (!result) {
        if (result.error() == platform::TryTakeError::NotYet) return std::nullopt;
        app.pending_operation.reset();
        return OperationOutcome::failed("remote.input_worker_lost",
                                        "remote input worker stopped before acknowledgement");
    }
    app.pending_operation.reset();
    if (!*result) return OperationOutcome::failed("remote.input_failed", result->error());
    return OperationOutcome::completed();
}

}  // namespace remote::app
