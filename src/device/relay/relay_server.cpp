#include "device/relay/relay_server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sodium.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "platform/crypto.h"
#include "platform/os_error.h"

namespace remote::device {
namespace {

constexpr std::uint64_t listener_key = 0;
constexpr std::uint64_t wake_key = ~std::uint64_t{0};
constexpr std::size_t input_capacity = relay_header_size + max_relay_payload;
// A peer that lets this much queue up without reading is cut off, whatever it sends.
constexpr std::size_t hard_pending_margin = 4 * max_relay_payload;
// How long a connection being closed may take to receive its last frames.
constexpr std::chrono::milliseconds closing_grace{2000};
constexpr int loop_tick_ms = 200;

std::string system_text(int error) {
    return platform::os_error_text(error);
}

void log_line(const std::string& line) {
    std::fprintf(stderr, "remote-relay: %s\n", line.c_str());
}

std::string short_id(const std::array<std::uint8_t, 32>& key) {
    doc::EndpointId id;
    id.key = key;
    return id.to_string().substr(0, 16);
}

}  // namespace

struct RelayServer::Connection {
    enum class Role { Greeting, Target, Client, Attached };

    std::uint64_t key = 0;
    platform::UniqueFd fd;
    Role role = Role::Greeting;
    Challenge challenge{};
    std::optional<std::array<std::uint8_t, 32>> id;
    Bytes input = Bytes(input_capacity);
    std::size_t input_length = 0;
    Bytes output;
    std::size_t output_position = 0;
    std::uint64_t partner = 0;  // the other end of a paired route
    std::uint64_t session = 0;  // a client's session while it waits
    bool paired = false;
    bool closing = false;
    bool dead = false;
    bool ping_outstanding = false;
    std::optional<Clock::time_point> deadline;
    Clock::time_point last_heard;
    std::uint32_t interest = 0;

    std::size_t pending() const { return output.size() - output_position; }
};

std::expected<std::unique_ptr<RelayServer>, std::string> RelayServer::listen(const HostPort& address,
                                                                             RelayLimits limits) {
    platform::init_crypto();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(address.port);
    if (const int error = ::getaddrinfo(address.host.c_str(), port.c_str(), &hints, &found); error != 0)
        return std::unexpected(
            fmt::format("cannot listen on {}:{}: {}", address.host, address.port, ::gai_strerror(error)));
    platform::UniqueFd listener;
    std::string last = "no address";
    for (addrinfo* entry = found; entry != nullptr && !listener; entry = entry->ai_next) {
        platform::UniqueFd fd(::socket(entry->ai_family, entry->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (!fd) {
            last = system_text(errno);
            continue;
        }
        const int one = 1;
        ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(fd.get(), entry->ai_addr, entry->ai_addrlen) != 0 || ::listen(fd.get(), 128) != 0) {
            last = system_text(errno);
            continue;
        }
        listener = std::move(fd);
    }
    ::freeaddrinfo(found);
    if (!listener) return std::unexpected(fmt::format("cannot listen on {}:{}: {}", address.host, address.port, last));

    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&bound), &length);
    const std::uint16_t bound_port = bound.ss_family == AF_INET6
                                         ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                         : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);

    platform::UniqueFd epoll(::epoll_create1(EPOLL_CLOEXEC));
    platform::UniqueFd wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!epoll || !wake) return std::unexpected(system_text(errno));
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = listener_key;
    ::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, listener.get(), &event);
    event.data.u64 = wake_key;
    ::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, wake.get(), &event);
    std::unique_ptr<RelayServer> server(
        new RelayServer(std::move(listener), std::move(epoll), std::move(wake), limits));
    server->port_ = bound_port;
    return server;
}

RelayServer::RelayServer(platform::UniqueFd listener, platform::UniqueFd epoll, platform::UniqueFd wake,
                         RelayLimits limits)
    : listener_(std::move(listener)), epoll_(std::move(epoll)), wake_(std::move(wake)), limits_(limits) {}

RelayServer::~RelayServer() = default;

void RelayServer::stop() {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(wake_.get(), &one, sizeof one);
}

