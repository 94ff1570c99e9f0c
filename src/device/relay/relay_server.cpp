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
// A paired connection's buffer holds one whole data frame.
constexpr std::size_t input_capacity = relay_header_size + max_relay_payload;
// Before pairing a peer may only send requests, pings and pongs: the largest is a refusal
// text, so nothing bigger is buffered for a connection that has not earned a session.
constexpr std::size_t greeting_capacity = relay_header_size + max_refusal_text + 64;
// A frame is forwarded while the queue is under the limit, so it may end one data frame
// over it; the rest covers pongs and notices. A peer that lets more queue up is cut off.
constexpr std::size_t hard_pending_margin = input_capacity + 4096;
// How long a connection being closed may take to receive its last frames.
constexpr std::chrono::milliseconds closing_grace{2000};
// How often deadlines are checked; also the longest the loop sleeps.
constexpr int loop_tick_ms = 200;
constexpr std::chrono::milliseconds sweep_interval{100};
// Reads of one connection per event, so a fast sender cannot starve the other routes.
constexpr int max_reads_per_event = 8;
// An emptied output buffer bigger than this is given back once its route has been quiet
// for the age below.
constexpr std::size_t kept_output_capacity = 64 * 1024;
constexpr std::chrono::seconds idle_buffer_age{2};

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

// IPv4 addresses (also as mapped into IPv6) count one by one; IPv6 by /64, the block one
// site or machine is usually given.
RelayServer::AddressKey address_key(const sockaddr_storage& from) {
    RelayServer::AddressKey key{};
    if (from.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(from);
        key[10] = key[11] = 0xff;
        std::memcpy(key.data() + 12, &v4.sin_addr, 4);
    } else if (from.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(from);
        std::memcpy(key.data(), &v6.sin6_addr, 16);
        if (!IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) std::fill(key.begin() + 8, key.end(), 0);
    }
    return key;
}

// A refusal to a socket the relay does not keep: one try, never waiting.
void refuse_at_door(int fd, std::string_view text) {
    const Bytes refusal =
        relay_frame(RelayFrame::Refused, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    [[maybe_unused]] auto sent = ::send(fd, refusal.data(), refusal.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

}  // namespace

std::size_t connection_memory_bound(const RelayLimits& limits) {
    // The record, its map node and what the allocator keeps around the two buffers: about
    // 6 KiB a connection measured with every connection back-pressured.
    constexpr std::size_t overhead = 8 * 1024;
    return input_capacity + limits.max_pending_bytes + hard_pending_margin + overhead;
}

struct RelayServer::Connection {
    enum class Role { Greeting, Target, Client, Attached };

    std::uint64_t key = 0;
    platform::UniqueFd fd;
    AddressKey address{};
    Role role = Role::Greeting;
    Challenge challenge{};
    std::optional<Id> id;
    Bytes input = Bytes(greeting_capacity);
    std::size_t input_length = 0;
    Bytes output;
    std::size_t output_position = 0;
    std::uint64_t partner = 0;  // the other end of a paired route
    std::uint64_t session = 0;  // a client's session while it waits
    bool paired = false;
    bool closing = false;
    bool dead = false;
    bool ping_outstanding = false;
    // Frames wait in `input` until the partner's queue drains.
    bool held = false;
    // The peer hung up: nothing more is written to it, it has left the epoll set, and it
    // goes once the whole frames it sent before are forwarded.
    bool hung_up = false;
    bool eof = false;
    std::optional<Clock::time_point> deadline;
    Clock::time_point last_heard;
    // Since accept for a greeting; since registering or its last paired session for a target.
    Clock::time_point idle_since;
    // The last time queued output moved.
    Clock::time_point last_progress;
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
            // Looked up for each event: an earlier one may have closed this connection.
            Connection* c = find(key);
            if (c == nullptr || c->dead) continue;
            if (events[i].events & (EPOLLERR | EPOLLHUP)) {
                // Gone both ways: keep what it sent, forward the whole frames, then close.
                c->hung_up = true;
                read_input(*c);
                continue;
            }
            if (events[i].events & EPOLLIN) read_input(*c);
            if (!c->dead && (events[i].events & EPOLLOUT)) on_writable(*c);
        }
        const auto now = Clock::now();
        if (now - last_sweep_ >= sweep_interval) {
            last_sweep_ = now;
            sweep();
        }
        reap();
    }
}

