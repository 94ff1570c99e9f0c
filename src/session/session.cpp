/*
 * Implements LiveSession, which answers each screen question by dispatching on the payload it
 * holds, together with the free functions that decide whether a profile may start a session.
 * Availability is decided in two steps: the kind and the live-sessions flag give a first verdict,
 * and a Ready verdict becomes InvalidProfile when the profile fails validation. Input methods
 * forward to the matching transport's worker handle, and most of them check the connection first.
 * Sends the worker's queue refuses are mostly dropped, but the desktop size and clipboard
 * bookkeeping in VncSession is updated only once the worker accepts. Payloads without a worker
 * answer with false, none or nothing.
 */
#include "session/session.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string_view>

#include "device/input_map.h"
#include "doc/text.h"
#include "platform/clipboard.h"
#include "platform/utf8.h"
#include "vnc/input.h"
#include "vnc/picture.h"
#include "vt/key_encoding.h"

namespace remote::session {

// Ready has no code, and the trailing return covers values outside the enumerators.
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
        // The RDP wording is used whatever the kind, because Rdp is the only listed kind that
        // transport_availability maps here.
        return "RDP profiles are preserved, but this Velto build has no RDP client backend.";
    case TransportAvailability::InvalidProfile:
        return "This saved connection has incompatible target or authentication settings.";
    }
    return "";
}

// Only presence and UTF-8 validity count, so any value, "0" included, turns live sessions on.
bool live_sessions_enabled() {
    const char* value = std::getenv("REMOTE_LIVE_SESSIONS");
    return value != nullptr && platform::utf8::is_valid(value);
}

TransportAvailability availability(const doc::ConnectionProfile& profile) {
    return availability(profile, live_sessions_enabled());
}

TransportAvailability transport_availability(doc::ConnectionKind kind, bool live_sessions) {
    switch (kind) {
    case doc::ConnectionKind::Ssh:
    case doc::ConnectionKind::Vnc:
        return live_sessions ? TransportAvailability::Ready : TransportAvailability::CapabilityRequired;
    case doc::ConnectionKind::Rdp: return TransportAvailability::BackendUnavailable;
    // Device routes are Ready without the flag, while SSH and VNC need it.
    case doc::ConnectionKind::Velto: return TransportAvailability::Ready;
    }
    return TransportAvailability::BackendUnavailable;
}

TransportAvailability availability(const doc::ConnectionProfile& profile, bool live_sessions) {
    const auto result = transport_availability(profile.kind, live_sessions);
    // Validation runs only on a Ready result. So an invalid RDP profile still reports
    // BackendUnavailable, and an invalid SSH profile without the flag reports CapabilityRequired.
    if (result == TransportAvailability::Ready && !doc::validate(doc::profile_to_draft(profile)).empty()) {
        return TransportAvailability::InvalidProfile;
    }
    return result;
}

namespace {

// Merges the lambdas into one visitor for std::visit, with each lambda's operator() becoming one
// overload.
template <typename... F>
struct Overloaded : F... {
    using F::operator()...;
};

// The picture's place and size, for mapping the pointer onto a remote desktop.
[[nodiscard]] std::optional<vnc::PictureGeometry> vnc_geometry(const VncSession& s,
                                                               const std::optional<platform::Rect>& frame_rect) {
    const auto& picture = s.handle.picture();
    // All three are needed: a frame rect, a picture from the worker and a live connection. Width
    // and height are then narrowed to 16 bits.
    if (!frame_rect || !picture || !s.handle.is_connected()) return std::nullopt;
    return vnc::PictureGeometry{*frame_rect, static_cast<std::uint16_t>(picture->width),
                                static_cast<std::uint16_t>(picture->height)};
}

}  // namespace

Status LiveSession::status() const {
    return std::visit(Overloaded{
                          [](const SshSession& s) { return s.handle.status(); },
                          [](const VncSession& s) { return s.handle.status(); },
                          [](const DeviceSession& s) { return s.handle.status(); },
                          [](const FailedSession& s) { return Status::failed(s.message); },
                          [](const UnavailableSession& s) {
                              // The message is built afresh on each call from the stored
                              // availability and kind.
                              return Status::unavailable(availability_message(s.availability, s.kind));
                          },
                          [](const PreviewSession& s) { return s.status; },
                      },
                      payload_);
}

// Only SSH and VNC workers ask for secrets, so every other payload reports false.
bool LiveSession::answer_secret(std::uint32_t serial, SecretAnswer answer, bool remember) {
    if (auto* ssh = std::get_if<SshSession>(&payload_)) {
        return ssh->handle.answer_secret(serial, std::move(answer), remember);
    }
    if (auto* vnc = std::get_if<VncSession>(&payload_)) {
        return vnc->handle.answer_secret(serial, std::move(answer), remember);
    }
    return false;
}

