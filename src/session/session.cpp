#include "session/session.h"

#include <cstdlib>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "doc/text.h"
#include "platform/utf8.h"

namespace remote::session {

std::optional<std::string> availability_code(TransportAvailability availability) {
    switch (availability) {
        case TransportAvailability::Ready: return std::nullopt;
        case TransportAvailability::CapabilityRequired: return "live_session_capability_required";
        case TransportAvailability::BackendUnavailable: return "transport_backend_unavailable";
        case TransportAvailability::InvalidProfile: return "invalid_connection_profile";
    }
    return std::nullopt;
}

std::string availability_message(TransportAvailability availability, doc::ConnectionKind kind) {
    switch (availability) {
        case TransportAvailability::Ready: return "This transport is ready to connect.";
        case TransportAvailability::CapabilityRequired:
            if (kind == doc::ConnectionKind::Ssh) {
                return "SSH is installed, but this build has not been granted live network access.";
            }
            if (kind == doc::ConnectionKind::Vnc) {
                return "VNC is installed, but this build has not been granted live network access.";
            }
            return "This transport needs a capability before it can connect.";
        case TransportAvailability::BackendUnavailable:
            return "RDP profiles are preserved, but this Velto build has no RDP client backend.";
        case TransportAvailability::InvalidProfile:
            return "This saved connection has incompatible target or authentication settings.";
    }
    return "";
}

bool live_sessions_enabled() {
    const char* value = std::getenv("REMOTE_LIVE_SESSIONS");
    return value != nullptr && platform::utf8::is_valid(value);
}

namespace {

// Whether the profile passes validation. A device profile's check validates its endpoint id
// as a curve point, which costs tens of microseconds, and the list asks for every profile on
// every paint. For a named device profile with device-identity access the verdict depends on
// the host text alone, so it is remembered by host (bounded: forgotten all at once when full).
struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

bool validates(const doc::ConnectionProfile& profile) {
    const bool by_host_alone = profile.kind == doc::ConnectionKind::Velto &&
                               profile.auth == doc::AuthMethod::DeviceIdentity && !doc::trim(profile.name).empty();
    if (!by_host_alone) return doc::validate(doc::profile_to_draft(profile)).empty();
    constexpr std::size_t kMaxRemembered = 16384;
    static std::mutex mutex;
    static std::unordered_map<std::string, bool, TextHash, std::equal_to<>> remembered;
    {
        const std::lock_guard lock(mutex);
        if (const auto it = remembered.find(std::string_view(profile.host)); it != remembered.end()) return it->second;
    }
    const bool ok = doc::validate(doc::profile_to_draft(profile)).empty();
    const std::lock_guard lock(mutex);
    if (remembered.size() >= kMaxRemembered) remembered.clear();
    remembered.emplace(profile.host, ok);
    return ok;
}

}  // namespace

TransportAvailability availability(const doc::ConnectionProfile& profile) {
    return availability(profile, live_sessions_enabled());
}

TransportAvailability availability(const doc::ConnectionProfile& profile, bool live_sessions) {
    TransportAvailability result = TransportAvailability::Ready;
    switch (profile.kind) {
        case doc::ConnectionKind::Ssh:
        case doc::ConnectionKind::Vnc:
            result = live_sessions ? TransportAvailability::Ready : TransportAvailability::CapabilityRequired;
            break;
        case doc::ConnectionKind::Rdp: result = TransportAvailability::BackendUnavailable; break;
        case doc::ConnectionKind::Velto: result = TransportAvailability::Ready; break;
    }
    if (result == TransportAvailability::Ready && !validates(profile)) {
        result = TransportAvailability::InvalidProfile;
    }
    return result;
}

SessionStatus session_status(const LiveSession& session) {
    struct Visitor {
        SessionStatus operator()(const SshSession& s) const {
            const auto st = ssh::ssh_status(s.handle);
            switch (st.state) {
                case ssh::SshStatus::State::Connecting: return SessionStatus::connecting();
                case ssh::SshStatus::State::Connected: return SessionStatus::connected();
                case ssh::SshStatus::State::Closed: return SessionStatus::closed();
                case ssh::SshStatus::State::Failed: return SessionStatus::failed(st.message);
            }
            return SessionStatus::failed(st.message);
        }
        SessionStatus operator()(const VncSession& s) const {
            auto st = s.handle.status();
            switch (st.state) {
                case vnc::VncStatus::State::Connecting: return SessionStatus::connecting();
                case vnc::VncStatus::State::Connected: return SessionStatus::connected();
                case vnc::VncStatus::State::Closed: return SessionStatus::closed();
                case vnc::VncStatus::State::Failed: return SessionStatus::failed(std::move(st.message));
            }
            return SessionStatus::failed(std::move(st.message));
        }
        SessionStatus operator()(const DeviceSession& s) const { return s.status; }
        SessionStatus operator()(const FailedSession& s) const { return SessionStatus::failed(s.message); }
        SessionStatus operator()(const UnavailableSession& s) const {
            return SessionStatus::unavailable(availability_message(s.availability, s.kind));
        }
        SessionStatus operator()(const PreviewSession& s) const { return s.status; }
    };
    return std::visit(Visitor{}, session);
}

void DeviceInbox::push(std::uint64_t session_id, device::ConnectionEvent event) {
    const std::lock_guard lock(mutex_);
    const bool frame = std::holds_alternative<device::EncodedFrame>(event);
    if (frame && !events_.empty() && events_.back().first == session_id &&
        std::holds_alternative<device::EncodedFrame>(events_.back().second)) {
        events_.back().second = std::move(event);
        return;
    }
    if (events_.size() >= capacity) {
        // Only a target flooding the session gets here; its end still shows.
        if (std::holds_alternative<device::Ended>(event)) events_.back() = {session_id, std::move(event)};
        return;
    }
    events_.emplace_back(session_id, std::move(event));
}

std::deque<std::pair<std::uint64_t, device::ConnectionEvent>> DeviceInbox::take() {
    const std::lock_guard lock(mutex_);
    return std::exchange(events_, {});
}

bool device_event(std::optional<LiveSession>& session, std::uint64_t session_id, device::ConnectionEvent event) {
    if (!session) return false;
    auto* device = std::get_if<DeviceSession>(&*session);
    if (device == nullptr || device->session_id != session_id) return false;
    struct Visitor {
        DeviceSession& s;
        bool operator()(const device::RouteOpened&) const { return false; }
        bool operator()(const device::WaitingForConsent&) const {
            s.status = SessionStatus::connecting();
            return true;
        }
        bool operator()(const device::SurfaceShared& shared) const {
            s.surface = std::pair{shared.width, shared.height};
            s.status = SessionStatus::connected();
            return true;
        }
        bool operator()(const device::EncodedFrame& frame) const {
            if (!s.decoder || !s.wake || !s.decoder->available.load(std::memory_order_acquire)) {
                s.status = SessionStatus::failed("Velto frame decoder is unavailable");
                return true;
            }
            switch (device::submit_frame(*s.wake, *s.decoder, frame.bytes)) {
                case device::FrameOutcome::Queued: break;
                case device::FrameOutcome::Unavailable:
                    s.status = SessionStatus::failed("Velto frame decoder is unavailable");
                    break;
                case device::FrameOutcome::Stopped: s.status = SessionStatus::failed("Velto frame decoder stopped"); break;
            }
            return true;
        }
        bool operator()(const device::Ended& ended) const {
            s.status = SessionStatus::failed(ended.text());
            return true;
        }
    };
    return std::visit(Visitor{*device}, event);
}

void send_device_input(DeviceSession& session, const device::DeviceInput& input) {
    if (!session.is_shared() || !session.connection) return;
    // A full queue drops the record rather than stall the UI thread.
    (void)session.connection->send_input(input);
}

}  // namespace remote::session
