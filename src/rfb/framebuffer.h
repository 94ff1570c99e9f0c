#pragma once
// The remote desktop as the client holds it: RGBA bytes shared copy-on-write with the
// snapshots handed to the UI, and a generation that counts applied updates.
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "rfb/pixel_format.h"

namespace remote::rfb {

class Framebuffer {
public:
    Framebuffer() = default;

    std::uint16_t width() const { return width_; }
    std::uint16_t height() const { return height_; }
    // Number of FramebufferUpdate messages applied.
    std::uint64_t generation() const { return generation_; }

    // Row-major from the top-left corner, 4 bytes per pixel: red, green, blue, alpha. Every
    // pixel is either opaque (decoded from the wire) or all zero (never written, or copied
    // from such a pixel), so the bytes are valid premultiplied RGBA as they stand.
    std::span<const std::uint8_t> pixels() const;
    // The shared buffer itself, for an image that keeps the bytes alive without a copy.
    std::shared_ptr<const std::vector<std::uint8_t>> shared_pixels() const { return pixels_; }

    // Writes `value` at (x, y) when it lies inside; otherwise does nothing.
    void put_pixel(std::uint32_t x, std::uint32_t y, Rgba value);
    // The value at (x, y), or transparent black outside.
    Rgba get_pixel(std::uint32_t x, std::uint32_t y) const;

    // The bytes to write into, copied first when a snapshot still shares them.
    std::uint8_t* writable_pixels();
    // Counts one applied update; the caller checks the generation is not exhausted.
    void advance_generation() { ++generation_; }

private:
    friend Framebuffer new_framebuffer(std::uint16_t width, std::uint16_t height);

    std::shared_ptr<std::vector<std::uint8_t>> pixels_;
    std::uint16_t width_ = 0;
    std::uint16_t height_ = 0;
    std::uint64_t generation_ = 0;
};

// A framebuffer of that size, generation 0, every byte zero.
Framebuffer new_framebuffer(std::uint16_t width, std::uint16_t height);

// A second reference to the same pixels, generation and size. It never changes afterwards:
// the next write to `framebuffer` copies the bytes first.
inline Framebuffer snapshot(const Framebuffer& framebuffer) { return framebuffer; }

}  // namespace remote::rfb
