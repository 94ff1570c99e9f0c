#pragma once
// One SSH terminal session: a worker thread "remote-ssh" that connects, checks the host key
// against the trust store, logs in, opens a shell on a pseudo-terminal and relays bytes, and
// the handle the UI thread keeps. The worker never calls back: it publishes its status and
// any host-key problem in slots, and the shell's output in a bounded queue; it takes input
// from a second bounded queue. Dropping the handle closes both queues, which ends the worker.
//
// Every operation on the handle runs on the UI thread and never blocks on the worker.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/keyring.h"
#include "platform/queue.h"
#include "platform/tcp_stream.h"
#include "session/status.h"
#include "ssh/credentials.h"
#include "ssh/host_key_identity.h"
#include "vt/terminal_screen.h"

namespace remote::ssh {

// An open shell is never ended for being idle: after this long with no traffic either way the
// worker sends the server a message it ignores, which keeps firewalls and NAT mappings on the
// way from dropping the connection and finds out when the connection is gone.
inline constexpr std::chrono::seconds ssh_keepalive_interval{30};

// Once the shell runs, one blocking write may wait this long for the server to take data;
// past it the session fails with `ssh_write_stalled_text`.
inline constexpr std::chrono::seconds ssh_stalled_write_limit{3600};
inline constexpr std::string_view ssh_write_stalled_text =
    "SSH session ended by this client: the server took no input for an hour";

// One poll feeds queued output into the terminal for about this long at most (it stops at the
// first chunk boundary past it); what is left stays queued and the handle rings the notifier,
// so that paints and input are served between the slices of a flood. A chunk is at most one
// packet (32 KiB), which the terminal takes in well under a millisecond.
inline constexpr std::chrono::microseconds ssh_feed_slice{2000};

// Everything the worker needs, moved into it.
struct SshConnectRequest {
    std::string host;  // connected to, and the trust store's key
    std::string user;  // the login name
    std::filesystem::path known_hosts_path;
    SshCredentials credentials;
    std::uint16_t port = 22;
    // The saved connection and this device, when a secret asked for may be remembered in the
    // desktop keyring (its kind is filled in per secret); none keeps nothing.
    std::optional<platform::KeyringSlot> remember;
    std::uint16_t columns = 80;
    std::uint16_t rows = 24;
    // Only tests shorten these.
    std::chrono::milliseconds keepalive_interval = ssh_keepalive_interval;
    // Everything up to the open shell (the TCP connection, the key exchange, the login, the
    // channel, pty and shell requests) must be done within this, or the attempt fails with
    // "connect: Connection timed out".
    std::chrono::milliseconds connect_limit = platform::kConnectTimeLimit;
    // How long one poll may feed output into the terminal (above); only tests change it.
    std::chrono::microseconds feed_slice = ssh_feed_slice;
    // Rung whenever the worker publishes something for the UI thread (status, output, a
    // delivery reply); none when nobody waits on it.
    std::shared_ptr<platform::Notifier> notifier;
};

// Success, or the error text of a failed write.
using SshInputResult = std::expected<void, std::string>;

// A terminal size in cells.
struct PtySize {
    std::uint16_t columns = 80;
    std::uint16_t rows = 24;
    friend bool operator==(const PtySize&, const PtySize&) = default;
};

// One queued input: bytes for the shell and, optionally, where to report their delivery;
// or, with no bytes, the terminal's new size for the server (a window change).
struct SshInput {
    std::string bytes;
    std::optional<platform::OneShotSender<SshInputResult>> reply;
    std::optional<PtySize> window;
};

inline constexpr std::size_t ssh_output_capacity = 128;    // chunks; the worker waits when full
inline constexpr std::size_t ssh_input_capacity = 256;     // items; a full queue refuses at once
inline constexpr std::size_t ssh_input_limit = 64 * 1024;  // bytes per input

inline constexpr std::string_view ssh_input_empty_text = "SSH input cannot be empty";
inline constexpr std::string_view ssh_input_too_large_text = "SSH input exceeds the 64 KiB per-operation limit";
inline constexpr std::string_view ssh_input_busy_text = "SSH input is busy; wait for the remote session to catch up";
inline constexpr std::string_view ssh_input_closed_text = "SSH session input channel is closed";

using HostKeySlot = platform::Slot<std::optional<HostKeyProblem>>;

// The UI side of a session. Dropping it closes both queues, which ends the worker; the worker
// is never joined. Nothing here blocks on the worker or touches the network.
class SshHandle {
public:
    // One owner: a stray copy would keep the session's queues open after it ended.
    SshHandle(SshHandle&&) noexcept = default;
    SshHandle& operator=(SshHandle&&) noexcept = default;
    SshHandle(const SshHandle&) = delete;
    SshHandle& operator=(const SshHandle&) = delete;

