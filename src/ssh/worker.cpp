#include "ssh/worker.h"

#include <fcntl.h>
#include <poll.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "platform/keyring.h"
#include "platform/os_error.h"
#include "platform/result.h"
#include "platform/tcp_stream.h"
#include "platform/unique_fd.h"
#include "ssh/authenticate.h"
#include "ssh/client_config.h"
#include "ssh/host_key.h"
#include "ssh/known_hosts.h"

namespace remote::ssh {
namespace {

using Clock = std::chrono::steady_clock;

// libssh's largest channel packet; no output chunk is larger.
constexpr std::size_t max_chunk = 32 * 1024;

struct SessionDeleter {
    void operator()(ssh_session session) const { ssh_free(session); }
};
struct KeyDeleter {
    void operator()(ssh_key key) const { ssh_key_free(key); }
};
using Session = std::unique_ptr<std::remove_pointer_t<ssh_session>, SessionDeleter>;
using Key = std::unique_ptr<std::remove_pointer_t<ssh_key>, KeyDeleter>;

std::string library_error(ssh_session session) {
    return std::string(ssh_get_error(session));
}

// The TCP connection, within the deadline, handed back blocking as libssh expects it.
[[nodiscard]] std::expected<platform::UniqueFd, std::string> connect_socket(const std::string& host, std::uint16_t port,
                                                                            Clock::time_point deadline) {
    REMOTE_TRY_ASSIGN_MAP(
        platform::UniqueFd connected, [](platform::IoError error) { return std::move(error.message); },
        platform::connect_tcp(host, port, deadline));
    const int flags = ::fcntl(connected.get(), F_GETFL);
    if (flags < 0 || ::fcntl(connected.get(), F_SETFL, flags & ~O_NONBLOCK) < 0) {
        return std::unexpected(platform::os_error_text(errno));
    }
    return connected;
}

// The connect deadline covers every blocking libssh step up to the open shell. Before each
// step libssh's blocking-call timeout is cut to the time left; a step that fails once the
// deadline has passed failed because of it (libssh's own wait ends no earlier than that).
class ConnectDeadline {
public:
    ConnectDeadline(ssh_session session, Clock::time_point at) : session_(session), at_(at) {}

    Clock::time_point at() const { return at_; }
    // Time spent waiting for the person at the window is not the connection's: it moves
    // the deadline on.
    void extend(Clock::duration waited) { at_ += waited; }

    // Called before a blocking step: fails with the timeout's text when no time is left.
    [[nodiscard]] std::expected<void, std::string> limit_next_step(
        std::chrono::milliseconds at_most = std::chrono::milliseconds::max()) const {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(at_ - Clock::now());
        if (left <= std::chrono::milliseconds::zero()) return std::unexpected(std::string(platform::kTimedOutText));
        return set_blocking_timeout(session_, std::min(left, at_most));
    }
    // The error of a failed step: the timeout's text once the deadline has passed, else `error`.
    [[nodiscard]] std::string step_error(std::string error) const {
        return Clock::now() >= at_ ? std::string(platform::kTimedOutText) : std::move(error);
    }

private:
    ssh_session session_;
    Clock::time_point at_;
};

std::string connect_error(const std::string& error) {
    return "connect: " + error;
}

// The steps after the key exchange report their own failures without a prefix; running out
// of time is a connect failure like any other.
std::string late_step_error(const ConnectDeadline& deadline, std::string error) {
    if (Clock::now() >= deadline.at()) return connect_error(std::string(platform::kTimedOutText));
    return error;
}

// Runs the key exchange on the connected socket within the deadline.
[[nodiscard]] std::expected<void, std::string> exchange_keys(ssh_session session, const ConnectDeadline& deadline) {
    REMOTE_TRY(deadline.limit_next_step());
    if (ssh_connect(session) != SSH_OK) return std::unexpected(deadline.step_error(library_error(session)));
    return {};
}

// Asks the person at the window for a secret: the question goes into the status and the
// worker waits, the connection held open, for the answer, a cancel, the handle's end or the
// answer limit. The wait does not count against the connect deadline.
[[nodiscard]] std::expected<platform::Secret, std::string> ask_secret(WorkerShare& share, ConnectDeadline& deadline,
                                                                      std::uint32_t serial, std::string prompt,
                                                                      std::string retry, bool can_remember) {
    const auto started = Clock::now();
    auto answer = share.secrets->ask(serial);
    share.status->update([&](session::Status& status) {
        if (status.state == session::Status::State::Connecting) {
            status.prompt = session::SecretPrompt{std::move(prompt), std::move(retry), serial, can_remember};
        }
    });
    std::expected<platform::Secret, std::string> result = std::unexpected(std::string(session::kSecretTimedOutText));
    while (Clock::now() - started < session::kSecretAnswerLimit) {
        auto taken = answer.take_for(std::chrono::milliseconds(250));
        if (taken) {
            if (*taken) {
                result = std::move(**taken);
            } else {
                result = std::unexpected(std::string(session::kSecretCancelledText));
            }
            break;
        }
        // Nobody left to answer: the session was closed while it asked.
        if (taken.error() == platform::TryTakeError::SenderGone || share.input.senders_gone()) {
            result = std::unexpected(std::string(session::kSecretCancelledText));
            break;
        }
    }
    share.status->update([](session::Status& status) { status.prompt.reset(); });
    deadline.extend(Clock::now() - started);
    return result;
}

// What this login keeps in, or takes from, the desktop keyring. Asked lazily: the keyring is
// consulted only when a secret is needed that the environment did not give.
class Remembering {
public:
    explicit Remembering(const std::optional<platform::KeyringSlot>& where) : where_(where) {}

