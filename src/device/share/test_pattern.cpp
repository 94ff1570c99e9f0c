/*
 * Draws a synthetic RGBA frame: a dark background, four coloured bars across the top quarter, a
 * block that slides eight pixels per frame, one cell per held key and a square at the pointer.
 * PatternInput collects input events one at a time, and draw_test_pattern reads that state each
 * time it draws. Every shape goes through one rectangle filler that clips to the frame, so shapes
 * partly off-screen are cut rather than written past the buffer.
 */
#include "device/share/test_pattern.h"

#include <algorithm>
#include <cmath>
#include <variant>

namespace remote::device {
namespace {

// Each edge is clamped into [0, width] or [0, height], so an inverted or fully outside rectangle
// draws nothing and a partial one is cut; e.g. x0=-5, x1=3 on width 10 fills columns 0 to 2. The
// caller must already have sized rgba to width*height*4 bytes.
void fill(Bytes& rgba, std::uint32_t width, std::uint32_t height, std::int64_t x0, std::int64_t y0, std::int64_t x1,
          std::int64_t y1, Rgb colour) {
    x0 = std::clamp<std::int64_t>(x0, 0, width);
    x1 = std::clamp<std::int64_t>(x1, 0, width);
    y0 = std::clamp<std::int64_t>(y0, 0, height);
    y1 = std::clamp<std::int64_t>(y1, 0, height);
    for (std::int64_t y = y0; y < y1; ++y) {
        std::uint8_t* row = rgba.data() + (static_cast<std::size_t>(y) * width + x0) * 4;
        for (std::int64_t x = x0; x < x1; ++x, row += 4) {
            row[0] = colour.r;
            row[1] = colour.g;
            row[2] = colour.b;
            row[3] = 255;
        }
    }
}

}  // namespace

void PatternInput::apply(const DeviceInput& input) {
    if (const auto* move = std::get_if<PointerMove>(&input)) {
        pointer_x = move->x;
        pointer_y = move->y;
    } else if (const auto* button = std::get_if<ButtonInput>(&input)) {
        button_down = button->pressed;
    } else if (const auto* key = std::get_if<KeyInput>(&input)) {
        // Codes above max_key_code are dropped, which keeps the bitset index in range, since
        // bitset::set throws on an out-of-range position.
        if (key->code <= max_key_code) keys_down.set(key->code, key->pressed);
    }
}

void draw_test_pattern(Bytes& rgba, std::uint32_t width, std::uint32_t height, std::uint64_t frame,
                       const PatternInput& input) {
    // Sizing comes first because fill indexes the buffer directly.
    rgba.resize(static_cast<std::size_t>(width) * height * 4);
    fill(rgba, width, height, 0, 0, width, height, pattern_background);
    // Integer division leaves a remainder uncovered; e.g. width 1022 gives 255-pixel bars and two
    // background columns at the right.
    const std::int64_t bar_width = width / 4;
    for (int i = 0; i < 4; ++i)
        fill(rgba, width, height, i * bar_width, 0, (i + 1) * bar_width, height / 4, pattern_bars[i]);
    // The moving block, so every frame differs from the last.
    const std::int64_t block = std::max<std::int64_t>(8, height / 8);
    // The max guards a zero width against modulo by zero. E.g. width 640 at frame 100 gives 800 %
    // 640 = 160. Near the right edge the block is clipped by fill.
    const std::int64_t x = static_cast<std::int64_t>((frame * 8) % std::max<std::uint32_t>(width, 1));
    fill(rgba, width, height, x, height * 3 / 8, x + block, height * 3 / 8 + block, {240, 140, 0});
    // Held keys: one cell per key code along the bottom.
    const std::int64_t cell = std::max<std::int64_t>(2, width / 128);
    for (std::size_t code = 0; code < input.keys_down.size(); ++code) {
        if (!input.keys_down.test(code)) continue;
        // Cells wrap every 128 codes, and each row is 3*cell tall, stacked upward from the bottom
        // edge; e.g. code 130 is column 2 of row 1.
        const std::int64_t column = static_cast<std::int64_t>(code % 128);
        const std::int64_t row = static_cast<std::int64_t>(code / 128);
        fill(rgba, width, height, column * cell, height - (row + 1) * 3 * cell, (column + 1) * cell,
             height - row * 3 * cell, pattern_key);
    }
    // Negative coordinates, the defaults, mean no pointer move has been applied yet.
    if (input.pointer_x >= 0 && input.pointer_y >= 0) {
        const std::int64_t px = std::llround(input.pointer_x);
        const std::int64_t py = std::llround(input.pointer_y);
        const std::int64_t half = std::max<std::int64_t>(4, height / 40);
        fill(rgba, width, height, px - half, py - half, px + half, py + half,
             input.button_down ? pattern_pointer_pressed : pattern_pointer);
    }
}

}  // namespace remote::device