    // What the worker has reached. It never goes back to Connecting, Closed follows only
    // Connected, and Failed is final.
    session::Status status() const { return status_->get(); }
    // Empty, or the host-key problem that made the attempt fail.
    [[nodiscard]] std::optional<HostKeyProblem> host_key_problem() const { return host_key_->get(); }

    // Answers the question the status shows (`Status::prompt`, numbered `serial`); an empty
    // answer cancels the login. False when that question no longer waits.
    // `remember` keeps it on this device once the login with it works.
    bool answer_secret(std::uint32_t serial, session::SecretAnswer answer, bool remember = false) {
        return secrets_->answer(serial, std::move(answer), remember);
    }

    // Feeds chunks already queued into the terminal, in order, without waiting, for at most
    // the request's feed slice; when output is left, the request's notifier is rung so the
    // UI thread comes back for it. True when output arrived or the status changed since the
    // last poll. `seen`, when given, is shown each chunk first (benchmarks count what arrives).
    bool poll(const std::function<void(std::string_view)>& seen = nullptr);
    // The screen the output is fed into, with the request's columns and rows. Answers the
    // screen owes the server (status and attribute reports) are sent by `poll`.
    const vt::TerminalScreen& terminal() const { return *terminal_; }
    // The screen's view into its scrollback (how many lines back it shows).
    void set_view_offset(std::size_t lines) { terminal_->set_view_offset(lines); }
    // Resizes the screen and tells the server: true when the size changed. When the input
    // queue is full the size is sent by a later poll.
    bool resize(PtySize size);
    // Whether the program may write the clipboard (OSC 52); off until allowed.
    void set_allow_clipboard_write(bool allow) { terminal_->set_allow_clipboard_write(allow); }
    // The newest allowed clipboard write since the last call.
    [[nodiscard]] std::optional<std::string> take_clipboard_write() { return terminal_->take_clipboard_write(); }

    // Offers input to the worker without waiting. Refusals, in this order: no bytes, more
    // than 64 KiB, queue full, worker gone (the texts above).
    [[nodiscard]] std::expected<void, std::string> send_input(SshInput input);
    // Input without a reply: keystrokes and text sent at once.
    [[nodiscard]] std::expected<void, std::string> send_bytes(std::string bytes);
    // Input whose delivery is reported on the returned receiver: success, or the write's
    // error text. A refusal returns its text and queues nothing.
    [[nodiscard]] std::expected<platform::OneShotReceiver<SshInputResult>, std::string> send_text(
        std::string_view text);

    // For tests and benchmarks that watch the worker: output chunks waiting, whether the worker
    // has stopped taking input, and the status slot itself (held weakly, it shows the worker's end).
    std::size_t queued_output() const { return output_.size(); }
    bool input_closed() const { return input_.receiver_gone(); }
    std::shared_ptr<const session::StatusSlot> status_slot() const { return status_; }

private:
    friend std::expected<SshHandle, std::string> start_ssh(SshConnectRequest request);
    SshHandle(std::unique_ptr<vt::TerminalScreen> terminal, std::shared_ptr<session::StatusSlot> status,
              std::shared_ptr<HostKeySlot> host_key, platform::QueueReceiver<std::string> output,
              platform::QueueSender<SshInput> input, std::shared_ptr<platform::Notifier> notifier,
              std::chrono::microseconds feed_slice, std::shared_ptr<session::SecretExchange> secrets);

    std::unique_ptr<vt::TerminalScreen> terminal_;
    std::shared_ptr<session::StatusSlot> status_;
    std::shared_ptr<HostKeySlot> host_key_;
    platform::QueueReceiver<std::string> output_;
    platform::QueueSender<SshInput> input_;
    std::shared_ptr<platform::Notifier> notifier_;
    std::chrono::microseconds feed_slice_;
    std::shared_ptr<session::SecretExchange> secrets_;
    // Sends the newest size the server was not yet told of, when the queue takes it.
    void send_pending_window();

    std::optional<PtySize> pending_window_;
    std::uint64_t status_seen_ = 1;  // the initial Connecting needs no repaint of its own
};

// Creates the slots, the queues and the terminal, and starts the worker thread (detached:
// it is never joined and ends by itself). Fails only when no thread can be started.
[[nodiscard]] std::expected<SshHandle, std::string> start_ssh(SshConnectRequest request);

// The session's failure text for a refused host key at host:port.
std::string host_key_problem_message(std::string_view host, std::uint16_t port, const HostKeyProblem& problem);

}  // namespace remote::ssh
