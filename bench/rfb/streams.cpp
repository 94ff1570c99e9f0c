/*
 * Builds ready-made FramebufferUpdate messages in memory and serves them from a one-client
 * loopback RFB server on its own thread. Each stream function fills a Writer with an update
 * header, rectangle headers and pixel data, and returns the bytes with the count of display bytes
 * they paint. ReplayServer binds, learns its port and starts serve(), which does the handshake and
 * then sends the same update bytes in answer to each update request. serve() keeps only a pointer
 * to the update, so the vector must outlive the server.
 */
#include "streams.h"

#include <cstring>
#include <ctime>
#include <thread>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace remote::rfb::bench {
namespace {

// Appends big-endian fields as RFB sends them; the comma operator guarantees the high byte is
// pushed before the low one.
struct Writer {
    std::vector<std::uint8_t> bytes;
    void u8(std::uint8_t v) { bytes.push_back(v); }
    void u16(std::uint16_t v) { u8(static_cast<std::uint8_t>(v >> 8)), u8(static_cast<std::uint8_t>(v)); }
    void u32(std::uint32_t v) { u16(static_cast<std::uint16_t>(v >> 16)), u16(static_cast<std::uint16_t>(v)); }
    // The encoding is signed on the wire; the cast keeps its bit pattern.
    void rect(std::uint16_t x, std::uint16_t y, std::uint16_t w, std::uint16_t h, std::int32_t e) {
        u16(x), u16(y), u16(w), u16(h), u32(static_cast<std::uint32_t>(e));
    }
    void update(std::uint16_t rectangles) { u8(0), u8(0), u16(rectangles); }
    // Fills count four-byte pixels with values scattered by seed, copied in the host's byte order.
    void pixels(std::uint32_t count, std::uint32_t seed) {
        const std::size_t at = bytes.size();
        bytes.resize(at + std::size_t{count} * 4);
        for (std::uint32_t i = 0; i < count; ++i) {
            std::uint32_t v = (i + seed) * 2654435761u;
            std::memcpy(bytes.data() + at + 4 * std::size_t{i}, &v, 4);
        }
    }
};

constexpr std::uint64_t kScreenBytes = std::uint64_t{kWidth} * kHeight * 4;

// Loops because send may take only part of the buffer; MSG_NOSIGNAL turns a closed peer into a
// false return instead of SIGPIPE.
bool send_all(int fd, const void* data, std::size_t size) {
    auto p = static_cast<const std::uint8_t*>(data);
    while (size > 0) {
        ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool recv_all(int fd, void* data, std::size_t size) {
    auto p = static_cast<std::uint8_t*>(data);
    while (size > 0) {
        ssize_t n = ::recv(fd, p, size, 0);
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Discards size bytes of a client message the server ignores, 4096 at a time.
bool skip(int fd, std::size_t size) {
    std::uint8_t buf[4096];
    while (size > 0) {
        std::size_t n = std::min(size, sizeof buf);
        if (!recv_all(fd, buf, n)) return false;
        size -= n;
    }
    return true;
}

void serve(int listener, const std::vector<std::uint8_t>* update, int updates) {
    int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) return;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Sized for the largest fixed part read here, the 12-byte version string.
    std::uint8_t buf[64];
    Writer init;
    const std::uint8_t format[16] = {32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0};
    init.u16(kWidth), init.u16(kHeight);
    init.bytes.insert(init.bytes.end(), format, format + 16);
    init.u32(5);
    init.bytes.insert(init.bytes.end(), {'r', 'e', 'p', 'l', 'y'});
    // Sends the version, reads the client's, offers one security type, reads the choice, sends a
    // zero SecurityResult, reads ClientInit and sends ServerInit; the first failed step stops the
    // chain.
    bool ok = send_all(fd, "RFB 003.008\n", 12) && recv_all(fd, buf, 12) && send_all(fd, "\x01\x01", 2) &&
              recv_all(fd, buf, 1) && send_all(fd, "\0\0\0\0", 4) && recv_all(fd, buf, 1) &&
              send_all(fd, init.bytes.data(), init.bytes.size());
    int sent = 0;
    // Each case skips the rest of one client message, whose length follows from its type byte.
    while (ok && sent < updates) {
        if (!recv_all(fd, buf, 1)) break;
        switch (buf[0]) {
        case 0: ok = skip(fd, 19); break;
        case 2: {
            // SetEncodings: padding and a 16-bit count, then four bytes per encoding, so a count
            // of 3 skips 12.
            ok = recv_all(fd, buf, 3) && skip(fd, 4u * (buf[1] << 8 | buf[2]));
            break;
        }
        case 3:
            ok = skip(fd, 9) && send_all(fd, update->data(), update->size());
            // Counted even when sending failed; ok is then false and the loop ends.
            ++sent;
            break;
        case 4: ok = skip(fd, 7); break;
        case 5: ok = skip(fd, 5); break;
        case 6: {
            ok = recv_all(fd, buf, 7);
            // ClientCutText: three padding bytes, then a 32-bit big-endian text length to skip.
            if (ok) ok = skip(fd, std::uint32_t{buf[3]} << 24 | buf[4] << 16 | buf[5] << 8 | buf[6]);
            break;
        }
        default: ok = false;
        }
    }
    ::shutdown(fd, SHUT_WR);
    // After ending its own side, reads until the client closes so the last update is not cut off
    // by a reset.
    while (::recv(fd, buf, sizeof buf, 0) > 0) {}
    ::close(fd);
}

}  // namespace

RecordedStream raw_full_screen() {
    Writer w;
    w.update(1);
    w.rect(0, 0, kWidth, kHeight, 0);
    w.pixels(std::uint32_t{kWidth} * kHeight, 1);
    return {"raw_full_screen", std::move(w.bytes), kScreenBytes};
}

// Encoding 1 copies the area starting at the source (0, 0) one row down, painting 1920 × 1079 × 4
// = 8,286,720 bytes.
RecordedStream copy_rect_full_screen() {
    // The whole screen scrolled down by one row.
    Writer w;
    w.update(1);
    w.rect(0, 1, kWidth, kHeight - 1, 1);
    w.u16(0), w.u16(0);
    return {"copy_rect_full_screen", std::move(w.bytes), std::uint64_t{kWidth} * (kHeight - 1) * 4};
}

// Encoding 2: a count, a background pixel, then per subrectangle a pixel and x, y, w, h.
RecordedStream rre_10000_subrectangles() {
    Writer w;
    w.update(1);
    w.rect(0, 0, kWidth, kHeight, 2);
    w.u32(10000);
    w.pixels(1, 7);
    for (std::uint32_t i = 0; i < 10000; ++i) {
        w.pixels(1, i);
        // The modulo keeps each 16 × 16 square inside the screen: i = 100 gives x 1796 and y 588.
        w.u16(static_cast<std::uint16_t>(i * 37 % (kWidth - 16)));
        w.u16(static_cast<std::uint16_t>(i * 91 % (kHeight - 16)));
        w.u16(16), w.u16(16);
    }
    return {"rre_10000_subrectangles", std::move(w.bytes), kScreenBytes};
}

RecordedStream raw_64x64_tiles() {
    Writer w;
    // Rounds up: 30 columns and 17 rows, so 510 tiles, the last row 56 pixels high.
    const std::uint16_t columns = (kWidth + 63) / 64, rows = (kHeight + 63) / 64;
    w.update(static_cast<std::uint16_t>(columns * rows));
    for (std::uint16_t ty = 0; ty < rows; ++ty) {
        for (std::uint16_t tx = 0; tx < columns; ++tx) {
            const std::uint16_t x = tx * 64, y = ty * 64;
            const std::uint16_t tw = std::min<std::uint16_t>(64, kWidth - x),
                                th = std::min<std::uint16_t>(64, kHeight - y);
            w.rect(x, y, tw, th, 0);
            w.pixels(std::uint32_t{tw} * th, ty * columns + tx);
        }
    }
    return {"raw_64x64_tiles", std::move(w.bytes), kScreenBytes};
}

struct ReplayServer::Thread {
    std::thread thread;
};

// Binding port 0 lets the kernel pick a free port, which getsockname then reads back.
ReplayServer::ReplayServer(const std::vector<std::uint8_t>& update, int updates) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 1);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = new Thread{std::thread(serve, listener_, &update, updates)};
}

// Waits for serve(), which returns only once a client has connected and the exchange has ended.
ReplayServer::~ReplayServer() {
    thread_->thread.join();
    delete thread_;
    ::close(listener_);
}

double thread_cpu_ms() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    // Two seconds and 500,000 ns give 2000.5 ms.
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

double thread_sys_ms() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_stime.tv_sec * 1e3 + usage.ru_stime.tv_usec / 1e3;
}

}  // namespace remote::rfb::bench
