/*
 * Paints a push button: picks fill, outline and label colours from the style and hover state,
 * draws a rounded box, then draws the label centred inside a clip that keeps overlong labels
 * within the box.
 */
#include "platform/button.h"

#include <algorithm>

namespace remote::platform {

void Button::paint(Canvas& canvas, Rect rect, const Colors& colors) const {
    Color fill;
    Color outline;
    Color text;
    switch (style) {
    case ButtonStyle::Primary:
        // The primary fill lightens on hover by lifting the accent colour, and its outline matches
        // the fill so no separate border shows.
        fill = hovered ? colors.lift(colors.accent, 0.5) : colors.accent;
        outline = fill;
        text = Color::rgb8(0xff, 0xff, 0xff);
        break;
    case ButtonStyle::Normal:
        fill = hovered ? colors.surface_hover : colors.surface;
        outline = colors.border;
        text = colors.text_primary;
        break;
    case ButtonStyle::Destructive:
        // Destructive buttons sit at 85% opacity and turn fully opaque on hover.
        fill = hovered ? colors.danger : colors.danger.with_alpha(0.85);
        outline = colors.danger;
        text = Color::rgb8(0xff, 0xff, 0xff);
        break;
    }
    // The corner radius is capped at half the height, so short buttons become pills: a
    // 12-unit-high button gets radius 6, a 40-unit one gets 8.
    const double radius = std::min(8.0, rect.height() / 2.0);
    canvas.fill_rounded_rect(rect, radius, fill);
    canvas.stroke_rounded_rect(rect, radius, 1.0, outline);

    const TextStyle style_text{.size = text_size, .weight = 2};
    const double w = canvas.measure_text(label, style_text);
    const double h = canvas.line_height(style_text);
    // Centres the label, but never starts it left of the padding; a label wider than the box
    // starts at x0 + padding and its right end is cut off by the clip below.
    const double x = std::max(rect.x0 + padding, rect.x0 + (rect.width() - w) / 2.0);
    canvas.push_clip(rect);
    // Vertical centring uses the style's line height, not the glyph extent, so the line box sits
    // in the middle of the rectangle.
    canvas.draw_text({x, rect.y0 + (rect.height() - h) / 2.0}, label, style_text, text);
    canvas.pop_clip();
}

}  // namespace remote::platform
