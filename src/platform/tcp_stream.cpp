/*
 * Implements Stream over a non-blocking TCP socket with a fixed read buffer twice the largest
 * view. Reads serve buffered bytes first, refill the buffer one recv at a time, and move the
 * unread bytes to the front when a view would run past the end; read_exact bypasses the buffer for
 * requests at least its size. The waits in receive, write_all and connect_one go through poll_for,
 * which weighs the per-call read or write timeout against the connection-wide deadline and chooses
 * the error by which one ran out. connect_tcp resolves a name and tries its addresses in order.
 */
#include "platform/tcp_stream.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/os_error.h"
#include "platform/result.h"

namespace remote::platform {
namespace {

using Clock = TcpStream::Clock;

// Twice the largest view, so a view can always be completed after compacting.
constexpr std::size_t kBufferBytes = 2 * kMaxViewBytes;

// Only the errno values the callers tell apart get their own kind; every other value is Other. The
// text comes from os_error_text in each case.
IoError os_error(int error) {
    IoErrorKind kind = IoErrorKind::Other;
    switch (error) {
    case ECONNREFUSED: kind = IoErrorKind::ConnectionRefused; break;
    case ETIMEDOUT: kind = IoErrorKind::TimedOut; break;
    case EAGAIN: kind = IoErrorKind::WouldBlock; break;
    default: break;
    }
    return IoError{kind, os_error_text(error)};
}

// The end of the stream, reached before (Closed) or after the first byte of a read.
IoError eof_error(bool inside_read) {
    if (!inside_read) return IoError{IoErrorKind::Closed, kClosedText};
    return IoError{IoErrorKind::UnexpectedEof, kUnexpectedEofText};
}

IoError timed_out() {
    return IoError{IoErrorKind::TimedOut, kTimedOutText};
}

// Waits for `events` on `fd` for at most `timeout` and at most until `deadline`. Running
// past the deadline fails with TimedOut; running out of `timeout` first fails with `expired`.
[[nodiscard]] IoResult<void> poll_for(int fd, short events, std::optional<std::chrono::milliseconds> timeout,
                                      std::optional<Clock::time_point> deadline, IoErrorKind expired) {
    // start is fixed once, so the timeout bounds the whole wait across EINTR retries, while now is
    // taken fresh on each pass.
    const auto start = Clock::now();
    for (;;) {
        const auto now = Clock::now();
        std::optional<Clock::time_point> until;
        bool deadline_binds = false;
        if (timeout) until = start + *timeout;
        // The nearer limit wins, and on a tie the deadline binds, so the caller sees TimedOut.
        // Example: with a 500 ms timeout and a deadline 200 ms away, until is the deadline.
        if (deadline && (!until || *deadline <= *until)) until = deadline, deadline_binds = true;
        int wait_ms = -1;
        if (until) {
            if (now >= *until) {
                if (deadline_binds) return std::unexpected(timed_out());
                // Only a timeout that ran out first reaches here. It reports `expired`; WouldBlock
                // goes through os_error(EAGAIN) to get the operating system's text.
                if (expired == IoErrorKind::TimedOut) return std::unexpected(timed_out());
                return std::unexpected(os_error(EAGAIN));
            }
            // Rounded up, so the wait never ends a moment early and spins.
            wait_ms = static_cast<int>(std::min<std::int64_t>(
                std::chrono::ceil<std::chrono::milliseconds>(*until - now).count(), 24 * 3600 * 1000));
        }
        pollfd p{fd, events, 0};
        // With neither limit set, wait_ms stays -1 and poll waits without end.
        const int ready = ::poll(&p, 1, wait_ms);
        if (ready > 0) return {};
        // A zero return (time up) and EINTR both loop back, where the limit checks decide whether
        // to wait again or fail.
        if (ready < 0 && errno != EINTR) return std::unexpected(os_error(errno));
    }
}

}  // namespace

// buffer_ gets its full size once; begin_ and end_ mark the unread bytes inside it.
TcpStream::TcpStream(UniqueFd fd) : fd_(std::move(fd)), buffer_(kBufferBytes) {
    const int flags = ::fcntl(fd_.get(), F_GETFL);
    // If reading the flags fails, the socket is left as it was; recv and send still pass
    // MSG_DONTWAIT, so neither blocks either way.
    if (flags >= 0) (void)::fcntl(fd_.get(), F_SETFL, flags | O_NONBLOCK);
    int one = 1;
    (void)::setsockopt(fd_.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // best effort
}

// Only the connection is shut down; the descriptor itself is not closed here.
void TcpStream::shutdown() {
    (void)::shutdown(fd_.get(), SHUT_RDWR);
}

IoResult<void> TcpStream::wait_for(short events, std::optional<std::chrono::milliseconds> timeout,
                                   IoErrorKind expired) {
    return poll_for(fd_.get(), events, timeout, deadline_, expired);
}

IoResult<std::size_t> TcpStream::receive(std::uint8_t* out, std::size_t size) {
    for (;;) {
        // The deadline is checked before every attempt, so a peer trickling bytes cannot stretch a
        // read past it.
        if (deadline_ && Clock::now() >= *deadline_) return std::unexpected(timed_out());
        ssize_t n = ::recv(fd_.get(), out, size, MSG_DONTWAIT);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(os_error(errno));
        // No data yet: wait up to the read timeout (WouldBlock when it runs out) or the deadline
        // (TimedOut), then try recv again.
        REMOTE_TRY(wait_for(POLLIN, read_timeout_, IoErrorKind::WouldBlock));
    }
}

IoResult<std::span<const std::uint8_t>> TcpStream::read_view(std::size_t count) {
    if (count > kMaxViewBytes) return invalid_data(kReadViewTooLargeText);
    // Compacts only when the missing bytes would overrun the buffer. Example: begin_ 400000, 10
    // bytes buffered, count 200000: 600000 > 524288, so the 10 bytes move to the front. Because
    // count is at most half the buffer, the rest then always fits.
    if (buffered() < count && begin_ + count > buffer_.size()) {
        std::memmove(buffer_.data(), buffer_.data() + begin_, buffered());
        end_ -= begin_;
        begin_ = 0;
    }
    while (buffered() < count) {
        REMOTE_TRY_ASSIGN(auto n, receive(buffer_.data() + end_, buffer_.size() - end_));
        // Zero bytes means the peer ended the stream: Closed if nothing of this view had arrived,
        // UnexpectedEof if part had. On a WouldBlock failure nothing is consumed, and the bytes
        // already received stay buffered for the next call.
        if (n == 0) return std::unexpected(eof_error(buffered() > 0));
        end_ += n;
    }
    std::span<const std::uint8_t> view(buffer_.data() + begin_, count);
    begin_ += count;
    // Resetting an emptied buffer to its start spares later views a compaction.
    if (begin_ == end_) begin_ = end_ = 0;
    return view;
}

IoResult<void> TcpStream::read_exact(std::span<std::uint8_t> out) {
    // Buffered bytes come first, since they precede anything still in the socket.
    std::size_t done = std::min(out.size(), buffered());
    if (done > 0) std::memcpy(out.data(), buffer_.data() + begin_, done);
    begin_ += done;
    if (begin_ == end_) begin_ = end_ = 0;
    while (done < out.size()) {
        std::size_t left = out.size() - done;
        // The buffer is always empty here, because the copy above either filled `out` or took
        // every buffered byte. A remainder of at least the 524288-byte buffer is received straight
        // into `out`.
        if (left >= buffer_.size()) {
            // Large reads go straight into the caller's memory.
            REMOTE_TRY_ASSIGN(auto n, receive(out.data() + done, left));
            // An end of stream before any byte of `out` is Closed, and after one it is
            // UnexpectedEof.
            if (n == 0) return std::unexpected(eof_error(done > 0));
            done += n;
            continue;
        }
        auto view = read_view(std::min(left, kMaxViewBytes));
        // Once part of `out` is filled, inside_message turns a Closed from the view into
        // UnexpectedEof; other errors pass through unchanged.
        if (!view) return std::unexpected(done > 0 ? inside_message(std::move(view.error())) : std::move(view.error()));
        std::memcpy(out.data() + done, view->data(), view->size());
        done += view->size();
    }
    return {};
}

IoResult<void> TcpStream::write_all(std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // As in receive, the deadline is checked before each send, so a slow peer cannot stretch a
        // write past it.
        if (deadline_ && Clock::now() >= *deadline_) return std::unexpected(timed_out());
        // MSG_NOSIGNAL makes a closed peer fail the send with an error instead of raising SIGPIPE.
        ssize_t n = ::send(fd_.get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(os_error(errno));
            // A peer that stops taking bytes must not hold the writer forever.
            REMOTE_TRY(wait_for(POLLOUT, write_timeout_, IoErrorKind::TimedOut));
            continue;
        }
        if (n == 0) return std::unexpected(IoError{IoErrorKind::Other, "failed to write whole buffer"});
        // Partial sends are normal: done advances, and the rest goes on the next pass.
        done += static_cast<std::size_t>(n);
    }
    return {};
}

IoResult<bool> TcpStream::wait_readable(std::chrono::milliseconds timeout, int wake_fd) {
    // Bytes already buffered count as readable even when the socket itself has none.
    if (buffered() > 0) return true;
    pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {wake_fd, POLLIN, 0}};
    int ready;
    do {
        // A negative timeout is treated as zero, so poll returns at once. EINTR restarts the wait
        // with the full timeout again.
        ready = ::poll(fds, 2, static_cast<int>(std::max<std::int64_t>(timeout.count(), 0)));
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) return std::unexpected(os_error(errno));
    // A closed or failed socket is "readable": the read that follows reports it.
    return (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

IoResult<void> TcpStream::set_read_timeout(std::optional<std::chrono::milliseconds> timeout) {
    // The value is only stored here; receive passes it to each wait for incoming bytes.
    read_timeout_ = timeout;
    return {};
}

namespace {

// One non-blocking connect attempt, bounded by the deadline when there is one.
[[nodiscard]] IoResult<UniqueFd> connect_one(const addrinfo& a, std::optional<Clock::time_point> deadline) {
    // The socket is created non-blocking, so connect returns at once instead of waiting for the
    // handshake. SOCK_CLOEXEC keeps the socket out of child processes.
    UniqueFd fd(::socket(a.ai_family, a.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a.ai_protocol));
    if (!fd) return std::unexpected(os_error(errno));
    if (::connect(fd.get(), a.ai_addr, a.ai_addrlen) == 0) return fd;
    // EINTR is treated like EINPROGRESS: the attempt is awaited below.
    if (errno != EINPROGRESS && errno != EINTR) return std::unexpected(os_error(errno));
    // Writability marks the attempt as finished, whether or not it succeeded. Without a deadline,
    // only the operating system limits this wait.
    REMOTE_TRY(poll_for(fd.get(), POLLOUT, std::nullopt, deadline, IoErrorKind::TimedOut));
    int error = 0;
    socklen_t len = sizeof error;
    // SO_ERROR is 0 when the connection succeeded; otherwise it is the errno the attempt failed
    // with, such as ECONNREFUSED.
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &len) < 0) return std::unexpected(os_error(errno));
    if (error != 0) return std::unexpected(os_error(error));
    return fd;
}

}  // namespace

