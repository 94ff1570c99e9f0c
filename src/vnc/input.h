#pragma once
// The user's keys and pointer as VNC input events: keysyms, button bits, and the mapping of
// a point in the view onto the remote picture. Plain functions over the platform's event
// model; the session view decides when they apply.
#include <array>
#include <cstdint>
#include <optional>

#include "platform/event.h"
#include "platform/geometry.h"
#include "vnc/worker.h"

namespace remote::vnc {

// The keysym a key sends: Enter, Tab, Space, the arrows, Backspace, Delete and Escape by
// name; any other key the first character of its text, its code point unchanged. None for
// a key with neither (Home, F1, a modifier alone).
[[nodiscard]] std::optional<std::uint32_t> keysym_for_key(const platform::KeyEvent& event);

// A press or repeat becomes a key down and a key up; a release, or a key without a keysym,
// sends nothing. Modifier state is not transmitted.
[[nodiscard]] std::optional<std::array<KeyInput, 2>> key_inputs(const platform::KeyEvent& event);

// The button's bit in the mask: left 1, middle 2, right 4, any other 0.
std::uint8_t button_bit(platform::PointerButtonKind button);

struct FramePoint {
    std::uint16_t x = 0;
    std::uint16_t y = 0;
    friend bool operator==(const FramePoint&, const FramePoint&) = default;
};

// The framebuffer pixel under `point` when the picture of `frame_width` × `frame_height`
// is drawn into `frame_rect`; none when the point lies outside it (the black bands
// included) or either is empty.
[[nodiscard]] std::optional<FramePoint> map_pointer(platform::Point point, platform::Rect frame_rect,
                                                    std::uint16_t frame_width, std::uint16_t frame_height);

// Where the picture is on screen and what it is, for pointer mapping.
struct PictureGeometry {
    platform::Rect frame_rect;
    std::uint16_t width = 0;
    std::uint16_t height = 0;
};

// The pointer as the session sends it: the buttons held and the last position seen.
struct PointerState {
    std::uint8_t buttons = 0;
    std::optional<platform::Point> position;
};

// A move: the event to send when the position changed and lies on the picture.
[[nodiscard]] std::optional<PointerInput> pointer_moved(PointerState& state, platform::Point position,
                                                        const std::optional<PictureGeometry>& picture);

// A press or release: sent, with the button's bit set or cleared, only when the last
// position lies on the picture; otherwise the button state does not change either.
[[nodiscard]] std::optional<PointerInput> pointer_button(PointerState& state, platform::PointerButtonKind button,
                                                         bool pressed, const std::optional<PictureGeometry>& picture);

}  // namespace remote::vnc
