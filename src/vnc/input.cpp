/*
 * Turns platform key and pointer events into VNC key and pointer inputs. keysym_for_key tries the
 * named table before the first code point of the key's text, and key_inputs turns each press into
 * a down and an up. map_pointer places a view point on a framebuffer pixel through scale_onto.
 * pointer_moved and pointer_button share a PointerState, so a button event is placed at the
 * position the last move recorded, and the button mask it carries builds up across calls.
 */
#include "vnc/input.h"

#include <algorithm>
#include <cmath>

#include "platform/utf8.h"

namespace remote::vnc {
namespace {

using platform::NamedKey;

struct NamedKeysym {
    NamedKey key;
    std::uint32_t keysym;
};

// Looked up linearly, first match wins; a named key absent from this table falls through to its
// text in keysym_for_key.
constexpr NamedKeysym kNamedKeysyms[] = {
    {NamedKey::Enter, 0xFF0D},     {NamedKey::Tab, 0xFF09},       {NamedKey::Space, 0x20},
    {NamedKey::ArrowDown, 0xFF54}, {NamedKey::ArrowLeft, 0xFF51}, {NamedKey::ArrowRight, 0xFF53},
    {NamedKey::ArrowUp, 0xFF52},   {NamedKey::Backspace, 0xFF08}, {NamedKey::Delete, 0xFFFF},
    {NamedKey::Escape, 0xFF1B},
};

// w × offset / extent, truncated, within 0 .. w - 1 and at most 65535.
std::uint16_t scale_onto(double offset, double extent, std::uint16_t size) {
    // Truncation maps each pixel's span of the view onto that pixel: with size 1920 drawn 960
    // wide, offset 479.9 gives 959.8 and so pixel 959.
    const double scaled = std::trunc(size * offset / extent);
    // An offset equal to the extent, the far edge, would give `size`; the clamp holds it at size -
    // 1. Callers pass a non-zero size.
    return static_cast<std::uint16_t>(std::clamp(scaled, 0.0, static_cast<double>(size - 1)));
}

}  // namespace

std::optional<std::uint32_t> keysym_for_key(const platform::KeyEvent& event) {
    if (event.key.kind == platform::LogicalKey::Kind::Named) {
        for (const auto& entry : kNamedKeysyms) {
            if (entry.key == event.key.named) return entry.keysym;
        }
    }
    // A key neither in the table nor carrying text, such as a modifier alone, yields none.
    if (!event.text || event.text->empty()) return std::nullopt;
    std::size_t pos = 0;
    // Only the first code point counts; any further characters in the text are dropped.
    return static_cast<std::uint32_t>(platform::utf8::next(*event.text, pos));
}

std::optional<std::array<KeyInput, 2>> key_inputs(const platform::KeyEvent& event) {
    // A release sends nothing because the press already sent its own up.
    if (!event.pressed) return std::nullopt;
    auto keysym = keysym_for_key(event);
    if (!keysym) return std::nullopt;
    return std::array<KeyInput, 2>{KeyInput{true, *keysym}, KeyInput{false, *keysym}};
}

std::uint8_t button_bit(platform::PointerButtonKind button) {
    switch (button) {
    case platform::PointerButtonKind::Primary: return 1;
    case platform::PointerButtonKind::Middle: return 2;
    case platform::PointerButtonKind::Secondary: return 4;
    case platform::PointerButtonKind::Other: return 0;
    }
    // Reached only for a value outside the four enumerators.
    return 0;
}

std::optional<FramePoint> map_pointer(platform::Point point, platform::Rect frame_rect, std::uint16_t frame_width,
                                      std::uint16_t frame_height) {
    const double width = frame_rect.width(), height = frame_rect.height();
    // The negated comparisons also reject a NaN width or height.
    if (!(width > 0) || !(height > 0) || frame_width == 0 || frame_height == 0) return std::nullopt;
    if (!frame_rect.contains(point)) return std::nullopt;
    return FramePoint{scale_onto(point.x - frame_rect.x0, width, frame_width),
                      scale_onto(point.y - frame_rect.y0, height, frame_height)};
}

namespace {

[[nodiscard]] std::optional<FramePoint> on_picture(const std::optional<platform::Point>& position,
                                                   const std::optional<PictureGeometry>& picture) {
    if (!position || !picture) return std::nullopt;
    return map_pointer(*position, picture->frame_rect, picture->width, picture->height);
}

}  // namespace

std::optional<PointerInput> pointer_moved(PointerState& state, platform::Point position,
                                          const std::optional<PictureGeometry>& picture) {
    // A repeated position sends nothing. The position is stored even when it is off the picture,
    // so a later button event there is dropped.
    if (state.position == position) return std::nullopt;
    state.position = position;
    auto mapped = on_picture(position, picture);
    if (!mapped) return std::nullopt;
    return PointerInput{state.buttons, mapped->x, mapped->y};
}

std::optional<PointerInput> pointer_button(PointerState& state, platform::PointerButtonKind button, bool pressed,
                                           const std::optional<PictureGeometry>& picture) {
    auto mapped = on_picture(state.position, picture);
    if (!mapped) return std::nullopt;
    const std::uint8_t bit = button_bit(button);
    // A button of kind Other has bit 0, so the mask stays as it was while the event is still sent.
    state.buttons = static_cast<std::uint8_t>(pressed ? state.buttons | bit : state.buttons & ~bit);
    return PointerInput{state.buttons, mapped->x, mapped->y};
}

}  // namespace remote::vnc
