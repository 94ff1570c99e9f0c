#include "app/session_supervisor.h"

#include <algorithm>
#include <limits>

#include "device/connection.h"
#include "device/decoder_thread.h"
#include "device/identity.h"
#include "device/stream.h"
#include "session/session.h"
#include "ssh/credentials.h"
#include "platform/private_store.h"
#include "vnc/worker.h"

namespace remote::app {

namespace {

constexpr std::uint64_t kEpochMax = std::numeric_limits<std::uint64_t>::max();


doc::ConnectionProfile* find_profile(RemoteApp& app, const doc::Uuid& id) {
    const auto it = std::find_if(app.profiles.begin(), app.profiles.end(), [&](const auto& p) { return p.id == id; });
    return it == app.profiles.end() ? nullptr : &*it;
}

session::LiveSession start_ssh_session(const doc::ConnectionProfile& profile) {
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
    auto handle = ssh::start_ssh(std::move(request));
    if (!handle) return session::FailedSession{handle.error()};
    return session::SshSession{std::move(*handle)};
}

session::LiveSession start_vnc_session(const doc::ConnectionProfile& profile) {
    auto handle = vnc::start_vnc(profile.host, profile.port, vnc::vnc_password_from_environment());
    if (!handle) return session::FailedSession{handle.error()};
    return session::VncSession{std::move(*handle)};
}

// A device-control session to the profile's exact endpoint through the relay VELTO_RELAY
// names; what it reports reaches the UI thread through the session's inbox.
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

    session::DeviceSession record;
    record.session_id = app.next_session_id;
    if (app.next_session_id != kEpochMax) ++app.next_session_id;
    record.status = session::SessionStatus::connecting();
    app.host_requests.push_back(HostRequest{"open", record.session_id});

    record.decoder = std::make_shared<device::DecoderShared>();
    auto [wake, wake_rx] = platform::bounded_queue<device::WakeUp>(1);
    if (auto started = device::start_decoder_thread(std::move(wake_rx), record.decoder); !started) {
        return std::unexpected("could not start Velto frame decoder: " + started.error());
    }
    record.wake = std::make_shared<platform::QueueSender<device::WakeUp>>(std::move(wake));
    record.inbox = std::make_shared<session::DeviceInbox>();
    auto sink = [inbox = record.inbox, id = record.session_id](device::ConnectionEvent event) {
        inbox->push(id, std::move(event));
    };
    auto connection = device::DeviceConnection::start(std::move(*relay), std::move(*identity), *target, std::move(sink));
    if (!connection) return std::unexpected(connection.error());
    record.connection = std::move(*connection);
    return record;
}

session::LiveSession start_device_session(RemoteApp& app, const doc::ConnectionProfile& profile) {
    auto record = open_device_session(app, profile);
    if (!record) return session::FailedSession{std::move(record.error())};
    return std::move(*record);
}

std::optional<session::SessionStatus> current_status(const RemoteApp& app) {
    if (!app.session) return std::nullopt;
    return session::session_status(*app.session);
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
    app.frame_image.reset();
    app.frame_rect.reset();
    app.pointer_buttons = 0;
    app.session.reset();

    const auto availability = session::availability(*profile);
    if (availability != session::TransportAvailability::Ready) {
        app.session = session::UnavailableSession{availability, profile->kind};
        app.screen = SessionScreen{id};
        return;
    }
    switch (profile->kind) {
        case doc::ConnectionKind::Ssh: app.session = start_ssh_session(*profile); break;
        case doc::ConnectionKind::Vnc: app.session = start_vnc_session(*profile); break;
        case doc::ConnectionKind::Velto: app.session = start_device_session(app, *profile); break;
        case doc::ConnectionKind::Rdp:
            app.session = session::UnavailableSession{session::TransportAvailability::BackendUnavailable,
                                                      doc::ConnectionKind::Rdp};
            break;
    }
    // Shown at once; the stored library is not written for it.
    profile->last_used = "just now";
    app.screen = SessionScreen{id};
}

void end_session(RemoteApp& app) {
    if (app.session) {
        if (const auto* device = std::get_if<session::DeviceSession>(&*app.session)) {
            app.host_requests.push_back(HostRequest{"close", device->session_id});
        }
    }
    app.session.reset();
    app.frame_image.reset();
    app.frame_rect.reset();
    app.active_connection.reset();
    app.fullscreen = false;
    if (app.session_epoch != kEpochMax) ++app.session_epoch;
    app.screen = ListScreen{};
    app.dirty = true;
}

ssh::SshHandle* ssh_handle(RemoteApp& app) {
    if (!app.session) return nullptr;
    auto* s = std::get_if<session::SshSession>(&*app.session);
    return s == nullptr ? nullptr : &s->handle;
}

vnc::VncHandle* vnc_handle(RemoteApp& app) {
    if (!app.session) return nullptr;
    auto* s = std::get_if<session::VncSession>(&*app.session);
    return s == nullptr ? nullptr : &s->handle;
}

std::optional<ssh::HostKeyProblem> session_host_key_problem(const RemoteApp& app, const doc::Uuid& id) {
    if (!app.session || app.active_connection != id) return std::nullopt;
    const auto* s = std::get_if<session::SshSession>(&*app.session);
    if (s == nullptr) return std::nullopt;
    return ssh::host_key_problem(s->handle);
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
        case session::SessionStatus::State::Closed: return OperationRefused{"remote transport did not start"};
        case session::SessionStatus::State::Connecting:
            app.pending_operation = session::PendingConnect{handle, id, app.session_epoch};
            return OperationPending{};
        case session::SessionStatus::State::Connected: return OperationDone{};
        case session::SessionStatus::State::Unavailable:
        case session::SessionStatus::State::Failed: return OperationRefused{status->message};
    }
    return OperationRefused{"remote transport did not start"};
}

OperationStart begin_send_text(RemoteApp& app, const session::OperationHandle& handle, const doc::Uuid& id,
                               std::string_view text) {
    if (app.active_connection != id) return OperationRefused{"that remote session is no longer active"};
    auto* ssh = ssh_handle(app);
    if (ssh == nullptr || ssh::ssh_status(*ssh).state != ssh::SshStatus::State::Connected) {
        return OperationRefused{"text input requires a connected SSH terminal"};
    }
    auto ack = ssh::send_ssh_text(*ssh, text);
    if (!ack) return OperationRefused{ack.error()};
    app.pending_operation = session::PendingSendText{std::move(*ack), handle, id, app.session_epoch};
    return OperationPending{};
}

std::optional<session::OperationOutcome> poll_workers(RemoteApp& app, const session::OperationHandle& handle,
                                                      bool cancel) {
    using session::OperationOutcome;
    using State = session::SessionStatus::State;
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
