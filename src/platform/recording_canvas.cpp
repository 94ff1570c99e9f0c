/*
 * Records each canvas call as one DrawCall in calls_, in call order, instead of drawing anything.
 * Every draw, clip and text method appends a record with its kind, a rect, and whichever of color,
 * radius, width, text, style and path elements apply. Text width comes from a fixed per-character
 * rule, so tests get the same layout each run. texts() and find_text() look for text records, and
 * clear() empties the log between frames.
 */
#include "platform/recording_canvas.h"

namespace remote::platform {

// Counts every byte that is not a UTF-8 continuation byte (10xxxxxx). For example, "é" is 0xC3
// 0xA9, so it counts as 1.
std::size_t utf8_length(std::string_view text) {
    std::size_t n = 0;
    for (unsigned char c : text) {
        if ((c & 0xC0) != 0x80) ++n;
    }
    return n;
}

void RecordingCanvas::fill_rect(Rect r, Color c) {
    // Each method appends to calls_, so records keep the order the screen drew in, clips included.
    calls_.push_back({.kind = DrawCall::Kind::FillRect, .rect = r, .color = c});
}

void RecordingCanvas::fill_rounded_rect(Rect r, double radius, Color c) {
    calls_.push_back({.kind = DrawCall::Kind::FillRoundedRect, .rect = r, .color = c, .radius = radius});
}

void RecordingCanvas::stroke_rounded_rect(Rect r, double radius, double width, Color c) {
    calls_.push_back(
        {.kind = DrawCall::Kind::StrokeRoundedRect, .rect = r, .color = c, .radius = radius, .width = width});
}

void RecordingCanvas::fill_circle(Point center, double radius, Color c) {
    // The rect holds the circle's bounding corners. For example, center (10,10) with radius 4
    // gives {6,6,14,14}.
    calls_.push_back({.kind = DrawCall::Kind::FillCircle,
                      .rect = {center.x - radius, center.y - radius, center.x + radius, center.y + radius},
                      .color = c,
                      .radius = radius});
}

void RecordingCanvas::stroke_circle(Point center, double radius, double width, Color c) {
    calls_.push_back({.kind = DrawCall::Kind::StrokeCircle,
                      .rect = {center.x - radius, center.y - radius, center.x + radius, center.y + radius},
                      .color = c,
                      .radius = radius,
                      .width = width});
}

void RecordingCanvas::stroke_line(Point a, Point b, double width, Color c) {
    // The rect holds the two endpoints as given, not a normalized box, so a line drawn right to
    // left keeps its direction.
    calls_.push_back({.kind = DrawCall::Kind::StrokeLine, .rect = {a.x, a.y, b.x, b.y}, .color = c, .width = width});
}

void RecordingCanvas::fill_path(const Path& path, Color c) {
    // The path's elements are stored in the record's own vector, so the record stays valid after
    // the Path changes.
    calls_.push_back({.kind = DrawCall::Kind::FillPath, .color = c, .path = path.elements()});
}

void RecordingCanvas::stroke_path(const Path& path, double width, Color c) {
    calls_.push_back({.kind = DrawCall::Kind::StrokePath, .color = c, .width = width, .path = path.elements()});
}

void RecordingCanvas::push_clip(Rect r) {
    calls_.push_back({.kind = DrawCall::Kind::PushClip, .rect = r});
}

void RecordingCanvas::pop_clip() {
    calls_.push_back({.kind = DrawCall::Kind::PopClip});
}

double RecordingCanvas::measure_text(std::string_view text, const TextStyle& style) {
    // A positive advance wins; otherwise the width comes from the size. For example, size 20 gives
    // 11 per character in sans and 12 in mono, so "abc" in sans measures 33.
    const double per_char =
        style.advance > 0.0 ? style.advance : style.size * (style.family == FontFamily::Mono ? 0.6 : 0.55);
    return per_char * static_cast<double>(utf8_length(text));
}

double RecordingCanvas::line_height(const TextStyle& style) {
    // For example, size 16 gives a 20-unit line.
    return style.size * 1.25;
}

void RecordingCanvas::draw_text(Point top_left, std::string_view text, const TextStyle& style, Color c) {
    // The text box uses the same width and height that layout code gets from measure_text and
    // line_height, so tests can compare positions directly.
    const double w = measure_text(text, style);
    calls_.push_back({.kind = DrawCall::Kind::Text,
                      .rect = {top_left.x, top_left.y, top_left.x + w, top_left.y + line_height(style)},
                      .color = c,
                      .text = std::string(text),
                      .style = style});
}

void RecordingCanvas::draw_image(const ImageRgba& image, Rect dest) {
    // Only the destination is recorded; the pixels are not kept.
    calls_.push_back({.kind = DrawCall::Kind::Image, .rect = dest});
}

std::vector<const DrawCall*> RecordingCanvas::texts() const {
    // The pointers point into calls_, so any later recording call or clear() can invalidate them.
    std::vector<const DrawCall*> out;
    for (const auto& call : calls_) {
        if (call.kind == DrawCall::Kind::Text) out.push_back(&call);
    }
    return out;
}

const DrawCall* RecordingCanvas::find_text(std::string_view text) const {
    for (const auto& call : calls_) {
        if (call.kind == DrawCall::Kind::Text && call.text == text) return &call;
    }
    return nullptr;
}

}  // namespace remote::platform
