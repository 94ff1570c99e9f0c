#pragma once
// The one live session: its status as the view reads it, whether a profile may start one,
// and the single background operation the action framework may be waiting on.
#include <array>
#include <concepts>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "device/handle.h"
#include "doc/profile.h"
#include "doc/uuid.h"
#include "platform/canvas.h"
#include "platform/event.h"
#include "platform/geometry.h"
#include "platform/queue.h"
#include "session/status.h"
#include "ssh/ssh_session.h"
#include "vnc/worker.h"
#include "vt/key_encoding.h"
#include "vt/terminal_screen.h"

namespace remote::session {

enum class TransportAvailability : std::uint8_t {
    Ready = 0,
    CapabilityRequired = 1,
    BackendUnavailable = 2,
    InvalidProfile = 3,
};

// "live_session_capability_required", ... ; Ready has no code.
[[nodiscard]] std::optional<std::string> availability_code(TransportAvailability availability);
std::string availability_message(TransportAvailability availability, doc::ConnectionKind kind);
// What grants live sessions, for the "Needs access" pill and the session card.
inline constexpr std::string_view kLiveSessionsHint =
    "Start Remote from its menu entry to allow SSH and VNC sessions, or set REMOTE_LIVE_SESSIONS=1.";
// True when REMOTE_LIVE_SESSIONS is set to valid Unicode (the empty value included).
// Read afresh on every call.
bool live_sessions_enabled();
// Whether a profile of `kind` may start a session, before its fields are looked at.
TransportAvailability transport_availability(doc::ConnectionKind kind, bool live_sessions);
// Whether `profile` may start a session now; the one-argument form reads the environment.
// A profile that would be ready but does not validate is InvalidProfile.
TransportAvailability availability(const doc::ConnectionProfile& profile);
TransportAvailability availability(const doc::ConnectionProfile& profile, bool live_sessions);

// An SSH terminal: the worker's handle, owned. Dropping it closes the worker's queues.
struct SshSession {
    ssh::SshHandle handle;
};
// A remote desktop: the VNC worker's handle, owned, and the pointer buttons the server was
// last told about.
struct VncSession {
    vnc::VncHandle handle;
    std::uint8_t pointer_buttons = 0;
    // The desktop size last wished for, so the worker hears of each change once.
    std::optional<vnc::DesktopSizeInput> wished_size;
    // The local clipboard's change count when it was last looked at (none before the first
    // focused poll), the text last exchanged either way (not echoed back), and the worker's
    // last clipboard notice.
    std::optional<std::uint64_t> clipboard_seen;
    std::string clipboard_text;
    std::string clipboard_notice;
};
// A device-control session: its handle.
struct DeviceSession {
    device::DeviceHandle handle;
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
    Status status;
};

template <typename T>
concept SessionPayload = std::same_as<T, SshSession> || std::same_as<T, VncSession> || std::same_as<T, DeviceSession> ||
    std::same_as<T, FailedSession> || std::same_as<T, UnavailableSession> || std::same_as<T, PreviewSession>;

// The one live session, whatever carries it: the only thing the application and the screens
// ask. Every question is answered here for each transport; nothing above switches on the
// kind. All of it runs on the UI thread and never waits for a worker.
class LiveSession {
public:
    template <SessionPayload T>
    LiveSession(T payload) : payload_(std::move(payload)) {}  // NOLINT: a payload is a session

    Status status() const;
    // The kind of the transport that was started; none for a session that only shows a status.
    [[nodiscard]] std::optional<doc::ConnectionKind> transport() const;

