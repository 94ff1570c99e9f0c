#pragma once
// The one live session: its status as the view reads it, whether a profile may start one,
// and the single background operation the action framework may be waiting on.
#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "device/connection.h"
#include "device/decoder_thread.h"

#include "doc/profile.h"
#include "doc/uuid.h"
#include "platform/queue.h"
#include "ssh/ssh_session.h"
#include "vnc/worker.h"

namespace remote::session {

struct SessionStatus {
    // In this order: the first two mean the session is live.
    enum class State : std::uint8_t { Connecting, Connected, Closed, Unavailable, Failed };
    State state = State::Connecting;
    std::string message;  // for Unavailable and Failed

    static SessionStatus connecting() { return {State::Connecting, {}}; }
    static SessionStatus connected() { return {State::Connected, {}}; }
    static SessionStatus closed() { return {State::Closed, {}}; }
    static SessionStatus unavailable(std::string m) { return {State::Unavailable, std::move(m)}; }
    static SessionStatus failed(std::string m) { return {State::Failed, std::move(m)}; }
    bool is_live() const { return state == State::Connecting || state == State::Connected; }
    friend bool operator==(const SessionStatus&, const SessionStatus&) = default;
};

enum class TransportAvailability : std::uint8_t {
    Ready = 0,
    CapabilityRequired = 1,
    BackendUnavailable = 2,
    InvalidProfile = 3,
};

// "live_session_capability_required", ... ; Ready has no code.
std::optional<std::string> availability_code(TransportAvailability availability);
std::string availability_message(TransportAvailability availability, doc::ConnectionKind kind);
// True when REMOTE_LIVE_SESSIONS is set to valid Unicode (the empty value included).
// Read afresh on every call.
bool live_sessions_enabled();
// Whether `profile` may start a session now; the one-argument form reads the environment.
// A profile that would be ready but does not validate is InvalidProfile.
TransportAvailability availability(const doc::ConnectionProfile& profile);
TransportAvailability availability(const doc::ConnectionProfile& profile, bool live_sessions);

// An SSH terminal: the worker's handle, owned. Dropping it closes the worker's queues.
struct SshSession {
    ssh::SshHandle handle;
};
// A remote desktop: the VNC worker's handle, owned.
struct VncSession {
    vnc::VncHandle handle;
};
// What a device connection reported and the UI thread has not applied yet, tagged with the
// session it belongs to. Filled on the connection's reader thread; bounded: a frame replaces
// a frame still waiting right behind it (the decoder keeps only the newest anyway), and once
// `capacity` events wait, further events are dropped, except an end, which takes the last place.
class DeviceInbox {
public:
    static constexpr std::size_t capacity = 64;
    void push(std::uint64_t session_id, device::ConnectionEvent event);
    std::deque<std::pair<std::uint64_t, device::ConnectionEvent>> take();

private:
    std::mutex mutex_;
    std::deque<std::pair<std::uint64_t, device::ConnectionEvent>> events_;
};

// A device-control session: the relay connection, the decoder thread's shared state and
// where the target stands. `status` is the phase: Connecting while waiting for the target,
// Connected once it shares its surface, Failed with the end reason once it ended.
struct DeviceSession {
    std::uint64_t session_id = 0;
    SessionStatus status;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> surface;
    std::shared_ptr<device::DecoderShared> decoder;
    // Dropping it lets the decoder thread end by itself.
    std::shared_ptr<platform::QueueSender<device::WakeUp>> wake;
    std::shared_ptr<DeviceInbox> inbox;
    // Declared last so it goes first: its threads stop feeding the inbox.
    std::unique_ptr<device::DeviceConnection> connection;

    bool is_shared() const { return status.state == SessionStatus::State::Connected; }
};

// A session that was not started, with the reason shown on the session screen.
struct FailedSession {
    std::string message;
};
struct UnavailableSession {
    TransportAvailability availability;
    doc::ConnectionKind kind;
};
// A session that only shows a status, for visual review.
struct PreviewSession {
    SessionStatus status;
};

// The ways a session attempt can stand.
using LiveSession =
    std::variant<SshSession, VncSession, DeviceSession, FailedSession, UnavailableSession, PreviewSession>;

SessionStatus session_status(const LiveSession& session);

// Applies one event of device session `session_id` to `session`; an event of any other
// session (a stale one) is ignored. True when it changed what the view shows.
bool device_event(std::optional<LiveSession>& session, std::uint64_t session_id, device::ConnectionEvent event);

// Sends one device-input record while the device session's surface is shared; dropped
// otherwise, or when the connection's queue is full.
void send_device_input(DeviceSession& session, const device::DeviceInput& input);

// The framework's 16-byte handle of a background operation, compared whole.
using OperationHandle = std::array<std::uint8_t, 16>;

struct PendingConnect {
    OperationHandle handle{};
    doc::Uuid connection_id;
    std::uint64_t epoch = 0;
};

struct PendingSendText {
    platform::OneShotReceiver<ssh::SshInputResult> ack;
    OperationHandle handle{};
    doc::Uuid connection_id;
    std::uint64_t epoch = 0;
};

// The single background operation now running.
using PendingOperation = std::variant<PendingConnect, PendingSendText>;

// How a background operation ended, as the framework reports it.
struct OperationOutcome {
    enum class Kind : std::uint8_t { Completed, Cancelled, Failed };
    Kind kind = Kind::Completed;
    std::string code;  // for Failed
    std::string message;

    static OperationOutcome completed() { return {}; }
    static OperationOutcome cancelled(std::string m) { return {Kind::Cancelled, {}, std::move(m)}; }
    static OperationOutcome failed(std::string c, std::string m) { return {Kind::Failed, std::move(c), std::move(m)}; }
    friend bool operator==(const OperationOutcome&, const OperationOutcome&) = default;
};

}  // namespace remote::session