RelayServer::Connection* RelayServer::find(std::uint64_t key) {
    const auto it = connections_.find(key);
    return it == connections_.end() ? nullptr : it->second.get();
}

bool RelayServer::partner_full(const Connection& c) {
    if (!c.paired) return false;
    const Connection* partner = find(c.partner);
    return partner != nullptr && partner->pending() >= limits_.max_pending_bytes;
}

void RelayServer::accept_all() {
    for (;;) {
        sockaddr_storage from{};
        socklen_t from_length = sizeof from;
        platform::UniqueFd fd(
            ::accept4(listener_.get(), reinterpret_cast<sockaddr*>(&from), &from_length, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!fd) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) log_line(fmt::format("accept failed: {}", system_text(errno)));
            return;
        }
        const AddressKey address = address_key(from);
        if (const auto it = per_address_.find(address);
            it != per_address_.end() && it->second >= limits_.max_per_address) {
            refuse_at_door(fd.get(), "too many connections from this address");
            continue;
        }
        reap();
        if (connections_.size() >= limits_.max_connections && !evict_one()) {
            refuse_at_door(fd.get(), "relay is full");
            continue;
        }
        const int one = 1;
        ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (limits_.socket_buffer > 0) {
            const int size = static_cast<int>(std::min<std::size_t>(limits_.socket_buffer, 64 * 1024 * 1024));
            ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
            ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        }
        auto c = std::make_unique<Connection>();
        c->key = next_key_++;
        c->fd = std::move(fd);
        c->address = address;
        c->last_heard = c->idle_since = c->last_progress = Clock::now();
        c->deadline = c->last_heard + limits_.handshake_timeout;
        randombytes_buf(c->challenge.data(), c->challenge.size());
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = c->key;
        c->interest = EPOLLIN;
        ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, c->fd.get(), &event);
        ++per_address_[address];
        Connection& added = *c;
        connections_.emplace(c->key, std::move(c));
        send(added, RelayFrame::Challenge, added.challenge);
    }
}

bool RelayServer::evict_one() {
    Connection* victim = nullptr;
    const auto rank = [](const Connection& c) { return c.role == Connection::Role::Greeting ? 0 : 1; };
    for (const auto& [key, c] : connections_) {
        if (c->dead || c->closing || c->paired) continue;
        if (c->role != Connection::Role::Greeting && c->role != Connection::Role::Target) continue;
        if (victim == nullptr || rank(*c) < rank(*victim) ||
            (rank(*c) == rank(*victim) && c->idle_since < victim->idle_since))
            victim = c.get();
    }
    if (victim == nullptr) return false;
    log_line("relay is full: closing the longest idle unpaired connection");
    send(*victim, RelayFrame::Refused, Bytes{'r', 'e', 'l', 'a', 'y', ' ', 'i', 's', ' ', 'f', 'u', 'l', 'l'});
    close_now(victim->key);
    return true;
}

void RelayServer::read_input(Connection& c) {
    if (c.closing) {
        // Nothing more is read from a connection on its way out; drain it until it hangs up.
        char sink[4096];
        ssize_t got = 0;
        while ((got = ::recv(c.fd.get(), sink, sizeof sink, MSG_DONTWAIT)) > 0) {}
        if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) || c.hung_up) drop(c);
        return;
    }
    // A peer that hung up is out of the loop: what it left in the socket is read here, in full.
    for (int reads = 0;
         !c.held && !c.eof && c.input_length < c.input.size() && (c.hung_up || reads < max_reads_per_event); ++reads) {
        const ssize_t got =
            ::recv(c.fd.get(), c.input.data() + c.input_length, c.input.size() - c.input_length, MSG_DONTWAIT);
        if (got < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            c.eof = c.hung_up = true;
            break;
        }
        if (got == 0) {
            c.eof = c.hung_up = true;
            break;
        }
        c.input_length += static_cast<std::size_t>(got);
        c.last_heard = Clock::now();
        c.ping_outstanding = false;
        process_frames(c);
        if (c.dead || c.closing) return;
    }
    settle(c);
}

