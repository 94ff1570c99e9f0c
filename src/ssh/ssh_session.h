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
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/queue.h"
#include "platform/tcp_stream.h"
#include "ssh/credentials.h"
#include "ssh/host_key_identity.h"
#include "vt/terminal_screen.h"

namespace remote::ssh {

// What the worker has reached. The supervisor maps it onto the session status one to one.
// It never goes back to Connecting, Closed follows only Connected, and Failed is final.
struct SshStatus {
    enum class State : std::uint8_t { Connecting, Connected, Closed, Failed };
    State state = State::Connecting;
    std::string message;  // for Failed

    static SshStatus connecting() { return {}; }
    static SshStatus connected() { return {State::Connected, {}}; }
    static SshStatus closed() { return {State::Closed, {}}; }
    static SshStatus failed(std::string m) { return {State::Failed, std::move(m)}; }
    friend bool operator==(const SshStatus&, const SshStatus&) = default;
};

// A connection with no traffic either way for this long ends. No keepalives are sent, so an
// idle shell is ended by this limit and nothing else.
inline constexpr std::chrono::seconds ssh_inactivity_limit{3600};

// Everything the worker needs, moved into it.
struct SshConnectRequest {
    std::string host;  // connected to, and the trust store's key
    std::string user;  // the login name
    std::filesystem::path known_hosts_path;
    SshCredentials credentials;
    std::uint16_t port = 22;
    std::uint16_t columns = 80;
    std::uint16_t rows = 24;
    // Only tests shorten these.
    std::chrono::milliseconds inactivity_limit = ssh_inactivity_limit;
    // The TCP connection and the key exchange must be done within this, or the attempt fails
    // with "connect: Connection timed out".
    std::chrono::milliseconds connect_limit = platform::kConnectTimeLimit;
};

// Success, or the error text of a failed write.
using SshInputResult = std::expected<void, std::string>;

// One queued input: bytes for the shell and, optionally, where to report their delivery.
struct SshInput {
    std::string bytes;
    std::optional<platform::OneShotSender<SshInputResult>> reply;
};

inline constexpr std::size_t ssh_output_capacity = 128;    // chunks; the worker waits when full
inline constexpr std::size_t ssh_input_capacity = 256;     // items; a full queue refuses at once
inline constexpr std::size_t ssh_input_limit = 64 * 1024;  // bytes per input

inline constexpr std::string_view ssh_input_empty_text = "SSH input cannot be empty";
inline constexpr std::string_view ssh_input_too_large_text = "SSH input exceeds the 64 KiB per-operation limit";
inline constexpr std::string_view ssh_input_busy_text = "SSH input is busy; wait for the remote session to catch up";
inline constexpr std::string_view ssh_input_closed_text = "SSH session input channel is closed";

using SshStatusSlot = platform::Slot<SshStatus>;
using HostKeySlot = platform::Slot<std::optional<HostKeyProblem>>;

// Owned by the UI thread. Move-only; dropping it ends the session.
struct SshHandle {
    // The screen the output is fed into, with the request's columns and rows.
    std::unique_ptr<vt::TerminalScreen> terminal;
    // Shared with the worker, which writes them.
    std::shared_ptr<SshStatusSlot> status;
    std::shared_ptr<HostKeySlot> host_key;
    // Chunks of shell output as the server sent them (standard error included).
    platform::QueueReceiver<std::string> output;
    platform::QueueSender<SshInput> input;
};

// Creates the slots, the queues and the terminal, and starts the worker thread (detached:
// it is never joined and ends by itself). Fails only when no thread can be started.
std::expected<SshHandle, std::string> start_ssh(SshConnectRequest request);

// Offers input to the worker without waiting. Refusals, in this order: no bytes, more than
// 64 KiB, queue full, worker gone (the texts above).
std::expected<void, std::string> send_ssh_input(SshHandle& handle, SshInput input);

// Input without a reply: keystrokes and text sent at once.
std::expected<void, std::string> send_ssh_bytes(SshHandle& handle, std::string bytes);

// Input whose delivery is reported on the returned receiver: success, or the write's
// error text. A refusal returns its text and queues nothing.
std::expected<platform::OneShotReceiver<SshInputResult>, std::string> send_ssh_text(SshHandle& handle,
                                                                                    std::string_view text);

// Feeds every chunk already queued into the terminal, in order, without waiting; true when
// at least one arrived.
bool drain_ssh_output(SshHandle& handle);

SshStatus ssh_status(const SshHandle& handle);
std::optional<HostKeyProblem> host_key_problem(const SshHandle& handle);

// The session's failure text for a refused host key at host:port.
std::string host_key_problem_message(std::string_view host, std::uint16_t port, const HostKeyProblem& problem);

}  // namespace remote::ssh
