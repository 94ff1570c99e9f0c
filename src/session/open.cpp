/*
 * Turns a saved connection profile into a LiveSession by picking a starter from the profile's
 * kind. Each starter first gathers what its worker needs: a known-hosts path and credentials for
 * SSH, the password vnc_password_from_environment gives for VNC, or a relay address and this
 * device's identity for a device route. It then starts the worker and wraps the returned handle.
 * Any failure along the way becomes a FailedSession carrying the error text, and RDP, which has no
 * starter, ends as an UnavailableSession.
 */
#include "session/open.h"

#include <expected>
#include <string>
#include <utility>

#include "device/handle.h"
#include "device/identity.h"
#include "device/settings.h"
#include "device/stream.h"
#include "platform/private_store.h"
#include "platform/result.h"
#include "ssh/credentials.h"
#include "vnc/worker.h"

namespace remote::session {

namespace {

// Returns before any credential lookup when the known-hosts store cannot be found. The profile's
// PublicKey choice decides how ssh_credentials draws on the default key candidates.
LiveSession open_ssh(const doc::ConnectionProfile& profile, std::shared_ptr<platform::Notifier> notifier) {
    auto store = platform::known_hosts_path();
    if (!store) return FailedSession{"SSH host-key trust is unavailable: " + store.error()};
    const auto candidates = ssh::default_key_candidates();
    auto credentials = ssh::ssh_credentials(profile.auth == doc::AuthMethod::PublicKey, candidates);
    if (!credentials) return FailedSession{credentials.error()};
    ssh::SshConnectRequest request;
    request.host = profile.host;
    request.user = ssh::ssh_login_name(profile.user);
    request.known_hosts_path = std::move(*store);
    request.credentials = std::move(*credentials);
    request.port = profile.port;
    // A secret asked for may be remembered for this connection on this device; without this
    // device's identity nothing is remembered and everything is asked.
    if (auto device = device::own_endpoint_id_text()) {
        request.remember = platform::KeyringSlot{profile.id.to_string(), std::move(*device), {}};
    }
    // The terminal always starts at 80×24, and resize_terminal changes it once the view has a real
    // size.
    request.columns = 80;
    request.rows = 24;
    request.notifier = std::move(notifier);
    auto handle = ssh::start_ssh(std::move(request));
    if (!handle) return FailedSession{handle.error()};
    return SshSession{std::move(*handle)};
}

// Nothing can fail before start_vnc here, unlike SSH. When this device's identity is unknown,
// remember stays empty, exactly as for SSH.
LiveSession open_vnc(const doc::ConnectionProfile& profile, std::shared_ptr<platform::Notifier> notifier) {
    std::optional<platform::KeyringSlot> remember;
    if (auto device = device::own_endpoint_id_text()) {
        remember = platform::KeyringSlot{profile.id.to_string(), std::move(*device), {}};
    }
    auto handle = vnc::start_vnc(profile.host, profile.port, vnc::vnc_password_from_environment(), {},
                                 std::move(notifier), std::move(remember));
    if (!handle) return FailedSession{handle.error()};
    return VncSession{std::move(*handle)};
}

[[nodiscard]] std::expected<DeviceSession, std::string> open_device(const doc::ConnectionProfile& profile,
                                                                    std::shared_ptr<platform::Notifier> notifier) {
    // The host field must parse as an endpoint id, so a hostname or address is refused before any
    // relay or identity work.
    const auto target = doc::EndpointId::parse(profile.host);
    if (!target) return std::unexpected("Velto host must be an exact certified device endpoint id");
    REMOTE_TRY_ASSIGN(auto relay, device::relay_address());
    // One context is applied to both the identity path lookup and the identity load or creation,
    // so either failure reads as the identity being unavailable.
    const auto unavailable = platform::error_context("this device's Velto identity is unavailable");
    REMOTE_TRY_ASSIGN_MAP(auto identity_file, unavailable, device::device_identity_path());
    REMOTE_TRY_ASSIGN_MAP(auto identity, unavailable, device::load_or_create_identity(identity_file));
    REMOTE_TRY_ASSIGN(auto handle,
                      device::DeviceHandle::start(std::move(relay), std::move(identity), *target, std::move(notifier)));
    return DeviceSession{std::move(handle)};
}

}  // namespace

// The device starter returns std::expected because it uses the try-assign macros, and its error is
// turned into a FailedSession here.
LiveSession open_session(const doc::ConnectionProfile& profile, std::shared_ptr<platform::Notifier> notifier) {
    switch (profile.kind) {
    case doc::ConnectionKind::Ssh: return open_ssh(profile, std::move(notifier));
    case doc::ConnectionKind::Vnc: return open_vnc(profile, std::move(notifier));
    case doc::ConnectionKind::Velto: {
        auto device = open_device(profile, std::move(notifier));
        if (!device) return FailedSession{std::move(device.error())};
        return std::move(*device);
    }
    case doc::ConnectionKind::Rdp: break;
    }
    // Reached for Rdp and for any kind value outside the listed enumerators.
    return UnavailableSession{TransportAvailability::BackendUnavailable, profile.kind};
}

}  // namespace remote::session
