#include "vnc/worker.h"

#include <array>
#include <atomic>
#include <cstdlib>

#include "platform/result.h"
#include "platform/secret.h"
#include "platform/thread.h"
#include "platform/utf8.h"
#include "rfb/handshake.h"
#include "rfb/update.h"

namespace remote::vnc {
namespace {

using Clock = std::chrono::steady_clock;

struct WorkerArgs {
    std::string host;
    std::uint16_t port = 0;
    std::optional<platform::Secret> password;
    VncTimings timings;
    platform::QueueReceiver<VncInput> input;
    std::shared_ptr<session::StatusSlot> status;
    std::shared_ptr<FrameSlot> frame;
};

// The text the user sees for an error that ends the session.
std::string failure_text(const platform::IoError& error) {
    switch (error.kind) {
    case platform::IoErrorKind::ConnectionRefused: return platform::kConnectionRefusedText;
    case platform::IoErrorKind::TimedOut: return platform::kTimedOutText;
    default: return error.message;
    }
}

// Publishes how the session ended: a server closing an established session is `Closed`,
// everything else `Failed`; a `Failed` status is never replaced.
void publish_end(session::StatusSlot& status, const platform::IoError& error) {
    status.update([&](session::Status& current) {
        if (current.state == session::Status::State::Failed) return;
        if (error.kind == platform::IoErrorKind::UnexpectedEof && current.state == session::Status::State::Connected) {
            current = session::Status::closed();
        } else {
            current = session::Status::failed(failure_text(error));
        }
    });
}

[[nodiscard]] platform::IoResult<void> send_input(platform::Stream& stream, const VncInput& input) {
    if (const auto* key = std::get_if<KeyInput>(&input)) {
        return stream.write_all(rfb::key_event_message(key->down, key->keysym));
    }
    const auto& pointer = std::get<PointerInput>(input);
    return stream.write_all(rfb::pointer_event_message(pointer.buttons, pointer.x, pointer.y));
}

// What ended the loop: an error, or the session's end (the handle was dropped).
using LoopEnd = std::optional<platform::IoError>;

LoopEnd run_session(platform::TcpStream& stream, rfb::Framebuffer& fb, rfb::DecoderState& decoders, WorkerArgs& args) {
    const VncTimings& t = args.timings;
    const rfb::MessageTimeouts timeouts{t.read_timeout, t.stall_limit};
    auto request_update = [&] {
        return stream.write_all(rfb::framebuffer_update_request(true, fb.width(), fb.height()));
    };
    // Readable while input waits, so a wait for the server ends as soon as the user acts;
    // without it the read timeout alone bounds the delay.
    const int input_ready = args.input.wake_fd().value_or(-1);
    // The handshake has just asked for the first, complete picture.
    auto last_request = Clock::now();
    // Once the server says it can, it sends every change of this area without being asked.
    std::optional<VncHandle::Size> continuous;
    auto enable_continuous = [&] {
        continuous = VncHandle::Size{fb.width(), fb.height()};
        return stream.write_all(rfb::enable_continuous_updates_message(true, fb.width(), fb.height()));
    };
    // A server that answers only when something changes is asked again now and then.
    auto refresh_when_due = [&]() -> platform::IoResult<void> {
        if (continuous || Clock::now() - last_request < t.refresh_interval) return {};
        last_request = Clock::now();
        return request_update();
    };
    for (;;) {
        // Queued input goes out before the server is read, so no event waits on a message.
        for (;;) {
            auto input = args.input.try_receive();
            if (!input) {
                if (input.error() == platform::TryReceiveError::Closed) return std::nullopt;
                break;
            }
            if (auto sent = send_input(stream, *input); !sent) return sent.error();
        }
        auto server_ready = stream.wait_readable(t.read_timeout, input_ready);
        if (!server_ready) return server_ready.error();
        if (!*server_ready) {
            if (auto sent = refresh_when_due(); !sent) return sent.error();
            continue;
        }
        auto message = rfb::read_server_message(stream, fb, rfb::kClientPixelFormat, decoders, timeouts);
        if (!message) {
            if (message.error().kind != platform::IoErrorKind::WouldBlock) return message.error();
            if (auto sent = refresh_when_due(); !sent) return sent.error();
            continue;
        }
        if (decoders.fence_request) {
            if (auto sent = stream.write_all(rfb::fence_answer_message(*decoders.fence_request)); !sent) {
                return sent.error();
            }
            decoders.fence_request.reset();
        }
        if (*message == rfb::ServerMessage::EndOfContinuousUpdates && !continuous) {
            if (auto sent = enable_continuous(); !sent) return sent.error();
        }
        if (*message != rfb::ServerMessage::FramebufferUpdate) continue;
        args.frame->set(rfb::snapshot(fb));
        // A resized desktop is asked for at its new size.
        const bool resized = continuous && (continuous->width != fb.width() || continuous->height != fb.height());
        auto sent = !continuous ? request_update() : resized ? enable_continuous() : platform::IoResult<void>{};
        if (!sent) return sent.error();
        last_request = Clock::now();
    }
}

void run_worker(WorkerArgs args) {
    std::optional<std::string_view> password;
    if (args.password) password = args.password->reveal();
    auto connection = rfb::handshake(args.host, args.port, password, args.timings.handshake_limit);
    args.password.reset();
    if (!connection) {
        publish_end(*args.status, connection.error());
        return;
    }
    // A session that ended while the handshake ran needs nothing more.
    if (args.input.senders_gone() && args.input.size() == 0) return;
    platform::TcpStream& stream = *connection->stream;
    stream.set_write_timeout(args.timings.stall_limit);
    rfb::Framebuffer& fb = connection->session.framebuffer;
    args.status->set(session::Status::connected());
    args.frame->set(rfb::snapshot(fb));
    if (auto end = run_session(stream, fb, connection->session.decoders, args)) publish_end(*args.status, *end);
}

}  // namespace

VncHandle::VncHandle(platform::QueueSender<VncInput> input, std::shared_ptr<session::StatusSlot> status,
                     std::shared_ptr<FrameSlot> frame)
    : input_(std::move(input)), status_(std::move(status)), frame_(std::move(frame)) {}

bool VncHandle::send_input(const VncInput& input) {
    return input_.try_send(input).has_value();
}

session::Status VncHandle::status() const {
    return status_->get();
}

bool VncHandle::poll() {
    bool changed = status_->get_if_changed(status_seen_).has_value();
    if (auto frame = take_new_frame()) {
        // Framebuffer words, opaque or all zero: premultiplied as they stand.
        // Each picture taken is new content: its buffer may be one an earlier picture used.
        static std::atomic<std::uint64_t> pictures_taken{0};
        picture_ =
            platform::ImageRgba{frame->width(), frame->height(), frame->shared_pixels(), true, true, ++pictures_taken};
        cursor_ = frame->cursor();
        changed = true;
    }
    return changed;
}

std::optional<rfb::Framebuffer> VncHandle::take_new_frame() {
    std::optional<rfb::Framebuffer> frame = frame_->get();
    if (!frame || frame->generation() == last_presented_) return std::nullopt;
    last_presented_ = frame->generation();
    return frame;
}

std::optional<VncHandle::Size> VncHandle::frame_size() const {
    std::optional<rfb::Framebuffer> frame = frame_->get();
    if (!frame) return std::nullopt;
    return Size{frame->width(), frame->height()};
}

std::expected<VncHandle, std::string> start_vnc(std::string host, std::uint16_t port,
                                                std::optional<std::string> password, VncTimings timings,
                                                std::shared_ptr<platform::Notifier> notifier) {
    auto [sender, receiver] = platform::bounded_queue<VncInput>(kInputQueueCapacity);
    auto status = std::make_shared<session::StatusSlot>(session::Status::connecting(), notifier);
    auto frame = std::make_shared<FrameSlot>(std::nullopt, std::move(notifier));
    WorkerArgs args{std::move(host), port, std::nullopt, timings, std::move(receiver), status, frame};
    if (password) {
        // Copied to the heap once and the caller's copy wiped, so the text is never left
        // behind in a moved-from buffer.
        args.password.emplace(*password);
        platform::wipe(password->data(), password->size());
    }
    REMOTE_TRY(platform::start_detached_thread("remote-vnc",
                                               [args = std::move(args)]() mutable { run_worker(std::move(args)); }));
    return VncHandle(std::move(sender), std::move(status), std::move(frame));
}

std::optional<std::string> vnc_password_from_environment() {
    const char* value = std::getenv("REMOTE_VNC_PASSWORD");
    if (value == nullptr || !platform::utf8::is_valid(value)) return std::nullopt;
    return std::string(value);
}

}  // namespace remote::vnc
