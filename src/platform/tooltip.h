#pragma once
// Hover tooltips: a text becomes due after the pointer has rested on its target for the
// hover delay, and disappears when the pointer leaves or any other input arrives.
#include <chrono>
#include <optional>
#include <string>

#include "platform/canvas.h"
#include "platform/theme.h"

namespace remote::platform {

using Instant = std::chrono::steady_clock::time_point;

struct TooltipTarget {
    std::string text;
    Rect anchor;  // the hovered element
    friend bool operator==(const TooltipTarget&, const TooltipTarget&) = default;
};

class TooltipHost {
public:
    explicit TooltipHost(std::chrono::milliseconds delay = std::chrono::milliseconds(500)) : delay_(delay) {}

    // The pointer now rests on `target` (or on nothing). Returns whether a repaint is needed.
    bool on_pointer(std::optional<TooltipTarget> target, Instant now);
    // Advances time: a pending tooltip whose delay has passed becomes shown.
    bool tick(Instant now);
    // Hides a shown tooltip and forgets a pending one.
    bool dismiss();

    // A hover target waits for its delay (the owner keeps asking for frames meanwhile).
    bool pending() const { return target_.has_value() && !shown_; }
    // The tooltip to draw now, if any.
    const TooltipTarget* shown() const { return shown_ ? &*target_ : nullptr; }
    std::chrono::milliseconds delay() const { return delay_; }

private:
    std::chrono::milliseconds delay_;
    std::optional<TooltipTarget> target_;
    Instant since_{};
    bool shown_ = false;
};

// Draws the shown tooltip, if any, below its anchor and kept inside `bounds`.
void draw_hover_tooltip(Canvas& canvas, const TooltipHost& host, const Colors& colors, Rect bounds);

}  // namespace remote::platform
