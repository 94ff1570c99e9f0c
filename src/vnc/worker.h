#pragma once
// A VNC session: one worker thread ("remote-vnc") that owns the connection, and the handle
// the session supervisor keeps on the UI thread. They share exactly three things: the input
// queue, the status slot and the frame slot. The worker never calls into the application,
// and nothing on the handle blocks on the worker or touches the network.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "platform/canvas.h"
#include "platform/keyring.h"
#include "platform/queue.h"
#include "platform/tcp_stream.h"
#include "rfb/framebuffer.h"
#include "session/status.h"
#include "vnc/link_choice.h"

namespace remote::vnc {

// One input event for the server, in framebuffer terms.
struct KeyInput {
    bool down = false;
    std::uint32_t keysym = 0;
    friend bool operator==(const KeyInput&, const KeyInput&) = default;
};
struct PointerInput {
    std::uint8_t buttons = 0;  // bit 0 left, bit 1 middle, bit 2 right
    std::uint16_t x = 0;
    std::uint16_t y = 0;
    friend bool operator==(const PointerInput&, const PointerInput&) = default;
};
// The size the view would like the remote desktop to have. The worker asks the server once
// the wish has held for `kDesktopSizeSettle`, and only a server that reported its screens
// (ExtendedDesktopSize) is asked.
struct DesktopSizeInput {
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    friend bool operator==(const DesktopSizeInput&, const DesktopSizeInput&) = default;
};
// The local clipboard's text, for the server: sent as the extended clipboard's UTF-8 where
// the server speaks it, else as Latin-1 (characters outside Latin-1 become '?'). A text over
// rfb::kDefaultClipboardLimit bytes is not sent; `ClipboardEvent::notice` says so.
struct ClipboardInput {
    std::string text;
    friend bool operator==(const ClipboardInput&, const ClipboardInput&) = default;
};
using VncInput = std::variant<KeyInput, PointerInput, DesktopSizeInput, ClipboardInput>;

// What the worker has to say about the clipboard: new text from the server (UTF-8, "\n" line
// ends) for the local clipboard and primary selection, or a notice that a text over the
// limit was not applied or not sent.
struct ClipboardEvent {
    std::optional<std::string> text;
    std::string notice;
    // Counts the texts, so a notice arriving after a text that was not yet taken keeps it.
    std::uint64_t text_serial = 0;
};

// How long a wished desktop size must hold before the server is asked: a window being
// dragged to a new size asks once, at the end.
inline constexpr std::chrono::milliseconds kDesktopSizeSettle{500};

// Events waiting for the worker; more are dropped until it catches up.
inline constexpr std::size_t kInputQueueCapacity = 256;

// The worker's clock. The defaults are the product's; tests shorten them.
struct VncTimings {
    // How long the worker waits for the next server message before it looks at the input
    // queue again: the worst-case delay of an input event.
    std::chrono::milliseconds read_timeout{100};
    // An incremental update request is sent again when none went out for this long, so a
    // server that answers only when something changes cannot stall the picture.
    std::chrono::milliseconds refresh_interval{500};
    // Connecting and the whole handshake together. A server that accepts and then says
    // nothing, or trickles its greeting, would otherwise hold the worker and its socket for
    // good, long after the user has left the session.
    std::chrono::milliseconds handshake_limit{platform::kConnectTimeLimit};
    // How long a server may go without a byte in the middle of a message, or without taking
    // the client's bytes, before the session fails as timed out.
    std::chrono::milliseconds stall_limit{30'000};
};

using FrameSlot = platform::Slot<std::optional<rfb::Framebuffer>>;
using ChoiceSlot = platform::Slot<EncodingChoice>;
using ClipboardSlot = platform::Slot<ClipboardEvent>;

// The UI side of a session. Dropping it closes the input queue, which tells the worker to
// finish at its next read timeout; the worker is never joined.
class VncHandle {
public:
    // One owner: a stray copy would keep the session's queue open after it ended.
    VncHandle(VncHandle&&) noexcept = default;
    VncHandle& operator=(VncHandle&&) noexcept = default;
    VncHandle(const VncHandle&) = delete;
    VncHandle& operator=(const VncHandle&) = delete;

    // Queues one event without blocking. False when it was dropped because the queue is
    // full or the worker has gone; callers ignore that, as the user is not told.
    bool send_input(const VncInput& input);

    // The status the worker last published.
    session::Status status() const;
    bool is_connected() const { return status().state == session::Status::State::Connected; }

