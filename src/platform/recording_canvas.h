#pragma once
// A canvas that draws nothing and remembers every call, so tests can ask which texts and
// shapes a screen drew and where.
#include <optional>
#include <string>
#include <vector>

#include "platform/canvas.h"

namespace remote::platform {

struct DrawCall {
    enum class Kind : std::uint8_t {
        FillRect,
        FillRoundedRect,
        StrokeRoundedRect,
        FillCircle,
        StrokeCircle,
        StrokeLine,
        FillPath,
        StrokePath,
        PushClip,
        PopClip,
        Text,
        Image,
    };
    Kind kind;
    Rect rect;  // shape bounds, clip, text box (top-left, measured width, line height), image dest
    Color color;
    double radius = 0.0;  // corner or circle radius
    double width = 0.0;   // stroke width
    std::string text;
    TextStyle style;
    std::vector<PathElement> path;
};

class RecordingCanvas final : public Canvas {
public:
    void fill_rect(Rect r, Color c) override;
    void fill_rounded_rect(Rect r, double radius, Color c) override;
    void stroke_rounded_rect(Rect r, double radius, double width, Color c) override;
    void fill_circle(Point center, double radius, Color c) override;
    void stroke_circle(Point center, double radius, double width, Color c) override;
    void stroke_line(Point a, Point b, double width, Color c) override;
    void fill_path(const Path& path, Color c) override;
    void stroke_path(const Path& path, double width, Color c) override;
    void push_clip(Rect r) override;
    void pop_clip() override;
    // Deterministic metrics: every character (Unicode scalar value) is 0.55 em wide in the
    // sans family and 0.6 em in the monospace one, unless the style fixes its advance.
    double measure_text(std::string_view text, const TextStyle& style) override;
    double line_height(const TextStyle& style) override;
    void draw_text(Point top_left, std::string_view text, const TextStyle& style, Color c) override;
    void draw_image(const ImageRgba& image, Rect dest) override;

    const std::vector<DrawCall>& calls() const { return calls_; }
    std::vector<const DrawCall*> texts() const;
    // The first text call drawing exactly `text`, if any.
    const DrawCall* find_text(std::string_view text) const;
    void clear() { calls_.clear(); }

private:
    std::vector<DrawCall> calls_;
};

// Number of Unicode scalar values in UTF-8 text (invalid bytes count one each).
std::size_t utf8_length(std::string_view text);

}  // namespace remote::platform
