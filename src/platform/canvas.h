#pragma once
// The drawing context every screen paints through. One implementation draws with the
// window system (platform/qt), another records what was drawn for tests.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/color.h"
#include "platform/geometry.h"

namespace remote::platform {

enum class FontFamily : std::uint8_t { Sans, Mono };

// Size in logical units; weight level 0 is regular, 1..3 progressively heavier.
// `advance`, when positive, places every character exactly that far from the previous
// one (the terminal keeps its glyphs on the cell grid this way).
struct TextStyle {
    double size = 13.0;
    int weight = 0;
    FontFamily family = FontFamily::Sans;
    double advance = 0.0;
    friend bool operator==(const TextStyle&, const TextStyle&) = default;
};

struct PathElement {
    enum class Kind : std::uint8_t { MoveTo, LineTo, Close };
    Kind kind;
    Point point;
    friend bool operator==(const PathElement&, const PathElement&) = default;
};

class Path {
public:
    Path& move_to(Point p);
    Path& line_to(Point p);
    Path& close();
    const std::vector<PathElement>& elements() const { return elements_; }

private:
    std::vector<PathElement> elements_;
};

// Pixels row after row, 4 bytes a pixel: straight RGBA bytes, or native 32-bit words
// 0xAARRGGBB (`argb_words`). Shared so a picture can pass from a worker to the painter without
// a copy.
struct ImageRgba {
    int width = 0;
    int height = 0;
    std::shared_ptr<const std::vector<std::uint8_t>> pixels;
    // Whether every pixel's colour is already multiplied by its alpha (true for pictures whose
    // pixels are all opaque or all zero): the painter then draws them without converting.
    bool premultiplied = false;
    // Native 0xAARRGGBB words (blue, green, red, alpha bytes on a little-endian machine): the
    // layout windows paint from, so a premultiplied picture is drawn without a conversion.
    bool argb_words = false;
    // Names these pixels' content, never reused for other content: a painter may keep work
    // done on the picture (a scaled copy) while the same value comes back. 0: keep nothing.
    std::uint64_t content_id = 0;
};

class Canvas {
public:
    virtual ~Canvas() = default;

    virtual void fill_rect(Rect r, Color c) = 0;
    virtual void fill_rounded_rect(Rect r, double radius, Color c) = 0;
    virtual void stroke_rounded_rect(Rect r, double radius, double width, Color c) = 0;
    virtual void fill_circle(Point center, double radius, Color c) = 0;
    virtual void stroke_circle(Point center, double radius, double width, Color c) = 0;
    virtual void stroke_line(Point a, Point b, double width, Color c) = 0;
    virtual void fill_path(const Path& path, Color c) = 0;
    virtual void stroke_path(const Path& path, double width, Color c) = 0;

    // Clips nest: every push narrows the drawable area until the matching pop.
    virtual void push_clip(Rect r) = 0;
    virtual void pop_clip() = 0;

    // Text is placed by the top-left corner of its line box.
    virtual double measure_text(std::string_view text, const TextStyle& style) = 0;
    virtual double line_height(const TextStyle& style) = 0;
    virtual void draw_text(Point top_left, std::string_view text, const TextStyle& style, Color c) = 0;

    // Draws `image` scaled into `dest`.
    virtual void draw_image(const ImageRgba& image, Rect dest) = 0;

    // Word-wraps `text` to `max_width` and draws the lines one below the other.
    // Returns the height used.
    double draw_text_wrapped(Point top_left, std::string_view text, const TextStyle& style, Color c, double max_width);
    std::vector<std::string> wrap_text(std::string_view text, const TextStyle& style, double max_width);
};

}  // namespace remote::platform
