// The client's handshake followed by server messages until the input runs out or a
// message fails, all over an in-memory stream.
#include <cstddef>
#include <cstdint>

#include "platform/memory_stream.h"
#include "rfb/handshake.h"
#include "rfb/update.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace remote::rfb;
    using remote::platform::MemoryStream;
    MemoryStream stream = MemoryStream::borrowing({data, size});
    auto session = handshake_over(stream, "fuzz-password");
    if (!session) return 0;
    Framebuffer& fb = session->framebuffer;
    Framebuffer published = snapshot(fb);  // as the session does, so updates copy on write
    for (;;) {
        auto message = read_server_message(stream, fb, session->server_init.pixel_format, session->decoders);
        if (!message) break;
        if (*message == ServerMessage::FramebufferUpdate) published = snapshot(fb);
    }
    // Every pixel the client wrote was decoded, so it is opaque, or is still the initial zero.
    auto pixels = published.pixels();
    for (std::size_t i = 3; i < pixels.size(); i += 4) {
        if (pixels[i] != 0 && pixels[i] != 255) __builtin_trap();
    }
    return 0;
}
