/*
 * Serves the automation endpoint on a Unix stream socket placed in a directory below
 * XDG_RUNTIME_DIR that only the effective user can enter. When the server goes away it removes
 * that socket, but only if the socket is still the one it bound. open checks each directory
 * through descriptors, clears a stale socket left by an instance that no longer listens, binds and
 * listens, and registers the listening socket in an epoll set. Each call to service accepts
 * waiting connections, then for every client reads input, answers complete lines through
 * answer_automation_request, writes pending output and updates its epoll interest, and finally
 * drops clients that are closing with nothing left to send. The Client flags eof and closing, set
 * while reading and answering, steer what the later steps do.
 */
#include "platform/automation_server.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/os_error.h"
#include "platform/result.h"

namespace remote::platform {

namespace {

// Input kept for one client before its requests are answered: a few full-size requests.
constexpr std::size_t kMaxBufferedInput = 4 * kMaxAutomationRequestBytes;

// Reads errno when called, so it must run before any other call can change errno.
std::string errno_text(std::string_view what) {
    return fmt::format("{}: {}", what, os_error_text(errno));
}
std::string foreign_owner(std::string_view shown) {
    return fmt::format("{} belongs to another user", shown);
}

// Opens `name` below `parent` as a directory of ours, creating it 0700 when missing. A
// symbolic link or a directory of another user is refused; `private_dir` closes one of ours
// to everybody else, otherwise it must only not be writable by others.
[[nodiscard]] std::expected<UniqueFd, std::string> open_own_directory(int parent, const char* name,
                                                                      const std::string& shown, bool private_dir) {
    // EEXIST is accepted so that an existing directory goes through the same checks. O_NOFOLLOW
    // refuses a symbolic link at `name`, and all later checks run on the opened descriptor rather
    // than on the name.
    if (::mkdirat(parent, name, 0700) != 0 && errno != EEXIST)
        return std::unexpected(errno_text("cannot create " + shown));
    UniqueFd fd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return std::unexpected(errno_text("cannot open " + shown));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno_text("cannot inspect " + shown));
    if (st.st_uid != ::geteuid()) return std::unexpected(foreign_owner(shown));
    // For the private directory any group or other bits are dropped: 0755 has 055 set and is
    // changed to 0700. Otherwise only write bits matter, so 0755 passes and 0775 is refused.
    if (private_dir && (st.st_mode & 077) != 0 && ::fchmod(fd.get(), 0700) != 0) {
        return std::unexpected(errno_text("cannot make " + shown + " private"));
    }
    if (!private_dir && (st.st_mode & 022) != 0)
        return std::unexpected(fmt::format("{} is writable by other users", shown));
    return fd;
}

// A path through the directory descriptor, so that binding and connecting reach exactly the
// directory that was checked, whatever is renamed meanwhile.
sockaddr_un address_in(int dir_fd, const char* name) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "/proc/self/fd/%d/%s", dir_fd, name);
    return addr;
}

// Sends without blocking and ignores the result. A refused client gets its reason if the socket
// buffer takes it, and the caller then lets the connection go.
void send_line_and_forget(int fd, const std::string& line) {
    const std::string text = line + "\n";
    (void)::send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

}  // namespace

// Only a set, absolute XDG_RUNTIME_DIR is taken here. Its owner is checked later by open.
std::expected<std::filesystem::path, std::string> runtime_directory() {
    const char* dir = std::getenv("XDG_RUNTIME_DIR");
    if (dir == nullptr || *dir == '\0') return std::unexpected("XDG_RUNTIME_DIR is not set");
    if (*dir != '/') return std::unexpected("XDG_RUNTIME_DIR is not an absolute path");
    return std::filesystem::path(dir);
}

// The client and the server both build the socket path here, so they always meet at the same name.
std::filesystem::path automation_socket_path(const std::filesystem::path& runtime_dir) {
    return runtime_dir / "velto" / "remote" / kAutomationSocketName;
}