void RelayServer::settle(Connection& c) {
    if (c.dead) return;
    if (c.hung_up) {
        ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, c.fd.get(), nullptr);
        c.interest = 0;
        c.output.clear();
        c.output_position = 0;
        // Not held back: everything it sent has been read and its whole frames forwarded.
        if (!c.held) drop(c);
        return;
    }
    update_interest(c);
}

void RelayServer::process_frames(Connection& c) {
    std::size_t used = 0;
    c.held = false;
    while (!c.dead && !c.closing) {
        if (partner_full(c)) {
            c.held = true;
            break;
        }
        const std::size_t available = c.input_length - used;
        if (available < relay_header_size) break;
        auto header = parse_relay_header(std::span(c.input).subspan(used, relay_header_size));
        if (!header) {
            log_line(fmt::format("dropping a peer: {}", header.error()));
            drop(c);
            break;
        }
        const std::size_t size = relay_header_size + header->length;
        if (size > c.input.size()) {
            // Only a paired connection may send data frames; nothing else is this big.
            if (c.role == Connection::Role::Greeting) {
                refuse(c, "identify first");
            } else {
                log_line("dropping a peer: unexpected frame");
                drop(c);
            }
            break;
        }
        if (available < size) break;
        handle_frame(c, *header, std::span(c.input).subspan(used, size));
        used += size;
        if (c.paired && c.input.size() < input_capacity) c.input.resize(input_capacity);
    }
    if (used > 0 && !c.dead) {
        std::memmove(c.input.data(), c.input.data() + used, c.input_length - used);
        c.input_length -= used;
    }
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
    drop(c);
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
        c.idle_since = Clock::now();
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
        // Both now carry data frames. This connection's buffer grows once its frame is
        // handled (the payload being read lies in it); the client's is not in use here.
        client->input.resize(input_capacity);
        if (auto registration = targets_.find(request->id.key); registration != targets_.end())
            if (Connection* target = find(registration->second)) target->idle_since = Clock::now();
        send(c, RelayFrame::Paired);
        send(*client, RelayFrame::Paired);
        log_line(fmt::format("paired {} with {}", short_id(*client->id), short_id(request->id.key)));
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
    if (c.dead || c.hung_up) return;
    const std::size_t hard_limit = limits_.max_pending_bytes + hard_pending_margin;
    if (c.pending() + bytes.size() > hard_limit) {
        log_line("dropping a peer that does not read");
        drop(c);
        return;
    }
    if (c.pending() == 0) {
        // The common case: the socket takes it all and nothing is copied.
        c.output.clear();
        c.output_position = 0;
        const auto sent = write_some(c, bytes);
        if (!sent) return;
        bytes = bytes.subspan(*sent);
        if (bytes.empty()) return;
    }
    // Sent bytes are dropped before the buffer grows, so it never holds more than the limit.
    if (c.output.size() + bytes.size() > c.output.capacity() && c.output_position > 0) {
        c.output.erase(c.output.begin(), c.output.begin() + static_cast<std::ptrdiff_t>(c.output_position));
        c.output_position = 0;
    }
    const std::size_t needed = c.output.size() + bytes.size();
    if (needed > c.output.capacity()) c.output.reserve(std::min(std::max(needed, 2 * c.output.capacity()), hard_limit));
    c.output.insert(c.output.end(), bytes.begin(), bytes.end());
    update_interest(c);
}

