/*
 * Carries the RFB stream over a TCP socket: connect_tcp resolves a host and connects, and
 * TcpStream owns the socket from then on. Reads fill one buffer twice the largest view, with
 * begin_ and end_ marking the unread bytes; read_view hands out slices of it and read_exact drains
 * it before reading more. Calls interrupted by a signal are repeated, and errno values become
 * IoError kinds, so an expired receive timeout surfaces as WouldBlock.
 */
#include "rfb/tcp_stream.h"

#include <cerrno>
#include <cstring>
#include <string>

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace remote::rfb {
namespace {

// Twice the largest view, so a view can always be completed after compacting.
constexpr std::size_t kBufferBytes = 2 * kMaxViewBytes;

// Maps the errno values callers tell apart to their kinds and keeps the system's text; EAGAIN is
// what recv gives when SO_RCVTIMEO expires.
IoError os_error(int error)
{
    IoErrorKind kind = IoErrorKind::Other;
    switch (error) {
    case ECONNREFUSED: kind = IoErrorKind::ConnectionRefused; break;
    case ETIMEDOUT: kind = IoErrorKind::TimedOut; break;
    case EAGAIN: kind = IoErrorKind::WouldBlock; break;
    default: break;
    }
    return IoError{kind, std::strerror(error)};
}

IoError eof_error()
{
    return IoError{IoErrorKind::UnexpectedEof, kUnexpectedEofText};
}

// A connect interrupted by a signal goes on in the background; wait for its outcome.
int finish_interrupted_connect(int fd)
{
    pollfd p{fd, POLLOUT, 0};
    // A timeout of -1 waits until the socket is writable, which happens once the connect has
    // finished either way; signals restart the wait.
    while (::poll(&p, 1, -1) < 0) {
        if (errno != EINTR) return errno;
    }
    int error = 0;
    socklen_t len = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) < 0) return errno;
    return error;
}

}  // namespace

TcpStream::TcpStream(int fd) : fd_(fd), buffer_(kBufferBytes) {}

TcpStream::~TcpStream()
{
    if (fd_ >= 0) ::close(fd_);
}

IoResult<std::size_t> TcpStream::receive(std::uint8_t* out, std::size_t size)
{
    for (;;) {
        // Signals restart the call; a result of 0 is the peer closing the connection.
        ssize_t n = ::recv(fd_, out, size, 0);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return std::unexpected(os_error(errno));
    }
}

IoResult<std::span<const std::uint8_t>> TcpStream::read_view(std::size_t count)
{
    if (count > kMaxViewBytes) return invalid_data("read view too large");
    // Moves the unread bytes to the front only when the missing ones would not fit behind them.
    // With a 512 KiB buffer, begin_ at 400 KiB, end_ at 450 KiB and count 200 KiB, 600 > 512, so
    // the 50 KiB move to offset 0; count is at most half the buffer, so it then fits.
    if (buffered() < count && begin_ + count > buffer_.size()) {
        std::memmove(buffer_.data(), buffer_.data() + begin_, buffered());
        end_ -= begin_;
        begin_ = 0;
    }
    while (buffered() < count) {
        auto n = receive(buffer_.data() + end_, buffer_.size() - end_);
        // On failure begin_ is untouched and bytes already received stay counted in end_, so a
        // timed-out view consumes nothing and a later call still sees them.
        if (!n) return std::unexpected(std::move(n.error()));
        if (*n == 0) return std::unexpected(eof_error());
        end_ += *n;
    }
    std::span<const std::uint8_t> view(buffer_.data() + begin_, count);
    begin_ += count;
    // Once everything is consumed the next receive starts at offset 0; the data stays in place, so
    // the returned view remains readable.
    if (begin_ == end_) begin_ = end_ = 0;
    return view;
}

IoResult<void> TcpStream::read_exact(std::span<std::uint8_t> out)
{
    std::size_t done = std::min(out.size(), buffered());
    if (done > 0) std::memcpy(out.data(), buffer_.data() + begin_, done);
    begin_ += done;
    if (begin_ == end_) begin_ = end_ = 0;
    while (done < out.size()) {
        std::size_t left = out.size() - done;
        if (left >= buffer_.size()) {
            // Large reads go straight into the caller's memory.
            auto n = receive(out.data() + done, left);
            if (!n) return std::unexpected(std::move(n.error()));
            if (*n == 0) return std::unexpected(eof_error());
            done += *n;
            continue;
        }
        // Smaller remainders go through the buffer; extra bytes one receive brings stay there for
        // later reads.
        auto view = read_view(std::min(left, kMaxViewBytes));
        if (!view) return std::unexpected(std::move(view.error()));
        std::memcpy(out.data() + done, view->data(), view->size());
        done += view->size();
    }
    return {};
}

IoResult<void> TcpStream::write_all(std::span<const std::uint8_t> bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL makes a closed peer an EPIPE error instead of a SIGPIPE signal; partial
        // sends continue where they stopped.
        ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_error(errno));
        }
        if (n == 0) return std::unexpected(IoError{IoErrorKind::Other, "failed to write whole buffer"});
        done += static_cast<std::size_t>(n);
    }
    return {};
}

IoResult<void> TcpStream::set_read_timeout(std::optional<std::chrono::milliseconds> timeout)
{
    timeval tv{};
    if (timeout) {
        // An all-zero timeval, kept when timeout is empty, makes SO_RCVTIMEO wait without limit,
        // so shorter durations are raised to 1 ms; 2500 ms becomes 2 s and 500000 µs.
        auto ms = std::max<std::int64_t>(timeout->count(), 1);
        tv.tv_sec = ms / 1000;
        tv.tv_usec = (ms % 1000) * 1000;
    }
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) < 0) return std::unexpected(os_error(errno));
    return {};
}

IoResult<std::unique_ptr<TcpStream>> connect_tcp(std::string_view host, std::uint16_t port)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string host_text(host);
    const std::string port_text = std::to_string(port);
    int rc = ::getaddrinfo(host_text.c_str(), port_text.c_str(), &hints, &found);
    // A name that yields no address, whether reported as an error or as an empty list, gets one
    // fixed text.
    if (rc == EAI_NONAME || rc == EAI_NODATA || (rc == 0 && found == nullptr)) {
        if (found) ::freeaddrinfo(found);
        return std::unexpected(IoError{IoErrorKind::Other, "could not resolve to any addresses"});
    }
    if (rc != 0) {
        // EAI_SYSTEM leaves the cause in errno; other codes have their own text.
        IoError error = rc == EAI_SYSTEM ? os_error(errno) : IoError{IoErrorKind::Other, ::gai_strerror(rc)};
        return std::unexpected(std::move(error));
    }
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, &::freeaddrinfo);

    IoError last;
    for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
        int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            last = os_error(errno);
            continue;
        }
        int error = ::connect(fd, a->ai_addr, a->ai_addrlen) == 0 ? 0 : errno;
        // An interrupted connect keeps going and cannot be restarted, so its outcome is awaited
        // instead.
        if (error == EINTR) error = finish_interrupted_connect(fd);
        if (error != 0) {
            last = os_error(error);
            ::close(fd);
            continue;
        }
        int one = 1;
        (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // best effort
        // The TcpStream now owns fd and closes it when destroyed; addresses frees the list on
        // every return.
        return std::make_unique<TcpStream>(fd);
    }
    return std::unexpected(std::move(last));
}

}  // namespace remote::rfb