std::expected<std::unique_ptr<AutomationServer>, std::string> AutomationServer::open(
    const std::filesystem::path& runtime_dir) {
    // The runtime directory must be owned by the effective user; its mode is not checked.
    UniqueFd base(::open(runtime_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!base) return std::unexpected(errno_text("cannot open the runtime directory " + runtime_dir.string()));
    struct stat st {};
    if (::fstat(base.get(), &st) != 0) return std::unexpected(errno_text("cannot inspect " + runtime_dir.string()));
    if (st.st_uid != ::geteuid()) return std::unexpected(foreign_owner(runtime_dir.string()));

    // The shared parent directory must only not be writable by others, while "remote" below it is
    // made 0700. Each directory is opened relative to its parent's descriptor.
    REMOTE_TRY_ASSIGN(const UniqueFd velto,
                      open_own_directory(base.get(), "velto", (runtime_dir / "velto").string(), false));
    const auto dir_path = runtime_dir / "velto" / "remote";
    REMOTE_TRY_ASSIGN(UniqueFd dir, open_own_directory(velto.get(), "remote", dir_path.string(), true));

    // From here on, a failed return destroys the server. Once dir_ and socket_inode_ are set, its
    // destructor removes the socket that was bound.
    std::unique_ptr<AutomationServer> server(new AutomationServer());
    server->socket_path_ = dir_path / kAutomationSocketName;
    const std::string shown = server->socket_path_.string();
    const sockaddr_un addr = address_in(dir.get(), kAutomationSocketName);

    // An existing entry is probed. A successful connect, or EAGAIN from a full backlog, means a
    // live instance; only ECONNREFUSED marks the socket stale and lets it be removed. An entry
    // that is not a socket is left untouched.
    if (::fstatat(dir.get(), kAutomationSocketName, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISSOCK(st.st_mode)) return std::unexpected(fmt::format("{} exists and is not a socket", shown));
        UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (!probe) return std::unexpected(errno_text(kCannotCreateSocket));
        if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 || errno == EAGAIN) {
            return std::unexpected(fmt::format("another instance already serves {}", shown));
        }
        if (errno != ECONNREFUSED) return std::unexpected(errno_text("cannot probe " + shown));
        if (::unlinkat(dir.get(), kAutomationSocketName, 0) != 0 && errno != ENOENT) {
            return std::unexpected(errno_text("cannot remove the stale socket " + shown));
        }
    }

    server->listen_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!server->listen_) return std::unexpected(errno_text(kCannotCreateSocket));
    if (::bind(server->listen_.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        return std::unexpected(errno_text("cannot bind " + shown));
    }
    // Nobody else can enter the directory, so the socket is never reachable with wider bits.
    if (::fchmodat(dir.get(), kAutomationSocketName, 0600, 0) != 0 ||
        ::fstatat(dir.get(), kAutomationSocketName, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        // The error text is taken before unlinkat can change errno, so it reports the chmod or
        // stat failure.
        const std::string error = errno_text("cannot restrict " + shown);
        ::unlinkat(dir.get(), kAutomationSocketName, 0);
        return std::unexpected(error);
    }
    // The inode lets the destructor tell this socket apart from one that a later instance bound
    // under the same name.
    server->socket_inode_ = st.st_ino;
    server->dir_ = std::move(dir);
    if (::listen(server->listen_.get(), 16) != 0) return std::unexpected(errno_text("cannot listen on " + shown));

    server->epoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
    if (!server->epoll_) return std::unexpected(errno_text("cannot create an epoll set"));
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = server->listen_.get();
    // The listening socket goes into the same epoll set that accept_all adds clients to.
    if (::epoll_ctl(server->epoll_.get(), EPOLL_CTL_ADD, server->listen_.get(), &ev) != 0) {
        return std::unexpected(errno_text("cannot watch the socket"));
    }
    return server;
}

AutomationServer::~AutomationServer() {
    // Remove the socket only while it is still ours: a later instance may have replaced it.
    struct stat st {};
    if (dir_ && ::fstatat(dir_.get(), kAutomationSocketName, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        st.st_ino == socket_inode_) {
        ::unlinkat(dir_.get(), kAutomationSocketName, 0);
    }
}

// Accepts until accept4 fails. Each connection is first checked with SO_PEERCRED, and only one
// from the effective user, arriving while a slot is free, becomes a Client. Each refused
// connection is sent one failure line.
void AutomationServer::accept_all() {
    for (;;) {
        UniqueFd fd(::accept4(listen_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!fd) return;  // EAGAIN, or a connection that went away before it was accepted
        ucred cred{};
        socklen_t len = sizeof cred;
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred ||
            cred.uid != ::geteuid()) {
            send_line_and_forget(fd.get(),
                                 automation_failure("connection refused: this endpoint serves only its own user"));
            continue;
        }
        if (clients_.size() >= kMaxAutomationClients) {
            send_line_and_forget(
                fd.get(), automation_failure(
                              fmt::format("connection refused: already serving {} clients", kMaxAutomationClients)));
            continue;
        }
        auto client = std::make_unique<Client>();
        client->fd = std::move(fd);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = client->fd.get();
        // A connection that cannot be added to the epoll set is dropped without an answer.
        if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, client->fd.get(), &ev) != 0) continue;
        // events records what epoll currently watches, so watch calls epoll_ctl only when that
        // changes.
        client->events = EPOLLIN;
        clients_.push_back(std::move(client));
    }
}

