// One rectangle decoder (the encoding is fixed when the target is built) fed a run of
// rectangles, each in an update of its own, with the decoders' state carried across them as
// in a session. The input: the framebuffer's width and height (a byte each), then for each
// rectangle x, y (a byte each), width, height and the body's length (16 bits each, big
// endian) and the body.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <vector>

#include "platform/memory_stream.h"
#include "rfb/update.h"

#ifndef REMOTE_FUZZ_ENCODING
#error "REMOTE_FUZZ_ENCODING names the encoding under test"
#endif

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace remote::rfb;
    if (size < 2) return 0;
    Framebuffer fb = new_framebuffer(data[0] % 128 + 1, data[1] % 128 + 1);
    std::vector<std::uint8_t> script;
    for (std::size_t at = 2; at + 8 <= size;) {
        const std::uint8_t* h = data + at;
        const std::size_t length = std::min<std::size_t>(std::size_t{h[6]} << 8 | h[7], size - at - 8);
        const std::uint32_t encoding = static_cast<std::uint32_t>(REMOTE_FUZZ_ENCODING);
        // Padding, one rectangle, then its header; the message's type byte is read before.
        const std::uint8_t header[] = {0,
                                       0,
                                       1,
                                       0,
                                       h[0],
                                       0,
                                       h[1],
                                       h[2],
                                       h[3],
                                       h[4],
                                       h[5],
                                       static_cast<std::uint8_t>(encoding >> 24),
                                       static_cast<std::uint8_t>(encoding >> 16),
                                       static_cast<std::uint8_t>(encoding >> 8),
                                       static_cast<std::uint8_t>(encoding)};
        script.insert(script.end(), std::begin(header), std::end(header));
        script.insert(script.end(), h + 8, h + 8 + length);
        at += 8 + length;
    }
    auto stream = remote::platform::MemoryStream::borrowing(script);
    DecoderState decoders;
    Framebuffer published = snapshot(fb);
    while (stream.remaining() > 0) {
        if (!apply_framebuffer_update(stream, fb, kClientPixelFormat, decoders)) break;
        published = snapshot(fb);
    }
    // Every pixel written was decoded, so it is opaque, or is still the initial zero.
    auto pixels = published.pixels();
    for (std::size_t i = 3; i < pixels.size(); i += 4) {
        if (pixels[i] != 0 && pixels[i] != 255) __builtin_trap();
    }
    return 0;
}
