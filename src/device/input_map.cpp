/*
 * Turns a viewer's pointer and keyboard events into inputs for the remote device. Pointer
 * positions inside the shown frame are scaled to the device surface's pixels. Buttons map to
 * device button codes, and web-style key names map to Linux input key codes.
 */
#include "device/input_map.h"

#include <algorithm>
#include <array>

namespace remote::device {

// Gives no result when there is no frame or surface, when the frame has no area, or when the point
// is outside it.
std::optional<PointerMove> map_pointer(platform::Point view, const std::optional<platform::Rect>& frame_rect,
                                       const std::optional<std::pair<std::uint32_t, std::uint32_t>>& surface) {
    if (!frame_rect || !surface) return std::nullopt;
    const platform::Rect& r = *frame_rect;
    // Written as a negated comparison, so a NaN width or height is also rejected.
    if (!(r.width() > 0) || !(r.height() > 0)) return std::nullopt;
    // The frame is half-open, so a point on the right or bottom edge is outside.
    if (!(view.x >= r.x0 && view.x < r.x1 && view.y >= r.y0 && view.y < r.y1)) return std::nullopt;
    // For example, with x0 100, width 200 and a surface 1920 wide, a view x of 150 gives 50 / 200
    // * 1920 = 480. The clamp keeps the result in the range 0 to 1919.
    const auto scale = [](double offset, double extent, std::uint32_t size) {
        if (size == 0) return 0.0;
        return std::clamp(offset / extent * size, 0.0, static_cast<double>(size) - 1.0);
    };
    return PointerMove{scale(view.x - r.x0, r.width(), surface->first),
                       scale(view.y - r.y0, r.height(), surface->second)};
}

std::vector<DeviceInput> button_inputs(platform::PointerButtonKind button, bool pressed) {
    switch (button) {
    case platform::PointerButtonKind::Primary:
        // Only a primary press is preceded by a PressMarker. Its release is the button event
        // alone.
        if (pressed) return {PressMarker{1}, ButtonInput{button_left, true}};
        return {ButtonInput{button_left, false}};
    case platform::PointerButtonKind::Secondary: return {ButtonInput{button_right, pressed}};
    case platform::PointerButtonKind::Middle: return {ButtonInput{button_middle, pressed}};
    // Buttons with no device code produce no input.
    case platform::PointerButtonKind::Other: return {};
    }
    return {};
}

std::optional<std::uint32_t> linux_key_code(std::string_view key) {
    // The letters in alphabetical order, as the input layer numbers them by keyboard row.
    static constexpr std::array<std::uint32_t, 26> letters = {30, 48, 46, 32, 18, 33, 34, 35, 23, 36, 37, 38, 50,
                                                              49, 24, 25, 16, 19, 31, 20, 22, 47, 17, 45, 21, 44};
    // The index is the letter's distance from 'A', so "KeyC" takes the third entry. Matching is
    // case-sensitive.
    if (key.size() == 4 && key.starts_with("Key") && key[3] >= 'A' && key[3] <= 'Z') return letters[key[3] - 'A'];
    if (key.size() == 6 && key.starts_with("Digit") && key[5] >= '0' && key[5] <= '9')
        return key[5] == '0' ? 11u : static_cast<std::uint32_t>(key[5] - '1' + 2);
    struct Named {
        std::string_view code;
        std::uint32_t linux_code;
    };
    static constexpr Named named[] = {
        {"Enter", 28},     {"Escape", 1},      {"Backspace", 14},   {"Tab", 15},          {"Space", 57},
        {"ShiftLeft", 42}, {"ShiftRight", 54}, {"ControlLeft", 29}, {"ControlRight", 97}, {"AltLeft", 56},
        {"AltRight", 100}, {"ArrowUp", 103},   {"ArrowLeft", 105},  {"ArrowRight", 106},  {"ArrowDown", 108},
    };
    // A linear search over the short list of named keys. Any other name gives no code.
    for (const auto& entry : named)
        if (entry.code == key) return entry.linux_code;
    return std::nullopt;
}

}  // namespace remote::device
