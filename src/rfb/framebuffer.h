#pragma once
// The remote desktop as the client holds it: 32-bit pixels shared copy-on-write with the
// snapshots handed to the UI, and a generation that counts applied updates. Buffers that
// snapshots have let go of are kept and reused, so a write after a snapshot copies only what
// changed since that buffer was last current, not the whole picture.
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "rfb/pixel_format.h"

namespace remote::rfb {

// The remote pointer's shape, for the view to draw at the local pointer: the server leaves
// it out of the picture once the client says it can draw it.
struct Cursor {
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    // The point of the image that sits at the pointer's position.
    std::uint16_t hotspot_x = 0;
    std::uint16_t hotspot_y = 0;
    // width × height premultiplied RGBA pixels: opaque where the shape is, all zero around
    // it. An empty image hides the pointer.
    std::vector<std::uint8_t> pixels;
};

class Framebuffer {
public:
    Framebuffer() = default;

    std::uint16_t width() const { return width_; }
    std::uint16_t height() const { return height_; }
    // Number of FramebufferUpdate messages applied.
    std::uint64_t generation() const { return generation_; }

    // Row-major from the top-left corner, one framebuffer word per pixel (see
    // `framebuffer_word`: blue, green, red, alpha bytes on a little-endian machine). Every
    // pixel is either opaque (decoded from the wire) or all zero (never written, or copied
    // from such a pixel), so the words are valid premultiplied ARGB as they stand.
    std::span<const std::uint8_t> pixels() const;
    // The shared buffer itself, for an image that keeps the bytes alive without a copy.
    std::shared_ptr<const std::vector<std::uint8_t>> shared_pixels() const { return pixels_; }

    // Writes `value` at (x, y) when it lies inside; otherwise does nothing.
    void put_pixel(std::uint32_t x, std::uint32_t y, Rgba value);
    // The value at (x, y), or transparent black outside.
    Rgba get_pixel(std::uint32_t x, std::uint32_t y) const;

    // An area of the picture a write changes, in pixels; clipped to the framebuffer.
    struct Area {
        std::uint32_t x = 0, y = 0, width = 0, height = 0;
    };
    // The bytes to write into, which no snapshot shares, for a write that changes `area`.
    // `overwritten`: the write sets every pixel of `area` without reading any first, so
    // what a reused buffer held there need not be brought up to date.
    std::uint8_t* writable_pixels(Area area, bool overwritten = false);
    // For a write that may change any pixel.
    std::uint8_t* writable_pixels() { return writable_pixels({0, 0, width_, height_}); }
    // Counts one applied update; the caller checks the generation is not exhausted.
    void advance_generation() { ++generation_; }

    // Gives the framebuffer a new size: the part both sizes share keeps its pixels, the rest
    // is transparent black. Snapshots keep the old size and bytes.
    void resize(std::uint16_t width, std::uint16_t height);

    // The pointer shape the server sent last, shared with the snapshots; none before the
    // first (the server then draws the pointer into the picture itself).
    const std::shared_ptr<const Cursor>& cursor() const { return cursor_; }
    void set_cursor(Cursor cursor) { cursor_ = std::make_shared<const Cursor>(std::move(cursor)); }

private:
    friend Framebuffer new_framebuffer(std::uint16_t width, std::uint16_t height);

    using Buffer = std::shared_ptr<std::vector<std::uint8_t>>;
    // A buffer a snapshot took and the areas written since it was last current. Past a
    // number of areas the whole buffer counts as behind.
    struct Spare {
        Buffer pixels;
        std::vector<Area> behind;
        std::uint64_t behind_pixels = 0;
        bool all_behind = false;
    };
    // The spares belong to this framebuffer alone: a snapshot starts without any.
    struct Spares {
        std::vector<Spare> list;
        Spares() = default;
        Spares(const Spares&) {}
        Spares& operator=(const Spares&) {
            list.clear();
            return *this;
        }
        Spares(Spares&&) noexcept = default;
        Spares& operator=(Spares&&) noexcept = default;
    };
    // Makes `pixels_` this framebuffer's own before a write of `area`.
    void take_unshared_buffer(Area area, bool overwritten);

    Buffer pixels_;
    Spares spares_;
    std::shared_ptr<const Cursor> cursor_;
    std::uint16_t width_ = 0;
    std::uint16_t height_ = 0;
    std::uint64_t generation_ = 0;
};

// A framebuffer of that size, generation 0, every byte zero.
Framebuffer new_framebuffer(std::uint16_t width, std::uint16_t height);

// A second reference to the same pixels, generation and size. It never changes afterwards:
// the next write to `framebuffer` copies the bytes first.
inline Framebuffer snapshot(const Framebuffer& framebuffer) {
    return framebuffer;
}

}  // namespace remote::rfb