    // Answers the password question the status shows (`Status::prompt`, numbered `serial`); an
    // empty answer cancels. False when that question no longer waits.
    // `remember` keeps it on this device once the login with it works.
    bool answer_secret(std::uint32_t serial, session::SecretAnswer answer, bool remember = false) {
        return secrets_->answer(serial, std::move(answer), remember);
    }

    // Takes the newest picture when there is a new one; true when it did or the status changed
    // since the last poll.
    bool poll();
    // The picture the last poll took, sharing the worker's bytes; none before the first.
    const std::optional<platform::ImageRgba>& picture() const { return picture_; }
    // The pointer shape that came with that picture, for drawing the pointer locally; none
    // while the server draws it into the picture itself.
    const std::shared_ptr<const rfb::Cursor>& cursor() const { return cursor_; }
    // That shape as an image to draw (sharing its bytes); none without a shape or while the
    // server hides the pointer.
    const std::optional<platform::ImageRgba>& cursor_image() const { return cursor_image_; }

    // The newest picture when its generation differs from the one last taken, else none.
    // The snapshot shares the worker's bytes; the worker never writes into them again.
    [[nodiscard]] std::optional<rfb::Framebuffer> take_new_frame();

    // The encodings the worker last asked the server for.
    [[nodiscard]] EncodingChoice encoding_choice() const { return choice_->get(); }

    // The newest clipboard event when there is one not yet taken.
    // A text comes once: a later event that only changes the notice carries none.
    [[nodiscard]] std::optional<ClipboardEvent> take_clipboard();

    struct Size {
        std::uint16_t width = 0;
        std::uint16_t height = 0;
    };
    // The size of the newest picture, or none before the first one.
    [[nodiscard]] std::optional<Size> frame_size() const;

private:
    friend std::expected<VncHandle, std::string> start_vnc(std::string host, std::uint16_t port,
                                                           std::optional<std::string> password, VncTimings timings,
                                                           std::shared_ptr<platform::Notifier> notifier,
                                                           std::optional<platform::KeyringSlot> remember);
    VncHandle(platform::QueueSender<VncInput> input, std::shared_ptr<session::StatusSlot> status,
              std::shared_ptr<FrameSlot> frame, std::shared_ptr<session::SecretExchange> secrets,
              std::shared_ptr<ChoiceSlot> choice, std::shared_ptr<ClipboardSlot> clipboard);

    std::optional<std::uint64_t> last_presented_;
    std::uint64_t status_seen_ = 1;  // the initial Connecting needs no repaint of its own
    std::uint64_t choice_seen_ = 1;
    std::uint64_t clipboard_seen_ = 1;
    std::uint64_t clipboard_text_seen_ = 0;
    std::optional<platform::ImageRgba> picture_;
    std::shared_ptr<const rfb::Cursor> cursor_;
    std::optional<platform::ImageRgba> cursor_image_;
    platform::QueueSender<VncInput> input_;
    std::shared_ptr<session::StatusSlot> status_;
    std::shared_ptr<FrameSlot> frame_;
    std::shared_ptr<session::SecretExchange> secrets_;
    std::shared_ptr<ChoiceSlot> choice_;
    std::shared_ptr<ClipboardSlot> clipboard_;
};

// Starts the worker thread for (host, port) with an optional password (hand it over by
// move: this copy is wiped here, and the worker wipes its own once the handshake no longer
// needs it). Without one, a server that wants a password gets the one the person types: the
// status stays Connecting with `prompt` set until `answer_secret`, and a refused answer is
// asked again on a new connection, three times at most. The worker rings `notifier` (when given) whenever it publishes
// a status or a picture. With `remember` (this connection and this device; the kind is filled
// in), a password this device remembers is tried before asking, and an answer given with
// `remember` replaces it once the server took it. Fails only when the thread cannot be
// started, with the system's text.
[[nodiscard]] std::expected<VncHandle, std::string> start_vnc(std::string host, std::uint16_t port,
                                                              std::optional<std::string> password,
                                                              VncTimings timings = {},
                                                              std::shared_ptr<platform::Notifier> notifier = nullptr,
                                                              std::optional<platform::KeyringSlot> remember = {});

// The password from REMOTE_VNC_PASSWORD: present (even when empty) when the variable is set
// to valid UTF-8, none otherwise.
[[nodiscard]] std::optional<std::string> vnc_password_from_environment();

}  // namespace remote::vnc