std::optional<std::size_t> RelayServer::write_some(Connection& c, std::span<const std::uint8_t> bytes) {
    for (;;) {
        const ssize_t sent = ::send(c.fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent >= 0) {
            c.last_progress = Clock::now();
            return static_cast<std::size_t>(sent);
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        drop(c);
        return std::nullopt;
    }
}

void RelayServer::flush(Connection& c) {
    while (c.pending() > 0) {
        const auto sent = write_some(c, {c.output.data() + c.output_position, c.pending()});
        if (!sent) return;
        if (*sent == 0) break;
        c.output_position += *sent;
    }
    if (c.pending() == 0) {
        // Kept while the route is busy (the sweep gives it back once idle): freeing and
        // faulting it in again at every burst costs more than the bytes themselves.
        c.output.clear();
        c.output_position = 0;
        if (c.closing) {
            drop(c);
            return;
        }
    } else if (c.output_position > c.output.size() / 2) {
        c.output.erase(c.output.begin(), c.output.begin() + static_cast<std::ptrdiff_t>(c.output_position));
        c.output_position = 0;
    }
    update_interest(c);
}

void RelayServer::on_writable(Connection& c) {
    flush(c);
    if (c.dead || !c.paired) return;
    // Room again: the partner held back for this queue goes on with the frames it has.
    // Waiting for half the room keeps the two from switching at every frame.
    Connection* partner = find(c.partner);
    if (partner == nullptr || partner->dead || !partner->held || c.pending() > limits_.max_pending_bytes / 2) return;
    process_frames(*partner);
    if (partner->dead || partner->closing) return;
    if (partner->hung_up && !partner->held) {
        read_input(*partner);
    } else {
        update_interest(*partner);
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
    c.held = false;
    c.deadline = Clock::now() + closing_grace;
    if (c.pending() == 0 || c.hung_up) {
        drop(c);
        return;
    }
    update_interest(c);
}

void RelayServer::drop(Connection& c) {
    if (c.dead) return;
    c.dead = true;
    dropped_.push_back(c.key);
}

void RelayServer::update_interest(Connection& c) {
    if (c.dead || c.hung_up) return;
    std::uint32_t wanted = 0;
    if (c.closing || (!c.held && c.input_length < c.input.size())) wanted |= EPOLLIN;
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
            if (!c->closing && c->role == Connection::Role::Client) {
                refuse(*c, "Target did not answer");
            } else {
                drop(*c);
            }
            continue;
        }
        if (c->closing || c->hung_up) continue;
        if (c->pending() == 0 && c->output.capacity() > kept_output_capacity &&
            now - c->last_progress >= idle_buffer_age)
            Bytes().swap(c->output);
        if (c->pending() > 0 && now - c->last_progress >= limits_.stalled_timeout) {
            log_line("dropping a peer that does not read");
            drop(*c);
            continue;
        }
        if (c->role == Connection::Role::Target && now - c->idle_since >= limits_.unpaired_timeout) {
            refuse(*c, "registration expired: register again");
            continue;
        }
        const auto silent = now - c->last_heard;
        if (silent >= limits_.idle_timeout) {
            drop(*c);
        } else if (silent >= limits_.idle_timeout / 3 && !c->ping_outstanding &&
                   c->role != Connection::Role::Greeting) {
            c->ping_outstanding = true;
            send(*c, RelayFrame::Ping);
        }
    }
}

void RelayServer::reap() {
    // close_now may drop more (a target's waiting clients), so take the list each round.
    while (!dropped_.empty()) {
        std::vector<std::uint64_t> keys;
        keys.swap(dropped_);
        for (auto key : keys) close_now(key);
    }
}

void RelayServer::close_now(std::uint64_t key) {
    const auto it = connections_.find(key);
    if (it == connections_.end()) return;
    std::unique_ptr<Connection> c = std::move(it->second);
    connections_.erase(it);
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, c->fd.get(), nullptr);
    if (auto count = per_address_.find(c->address); count != per_address_.end() && --count->second == 0)
        per_address_.erase(count);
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
