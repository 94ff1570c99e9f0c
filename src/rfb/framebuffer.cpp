#include "rfb/framebuffer.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace remote::rfb {
namespace {

std::size_t byte_size(std::uint16_t width, std::uint16_t height)
{
    return std::size_t{width} * height * 4;
}

// calloc leaves a large zero buffer to the kernel's zero pages until it is written.
std::shared_ptr<std::uint8_t[]> allocate(std::size_t bytes, bool zeroed)
{
    void* p = zeroed ? std::calloc(bytes ? bytes : 1, 1) : std::malloc(bytes ? bytes : 1);
    if (p == nullptr) throw std::bad_alloc();
    return std::shared_ptr<std::uint8_t[]>(static_cast<std::uint8_t*>(p), [](std::uint8_t* q) { std::free(q); });
}

}  // namespace

Framebuffer new_framebuffer(std::uint16_t width, std::uint16_t height)
{
    Framebuffer fb;
    fb.width_ = width;
    fb.height_ = height;
    fb.pixels_ = allocate(byte_size(width, height), true);
    return fb;
}

std::span<const std::uint8_t> Framebuffer::pixels() const
{
    if (!pixels_) return {};
    return {pixels_.get(), byte_size(width_, height_)};
}

std::uint8_t* Framebuffer::writable_pixels()
{
    if (!pixels_) return nullptr;
    if (pixels_.use_count() == 1) {
        // The last other holder may have dropped its snapshot on another thread; see its
        // reads before writing.
        std::atomic_thread_fence(std::memory_order_acquire);
        return pixels_.get();
    }
    const std::size_t bytes = byte_size(width_, height_);
    auto own = allocate(bytes, false);
    if (bytes) std::memcpy(own.get(), pixels_.get(), bytes);
    pixels_ = std::move(own);
    return pixels_.get();
}

void Framebuffer::put_pixel(std::uint32_t x, std::uint32_t y, Rgba value)
{
    if (x >= width_ || y >= height_) return;
    std::memcpy(writable_pixels() + (std::size_t{y} * width_ + x) * 4, value.data(), 4);
}

Rgba Framebuffer::get_pixel(std::uint32_t x, std::uint32_t y) const
{
    Rgba value{};
    if (x >= width_ || y >= height_) return value;
    std::memcpy(value.data(), pixels_.get() + (std::size_t{y} * width_ + x) * 4, 4);
    return value;
}

}  // namespace remote::rfb
