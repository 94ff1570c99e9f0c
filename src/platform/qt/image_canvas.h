#pragma once
// A canvas that draws into an offscreen image: screenshots, benchmarks and pixel tests.
#include <cstdint>
#include <memory>
#include <string>

#include "platform/canvas.h"

namespace remote::platform::qt {

class ImageCanvas {
public:
    ImageCanvas(int width, int height);
    ~ImageCanvas();
    ImageCanvas(const ImageCanvas&) = delete;
    ImageCanvas& operator=(const ImageCanvas&) = delete;

    // The canvas drawing into the image; valid until finish() or destruction.
    Canvas& canvas();
    // Ends drawing; later calls to canvas() start a new painter on the same image.
    void finish();
    // Packed 0xAARRGGBB of one pixel.
    std::uint32_t pixel(int x, int y);
    bool save_png(const std::string& path);
    int width() const;
    int height() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace remote::platform::qt