std::optional<doc::ConnectionKind> LiveSession::transport() const {
    return std::visit(
        Overloaded{
            [](const SshSession&) -> std::optional<doc::ConnectionKind> { return doc::ConnectionKind::Ssh; },
            [](const VncSession&) -> std::optional<doc::ConnectionKind> { return doc::ConnectionKind::Vnc; },
            [](const DeviceSession&) -> std::optional<doc::ConnectionKind> { return doc::ConnectionKind::Velto; },
            [](const auto&) -> std::optional<doc::ConnectionKind> { return std::nullopt; },
        },
        payload_);
}

// Failed, unavailable and preview payloads have no worker, so they never report a change.
bool LiveSession::poll() {
    return std::visit(Overloaded{
                          [](SshSession& s) { return s.handle.poll(); },
                          [](VncSession& s) { return s.handle.poll(); },
                          [](DeviceSession& s) { return s.handle.poll(); },
                          [](const auto&) { return false; },
                      },
                      payload_);
}

const vt::TerminalScreen* LiveSession::terminal() const {
    if (const auto* ssh = std::get_if<SshSession>(&payload_)) return &ssh->handle.terminal();
    return nullptr;
}

// Both VNC and device sessions can hold a picture. The result points into the handle's own
// optional, not a copy.
const platform::ImageRgba* LiveSession::picture() const {
    const std::optional<platform::ImageRgba>* picture = nullptr;
    if (const auto* vnc = std::get_if<VncSession>(&payload_)) picture = &vnc->handle.picture();
    if (const auto* device = std::get_if<DeviceSession>(&payload_)) picture = &device->handle.picture();
    return picture != nullptr && picture->has_value() ? &**picture : nullptr;
}

void LiveSession::fit_remote_desktop(platform::Rect surface) {
    auto* vnc = std::get_if<VncSession>(&payload_);
    if (vnc == nullptr || !vnc->handle.is_connected()) return;
    // Example: a width of 1280.7 floors to 1280, a negative length clamps to 0 and is then skipped
    // by the zero check, and anything above 65535 is capped.
    const auto side = [](double length) {
        return static_cast<std::uint16_t>(std::clamp(std::floor(length), 0.0, 65535.0));
    };
    const vnc::DesktopSizeInput size{side(surface.width()), side(surface.height())};
    // The unchanged-size check keeps a steady layout from sending the same wish on every pass.
    if (size.width == 0 || size.height == 0 || vnc->wished_size == size) return;
    // Kept only once the worker has it: a full queue tries again at the next layout pass.
    if (vnc->handle.send_input(size)) vnc->wished_size = size;
}

std::optional<LiveSession::PointerShape> LiveSession::pointer_shape() const {
    const auto* vnc = std::get_if<VncSession>(&payload_);
    if (vnc == nullptr || !vnc->handle.cursor_image()) return std::nullopt;
    const auto& cursor = *vnc->handle.cursor();
    return PointerShape{&*vnc->handle.cursor_image(),
                        {static_cast<double>(cursor.hotspot_x), static_cast<double>(cursor.hotspot_y)}};
}

std::optional<std::string> LiveSession::picture_detail() const {
    const auto* vnc = std::get_if<VncSession>(&payload_);
    if (vnc == nullptr || !vnc->handle.picture()) return std::nullopt;
    const auto& picture = *vnc->handle.picture();
    // For example "Raw · 1920×1080", with " · " and the worker's clipboard notice appended when
    // there is one.
    std::string detail = vnc::encoding_text(vnc->handle.encoding_choice()) + " · " + std::to_string(picture.width) +
                         "×" + std::to_string(picture.height);
    if (!vnc->clipboard_notice.empty()) detail += " · " + vnc->clipboard_notice;
    return detail;
}

bool LiveSession::sync_clipboard(bool focused) {
    auto* vnc = std::get_if<VncSession>(&payload_);
    if (vnc == nullptr || !vnc->handle.is_connected()) return false;
    auto& board = platform::clipboard();
    bool changed = false;
    // Server to local comes first. Server text goes to the clipboard and the selection and becomes
    // the last exchanged text, so it is not sent back. The change count taken after the write
    // keeps that write from looking like a local copy.
    if (auto event = vnc->handle.take_clipboard()) {
        if (event->text) {
            board.set_text(*event->text);
            board.set_selection_text(*event->text);
            vnc->clipboard_text = std::move(*event->text);
            vnc->clipboard_seen = board.change_count();
        }
        // A notice with no text still replaces the stored notice, and the return value reports
        // only whether the notice differed.
        changed = vnc->clipboard_notice != event->notice;
        vnc->clipboard_notice = std::move(event->notice);
    }
    // Local to server runs only while focused and only when the change count moved. Since
    // clipboard_seen is empty before the first focused poll, that poll always reads the board.
    if (!focused || vnc->clipboard_seen == board.change_count()) return changed;
    vnc->clipboard_seen = board.change_count();
    std::string text = board.text();
    // Empty text, or text equal to the last exchange, is not sent, but the count is already
    // recorded so the board is not reread.
    if (text.empty() || text == vnc->clipboard_text) return changed;
    // Kept as sent only once the worker has it: a full queue tries again at the next poll.
    if (!vnc->handle.send_input(vnc::ClipboardInput{text})) {
        // Clearing the count makes the next focused poll read the board again and retry the send.
        vnc->clipboard_seen.reset();
        return changed;
    }
    vnc->clipboard_text = std::move(text);
    return changed;
}