    // Whether an answer of `kind` may be remembered (a keyring answers on the bus).
    bool can_remember(const std::string& kind) {
        if (!where_ || kind.empty()) return false;
        if (!probed_) {
            available_ = platform::keyring_available();
            probed_ = true;
        }
        return available_;
    }
    // The secret remembered for `kind`, offered once per login: after a refusal the person is
    // asked, and the remembered one stays until a new one works.
    std::optional<platform::Secret> take(const std::string& kind, const std::string& retry) {
        if (!retry.empty() || !can_remember(kind)) return std::nullopt;
        if (!offered_.insert(kind).second) return std::nullopt;
        return platform::keyring_lookup(slot(kind));
    }
    // The person's latest answer of `kind`: remembered once the login with it works when they
    // asked for that, and an earlier answer of the same kind is never.
    void answered(const std::string& kind, const platform::Secret& secret, bool remember) {
        std::erase_if(pending_, [&](const auto& entry) { return entry.first == kind; });
        if (remember) pending_.emplace_back(kind, platform::Secret(secret.reveal()));
    }
    // The login worked: what the person asked to remember replaces what was remembered.
    void commit(const std::string& label) {
        for (const auto& [kind, secret] : pending_) {
            // A keyring that refuses now only means the secret is asked for next time.
            (void)platform::keyring_store(slot(kind), secret, label);
        }
        pending_.clear();
    }

private:
    platform::KeyringSlot slot(const std::string& kind) const {
        platform::KeyringSlot slot = *where_;
        slot.kind = kind;
        return slot;
    }

