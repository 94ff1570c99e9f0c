#include "vnc/worker.h"

#include <array>
#include <atomic>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "platform/keyring.h"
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
    std::shared_ptr<session::SecretExchange> secrets;
    std::shared_ptr<ChoiceSlot> choice;
    std::shared_ptr<ClipboardSlot> clipboard;
    std::optional<platform::KeyringSlot> remember;
};

// How often a fence times the round trip, where the server answers fences.
constexpr std::chrono::seconds kRoundTripInterval{1};

// Counts the bytes read through it, for measuring the link.
class CountingStream final : public platform::Stream {
public:
    explicit CountingStream(platform::Stream& inner) : inner_(inner) {}

    [[nodiscard]] platform::IoResult<void> read_exact(std::span<std::uint8_t> out) override {
        REMOTE_TRY(inner_.read_exact(out));
        count_ += out.size();
        return {};
    }
    [[nodiscard]] platform::IoResult<std::span<const std::uint8_t>> read_view(std::size_t count) override {
        REMOTE_TRY_ASSIGN(auto view, inner_.read_view(count));
        count_ += view.size();
        return view;
    }
    [[nodiscard]] platform::IoResult<void> write_all(std::span<const std::uint8_t> bytes) override {
        return inner_.write_all(bytes);
    }
    [[nodiscard]] platform::IoResult<void> set_read_timeout(std::optional<std::chrono::milliseconds> timeout) override {
        return inner_.set_read_timeout(timeout);
    }
    [[nodiscard]] std::uint64_t count() const { return count_; }

private:
    platform::Stream& inner_;
    std::uint64_t count_ = 0;
};

// Attempts with a password asked for: a refusal ends the connection (the protocol has no
// second try), so each new answer comes with a new connection.
constexpr int kPasswordAsks = 3;

// Asks the person at the window for the password: the question goes into the status and the
// worker waits for the answer, a cancel, the handle's end or the answer limit.
[[nodiscard]] platform::IoResult<platform::Secret> ask_password(WorkerArgs& args, std::uint32_t serial,
                                                                std::string retry, bool can_remember) {
    const auto started = Clock::now();
    auto answer = args.secrets->ask(serial);
    args.status->update([&](session::Status& status) {
        if (status.state != session::Status::State::Connecting) return;
        status.prompt = session::SecretPrompt{"VNC password for " + args.host + ":" + std::to_string(args.port),
                                              std::move(retry), serial, can_remember};
    });
    platform::IoResult<platform::Secret> result =
        std::unexpected(platform::IoError{platform::IoErrorKind::Other, std::string(session::kSecretTimedOutText)});
    while (Clock::now() - started < session::kSecretAnswerLimit) {
        auto taken = answer.take_for(std::chrono::milliseconds(250));
        if (taken && *taken) {
            result = std::move(**taken);
            break;
        }
        if (taken || taken.error() == platform::TryTakeError::SenderGone || args.input.senders_gone()) {
            result = std::unexpected(
                platform::IoError{platform::IoErrorKind::Other, std::string(session::kSecretCancelledText)});
            break;
        }
    }
    args.status->update([](session::Status& status) { status.prompt.reset(); });
    return result;
}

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

std::string over_limit_text(std::string_view what, std::uint64_t bytes, std::uint32_t limit) {
    return fmt::format("Clipboard text {} ({} bytes, over the {} KiB limit)", what, bytes, limit / 1024);
}

// The local clipboard's text goes out at once as Latin-1, or, where the server speaks the
// extended clipboard, is announced and kept for the server to ask for.
[[nodiscard]] platform::IoResult<void> send_clipboard(platform::Stream& stream, const ClipboardInput& input,
                                                      rfb::ClipboardState& state, std::optional<std::string>& local,
                                                      ClipboardSlot& slot) {
    if (input.text.size() > state.limit) {
        local.reset();
        slot.update(
            [&](ClipboardEvent& event) { event.notice = over_limit_text("not sent", input.text.size(), state.limit); });
        return {};
    }
    if (!state.extended) return stream.write_all(rfb::client_cut_text_message(input.text));
    local = input.text;
    return stream.write_all(rfb::clipboard_notify_message());
}