void RelayServer::run() {
    std::vector<epoll_event> events(64);
    for (;;) {
        const int count = ::epoll_wait(epoll_.get(), events.data(), static_cast<int>(events.size()), loop_tick_ms);
        if (count < 0 && errno != EINTR) {
            log_line(fmt::format("event loop failed: {}", system_text(errno)));
            return;
        }
        for (int i = 0; i < count; ++i) {
            const std::uint64_t key = events[i].data.u64;
            if (key == wake_key) return;
            if (key == listener_key) {
                accept_all();
                continue;
            }
            Connection* c = find(key);
            if (c == nullptr || c->dead) continue;
            if (events[i].events & (EPOLLERR | EPOLLHUP)) {
                // Read what is left first: a peer may send its last frame and hang up.
                on_readable(*c);
                if (!c->dead) c->dead = true;
                continue;
            }
            if (events[i].events & EPOLLIN) on_readable(*c);
            if (!c->dead && (events[i].events & EPOLLOUT)) on_writable(*c);
        }
        sweep();
    }
}

RelayServer::Connection* RelayServer::find(std::uint64_t key) {
    const auto it = connections_.find(key);
    return it == connections_.end() ? nullptr : it->second.get();
}

void RelayServer::accept_all() {
    for (;;) {
        platform::UniqueFd fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!fd) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED)
                log_line(fmt::format("accept failed: {}", system_text(errno)));
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        if (connections_.size() >= limits_.max_connections) {
            const Bytes refusal = relay_frame(RelayFrame::Refused,
                                              Bytes{'r', 'e', 'l', 'a', 'y', ' ', 'i', 's', ' ', 'f', 'u', 'l', 'l'});
            [[maybe_unused]] auto sent = ::send(fd.get(), refusal.data(), refusal.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            continue;
        }
        const int one = 1;
        ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        auto c = std::make_unique<Connection>();
        c->key = next_key_++;
        c->fd = std::move(fd);
        c->last_heard = Clock::now();
        c->deadline = c->last_heard + limits_.handshake_timeout;
        randombytes_buf(c->challenge.data(), c->challenge.size());
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = c->key;
        c->interest = EPOLLIN;
        ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, c->fd.get(), &event);
        Connection& added = *c;
        connections_.emplace(c->key, std::move(c));
        send(added, RelayFrame::Challenge, added.challenge);
    }
}

void RelayServer::on_readable(Connection& c) {
    if (c.closing) {
        // Nothing more is read from a connection on its way out; drain and drop it.
        char sink[4096];
        while (::recv(c.fd.get(), sink, sizeof sink, MSG_DONTWAIT) > 0) {}
        return;
    }
    while (c.input_length < c.input.size()) {
        const ssize_t got = ::recv(c.fd.get(), c.input.data() + c.input_length, c.input.size() - c.input_length, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) c.dead = true;
            break;
        }
        if (got == 0) {
            c.dead = true;
            break;
        }
        c.input_length += static_cast<std::size_t>(got);
        c.last_heard = Clock::now();
        c.ping_outstanding = false;
        process_frames(c);
        if (c.dead || c.closing) return;
        // Stop reading while the partner cannot take more.
        if ((c.interest & EPOLLIN) == 0) break;
    }
    if (!c.dead) process_frames(c);
}

void RelayServer::process_frames(Connection& c) {
    std::size_t used = 0;
    while (!c.dead && !c.closing) {
        if (c.paired) {
            Connection* partner = find(c.partner);
            if (partner != nullptr && partner->pending() >= limits_.max_pending_bytes) break;
        }
        const std::size_t available = c.input_length - used;
        if (available < relay_header_size) break;
        auto header = parse_relay_header(std::span(c.input).subspan(used, relay_header_size));
        if (!header) {
            log_line(fmt::format("dropping a peer: {}", header.error()));
            c.dead = true;
            break;
        }
        const std::size_t size = relay_header_size + header->length;
        if (available < size) break;
        handle_frame(c, *header, std::span(c.input).subspan(used, size));
        used += size;
    }
    if (used > 0) {
        std::memmove(c.input.data(), c.input.data() + used, c.input_length - used);
        c.input_length -= used;
    }
    update_interest(c);
}

void RelayServer::handle_frame(Connection& c, const RelayHeader& header, std::span<const std::uint8_t> frame) {
    const auto payload = frame.subspan(relay_header_size);
    if (c.role == Connection::Role::Greeting) {
        handle_greeting(c, header, payload);
        return;
    }
    switch (header.type) {
    case RelayFrame::Ping: send(c, RelayFrame::Pong); return;
    case RelayFrame::Pong: return;
    case RelayFrame::Data:
        if (c.paired) {
            if (Connection* partner = find(c.partner); partner != nullptr && !partner->dead && !partner->closing)
                send_raw(*partner, frame);
            return;
        }
        break;
    default: break;
    }
    log_line("dropping a peer: unexpected frame");
    c.dead = true;
}

