#pragma once
// A server's side of the persistent zlib streams, for scripts of compressed rectangles.
#include <cstdint>
#include <span>
#include <vector>

#include <zlib.h>

namespace remote::rfb::test {

class Deflater {
public:
    Deflater() { deflateInit(&z_, Z_DEFAULT_COMPRESSION); }
    ~Deflater() { deflateEnd(&z_); }
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;

    // The next part of the stream: `data` compressed and flushed, as a server sends one
    // rectangle's worth.
    std::vector<std::uint8_t> compress(std::span<const std::uint8_t> data) {
        std::vector<std::uint8_t> out(deflateBound(&z_, data.size()) + 64);
        z_.next_in = const_cast<Bytef*>(data.data());
        z_.avail_in = static_cast<uInt>(data.size());
        z_.next_out = out.data();
        z_.avail_out = static_cast<uInt>(out.size());
        deflate(&z_, Z_SYNC_FLUSH);
        out.resize(out.size() - z_.avail_out);
        return out;
    }
    void reset() { deflateReset(&z_); }

private:
    z_stream z_{};
};

}  // namespace remote::rfb::test