std::optional<platform::Rect> LiveSession::picture_rect(platform::Rect surface, bool scale_fit) const {
    // Uses the same picture lookup as picture(), so device pictures are placed too.
    const auto* image = picture();
    if (image == nullptr) return std::nullopt;
    return vnc::picture_rect(surface, image->width, image->height, scale_fit);
}

std::optional<ssh::HostKeyProblem> LiveSession::host_key_problem() const {
    if (const auto* ssh = std::get_if<SshSession>(&payload_)) return ssh->handle.host_key_problem();
    return std::nullopt;
}

bool LiveSession::takes_every_key() const {
    const auto* device = std::get_if<DeviceSession>(&payload_);
    return device != nullptr && device->handle.is_shared();
}

bool LiveSession::send_key(const platform::KeyEvent& key, const platform::Modifiers& mods) {
    // A device session claims every key, mapped or not and without any connection check, so the
    // key goes to no other handler.
    if (auto* device = std::get_if<DeviceSession>(&payload_)) {
        // Identified keys are sent, the rest dropped; either way the key is the device's.
        if (auto code = device::linux_key_code(key.code))
            device->handle.send_input(device::KeyInput{*code, key.pressed});
        return true;
    }
    if (status().state != Status::State::Connected) return false;
    if (auto* ssh = std::get_if<SshSession>(&payload_)) {
        const auto bytes = vt::terminal_bytes(key, mods, ssh->handle.terminal().modes());
        // Keys with no terminal encoding, or an empty one, count as not taken.
        if (!bytes || bytes->empty()) return false;
        ssh->handle.set_view_offset(0);  // typing shows the live screen again
        // A refusal (busy or closed) drops the key: the user sees it did not arrive.
        (void)ssh->handle.send_bytes(std::string(bytes->begin(), bytes->end()));
        return true;
    }
    if (auto* vnc = std::get_if<VncSession>(&payload_)) {
        // One key may become several VNC inputs, and each send's result is ignored.
        const auto inputs = vnc::key_inputs(key);
        if (!inputs) return false;
        for (const auto& input : *inputs) vnc->handle.send_input(input);
        return true;
    }
    return false;
}

namespace {

// The connected SSH session, for the terminal's calls.
SshSession* connected_ssh(LiveSession& live, auto& payload) {
    // Status is asked through the LiveSession, so "connected" means what status() reports for the
    // SSH handle.
    auto* ssh = std::get_if<SshSession>(&payload);
    if (ssh == nullptr || live.status().state != Status::State::Connected) return nullptr;
    return ssh;
}

}  // namespace

bool LiveSession::resize_terminal(std::size_t columns, std::size_t rows) {
    auto* ssh = std::get_if<SshSession>(&payload_);
    if (ssh == nullptr) return false;
    // Each side is clamped to 1..1000, so 0 columns becomes 1 and 5000 becomes 1000. There is no
    // connection check here.
    const auto clamp = [](std::size_t n) { return static_cast<std::uint16_t>(std::clamp<std::size_t>(n, 1, 1000)); };
    return ssh->handle.resize(ssh::PtySize{clamp(columns), clamp(rows)});
}

void LiveSession::set_terminal_view_offset(std::size_t lines) {
    if (auto* ssh = std::get_if<SshSession>(&payload_)) ssh->handle.set_view_offset(lines);
}

void LiveSession::paste(std::string_view text) {
    auto* ssh = connected_ssh(*this, payload_);
    if (ssh == nullptr || text.empty()) return;
    ssh->handle.set_view_offset(0);
    std::string bytes = vt::paste_bytes(text, ssh->handle.terminal().modes().bracketed_paste);
    // Long pastes go in pieces the queue takes; what it refuses (busy or closed) is dropped.
    std::string_view rest = bytes;
    while (!rest.empty()) {
        // Example: with limit L, a paste of 2L+1 bytes goes as L, L and 1 bytes. The first refusal
        // ends the loop and the remainder is dropped.
        const std::size_t n = std::min(rest.size(), ssh::ssh_input_limit);
        if (!ssh->handle.send_bytes(std::string(rest.substr(0, n)))) return;
        rest.remove_prefix(n);
    }
}