bool RelayServer::identify(Connection& c, const doc::EndpointId& id) {
    std::size_t& count = per_identity_[id.key];
    if (count >= limits_.max_per_identity) {
        if (count == 0) per_identity_.erase(id.key);
        refuse(c, "too many connections for this endpoint");
        return false;
    }
    ++count;
    c.id = id.key;
    c.deadline.reset();
    return true;
}

void RelayServer::handle_greeting(Connection& c, const RelayHeader& header, std::span<const std::uint8_t> payload) {
    switch (header.type) {
    case RelayFrame::Register: {
        auto request = parse_register(payload, c.challenge);
        if (!request) return refuse(c, request.error());
        if (!identify(c, request->id)) return;
        c.role = Connection::Role::Target;
        if (auto existing = targets_.find(request->id.key); existing != targets_.end()) {
            // The newest registration wins: the device reconnected after losing the old one.
            if (Connection* old = find(existing->second)) refuse(*old, "registered again from elsewhere");
        }
        targets_[request->id.key] = c.key;
        send(c, RelayFrame::Registered);
        log_line(fmt::format("registered {}", short_id(request->id.key)));
        return;
    }
    case RelayFrame::Connect: {
        auto request = parse_connect(payload, c.challenge);
        if (!request) return refuse(c, request.error());
        if (!identify(c, request->id)) return;
        c.role = Connection::Role::Client;
        const auto target = targets_.find(request->target.key);
        Connection* registration = target == targets_.end() ? nullptr : find(target->second);
        if (registration == nullptr || registration->closing || registration->dead)
            return refuse(c, "Target is not online");
        std::size_t waiting = 0;
        for (const auto& [session, pending] : pending_) waiting += pending.target == request->target.key ? 1 : 0;
        if (waiting >= limits_.max_pending_per_target || registration->pending() >= limits_.max_pending_bytes)
            return refuse(c, "Target is busy");
        std::uint64_t session = 0;
        do {
            randombytes_buf(&session, sizeof session);
        } while (session == 0 || pending_.contains(session));
        pending_[session] = Pending{c.key, request->target.key};
        c.session = session;
        c.deadline = Clock::now() + limits_.handshake_timeout;
        send(*registration, RelayFrame::Incoming, incoming_payload(IncomingSession{session, request->id}));
        log_line(fmt::format("{} asks for {}", short_id(request->id.key), short_id(request->target.key)));
        return;
    }
    case RelayFrame::Attach: {
        auto request = parse_attach(payload, c.challenge);
        if (!request) return refuse(c, request.error());
        const auto pending = pending_.find(request->session);
        if (pending == pending_.end() || pending->second.target != request->id.key) return refuse(c, "no such session");
        Connection* client = find(pending->second.client);
        pending_.erase(pending);
        if (client == nullptr || client->dead || client->closing) return refuse(c, "the client has left");
        if (!identify(c, request->id)) return;
        c.role = Connection::Role::Attached;
        c.paired = client->paired = true;
        c.partner = client->key;
        client->partner = c.key;
        client->session = 0;
        client->deadline.reset();
        send(c, RelayFrame::Paired);
        send(*client, RelayFrame::Paired);
        log_line(fmt::format("paired {} with {}", short_id(*client->id), short_id(request->id.key)));
        // The client may have sent its first bytes already.
        process_frames(*client);
        return;
    }
    case RelayFrame::Ping: send(c, RelayFrame::Pong); return;
    case RelayFrame::Pong: return;
    default: refuse(c, "identify first"); return;
    }
}

void RelayServer::send(Connection& c, RelayFrame type, std::span<const std::uint8_t> payload) {
    send_raw(c, relay_frame(type, payload));
}

void RelayServer::send_raw(Connection& c, std::span<const std::uint8_t> bytes) {
    if (c.dead) return;
    if (c.pending() + bytes.size() > limits_.max_pending_bytes + hard_pending_margin) {
        log_line("dropping a peer that does not read");
        c.dead = true;
        return;
    }
    if (c.output_position > 0 && c.output_position == c.output.size()) {
        c.output.clear();
        c.output_position = 0;
    }
    c.output.insert(c.output.end(), bytes.begin(), bytes.end());
    on_writable(c);
}

