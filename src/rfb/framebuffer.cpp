#include "rfb/framebuffer.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace remote::rfb {
namespace {

std::size_t byte_size(std::uint16_t width, std::uint16_t height) {
    return std::size_t{width} * height * 4;
}

using Area = Framebuffer::Area;

// Spares kept: the snapshot the worker last published and the one the UI still shows are
// usually both held when the next update arrives.
constexpr std::size_t kMaxSpares = 2;
// Areas remembered per spare; a spare behind by more is copied whole.
constexpr std::size_t kMaxBehindAreas = 64;

Area clipped(Area a, std::uint32_t width, std::uint32_t height) {
    if (a.x >= width || a.y >= height) return {};
    return {a.x, a.y, std::min(a.width, width - a.x), std::min(a.height, height - a.y)};
}

bool empty(Area a) {
    return a.width == 0 || a.height == 0;
}

// The parts of `a` outside `cut`: at most four areas.
void subtract(Area a, Area cut, std::vector<Area>& out) {
    const std::uint64_t ax1 = std::uint64_t{a.x} + a.width, ay1 = std::uint64_t{a.y} + a.height;
    const std::uint64_t cx1 = std::uint64_t{cut.x} + cut.width, cy1 = std::uint64_t{cut.y} + cut.height;
    if (empty(cut) || cut.x >= ax1 || cut.y >= ay1 || cx1 <= a.x || cy1 <= a.y) {
        out.push_back(a);
        return;
    }
    const auto top = std::max(a.y, cut.y), bottom = static_cast<std::uint32_t>(std::min(ay1, cy1));
    if (cut.y > a.y) out.push_back({a.x, a.y, a.width, cut.y - a.y});
    if (cy1 < ay1)
        out.push_back({a.x, static_cast<std::uint32_t>(cy1), a.width, static_cast<std::uint32_t>(ay1 - cy1)});
    if (cut.x > a.x) out.push_back({a.x, top, cut.x - a.x, bottom - top});
    if (cx1 < ax1)
        out.push_back({static_cast<std::uint32_t>(cx1), top, static_cast<std::uint32_t>(ax1 - cx1), bottom - top});
}

void copy_area(const std::vector<std::uint8_t>& from, std::vector<std::uint8_t>& to, std::uint32_t stride_pixels,
               Area a) {
    const std::size_t stride = std::size_t{stride_pixels} * 4;
    for (std::uint32_t row = 0; row < a.height; ++row) {
        const std::size_t offset = (std::size_t{a.y} + row) * stride + std::size_t{a.x} * 4;
        std::memcpy(to.data() + offset, from.data() + offset, std::size_t{a.width} * 4);
    }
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

std::uint8_t* Framebuffer::writable_pixels(Area area, bool overwritten) {
    if (!pixels_) return nullptr;
    area = clipped(area, width_, height_);
    if (pixels_.use_count() == 1) {
        // The last other holder may have dropped its snapshot on another thread; see its
        // reads before writing.
        std::atomic_thread_fence(std::memory_order_acquire);
    } else {
        take_unshared_buffer(area, overwritten);
    }
    if (!empty(area)) {
        for (Spare& spare : spares_.list) {
            if (spare.all_behind) continue;
            spare.behind_pixels += std::uint64_t{area.width} * area.height;
            if (spare.behind.size() == kMaxBehindAreas || spare.behind_pixels >= std::uint64_t{width_} * height_) {
                spare.all_behind = true;
                spare.behind.clear();
            } else {
                spare.behind.push_back(area);
            }
        }
    }
    return pixels_->data();
}

void Framebuffer::take_unshared_buffer(Area area, bool overwritten) {
    auto& spares = spares_.list;
    auto free = std::find_if(spares.begin(), spares.end(), [](const Spare& s) { return s.pixels.use_count() == 1; });
    Buffer current = pixels_;
    if (free == spares.end()) {
        pixels_ = std::make_shared<std::vector<std::uint8_t>>(*current);
        // Every spare is still held by a snapshot. With the list full, let them all go with
        // their holders: no more buffers then live than without reuse (this one, the one
        // just published, the one shown).
        if (spares.size() == kMaxSpares) spares.clear();
    } else {
        // Its last snapshot may have been dropped on another thread; see its reads first.
        std::atomic_thread_fence(std::memory_order_acquire);
        Spare reused = std::move(*free);
        spares.erase(free);
        std::vector<Area> stale;
        if (reused.all_behind) {
            reused.behind.assign(1, Area{0, 0, width_, height_});
        }
        for (const Area& behind : reused.behind) {
            if (overwritten) {
                subtract(behind, area, stale);
            } else {
                stale.push_back(behind);
            }
        }
        for (const Area& a : stale) copy_area(*current, *reused.pixels, width_, a);
        pixels_ = std::move(reused.pixels);
    }
    // The buffer just left is what every snapshot of it shows, current until this write.
    spares.push_back(Spare{std::move(current), {}, 0, false});
}

void Framebuffer::resize(std::uint16_t width, std::uint16_t height) {
    auto resized = std::make_shared<std::vector<std::uint8_t>>(byte_size(width, height));
    const std::size_t columns = std::min(width, width_), rows = std::min(height, height_);
    for (std::size_t row = 0; row < rows && pixels_; ++row) {
        std::memcpy(resized->data() + row * width * 4, pixels_->data() + row * width_ * 4, columns * 4);
    }
    pixels_ = std::move(resized);
    spares_.list.clear();
    width_ = width;
    height_ = height;
}

void Framebuffer::put_pixel(std::uint32_t x, std::uint32_t y, Rgba value) {
    if (x >= width_ || y >= height_) return;
    const std::uint32_t word = framebuffer_word(value);
    std::memcpy(writable_pixels({x, y, 1, 1}, true) + (std::size_t{y} * width_ + x) * 4, &word, 4);
}

Rgba Framebuffer::get_pixel(std::uint32_t x, std::uint32_t y) const {
    if (x >= width_ || y >= height_) return {};
    std::uint32_t word;
    std::memcpy(&word, pixels_->data() + (std::size_t{y} * width_ + x) * 4, 4);
    return rgba_of_framebuffer_word(word);
}

}  // namespace remote::rfb
