#pragma once
// The automation endpoint's socket: a Unix stream socket in the user's runtime directory that
// only the user's own programs may reach. It never blocks: the window layer calls `service`
// whenever `poll_fd` becomes readable, on the UI thread between frames.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <sys/types.h>

#include "platform/automation.h"
#include "platform/unique_fd.h"

namespace remote::platform {

// At most this many clients are served at once; one more is told so and closed.
inline constexpr std::size_t kMaxAutomationClients = 8;
// Answers a client has not read yet: a client that sends another request while this much is
// owed is disconnected, so that clients that never read cannot hold the slots for ever.
inline constexpr std::size_t kMaxAutomationPendingOutput = 4 * 1024 * 1024;
// Requests answered per client in one service call, so that a busy client cannot hold the UI.
inline constexpr std::size_t kMaxRequestsPerService = 8;

inline constexpr const char* kAutomationSocketName = "automation.sock";
// What the endpoint and its client say, before the system's reason, when no socket is to be had.
inline constexpr const char* kCannotCreateSocket = "cannot create a socket";

// The user's runtime directory ($XDG_RUNTIME_DIR), or an error when it is unset or relative.
[[nodiscard]] std::expected<std::filesystem::path, std::string> runtime_directory();
// Where the endpoint listens below a runtime directory: velto/remote/automation.sock.
std::filesystem::path automation_socket_path(const std::filesystem::path& runtime_dir);

class AutomationServer {
public:
    // Creates velto/remote below `runtime_dir` (0700, refusing a directory that is not ours or
    // a symbolic link; one of ours that others may enter is closed to them) and listens on a
    // 0600 socket inside it. A stale socket left by a program that ended is replaced; a live
    // one means another instance serves it, which is an error.
    [[nodiscard]] static std::expected<std::unique_ptr<AutomationServer>, std::string> open(
        const std::filesystem::path& runtime_dir);
    ~AutomationServer();
    AutomationServer(const AutomationServer&) = delete;
    AutomationServer& operator=(const AutomationServer&) = delete;

    // Readable whenever `service` has work: a connection, a request, room to write.
    int poll_fd() const { return epoll_.get(); }
    // Accepts, reads, answers and writes what is ready now. Returns true when complete requests
    // are still waiting (call again soon; the descriptor will not say so).
    bool service(EndpointHandler& handler);

    const std::filesystem::path& socket_path() const { return socket_path_; }
    std::size_t client_count() const { return clients_.size(); }

private:
    struct Client {
        UniqueFd fd;
        std::string input;
        std::string output;
        bool closing = false;      // close once the output is written
        bool eof = false;          // the client sent everything it will send
        std::uint32_t events = 0;  // what epoll watches for it
    };

    AutomationServer() = default;
    void accept_all();
    void read_from(Client& client);
    bool answer(Client& client, EndpointHandler& handler);
    void write_to(Client& client);
    void watch(Client& client);
    void drop_finished();

    UniqueFd dir_;
    UniqueFd listen_;
    UniqueFd epoll_;
    std::filesystem::path socket_path_;
    ino_t socket_inode_ = 0;
    std::vector<std::unique_ptr<Client>> clients_;
};

}  // namespace remote::platform
