#include "rfb/inflate.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include <zlib.h>

#include "platform/result.h"

namespace remote::rfb {

using platform::invalid_data;
using platform::IoResult;

namespace {

// Compressed bytes taken from the stream per view.
constexpr std::size_t kInputViewBytes = 64 * 1024;
// Output inflated ahead of the decoder: the most a rectangle's data can inflate to before
// the reader notices it went past what the rectangle needs.
constexpr std::size_t kOutputChunkBytes = 64 * 1024;

}  // namespace

struct ZlibStream::State {
    z_stream z{};
    bool started = false;
    std::vector<std::uint8_t> output;
    std::size_t position = 0;  // the next byte of `output` to hand out
    std::size_t end = 0;       // how much of `output` holds inflated bytes
    ~State() {
        if (started) inflateEnd(&z);
    }
};

ZlibStream::ZlibStream() : state_(std::make_unique<State>()) {}
ZlibStream::~ZlibStream() = default;
ZlibStream::ZlibStream(ZlibStream&&) noexcept = default;
ZlibStream& ZlibStream::operator=(ZlibStream&&) noexcept = default;

void ZlibStream::reset() {
    if (state_->started) inflateReset(&state_->z);
}

InflateReader::InflateReader(ZlibStream& zlib, platform::Stream& stream, std::uint64_t compressed,
                             const char* short_text, const char* past_text)
    : zlib_(*zlib.state_),
      stream_(stream),
      compressed_left_(compressed),
      short_text_(short_text),
      past_text_(past_text) {
    // Input left from an earlier rectangle pointed into a stream view that is gone; an
    // earlier rectangle's output was all handed out, or the session ended with it.
    zlib_.z.next_in = nullptr;
    zlib_.z.avail_in = 0;
    zlib_.position = zlib_.end = 0;
    if (zlib_.output.empty()) zlib_.output.resize(kOutputChunkBytes);
}

IoResult<bool> InflateReader::refill_input() {
    if (zlib_.z.avail_in > 0) return true;
    if (compressed_left_ == 0) return false;
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(compressed_left_, kInputViewBytes));
    // The view stays valid until the next read on the stream, which only this reader makes
    // while the rectangle is inflated.
    REMOTE_TRY_ASSIGN(auto view, stream_.read_view(take));
    compressed_left_ -= take;
    if (!zlib_.started) {
        if (inflateInit(&zlib_.z) != Z_OK) return invalid_data("zlib could not start");
        zlib_.started = true;
    }
    zlib_.z.next_in = const_cast<Bytef*>(view.data());
    zlib_.z.avail_in = static_cast<uInt>(view.size());
    return true;
}

IoResult<void> InflateReader::refill_output() {
    zlib_.position = zlib_.end = 0;
    while (zlib_.end == 0) {
        REMOTE_TRY_ASSIGN(const bool more, refill_input());
        if (!more) return invalid_data(short_text_);
        zlib_.z.next_out = zlib_.output.data();
        zlib_.z.avail_out = static_cast<uInt>(zlib_.output.size());
        const int status = inflate(&zlib_.z, Z_SYNC_FLUSH);
        zlib_.end = zlib_.output.size() - zlib_.z.avail_out;
        if (status == Z_STREAM_END && zlib_.end == 0) return invalid_data(short_text_);
        if (status == Z_BUF_ERROR && zlib_.z.avail_in > 0 && zlib_.end == 0) return invalid_data(kZlibInvalidText);
        if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) return invalid_data(kZlibInvalidText);
    }
    return {};
}

IoResult<void> InflateReader::read(std::span<std::uint8_t> out) {
    while (!out.empty()) {
        if (zlib_.position == zlib_.end) REMOTE_TRY(refill_output());
        const std::size_t n = std::min(out.size(), zlib_.end - zlib_.position);
        std::memcpy(out.data(), zlib_.output.data() + zlib_.position, n);
        zlib_.position += n;
        out = out.subspan(n);
    }
    return {};
}

IoResult<std::uint8_t> InflateReader::read_u8() {
    if (zlib_.position == zlib_.end) REMOTE_TRY(refill_output());
    return zlib_.output[zlib_.position++];
}

IoResult<void> InflateReader::finish() {
    if (zlib_.position != zlib_.end) return invalid_data(past_text_);
    std::array<std::uint8_t, 64> scratch;
    for (;;) {
        REMOTE_TRY_ASSIGN(const bool more, refill_input());
        if (!more) return {};
        zlib_.z.next_out = scratch.data();
        zlib_.z.avail_out = scratch.size();
        const int status = inflate(&zlib_.z, Z_SYNC_FLUSH);
        if (zlib_.z.avail_out != scratch.size()) return invalid_data(past_text_);
        if (status == Z_STREAM_END && (zlib_.z.avail_in > 0 || compressed_left_ > 0)) {
            return invalid_data(past_text_);
        }
        if (status == Z_BUF_ERROR && zlib_.z.avail_in > 0) return invalid_data(kZlibInvalidText);
        if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) return invalid_data(kZlibInvalidText);
    }
}

}  // namespace remote::rfb