IoResult<UniqueFd> connect_tcp(std::string_view host, std::uint16_t port, std::optional<Clock::time_point> deadline) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // The port is passed as digits, so no service-name lookup takes place.
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string host_text(host);
    const std::string port_text = std::to_string(port);
    int rc = ::getaddrinfo(host_text.c_str(), port_text.c_str(), &hints, &found);
    // A name with no address, and a successful lookup that returned an empty list, both become
    // Unresolved with the shared text.
    if (rc == EAI_NONAME || rc == EAI_NODATA || (rc == 0 && found == nullptr)) {
        if (found) ::freeaddrinfo(found);
        return std::unexpected(IoError{IoErrorKind::Unresolved, kUnresolvedText});
    }
    if (rc != 0) {
        // EAI_SYSTEM leaves the real cause in errno; other codes use getaddrinfo's own message.
        IoError error = rc == EAI_SYSTEM ? os_error(errno) : IoError{IoErrorKind::Other, ::gai_strerror(rc)};
        return std::unexpected(std::move(error));
    }
    // From here on, the list is freed on every return path.
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, &::freeaddrinfo);

    // last starts as Other with an empty message. The list is non-empty here, so at least one
    // attempt overwrites it.
    IoError last;
    for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
        auto fd = connect_one(*a, deadline);
        if (!fd) {
            last = std::move(fd.error());
            // Once the shared deadline has passed, later addresses could only time out at once, so
            // the loop stops with that TimedOut error.
            if (last.kind == IoErrorKind::TimedOut && deadline && Clock::now() >= *deadline) break;
            continue;
        }
        return std::move(*fd);
    }
    return std::unexpected(std::move(last));
}

}  // namespace remote::platform
