#pragma once
// From the view's pointer and keys to device-input records.
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "device/messages.h"
#include "platform/event.h"
#include "platform/geometry.h"

namespace remote::device {

// The surface point under view point (px, py), when the picture is drawn in `frame_rect`
// (positive size) and the point lies inside it: scaled to the surface and clamped to its
// last pixel, kept fractional.
[[nodiscard]] std::optional<PointerMove> map_pointer(
    platform::Point view, const std::optional<platform::Rect>& frame_rect,
    const std::optional<std::pair<std::uint32_t, std::uint32_t>>& surface);

// The records a pointer button sends: a left press is preceded by the press marker; other
// buttons than left, right and middle send nothing.
std::vector<DeviceInput> button_inputs(platform::PointerButtonKind button, bool pressed);

// The Linux input key code of a physical key (W3C code value), for the keys a device
// session sends; nothing for every other key.
[[nodiscard]] std::optional<std::uint32_t> linux_key_code(std::string_view physical_key);

}  // namespace remote::device
