/*
 * Starts an SSH session's worker thread and builds the UI thread's handle on it: shared status,
 * host-key and secret slots, and two bounded queues whose worker ends go into the thread. The
 * handle's poll feeds queued output into the terminal within a time slice and sends back the
 * terminal's replies. send_input and its wrappers offer input without waiting, and resize queues a
 * window change that later polls retry when the queue was full.
 */
#include "ssh/ssh_session.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <utility>

#include "platform/result.h"
#include "platform/thread.h"
#include "ssh/worker.h"

namespace remote::ssh {

std::expected<SshHandle, std::string> start_ssh(SshConnectRequest request) {
    // The status and host-key slots and the secret exchange are shared: the worker writes them and
    // the handle reads them, and each slot is built with the request's notifier.
    auto status = std::make_shared<session::StatusSlot>(session::Status::connecting(), request.notifier);
    auto host_key = std::make_shared<HostKeySlot>(std::nullopt, request.notifier);
    // The output queue's sender goes to the worker and its receiver to the handle; the input queue
    // is wired the other way round.
    auto [output_tx, output_rx] = platform::bounded_queue<std::string>(ssh_output_capacity);
    auto [input_tx, input_rx] = platform::bounded_queue<SshInput>(ssh_input_capacity);
    auto terminal = std::make_unique<vt::TerminalScreen>(request.columns, request.rows);
    // Copied out now because the request is moved into the worker's lambda below.
    auto notifier = request.notifier;
    const auto feed_slice = request.feed_slice;

    auto secrets = std::make_shared<session::SecretExchange>();
    WorkerShare share{status, host_key, std::move(output_tx), std::move(input_rx), secrets, request.notifier};
    // If no thread can be started, the error is returned and the slots, queues and terminal are
    // dropped.
    REMOTE_TRY(platform::start_detached_thread("remote-ssh",
                                               [request = std::move(request), share = std::move(share)]() mutable {
                                                   // A write to a connection the server has dropped must fail with
                                                   // EPIPE, not stop the program: SIGPIPE stays blocked on this thread.
                                                   sigset_t pipe;
                                                   sigemptyset(&pipe);
                                                   sigaddset(&pipe, SIGPIPE);
                                                   ::pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
                                                   run_worker(std::move(request), std::move(share));
                                               }));
    return SshHandle(std::move(terminal), std::move(status), std::move(host_key), std::move(output_rx),
                     std::move(input_tx), std::move(notifier), feed_slice, std::move(secrets));
}

SshHandle::SshHandle(std::unique_ptr<vt::TerminalScreen> terminal, std::shared_ptr<session::StatusSlot> status,
                     std::shared_ptr<HostKeySlot> host_key, platform::QueueReceiver<std::string> output,
                     platform::QueueSender<SshInput> input, std::shared_ptr<platform::Notifier> notifier,
                     std::chrono::microseconds feed_slice, std::shared_ptr<session::SecretExchange> secrets)
    : terminal_(std::move(terminal)),
      status_(std::move(status)),
      host_key_(std::move(host_key)),
      output_(std::move(output)),
      input_(std::move(input)),
      notifier_(std::move(notifier)),
      feed_slice_(feed_slice),
      secrets_(std::move(secrets)) {}

std::expected<void, std::string> SshHandle::send_input(SshInput input) {
    // Empty bytes are allowed only when the input carries a window change.
    if (input.bytes.empty() && !input.window) return std::unexpected(std::string(ssh_input_empty_text));
    if (input.bytes.size() > ssh_input_limit) return std::unexpected(std::string(ssh_input_too_large_text));
    auto sent = input_.try_send(std::move(input));
    if (sent) return {};
    switch (sent.error()) {
    case platform::TrySendError::Full: return std::unexpected(std::string(ssh_input_busy_text));
    case platform::TrySendError::Closed: return std::unexpected(std::string(ssh_input_closed_text));
    }
    // Any other error value falls back to the closed text.
    return std::unexpected(std::string(ssh_input_closed_text));
}

std::expected<void, std::string> SshHandle::send_bytes(std::string bytes) {
    return send_input(SshInput{std::move(bytes), std::nullopt});
}

std::expected<platform::OneShotReceiver<SshInputResult>, std::string> SshHandle::send_text(std::string_view text) {
    auto [reply, answer] = platform::one_shot<SshInputResult>();
    // On a refusal the reply sender goes with the refused input, and only the error reaches the
    // caller.
    REMOTE_TRY(send_input(SshInput{std::string(text), std::move(reply)}));
    return std::move(answer);
}

bool SshHandle::poll(const std::function<void(std::string_view)>& seen) {
    bool arrived = status_->get_if_changed(status_seen_).has_value();
    // Only what is already queued, never a wait, and a slice of the UI thread's time at most:
    // a flood is fed over several polls with paints and input between them. The first chunk
    // is always taken, so every poll makes progress.
    const auto start = std::chrono::steady_clock::now();
    // Besides the time slice, the count bounds one poll to 256 chunks, twice the output capacity.
    for (std::size_t taken = 0; taken < 2 * ssh_output_capacity; ++taken) {
        // With the default 2000 µs slice, a poll that has spent 2100 µs on ten chunks stops before
        // the eleventh and rings the notifier if more wait.
        if (taken > 0 && std::chrono::steady_clock::now() - start >= feed_slice_) {
            if (output_.size() > 0) platform::notify(notifier_);
            break;
        }
        auto chunk = output_.try_receive();
        if (!chunk) break;
        if (seen) seen(*chunk);
        terminal_->feed(*chunk);
        arrived = true;
    }
    // A size left over from a resize that met a full queue is retried on every poll.
    send_pending_window();
    // A refused answer is dropped like a lost key: the program asks again or does without.
    if (std::string replies = terminal_->take_replies(); !replies.empty()) (void)send_bytes(std::move(replies));
    return arrived;
}

bool SshHandle::resize(PtySize size) {
    // A zero dimension becomes 1, so a 0x0 request resizes to 1x1.
    size.columns = std::max<std::uint16_t>(size.columns, 1);
    size.rows = std::max<std::uint16_t>(size.rows, 1);
    if (terminal_->columns() == size.columns && terminal_->rows() == size.rows) return false;
    terminal_->resize(size.columns, size.rows);
    // Only the newest size is kept, so two resizes against a full queue send just the second.
    pending_window_ = size;
    send_pending_window();
    return true;
}

void SshHandle::send_pending_window() {
    if (!pending_window_) return;
    auto sent = input_.try_send(SshInput{{}, std::nullopt, *pending_window_});
    // A full queue keeps the size for the next poll; a closed one drops it, since no worker reads
    // it any more.
    if (sent || sent.error() == platform::TrySendError::Closed) pending_window_.reset();
}

std::string host_key_problem_message(std::string_view host, std::uint16_t port, const HostKeyProblem& problem) {
    // Host h and port 2222 give "h:2222", which appears in each of the three messages.
    const std::string where = std::string(host) + ":" + std::to_string(port);
    if (const auto* unpinned = std::get_if<HostKeyProblem::Unpinned>(&problem.reason)) {
        return "SSH host key for " + where + " needs explicit trust: " + unpinned->observed.algorithm + " " +
               unpinned->observed.fingerprint;
    }
    if (const auto* changed = std::get_if<HostKeyProblem::Changed>(&problem.reason)) {
        return "SSH host key changed for " + where + ". Expected " + changed->expected.algorithm + " " +
               changed->expected.fingerprint + "; received " + changed->observed.algorithm + " " +
               changed->observed.fingerprint + ". Connection blocked.";
    }
    // Neither Unpinned nor Changed: std::get takes the StoreUnavailable alternative.
    return "SSH host-key store is unavailable: " + std::get<HostKeyProblem::StoreUnavailable>(problem.reason).message;
}

}  // namespace remote::ssh
