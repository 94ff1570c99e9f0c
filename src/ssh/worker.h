#pragma once
// The body of the "remote-ssh" thread. Only ssh_session.cpp starts it; the libssh session
// it creates is used by this thread alone.
#include <memory>
#include <string>

#include "platform/queue.h"
#include "ssh/ssh_session.h"

namespace remote::ssh {

// What the worker shares with the handle.
struct WorkerShare {
    std::shared_ptr<session::StatusSlot> status;
    std::shared_ptr<HostKeySlot> host_key;
    platform::QueueSender<std::string> output;
    platform::QueueReceiver<SshInput> input;
    // Where a question for the person at the window is answered.
    std::shared_ptr<session::SecretExchange> secrets;
    // Rung after output is queued and after a delivery is answered (the slots ring by themselves).
    std::shared_ptr<platform::Notifier> notifier;
};

// Runs the session to its end and leaves the final status in the slot: an error becomes
// Failed (unless it already is), a clean end after Connected becomes Closed.
void run_worker(SshConnectRequest request, WorkerShare share);

// Connect, check the host key, log in, open the shell, relay until either side ends.
// Credentials in `request` are wiped as soon as authentication is over.
[[nodiscard]] std::expected<void, std::string> run_ssh_session(SshConnectRequest& request, WorkerShare& share);

}  // namespace remote::ssh