bool LiveSession::terminal_mouse(const vt::MouseInput& input) {
    auto* ssh = connected_ssh(*this, payload_);
    // Returns true even when mouse_report gives nothing, because with tracking on the event
    // belongs to the program.
    if (ssh == nullptr || ssh->handle.terminal().modes().mouse == vt::MouseTracking::Off) return false;
    if (auto report = vt::mouse_report(ssh->handle.terminal().modes(), input)) {
        (void)ssh->handle.send_bytes(std::move(*report));
    }
    return true;
}

void LiveSession::focus_changed(bool focused) {
    auto* ssh = connected_ssh(*this, payload_);
    // Nothing is sent unless the program turned focus reporting on.
    if (ssh == nullptr || !ssh->handle.terminal().modes().focus_events) return;
    (void)ssh->handle.send_bytes(std::string(vt::focus_report(focused)));
}

void LiveSession::set_allow_clipboard_write(bool allow) {
    if (auto* ssh = std::get_if<SshSession>(&payload_)) ssh->handle.set_allow_clipboard_write(allow);
}

std::optional<std::string> LiveSession::take_clipboard_write() {
    if (auto* ssh = std::get_if<SshSession>(&payload_)) return ssh->handle.take_clipboard_write();
    return std::nullopt;
}

void LiveSession::pointer_moved(platform::Point before, platform::Point now,
                                const std::optional<platform::Rect>& frame_rect) {
    if (auto* vnc = std::get_if<VncSession>(&payload_)) {
        if (auto geometry = vnc_geometry(*vnc, frame_rect)) {
            // The state is rebuilt from the stored buttons on each move, and a move never changes
            // pointer_buttons.
            vnc::PointerState state{vnc->pointer_buttons, before};
            if (auto input = vnc::pointer_moved(state, now, geometry)) vnc->handle.send_input(*input);
        }
    }
    // A device move goes only while the device shares its surface and map_pointer gives a
    // position.
    if (auto* device = std::get_if<DeviceSession>(&payload_); device != nullptr && device->handle.is_shared()) {
        if (auto move = device::map_pointer(now, frame_rect, device->handle.surface()))
            device->handle.send_input(*move);
    }
}

bool LiveSession::pointer_button(platform::PointerButtonKind button, bool pressed, platform::Point at,
                                 const std::optional<platform::Rect>& frame_rect) {
    if (auto* vnc = std::get_if<VncSession>(&payload_)) {
        if (auto geometry = vnc_geometry(*vnc, frame_rect)) {
            vnc::PointerState state{vnc->pointer_buttons, at};
            if (auto input = vnc::pointer_button(state, button, pressed, geometry)) {
                // The new mask is stored whatever the send returns, so later moves carry the held
                // buttons.
                vnc->pointer_buttons = state.buttons;
                vnc->handle.send_input(*input);
                return true;
            }
        }
    }
    // On a shared device surface, when the point lies on the picture.
    if (auto* device = std::get_if<DeviceSession>(&payload_); device != nullptr && device->handle.is_shared()) {
        if (device::map_pointer(at, frame_rect, device->handle.surface())) {
            // One button event may become several device inputs.
            for (const auto& input : device::button_inputs(button, pressed)) device->handle.send_input(input);
            return true;
        }
    }
    return false;
}

std::uint8_t LiveSession::pointer_buttons() const {
    const auto* vnc = std::get_if<VncSession>(&payload_);
    return vnc == nullptr ? 0 : vnc->pointer_buttons;
}

bool LiveSession::takes_text() const {
    // Only a connected SSH session takes text, though send_text itself checks just the payload
    // kind.
    return std::holds_alternative<SshSession>(payload_) && status().state == Status::State::Connected;
}

std::expected<void, std::string> LiveSession::send_text(std::string text) {
    auto* ssh = std::get_if<SshSession>(&payload_);
    // Unlike takes_text, there is no connection check here, so the SSH handle's send_bytes
    // decides.
    if (ssh == nullptr) return std::unexpected(std::string(kNeedsTerminalText));
    return ssh->handle.send_bytes(std::move(text));
}

std::expected<platform::OneShotReceiver<ssh::SshInputResult>, std::string> LiveSession::send_text_with_reply(
    std::string_view text) {
    auto* ssh = std::get_if<SshSession>(&payload_);
    if (ssh == nullptr) return std::unexpected(std::string(kNeedsTerminalText));
    // The receiver reports delivery later, and the handle's own refusal is passed through as is.
    return ssh->handle.send_text(text);
}

}  // namespace remote::session
