/*
 * TooltipHost is a small state machine the owner feeds: on_pointer records the hovered target and
 * restarts its wait, tick turns a target that has waited out the delay into a shown one, and
 * dismiss clears both; draw_hover_tooltip reads shown() to paint the box.
 */
#include "platform/tooltip.h"

#include <algorithm>

namespace remote::platform {

bool TooltipHost::on_pointer(std::optional<TooltipTarget> target, Instant now) {
    // Equal targets (same text and anchor, or both none) keep the running wait, so pointer moves
    // inside one element do not restart it.
    if (target == target_) return false;
    const bool was_shown = shown_;
    target_ = std::move(target);
    since_ = now;
    shown_ = false;
    return was_shown;
}

bool TooltipHost::tick(Instant now) {
    if (target_.has_value() && !shown_ && now - since_ >= delay_) {
        shown_ = true;
        return true;
    }
    return false;
}

bool TooltipHost::dismiss() {
    const bool changed = shown_;
    target_.reset();
    shown_ = false;
    return changed;
}

void draw_hover_tooltip(Canvas& canvas, const TooltipHost& host, const Colors& colors, Rect bounds) {
    const TooltipTarget* tip = host.shown();
    if (tip == nullptr) return;
    const TextStyle style{.size = 12.0};
    const double w = canvas.measure_text(tip->text, style) + 16.0;
    const double h = canvas.line_height(style) + 10.0;
    double x = tip->anchor.x0;
    double y = tip->anchor.y1 + 6.0;
    // Beside a narrow element at the left edge (the rail), the tip goes to its right.
    if (tip->anchor.width() <= 48.0 && tip->anchor.x1 + 8.0 + w <= bounds.x1) {
        x = tip->anchor.x1 + 8.0;
        y = tip->anchor.center().y - h / 2.0;
    }
    // The max keeps the upper bound from falling below the lower bound, as std::clamp requires; a
    // tip wider than the bounds then sits at the left margin.
    x = std::clamp(x, bounds.x0 + 4.0, std::max(bounds.x0 + 4.0, bounds.x1 - w - 4.0));
    if (y + h > bounds.y1 - 4.0) y = tip->anchor.y0 - h - 6.0;
    const Rect box{x, y, x + w, y + h};
    canvas.fill_rounded_rect(box, 6.0, colors.surface_hover);
    canvas.stroke_rounded_rect(box, 6.0, 1.0, colors.border_strong);
    canvas.draw_text({x + 8.0, y + 5.0}, tip->text, style, colors.text_primary);
}

}  // namespace remote::platform
