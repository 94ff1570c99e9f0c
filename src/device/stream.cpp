#include "device/stream.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

namespace remote::device {

namespace {
std::string system_text(int error) {
    return std::system_category().message(error);
}
}  // namespace

std::unexpected<Failure> fail(FailureKind kind, std::string text) {
    return std::unexpected(Failure{kind, std::move(text)});
}

Result<void> MemoryStream::read_exact(std::span<std::uint8_t> out) {
    if (out.empty()) return {};
    if (remaining() == 0) return fail(FailureKind::Closed, "stream closed");
    if (remaining() < out.size()) {
        position_ = input_.size();
        return fail(FailureKind::Eof, "unexpected end of stream");
    }
    std::memcpy(out.data(), input_.data() + position_, out.size());
    position_ += out.size();
    return {};
}

Result<void> MemoryStream::write_all(std::span<const std::uint8_t> bytes) {
    put_bytes(written_, bytes);
    return {};
}

Result<void> SocketStream::read_exact(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t got = ::recv(fd_.get(), out.data() + done, out.size() - done, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return fail(FailureKind::TimedOut, "connection timed out");
            return fail(FailureKind::Io, system_text(errno));
        }
        if (got == 0) {
            if (done == 0) return fail(FailureKind::Closed, "connection closed");
            return fail(FailureKind::Eof, "unexpected end of stream");
        }
        done += static_cast<std::size_t>(got);
    }
    return {};
}

Result<void> SocketStream::write_all(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const ssize_t sent = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return fail(FailureKind::TimedOut, "connection timed out");
            return fail(FailureKind::Io, system_text(errno));
        }
        bytes = bytes.subspan(static_cast<std::size_t>(sent));
    }
    return {};
}

void SocketStream::shutdown() {
    ::shutdown(fd_.get(), SHUT_RDWR);
}

void put_u32(Bytes& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

void put_u64(Bytes& out, std::uint64_t value) {
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

std::uint32_t get_u32(const std::uint8_t* in) {
    return std::uint32_t{in[0]} << 24 | std::uint32_t{in[1]} << 16 | std::uint32_t{in[2]} << 8 | in[3];
}

std::uint64_t get_u64(const std::uint8_t* in) {
    return std::uint64_t{get_u32(in)} << 32 | get_u32(in + 4);
}

std::expected<HostPort, std::string> parse_host_port(std::string_view text, bool allow_any_port) {
    const auto malformed = [&] { return std::unexpected(fmt::format("relay address '{}' is not host:port", text)); };
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos || colon == 0) return malformed();
    std::string_view host = text.substr(0, colon);
    const std::string_view port_text = text.substr(colon + 1);
    if (host.front() == '[') {
        if (host.size() < 3 || host.back() != ']') return malformed();
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string_view::npos) {
        return malformed();
    }
    unsigned port = 0;
    const auto [end, error] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (port_text.empty() || error != std::errc() || end != port_text.data() + port_text.size() || port > 65535 ||
        (port == 0 && !allow_any_port)) {
        return malformed();
    }
    return HostPort{std::string(host), static_cast<std::uint16_t>(port)};
}

std::expected<HostPort, std::string> relay_address_from_environment(bool allow_any_port) {
    const char* value = std::getenv("VELTO_RELAY");
    if (value == nullptr || *value == '\0')
        return std::unexpected("VELTO_RELAY is not set: give the relay's address as host:port");
    auto parsed = parse_host_port(value, allow_any_port);
    if (!parsed) return std::unexpected(fmt::format("VELTO_RELAY: {}", parsed.error()));
    return parsed;
}

Result<platform::UniqueFd> connect_tcp(const HostPort& address, std::chrono::milliseconds timeout,
                                       std::optional<std::chrono::milliseconds> read_timeout) {
    const std::string where = fmt::format("{}:{}", address.host, address.port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(address.port);
    if (const int error = ::getaddrinfo(address.host.c_str(), port.c_str(), &hints, &found); error != 0)
        return fail(FailureKind::Io, fmt::format("cannot reach the relay at {}: {}", where, ::gai_strerror(error)));
    std::string last = "no address";
    for (addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
        platform::UniqueFd fd(
            ::socket(entry->ai_family, entry->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, entry->ai_protocol));
        if (!fd) {
            last = system_text(errno);
            continue;
        }
        int error = 0;
        if (::connect(fd.get(), entry->ai_addr, entry->ai_addrlen) != 0) {
            if (errno != EINPROGRESS) {
                last = system_text(errno);
                continue;
            }
            pollfd waiting{fd.get(), POLLOUT, 0};
            const int ready = ::poll(&waiting, 1, static_cast<int>(timeout.count()));
            if (ready <= 0) {
                last = ready == 0 ? "connection timed out" : system_text(errno);
                continue;
            }
            socklen_t length = sizeof error;
            ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length);
            if (error != 0) {
                last = system_text(error);
                continue;
            }
        }
        ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
        const int one = 1;
        ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (read_timeout) {
            timeval limit{static_cast<time_t>(read_timeout->count() / 1000),
                          static_cast<suseconds_t>(read_timeout->count() % 1000 * 1000)};
            ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        }
        ::freeaddrinfo(found);
        return fd;
    }
    ::freeaddrinfo(found);
    return fail(FailureKind::Io, fmt::format("cannot reach the relay at {}: {}", where, last));
}

}  // namespace remote::device