    // Takes what the worker published since the last poll (the shell's output into the
    // terminal, the newest picture, a new status); true when anything changed.
    bool poll();
    // Remote desktops: applies text from the server to the local clipboard and primary
    // selection, and, only while `focused` (the window has the user's focus), sends the local
    // clipboard's text when it changed (or first, on the first focused poll). True when the
    // status detail changed.
    bool sync_clipboard(bool focused);
    // What to draw once connected: the terminal of an SSH session, or the newest picture.
    const vt::TerminalScreen* terminal() const;
    const platform::ImageRgba* picture() const;
    // The remote pointer's shape, to draw at the local pointer: its image, in the picture's
    // pixels, and the point of it that sits at the pointer. None while the server draws the
    // pointer into the picture or hides it.
    struct PointerShape {
        const platform::ImageRgba* image = nullptr;
        platform::Point hotspot;
    };
    [[nodiscard]] std::optional<PointerShape> pointer_shape() const;
    // For a remote desktop with a picture: the encodings in use and the desktop's size,
    // "Raw · 1920×1080".
    [[nodiscard]] std::optional<std::string> picture_detail() const;
    // With the picture fitted into `surface`: a remote desktop whose server can resize is
    // asked (once the size has settled) to match the surface.
    void fit_remote_desktop(platform::Rect surface);
    // Where the picture goes in `surface`: fitted, or 1:1 and centred. None without a picture.
    [[nodiscard]] std::optional<platform::Rect> picture_rect(platform::Rect surface, bool scale_fit) const;
    // The host-key problem an SSH attempt stopped at.
    [[nodiscard]] std::optional<ssh::HostKeyProblem> host_key_problem() const;

    // Answers the question the status shows (numbered `serial`); an empty answer cancels the
    // login. `remember` keeps the secret on this device once the login with it works. False
    // when the question no longer waits or the transport asks none.
    bool answer_secret(std::uint32_t serial, SecretAnswer answer, bool remember = false);

    // ---- input; dropped without a word when the transport cannot take it now ----
    // A device sharing its surface takes every key, whatever the screen.
    bool takes_every_key() const;
    // One key for the connected session: true when the session took it.
    bool send_key(const platform::KeyEvent& key, const platform::Modifiers& mods);
    // The pointer moved from `before` to `now`; `frame_rect` is where the picture is drawn.
    void pointer_moved(platform::Point before, platform::Point now, const std::optional<platform::Rect>& frame_rect);
    // A button at `at`: true when it went to the remote side (the point lies on the picture).
    bool pointer_button(platform::PointerButtonKind button, bool pressed, platform::Point at,
                        const std::optional<platform::Rect>& frame_rect);
    // The buttons the remote desktop was last told are held.
    std::uint8_t pointer_buttons() const;
    // ---- the terminal of a connected SSH session; nothing for other sessions ----
    // Resizes the terminal's grid and tells the server: true when the size changed.
    bool resize_terminal(std::size_t columns, std::size_t rows);
    // Scrolls the terminal's view that many lines back into its scrollback (0: the live screen).
    void set_terminal_view_offset(std::size_t lines);
    // Sends pasted text, in bracketed paste when the program asked for it; the view snaps back.
    void paste(std::string_view text);
    // A pointer event on the terminal's cells: true when the program asked for such reports
    // (it was sent), false when the pointer is the user's own (selection, scrollback).
    bool terminal_mouse(const vt::MouseInput& input);
    // The window gained or lost the focus: reported when the program asked (1004).
    void focus_changed(bool focused);
    // Whether the program may write the clipboard; the newest write it made while allowed.
    void set_allow_clipboard_write(bool allow);
    [[nodiscard]] std::optional<std::string> take_clipboard_write();

    // Text for a connected terminal: whether it takes text now, text sent at once, and text
    // whose delivery is reported.
    bool takes_text() const;
    [[nodiscard]] std::expected<void, std::string> send_text(std::string text);
    [[nodiscard]] std::expected<platform::OneShotReceiver<ssh::SshInputResult>, std::string> send_text_with_reply(
        std::string_view text);

private:
    std::variant<SshSession, VncSession, DeviceSession, FailedSession, UnavailableSession, PreviewSession> payload_;
};

// The refusal of text by a session that is not a connected terminal.
inline constexpr std::string_view kNeedsTerminalText = "text input requires a connected SSH terminal";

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