// Answers what the server's clipboard messages left: its capabilities with ours, its offer
// with a request, its request with the local text; new text and notices go to the handle.
[[nodiscard]] platform::IoResult<void> answer_clipboard(platform::Stream& stream, rfb::ClipboardState& state,
                                                        const std::optional<std::string>& local, ClipboardSlot& slot) {
    if (std::exchange(state.caps_received, false))
        REMOTE_TRY(stream.write_all(rfb::clipboard_caps_message(state.limit)));
    if (std::exchange(state.text_offered, false)) REMOTE_TRY(stream.write_all(rfb::clipboard_request_message()));
    if (std::exchange(state.text_requested, false) && local) {
        REMOTE_TRY(stream.write_all(rfb::clipboard_provide_message(*local)));
    }
    if (auto text = std::exchange(state.text, std::nullopt)) {
        slot.update([&](ClipboardEvent& event) {
            event.text = std::move(text);
            ++event.text_serial;
            event.notice.clear();
        });
    }
    if (auto dropped = std::exchange(state.dropped_bytes, std::nullopt)) {
        slot.update([&](ClipboardEvent& event) {
            event.notice = over_limit_text("from the server not applied", *dropped, state.limit);
        });
    }
    return {};
}

// Key and pointer events; a wished desktop size and clipboard text are handled by the loop.
[[nodiscard]] platform::IoResult<void> send_input(platform::Stream& stream, const VncInput& input) {
    if (std::holds_alternative<ClipboardInput>(input)) return {};
    if (const auto* key = std::get_if<KeyInput>(&input)) {
        return stream.write_all(rfb::key_event_message(key->down, key->keysym));
    }
    if (std::holds_alternative<DesktopSizeInput>(input)) return {};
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
    // The link's measure, and the fences that time its round trip once the server has shown
    // it answers them and the session has moved to the compressed order.
    CountingStream counted(stream);
    LinkMeter meter;
    bool server_fences = false;
    std::uint64_t fence_answers = decoders.fence_answers;
    bool fence_pending = false;
    auto last_fence = Clock::now();
    auto time_round_trip = [&]() -> platform::IoResult<void> {
        // Only the way back from the compressed order looks at the round trip.
        if (!meter.choice().compressed || !server_fences || fence_pending) return {};
        if (Clock::now() - last_fence < kRoundTripInterval) return {};
        fence_pending = true;
        last_fence = Clock::now();
        return stream.write_all(rfb::round_trip_fence_message());
    };
    // The desktop size the view wishes for, and since when.
    std::optional<DesktopSizeInput> wished_size;
    auto wished_at = Clock::now();
    // The local text the server may ask for (extended clipboard only).
    std::optional<std::string> local_clipboard;
    auto resize_when_settled = [&]() -> platform::IoResult<void> {
        if (!wished_size || Clock::now() - wished_at < kDesktopSizeSettle) return {};
        const DesktopSizeInput size = *std::exchange(wished_size, std::nullopt);
        if (!decoders.screen_id || size.width == 0 || size.height == 0) return {};
        if (size.width == fb.width() && size.height == fb.height()) return {};
        return stream.write_all(rfb::set_desktop_size_message(*decoders.screen_id, size.width, size.height));
    };
    for (;;) {
        if (auto sent = time_round_trip(); !sent) return sent.error();
        if (auto sent = resize_when_settled(); !sent) return sent.error();
        // Queued input goes out before the server is read, so no event waits on a message.
        for (;;) {
            auto input = args.input.try_receive();
            if (!input) {
                if (input.error() == platform::TryReceiveError::Closed) return std::nullopt;
                break;
            }
            if (const auto* size = std::get_if<DesktopSizeInput>(&*input)) {
                wished_size = *size;
                wished_at = Clock::now();
            }
            if (const auto* text = std::get_if<ClipboardInput>(&*input)) {
                auto sent = send_clipboard(stream, *text, decoders.clipboard, local_clipboard, *args.clipboard);
                if (!sent) return sent.error();
            }
            if (auto sent = send_input(stream, *input); !sent) return sent.error();
        }
        auto server_ready = stream.wait_readable(t.read_timeout, input_ready);
        if (!server_ready) return server_ready.error();
        if (!*server_ready) {
            if (auto sent = refresh_when_due(); !sent) return sent.error();
            continue;
        }
        const auto started = Clock::now();
        const std::uint64_t bytes_before = counted.count();
        auto message = rfb::read_server_message(counted, fb, rfb::kClientPixelFormat, decoders, timeouts);
        if (!message) {
            if (message.error().kind != platform::IoErrorKind::WouldBlock) return message.error();
            if (auto sent = refresh_when_due(); !sent) return sent.error();
            continue;
        }
        if (decoders.fence_answers != fence_answers) {
            fence_answers = decoders.fence_answers;
            if (fence_pending) meter.add_round_trip(Clock::now() - last_fence);
            fence_pending = false;
        }
        if (decoders.fence_request) {
            server_fences = true;
            if (auto sent = stream.write_all(rfb::fence_answer_message(*decoders.fence_request)); !sent) {
                return sent.error();
            }
            decoders.fence_request.reset();
        }
        if (*message == rfb::ServerMessage::EndOfContinuousUpdates && !continuous) {
            if (auto sent = enable_continuous(); !sent) return sent.error();
        }
        if (*message == rfb::ServerMessage::ServerCutText) {
            auto sent = answer_clipboard(stream, decoders.clipboard, local_clipboard, *args.clipboard);
            if (!sent) return sent.error();
        }
        if (*message != rfb::ServerMessage::FramebufferUpdate) continue;
        if (meter.add_update(counted.count() - bytes_before, Clock::now() - started)) {
            if (auto sent = stream.write_all(rfb::set_encodings_message(encodings_for(meter.choice()))); !sent) {
                return sent.error();
            }
            args.choice->set(meter.choice());
        }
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
    // Without a password from the environment, one is asked for when the server wants it.
    std::uint32_t asked = 0;
    std::string retry;
    // A password this device remembers goes first, once, without asking; the person's answer,
    // when they asked to remember it, replaces it once the server took it.
    bool keyring_probed = false;
    bool can_remember = false;
    bool offered_remembered = false;
    std::optional<platform::Secret> to_remember;
    const rfb::PasswordSource ask = [&]() -> platform::IoResult<platform::Secret> {
        if (args.remember && !keyring_probed) {
            keyring_probed = true;
            can_remember = platform::keyring_available();
        }
        if (can_remember && !offered_remembered) {
            offered_remembered = true;
            if (auto remembered = platform::keyring_lookup(*args.remember)) {
                ++asked;
                return std::move(*remembered);
            }
        }
        auto answer = ask_password(args, ++asked, retry, can_remember);
        to_remember.reset();
        if (answer && can_remember && args.secrets->remember()) to_remember.emplace(answer->reveal());
        return answer;
    };
    auto connection = rfb::handshake(args.host, args.port, password, args.timings.handshake_limit,
                                     password ? rfb::PasswordSource{} : ask);
    while (!connection && asked > 0 && asked < kPasswordAsks &&
           connection.error().kind == platform::IoErrorKind::InvalidData) {
        retry = connection.error().message;
        const std::uint32_t before = asked;
        connection = rfb::handshake(args.host, args.port, std::nullopt, args.timings.handshake_limit, ask);
        if (asked == before) break;  // this time nothing was asked: the failure is not the password's
    }
    args.password.reset();
    if (!connection) {
        publish_end(*args.status, connection.error());
        return;
    }
    if (to_remember) {
        // A keyring that refuses now only means the password is asked for next time.
        (void)platform::keyring_store(*args.remember, *to_remember, "Remote VNC login " + args.host);
        to_remember.reset();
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
                     std::shared_ptr<FrameSlot> frame, std::shared_ptr<session::SecretExchange> secrets,
                     std::shared_ptr<ChoiceSlot> choice, std::shared_ptr<ClipboardSlot> clipboard)
    : input_(std::move(input)),
      status_(std::move(status)),
      frame_(std::move(frame)),
      secrets_(std::move(secrets)),
      choice_(std::move(choice)),
      clipboard_(std::move(clipboard)) {}

bool VncHandle::send_input(const VncInput& input) {
    return input_.try_send(input).has_value();
}

session::Status VncHandle::status() const {
    return status_->get();
}

bool VncHandle::poll() {
    bool changed = status_->get_if_changed(status_seen_).has_value();
    if (choice_->get_if_changed(choice_seen_)) changed = true;
    if (auto frame = take_new_frame()) {
        // Framebuffer words, opaque or all zero: premultiplied as they stand.
        // Each picture taken is new content: its buffer may be one an earlier picture used.
        static std::atomic<std::uint64_t> pictures_taken{0};
        picture_ =
            platform::ImageRgba{frame->width(), frame->height(), frame->shared_pixels(), true, true, ++pictures_taken};
        if (frame->cursor() != cursor_) {
            cursor_ = frame->cursor();
            cursor_image_.reset();
            const auto* c = cursor_.get();
            if (c != nullptr && c->width > 0 && c->height > 0 &&
                c->pixels.size() == std::size_t{c->width} * c->height * 4) {
                // Shares the shape's bytes: nothing is copied.
                cursor_image_ = platform::ImageRgba{
                    c->width, c->height, std::shared_ptr<const std::vector<std::uint8_t>>(cursor_, &c->pixels), true};
            }
        }
        changed = true;
    }
    return changed;
}

std::optional<ClipboardEvent> VncHandle::take_clipboard() {
    auto event = clipboard_->get_if_changed(clipboard_seen_);
    if (!event) return std::nullopt;
    if (event->text_serial == clipboard_text_seen_) event->text.reset();
    clipboard_text_seen_ = event->text_serial;
    return event;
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
                                                std::shared_ptr<platform::Notifier> notifier,
                                                std::optional<platform::KeyringSlot> remember) {
    auto [sender, receiver] = platform::bounded_queue<VncInput>(kInputQueueCapacity);
    auto status = std::make_shared<session::StatusSlot>(session::Status::connecting(), notifier);
    auto frame = std::make_shared<FrameSlot>(std::nullopt, notifier);
    auto secrets = std::make_shared<session::SecretExchange>();
    auto choice = std::make_shared<ChoiceSlot>(EncodingChoice{}, notifier);
    auto clipboard = std::make_shared<ClipboardSlot>(ClipboardEvent{}, std::move(notifier));
    WorkerArgs args{std::move(host), port,    std::nullopt, timings,   std::move(receiver), status,
                    frame,           secrets, choice,       clipboard, std::move(remember)};
    if (args.remember) args.remember->kind = "vnc-password";
    if (password) {
        // Copied to the heap once and the caller's copy wiped, so the text is never left
        // behind in a moved-from buffer.
        args.password.emplace(*password);
        platform::wipe(password->data(), password->size());
    }
    REMOTE_TRY(platform::start_detached_thread("remote-vnc",
                                               [args = std::move(args)]() mutable { run_worker(std::move(args)); }));
    return VncHandle(std::move(sender), std::move(status), std::move(frame), std::move(secrets), std::move(choice),
                     std::move(clipboard));
}

std::optional<std::string> vnc_password_from_environment() {
    const char* value = std::getenv("REMOTE_VNC_PASSWORD");
    if (value == nullptr || !platform::utf8::is_valid(value)) return std::nullopt;
    return std::string(value);
}

}  // namespace remote::vnc
