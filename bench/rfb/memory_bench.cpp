// Peak memory of a client fed a hostile stream at every limit: a 4096 × 4096 desktop (the
// largest), each update published as a snapshot so every one copies the framebuffer, and
// messages at every bound, generated on the fly over a socket so the stream itself costs
// nothing. The goal: peak within twice the framebuffer plus 64 MiB.
#include <cstring>
#include <functional>
#include <thread>

#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/tcp_stream.h"
#include "rfb/handshake.h"
#include "rfb/update.h"

namespace {

using namespace remote::rfb;
using remote::platform::TcpStream;

struct Sender {
    int fd;
    std::vector<std::uint8_t> pending;
    void u8(std::uint8_t v) { pending.push_back(v); }
    void u16(std::uint16_t v) { u8(static_cast<std::uint8_t>(v >> 8)), u8(static_cast<std::uint8_t>(v)); }
    void u32(std::uint32_t v) { u16(static_cast<std::uint16_t>(v >> 16)), u16(static_cast<std::uint16_t>(v)); }
    void rect(std::uint16_t x, std::uint16_t y, std::uint16_t w, std::uint16_t h, std::int32_t e) {
        u16(x), u16(y), u16(w), u16(h), u32(static_cast<std::uint32_t>(e));
    }
    void flush() {
        std::size_t done = 0;
        while (done < pending.size()) {
            ssize_t n = ::send(fd, pending.data() + done, pending.size() - done, MSG_NOSIGNAL);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        pending.clear();
    }
    // `count` bytes of `value`, in 1 MiB pieces.
    void fill(std::uint64_t count, std::uint8_t value) {
        flush();
        std::vector<std::uint8_t> chunk(1 << 20, value);
        while (count > 0) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(count, chunk.size()));
            pending.assign(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
            flush();
            count -= n;
        }
    }
};

long peak_rss_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

void hostile_server(int fd) {
    Sender s{fd, {}};
    s.pending.assign({'R', 'F', 'B', ' ', '0', '0', '3', '.', '0', '0', '8', '\n', 1, 1, 0, 0, 0, 0});
    s.u16(4096), s.u16(4096);
    const std::uint8_t format[16] = {32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0};
    s.pending.insert(s.pending.end(), format, format + 16);
    s.u32(kMaxDesktopNameBytes);
    s.flush();
    s.fill(kMaxDesktopNameBytes, 'n');

    // Raw: one 64 MiB rectangle covering everything.
    s.u8(0), s.u8(0), s.u16(1), s.rect(0, 0, 4096, 4096, kEncodingRaw);
    s.fill(kMaxRawRectangleBytes, 0x7f);
    // CopyRect of the whole screen onto itself shifted, twice in one update.
    s.u8(0), s.u8(0), s.u16(2);
    s.rect(1, 1, 4096, 4096, kEncodingCopyRect), s.u16(0), s.u16(0);
    s.rect(0, 0, 4096, 4096, kEncodingCopyRect), s.u16(1), s.u16(1);
    s.flush();
    // RRE: a million subrectangles, 16,777,216 pixels of work in total.
    s.u8(0), s.u8(0), s.u16(1), s.rect(0, 0, 4096, 4096, kEncodingRre), s.u32(kMaxRreSubrectangles);
    s.u32(0x00ff0000);
    for (std::uint32_t i = 0; i < kMaxRreSubrectangles; ++i) {
        s.u32(i), s.u16(static_cast<std::uint16_t>(i % 4000)), s.u16(static_cast<std::uint16_t>(i / 4000)), s.u16(4),
            s.u16(4);
        if (s.pending.size() > (1 << 20)) s.flush();
    }
    s.flush();
    // 4096 rectangles, each a small RRE background.
    s.u8(0), s.u8(0), s.u16(kMaxRectangles);
    for (std::uint32_t i = 0; i < kMaxRectangles; ++i)
        s.rect(static_cast<std::uint16_t>(i), 0, 64, 64, kEncodingRre), s.u32(0), s.u32(i);
    s.flush();
    // A colour map of 65535 entries and a clipboard that claims 4 GiB and sends 256 MiB.
    s.u8(1), s.u8(0), s.u16(0), s.u16(65535);
    s.fill(65535 * 6, 0);
    s.u8(3), s.u8(0), s.u8(0), s.u8(0), s.u32(0xFFFFFFFF);
    s.fill(256u << 20, 'c');
    ::shutdown(fd, SHUT_WR);
}

}  // namespace

int main() {
    const long baseline = peak_rss_kib();
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 1;
    remote::platform::UniqueFd server_end(fds[1]);
    std::thread server(hostile_server, server_end.get());
    TcpStream stream{remote::platform::UniqueFd(fds[0])};
    auto session = handshake_over(stream, std::nullopt);
    if (!session) {
        fmt::print("handshake failed: {}\n", session.error().message);
        return 1;
    }
    Framebuffer& fb = session->framebuffer;
    Framebuffer published = snapshot(fb);
    int messages = 0;
    std::string ended;
    for (;;) {
        auto message = read_server_message(stream, fb, kClientPixelFormat, session->decoders);
        if (!message) {
            ended = message.error().message;
            break;
        }
        ++messages;
        published = snapshot(fb);
    }
    server.join();
    server_end.reset();
    const double framebuffer_mib = 4096.0 * 4096 * 4 / (1 << 20);
    const double peak_mib = peak_rss_kib() / 1024.0;
    fmt::print("hostile stream: {} messages handled, ended with \"{}\"\n", messages, ended);
    fmt::print("peak RSS {:.1f} MiB (process baseline {:.1f} MiB); budget 2 x {:.0f} + 64 = {:.0f} MiB: {}\n", peak_mib,
               baseline / 1024.0, framebuffer_mib, 2 * framebuffer_mib + 64,
               peak_mib <= 2 * framebuffer_mib + 64 ? "within" : "EXCEEDED");

    // Reason strings and names past their limits are refused before anything is allocated.
    for (const char* what : {"reason", "name"}) {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return 1;
        remote::platform::UniqueFd liar_end(pair[1]);
        std::thread liar([fd = liar_end.get(), what] {
            Sender s{fd, {}};
            s.pending.assign({'R', 'F', 'B', ' ', '0', '0', '3', '.', '0', '0', '8', '\n'});
            if (std::strcmp(what, "reason") == 0) {
                s.u8(0), s.u32(0xFFFFFFFF);
            } else {
                s.pending.insert(s.pending.end(), {1, 1, 0, 0, 0, 0});
                s.u16(8), s.u16(8);
                s.pending.resize(s.pending.size() + 16);
                s.u32(0xFFFFFFFF);
            }
            s.flush();
            ::shutdown(fd, SHUT_WR);
        });
        TcpStream liar_stream{remote::platform::UniqueFd(pair[0])};
        auto refused = handshake_over(liar_stream, std::nullopt);
        liar.join();
        fmt::print("{} of 4 GiB: {}\n", what, refused ? "accepted?!" : refused.error().message);
    }
    fmt::print("peak RSS after all: {:.1f} MiB\n", peak_rss_kib() / 1024.0);
    return peak_mib <= 2 * framebuffer_mib + 64 ? 0 : 1;
}
