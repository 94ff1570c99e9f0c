#include "rfb/framebuffer.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace remote::rfb {
namespace {

std::size_t byte_size(std::uint16_t width, std::uint16_t height) {
    return std::size_t{width} * height * 4;
}

}  // namespace

Framebuffer new_framebuffer(std::uint16_t width, std::uint16_t height) {
    Framebuffer fb;
    fb.width_ = width;
    fb.height_ = height;
    fb.pixels_ = std::make_shared<std::vector<std::uint8_t>>(byte_size(width, height));
    return fb;
}

std::span<const std::uint8_t> Framebuffer::pixels() const {
    if (!pixels_) return {};
    return *pixels_;
}

std::uint8_t* Framebuffer::writable_pixels() {
    if (!pixels_) return nullptr;
    if (pixels_.use_count() == 1) {
        // The last other holder may have dropped its snapshot on another thread; see its
        // reads before writing.
        std::atomic_thread_fence(std::memory_order_acquire);
        return pixels_->data();
    }
    pixels_ = std::make_shared<std::vector<std::uint8_t>>(*pixels_);
    return pixels_->data();
}

void Framebuffer::resize(std::uint16_t width, std::uint16_t height) {
    auto resized = std::make_shared<std::vector<std::uint8_t>>(byte_size(width, height));
    const std::size_t columns = std::min(width, width_), rows = std::min(height, height_);
    for (std::size_t row = 0; row < rows && pixels_; ++row) {
        std::memcpy(resized->data() + row * width * 4, pixels_->data() + row * width_ * 4, columns * 4);
    }
    pixels_ = std::move(resized);
    width_ = width;
    height_ = height;
}

void Framebuffer::put_pixel(std::uint32_t x, std::uint32_t y, Rgba value) {
    if (x >= width_ || y >= height_) return;
    std::memcpy(writable_pixels() + (std::size_t{y} * width_ + x) * 4, value.data(), 4);
}

Rgba Framebuffer::get_pixel(std::uint32_t x, std::uint32_t y) const {
    Rgba value{};
    if (x >= width_ || y >= height_) return value;
    std::memcpy(value.data(), pixels_->data() + (std::size_t{y} * width_ + x) * 4, 4);
    return value;
}

}  // namespace remote::rfb