    std::optional<platform::KeyringSlot> where_;
    bool probed_ = false;
    bool available_ = false;
    std::set<std::string> offered_;
    std::vector<std::pair<std::string, platform::Secret>> pending_;
};

// The login within the deadline, asking the person for what the credentials lack (a secret
// this device remembers is tried first, without asking).
[[nodiscard]] std::expected<void, std::string> log_in(ssh_session session, const SshConnectRequest& request,
                                                      WorkerShare& share, ConnectDeadline& deadline) {
    std::uint32_t asked = 0;
    Remembering remembering(request.remember);
    LoginPrompter prompter{
        .ask = [&](std::string prompt, std::string retry,
                   std::string kind) -> std::expected<platform::Secret, std::string> {
            // Time spent asking the keyring, like time spent asking the person, is not the
            // server's: it does not count against the connect limit.
            const auto consulted = Clock::now();
            auto remembered = remembering.take(kind, retry);
            const bool can_remember = remembering.can_remember(kind);
            deadline.extend(Clock::now() - consulted);
            if (remembered) return std::move(*remembered);
            auto answer = ask_secret(share, deadline, ++asked, std::move(prompt), std::move(retry), can_remember);
            if (answer && can_remember) remembering.answered(kind, *answer, share.secrets->remember());
            return answer;
        },
        .next_step = [&](std::chrono::milliseconds at_most) -> std::expected<void, std::string> {
            REMOTE_TRY_MAP(connect_error, deadline.limit_next_step(at_most));
            return {};
        },
    };
    const std::string where = request.user + "@" + request.host;
    REMOTE_TRY_MAP([&](std::string error) { return late_step_error(deadline, std::move(error)); },
                   authenticate(session, request.credentials, where, prompter));
    remembering.commit("Remote login " + where);
    return {};
}

// Opens the session channel and asks for the pty and the shell within the deadline. libssh
// waits for the replies to both requests. A refusal is not an error of ours (the shell then
// closes the channel, which ends the session as Closed); a lost connection is.
[[nodiscard]] std::expected<ssh_channel, std::string> open_shell(ssh_session session, const SshConnectRequest& request,
                                                                 const ConnectDeadline& deadline) {
    REMOTE_TRY_MAP(connect_error, deadline.limit_next_step());
    // The session owns its channels: ssh_disconnect or ssh_free releases them.
    const ssh_channel channel = ssh_channel_new(session);
    if (channel == nullptr || ssh_channel_open_session(channel) != SSH_OK) {
        return std::unexpected(late_step_error(deadline, library_error(session)));
    }
    REMOTE_TRY_MAP(connect_error, deadline.limit_next_step());
    if (ssh_channel_request_pty_size(channel, "xterm-256color", request.columns, request.rows) != SSH_OK &&
        ssh_is_connected(session) == 0) {
        return std::unexpected(late_step_error(deadline, library_error(session)));
    }
    REMOTE_TRY_MAP(connect_error, deadline.limit_next_step());
    if (ssh_channel_request_shell(channel) != SSH_OK && ssh_is_connected(session) == 0) {
        return std::unexpected(late_step_error(deadline, library_error(session)));
    }
    return channel;
}

// The host-key check, run right after the key exchange and before anything else is sent.
// A problem goes into the slot and becomes the error.
[[nodiscard]] std::expected<void, std::string> check_server_key(ssh_session session, const SshConnectRequest& request,
                                                                HostKeySlot& slot) {
    ssh_key raw = nullptr;
    if (ssh_get_server_publickey(session, &raw) != SSH_OK || raw == nullptr) {
        return std::unexpected("connect: " + library_error(session));
    }
    const Key key(raw);
    REMOTE_TRY_ASSIGN_MAP(const HostKeyIdentity identity, connect_error, host_key_identity(key.get()));

    std::optional<HostKeyProblem> problem;
    if (auto store = load_known_hosts(request.known_hosts_path); !store) {
        problem = HostKeyProblem{HostKeyProblem::StoreUnavailable{store.error()}};
    } else {
        problem = check_host_key(*store, request.host, request.port, identity);
    }
    if (!problem) return {};
    std::string message = host_key_problem_message(request.host, request.port, *problem);
    slot.set(std::move(problem));
    return std::unexpected(std::move(message));
}

void set_failed(session::StatusSlot& slot, const std::string& message) {
    slot.update([&](session::Status& status) {
        if (status.state != session::Status::State::Failed) status = session::Status::failed(message);
    });
}

class Relay {
public:
    Relay(ssh_session session, ssh_channel channel, WorkerShare& share, int wake_fd,
          std::chrono::milliseconds keepalive_interval)
        : session_(session),
          channel_(channel),
          share_(share),
          wake_fd_(wake_fd),
          keepalive_interval_(keepalive_interval),
          random_(std::random_device{}()) {}

    // Runs until either side ends. An error is a failed input write.
    [[nodiscard]] std::expected<void, std::string> run() {
        last_traffic_ = Clock::now();
        for (;;) {
            const bool channel_ready = channel_has_news();
            const bool input_ready = share_.input.size() > 0 || share_.input.senders_gone();
            if (!channel_ready && !input_ready) {
                wait();
                continue;
            }
            // When both are ready a coin decides who goes first, so that a flood in one
            // direction never starves the other.
            const bool channel_first = channel_ready && (!input_ready || (random_() & 1) == 0);
            for (int turn = 0; turn < 2; ++turn) {
                const bool channel_turn = (turn == 0) == channel_first;
                if (channel_turn && channel_ready) {
                    if (!relay_output()) return {};
                } else if (!channel_turn && input_ready) {
                    REMOTE_TRY_ASSIGN(const bool go_on, relay_input());
                    if (!go_on) return {};
                }
            }
        }
    }

private:
    // Whether the channel has data, an end of file or a close to deliver, without waiting.
    // Reading the socket into libssh's buffers happens here (a non-blocking poll).
    bool channel_has_news() {
        return ssh_channel_poll(channel_, 0) != 0 || ssh_channel_poll(channel_, 1) != 0 ||
               ssh_channel_is_closed(channel_) != 0;
    }

