#pragma once
// Recorded FramebufferUpdate messages of a 1920 × 1080 desktop in the client's pixel format,
// and a tiny in-process RFB server that replays one of them for every update request.
#include <cstdint>
#include <string>
#include <vector>

namespace remote::rfb::bench {

inline constexpr std::uint16_t kWidth = 1920;
inline constexpr std::uint16_t kHeight = 1080;

struct RecordedStream {
    std::string name;
    std::vector<std::uint8_t> update;  // the whole message, its type byte 0 first
    std::uint64_t pixel_bytes;         // display bytes the update paints
};

RecordedStream raw_full_screen();
RecordedStream copy_rect_full_screen();
RecordedStream rre_10000_subrectangles();
RecordedStream raw_64x64_tiles();

// Accepts one client on 127.0.0.1, runs a 3.8 handshake without security announcing the
// 1920 × 1080 desktop in the 32-bit format with red at 16, green at 8, blue at 0, then
// answers each of `updates` update requests with `update`, and closes.
class ReplayServer {
public:
    ReplayServer(const std::vector<std::uint8_t>& update, int updates);
    ~ReplayServer();
    std::uint16_t port() const { return port_; }

private:
    int listener_ = -1;
    std::uint16_t port_ = 0;
    struct Thread;
    Thread* thread_;
};

// CPU time of the calling thread in milliseconds: all of it, and the part spent in the kernel.
double thread_cpu_ms();
double thread_sys_ms();

}  // namespace remote::rfb::bench