void RelayServer::on_writable(Connection& c) {
    while (c.pending() > 0) {
        const ssize_t sent =
            ::send(c.fd.get(), c.output.data() + c.output_position, c.pending(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) c.dead = true;
            break;
        }
        c.output_position += static_cast<std::size_t>(sent);
    }
    if (c.pending() == 0) {
        c.output.clear();
        c.output_position = 0;
        if (c.closing) c.dead = true;
    } else if (c.output_position > c.output.size() / 2) {
        c.output.erase(c.output.begin(), c.output.begin() + static_cast<std::ptrdiff_t>(c.output_position));
        c.output_position = 0;
    }
    update_interest(c);
    // Room again: the partner may read on.
    if (c.paired && c.pending() < limits_.max_pending_bytes) {
        if (Connection* partner = find(c.partner);
            partner != nullptr && !partner->dead && (partner->interest & EPOLLIN) == 0 && partner->input_length > 0) {
            process_frames(*partner);
        } else if (partner != nullptr) {
            update_interest(*partner);
        }
    }
}

void RelayServer::refuse(Connection& c, std::string_view text) {
    log_line(fmt::format("refused: {}", text));
    const auto kept = text.substr(0, max_refusal_text);
    send(c, RelayFrame::Refused, std::span(reinterpret_cast<const std::uint8_t*>(kept.data()), kept.size()));
    close_later(c);
}

void RelayServer::close_later(Connection& c) {
    if (c.dead || c.closing) return;
    c.closing = true;
    c.deadline = Clock::now() + closing_grace;
    if (c.pending() == 0) c.dead = true;
    update_interest(c);
}

void RelayServer::update_interest(Connection& c) {
    if (c.dead) return;
    std::uint32_t wanted = 0;
    bool readable = !c.closing && c.input_length < c.input.size();
    if (c.paired) {
        Connection* partner = find(c.partner);
        if (partner != nullptr && partner->pending() >= limits_.max_pending_bytes) readable = false;
    }
    if (readable || c.closing) wanted |= EPOLLIN;
    if (c.pending() > 0) wanted |= EPOLLOUT;
    if (wanted == c.interest) return;
    epoll_event event{};
    event.events = wanted;
    event.data.u64 = c.key;
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, c.fd.get(), &event);
    c.interest = wanted;
}

void RelayServer::sweep() {
    const auto now = Clock::now();
    for (auto& [key, c] : connections_) {
        if (c->dead) continue;
        if (c->deadline && now >= *c->deadline) {
            if (c->closing) {
                c->dead = true;
            } else if (c->role == Connection::Role::Client) {
                refuse(*c, "Target did not answer");
            } else {
                c->dead = true;
            }
            continue;
        }
        if (c->closing) continue;
        const auto silent = now - c->last_heard;
        if (silent >= limits_.idle_timeout) {
            c->dead = true;
        } else if (silent >= limits_.idle_timeout / 3 && !c->ping_outstanding &&
                   c->role != Connection::Role::Greeting) {
            c->ping_outstanding = true;
            send(*c, RelayFrame::Ping);
        }
    }
    std::vector<std::uint64_t> dead;
    for (const auto& [key, c] : connections_)
        if (c->dead) dead.push_back(key);
    for (auto key : dead) close_now(key);
}

void RelayServer::close_now(std::uint64_t key) {
    const auto it = connections_.find(key);
    if (it == connections_.end()) return;
    std::unique_ptr<Connection> c = std::move(it->second);
    connections_.erase(it);
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, c->fd.get(), nullptr);
    if (c->id) {
        if (auto count = per_identity_.find(*c->id); count != per_identity_.end() && --count->second == 0)
            per_identity_.erase(count);
    }
    if (c->session != 0) pending_.erase(c->session);
    if (c->role == Connection::Role::Target && c->id) {
        if (auto target = targets_.find(*c->id); target != targets_.end() && target->second == key) {
            targets_.erase(target);
            log_line(fmt::format("unregistered {}", short_id(*c->id)));
            // Clients still waiting for this target learn that it is gone.
            for (auto p = pending_.begin(); p != pending_.end();) {
                if (p->second.target != *c->id) {
                    ++p;
                    continue;
                }
                if (Connection* client = find(p->second.client)) {
                    client->session = 0;
                    send(*client, RelayFrame::PeerGone);
                    close_later(*client);
                }
                p = pending_.erase(p);
            }
        }
    }
    if (c->paired) {
        if (Connection* partner = find(c->partner); partner != nullptr && !partner->dead) {
            partner->paired = false;
            send(*partner, RelayFrame::PeerGone);
            close_later(*partner);
        }
    }
}

}  // namespace remote::device