    // Sleeps until the socket or the input queue wakes us. An idle shell is never ended: after
    // a whole keepalive interval with no traffic either way the server gets a message it
    // ignores. A connection that turns out to be gone then shows on the channel, and the loop
    // ends as it does for any lost connection.
    void wait() {
        const auto now = Clock::now();
        if (now - last_traffic_ >= keepalive_interval_) {
            ssh_send_ignore(session_, "");
            last_traffic_ = now;
        }
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(keepalive_interval_ - (now - last_traffic_)).count();
        pollfd fds[2] = {{ssh_get_fd(session_), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        if (ssh_get_poll_flags(session_) & SSH_WRITE_PENDING) fds[0].events |= POLLOUT;
        // The wait is also cut at a quarter second: libssh can take incoming packets into its
        // own buffers while it writes, and the socket no longer signals what it already holds.
        // The next turn of the loop asks the channel itself, so such data waits at most that long.
        const int ready = ::poll(fds, 2, static_cast<int>(std::min<long long>(left, 250)));
        if (ready > 0 && (fds[0].revents & POLLOUT)) ssh_blocking_flush(session_, 0);
        if (ready > 0 && fds[0].revents != 0) last_traffic_ = Clock::now();
    }

    // One chunk from standard output or standard error into the output queue. False when
    // the loop must end: end of file, close, lost connection, or nobody reading.
    bool relay_output() {
        for (const int is_stderr : {0, 1}) {
            // What has already arrived goes out as one chunk of at most one packet's size:
            // the server's pty sends about 4 KiB at a time, and 128 chunks that small would
            // cap a flood at what the UI drains per frame. Nothing waits for more data.
            std::size_t used = 0;
            bool failed = false;
            while (used < buffer_.size()) {
                const int n = ssh_channel_read_nonblocking(
                    channel_, buffer_.data() + used, static_cast<std::uint32_t>(buffer_.size() - used), is_stderr);
                if (n <= 0) {
                    failed = n == SSH_ERROR;
                    break;
                }
                used += static_cast<std::size_t>(n);
            }
            if (used > 0) {
                last_traffic_ = Clock::now();
                const bool sent = share_.output.send(std::string(buffer_.data(), used));
                platform::notify(share_.notifier);
                return sent;
            }
            if (failed) return false;
        }
        // Neither stream had data: an end of file, a close, or nothing after all.
        return ssh_channel_is_eof(channel_) == 0 && ssh_channel_is_closed(channel_) == 0 &&
               ssh_is_connected(session_) != 0;
    }

    // A delivery reply the UI thread polls for: it is woken to look.
    void answer(platform::OneShotSender<SshInputResult>& reply, SshInputResult result) {
        reply.send(std::move(result));
        platform::notify(share_.notifier);
    }

    // One queued input written to the channel. Nothing (false) when the queue is closed;
    // an error when the write failed.
    [[nodiscard]] std::expected<bool, std::string> relay_input() {
        auto item = share_.input.try_receive();
        if (!item) {
            if (item.error() == platform::TryReceiveError::Empty) return true;
            ssh_channel_send_eof(channel_);  // the UI is gone: tell the shell, then leave
            return false;
        }
        last_traffic_ = Clock::now();
        if (item->window) {
            // A refusal changes nothing here: the shell keeps the size it had.
            ssh_channel_change_pty_size(channel_, item->window->columns, item->window->rows);
            if (item->bytes.empty()) {
                if (item->reply) answer(*item->reply, SshInputResult{});
                return true;
            }
        }
        const int written =
            ssh_channel_write(channel_, item->bytes.data(), static_cast<std::uint32_t>(item->bytes.size()));
        if (written == SSH_ERROR || static_cast<std::size_t>(written) != item->bytes.size()) {
            // A write that waited out our own limit is told as ours, not as the server's doing.
            std::string error = Clock::now() - last_traffic_ >= ssh_stalled_write_limit
                                    ? std::string(ssh_write_stalled_text)
                                    : library_error(session_);
            if (item->reply) answer(*item->reply, std::unexpected(error));
            return std::unexpected(std::move(error));
        }
        if (item->reply) answer(*item->reply, SshInputResult{});
        return true;
    }

    ssh_session session_;
    ssh_channel channel_;
    WorkerShare& share_;
    int wake_fd_;
    std::chrono::milliseconds keepalive_interval_;
    Clock::time_point last_traffic_;
    std::minstd_rand random_;
    std::array<char, max_chunk> buffer_{};
};

// Says goodbye with reason 11, "disconnected by application". libssh writes only to a
// socket it has seen writable since its last write, and otherwise leaves the message queued
// (it never closes a descriptor it was given, so nobody would flush it). One poll of its
// own lets it see the socket writable first.
void disconnect(ssh_session session) {
    if (ssh_event event = ssh_event_new()) {
        if (ssh_event_add_session(event, session) == SSH_OK) {
            ssh_event_dopoll(event, 0);
            ssh_event_remove_session(event, session);
        }
        ssh_event_free(event);
    }
    ssh_session_set_disconnect_message(session, "");
    ssh_disconnect(session);
}

// Drops the credentials: the secrets they hold are wiped as they go.
void wipe_credentials(SshConnectRequest& request) {
    request.credentials = SshCredentials{SshCredentials::Password{std::nullopt}};
}

}  // namespace

std::expected<void, std::string> run_ssh_session(SshConnectRequest& request, WorkerShare& share) {
    // Every failure before the login drops the credentials on the way out.
    const auto before_login = [&request](std::string error) {
        wipe_credentials(request);
        return error;
    };
    REMOTE_TRY_ASSIGN_MAP(
        const int wake_fd, [&](const std::string& error) { return before_login("runtime: " + error); },
        share.input.wake_fd());

    // Declared first so that it outlives the session: libssh never closes a descriptor it
    // was given.
    platform::UniqueFd socket;
    const Session session(ssh_new());
    if (!session) return std::unexpected(before_login("runtime: cannot create an SSH session"));
    REMOTE_TRY_MAP([&](const std::string& error) { return before_login(connect_error(error)); },
                   apply_client_config(session.get()));
    if (ssh_options_set(session.get(), SSH_OPTIONS_USER, request.user.c_str()) != SSH_OK) {
        return std::unexpected(before_login(connect_error(library_error(session.get()))));
    }

    ConnectDeadline deadline(session.get(), Clock::now() + request.connect_limit);
    REMOTE_TRY_ASSIGN_MAP(
        socket, [&](const std::string& error) { return before_login(connect_error(error)); },
        connect_socket(request.host, request.port, deadline.at()));
    const socket_t fd = socket.get();
    ssh_options_set(session.get(), SSH_OPTIONS_FD, &fd);
    REMOTE_TRY_MAP([&](const std::string& error) { return before_login(connect_error(error)); },
                   exchange_keys(session.get(), deadline));
    if (auto trusted = check_server_key(session.get(), request, *share.host_key); !trusted) {
        ssh_silent_disconnect(session.get());
        return std::unexpected(before_login(std::move(trusted.error())));
    }

    auto login = log_in(session.get(), request, share, deadline);
    wipe_credentials(request);
    if (!login) {
        disconnect(session.get());
        return login;
    }

    auto channel = open_shell(session.get(), request, deadline);
    if (!channel) {
        if (ssh_is_connected(session.get()) != 0) disconnect(session.get());
        return std::unexpected(std::move(channel.error()));
    }
    // From here on a blocking call is a write waiting for the server to take data.
    REMOTE_TRY(set_blocking_timeout(session.get(), ssh_stalled_write_limit));
    share.status->update([](session::Status& status) {
        if (status.state == session::Status::State::Connecting) status = session::Status::connected();
    });

    Relay relay(session.get(), *channel, share, wake_fd, request.keepalive_interval);
    auto relayed = relay.run();

    disconnect(session.get());
    if (!relayed) return relayed;
    share.status->update([](session::Status& status) {
        if (status.state == session::Status::State::Connected) status = session::Status::closed();
    });
    return {};
}

void run_worker(SshConnectRequest request, WorkerShare share) {
    try {
        if (auto ended = run_ssh_session(request, share); !ended) set_failed(*share.status, ended.error());
    } catch (const std::exception& error) {
        // Only an allocation failure can get here; the session ends as failed either way.
        set_failed(*share.status, std::string("SSH worker stopped: ") + error.what());
    }
}

}  // namespace remote::ssh
