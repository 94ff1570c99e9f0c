#pragma once
// The same socket work done by libvncclient, for comparison.
#include <cstdint>

namespace remote::rfb::bench {

// Connects libvncclient to 127.0.0.1:port with its pixel format set to the server's
// (32 bits, red 16, green 8, blue 0) and handles `updates` updates. Returns the calling
// thread's CPU milliseconds per update, or a negative value on failure.
double vncclient_cpu_ms_per_update(std::uint16_t port, int updates);

}  // namespace remote::rfb::bench
