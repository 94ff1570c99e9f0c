#pragma once
// The share's built-in picture: fixed colour bars, a block that moves every frame, and the
// input the share receives drawn on top (pointer, held button, held keys). Tests know
// where each colour sits.
#include <bitset>
#include <cstdint>

#include "device/messages.h"
#include "device/stream.h"

namespace remote::device {

struct Rgb {
    std::uint8_t r, g, b;
};

// The four bars across the top quarter, left to right.
inline constexpr Rgb pattern_bars[4] = {{230, 30, 30}, {30, 200, 30}, {30, 30, 230}, {235, 235, 235}};
inline constexpr Rgb pattern_background = {24, 24, 24};
inline constexpr Rgb pattern_pointer = {240, 220, 0};
inline constexpr Rgb pattern_pointer_pressed = {220, 0, 220};
inline constexpr Rgb pattern_key = {0, 210, 210};

// What the pattern shows of the input applied so far.
struct PatternInput {
    double pointer_x = -1;
    double pointer_y = -1;
    bool button_down = false;
    std::bitset<max_key_code + 1> keys_down;

    void apply(const DeviceInput& input);
};

// Fills `rgba` (width * height * 4 bytes) with frame number `frame`.
void draw_test_pattern(Bytes& rgba, std::uint32_t width, std::uint32_t height, std::uint64_t frame,
                       const PatternInput& input);

}  // namespace remote::device