// Reads until the peer ends, the client is closing, or kMaxBufferedInput is reached; at the cap
// the socket stays unread until answer consumes lines. A read error other than EAGAIN clears
// pending output, so drop_finished removes the client at once.
void AutomationServer::read_from(Client& c) {
    char buffer[16 * 1024];
    while (!c.eof && !c.closing && c.input.size() < kMaxBufferedInput) {
        const ssize_t n = ::recv(c.fd.get(), buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
            c.input.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0) {
            c.eof = true;
        } else {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) c.closing = true, c.output.clear();
            return;
        }
    }
}

// Answers complete lines from the front of the input, at most kMaxRequestsPerService per call, and
// erases what it consumed in one step afterwards. Blank lines and a lone "\r" are skipped without
// an answer. Returns true while a complete line is still waiting, so the caller must run service
// again even if no new event comes.
bool AutomationServer::answer(Client& c, EndpointHandler& handler) {
    std::size_t start = 0;
    for (std::size_t done = 0; !c.closing;) {
        const std::size_t end = c.input.find('\n', start);
        if (end == std::string::npos) {
            // No line end within the limit: the stream cannot be resynchronised, so it ends.
            if (c.input.size() - start > kMaxAutomationRequestBytes) {
                c.output += automation_failure(
                                fmt::format("request too long: more than {} bytes", kMaxAutomationRequestBytes)) +
                            "\n";
                c.closing = true;
            }
            break;
        }
        // The per-call cap stops one client's queued lines from delaying the other clients in the
        // same pass; the remaining lines wait for the next call.
        if (done == kMaxRequestsPerService) break;
        // Another request while the answers already owed fill the cap: a client that does not
        // read is let go, rather than holding its slot with answers nobody takes. One answer
        // of any size is still delivered to a client that reads it.
        if (c.output.size() >= kMaxAutomationPendingOutput) {
            c.closing = true;
            c.output.clear();
            break;
        }
        const std::string_view line(c.input.data() + start, end - start);
        start = end + 1;
        if (line.empty() || line == "\r") continue;
        c.output += answer_automation_request(handler, line);
        c.output += '\n';
        ++done;
    }
    c.input.erase(0, start);
    // Once the peer has ended and no complete line remains, any trailing partial line is
    // discarded. The client then closes after its output is written.
    if (c.eof && c.input.find('\n') == std::string::npos) c.closing = true;
    return !c.closing && c.input.find('\n') != std::string::npos;
}

void AutomationServer::write_to(Client& c) {
    while (!c.output.empty()) {
        // Writes until the output is empty or the socket would block. Anything left waits for the
        // EPOLLOUT interest that watch sets.
        const ssize_t n = ::send(c.fd.get(), c.output.data(), c.output.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            c.output.erase(0, static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) c.closing = true, c.output.clear();
            break;
        }
    }
}

void AutomationServer::watch(Client& c) {
    std::uint32_t events = 0;
    // Input is no longer watched once the client has ended or its buffer is full, so epoll does
    // not keep waking for data that read_from would not take.
    if (!c.closing && !c.eof && c.input.size() < kMaxBufferedInput) events |= EPOLLIN;
    if (!c.output.empty()) events |= EPOLLOUT;
    if (events == c.events) return;
    epoll_event ev{};
    ev.events = events;
    ev.data.fd = c.fd.get();
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, c.fd.get(), &ev) == 0) c.events = events;
}

// A closing client stays until its owed output is written, so a refusal such as "request too long"
// still reaches it. Only then is it removed from the epoll set and destroyed.
void AutomationServer::drop_finished() {
    std::erase_if(clients_, [&](const std::unique_ptr<Client>& c) {
        if (!c->closing || !c->output.empty()) return false;
        ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, c->fd.get(), nullptr);
        return true;
    });
}

// The order matters. New clients are read in the same pass, answers are written before watch picks
// events, and drop_finished runs last so that no client is erased while the loop iterates over
// clients_.
bool AutomationServer::service(EndpointHandler& handler) {
    accept_all();
    bool more = false;
    for (auto& client : clients_) {
        read_from(*client);
        more |= answer(*client, handler);
        write_to(*client);
        watch(*client);
    }
    drop_finished();
    return more;
}

}  // namespace remote::platform
