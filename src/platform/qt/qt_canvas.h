/*
 * Declares QtCanvas, the Canvas that draws through a QPainter held by reference, so the painter
 * must outlive the canvas. It keeps a font cache per canvas, a count of open clips and the device
 * DPI taken when it is built.
 */
#pragma once
// The canvas drawing with QPainter: onto the window or into an offscreen image.
#include <QFont>
#include <QFontMetricsF>
#include <QPainter>
#include <QRawFont>
#include <map>
#include <memory>
#include <tuple>

#include "platform/canvas.h"

namespace remote::platform::qt {

class QtCanvas final : public Canvas {
public:
    explicit QtCanvas(QPainter& painter);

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
    double measure_text(std::string_view text, const TextStyle& style) override;
    double line_height(const TextStyle& style) override;
    void draw_text(Point top_left, std::string_view text, const TextStyle& style, Color c) override;
    void draw_image(const ImageRgba& image, Rect dest) override;

private:
    // One cached font per text style: the QFont, its metrics and, for fixed-advance styles only, a
    // valid raw font.
    struct FontEntry {
        QFont font;
        std::unique_ptr<QFontMetricsF> metrics;
        QRawFont raw;  // fixed-advance text is laid out glyph by glyph from it
    };
    FontEntry& font_for(const TextStyle& style);
    bool draw_fixed_advance(FontEntry& entry, Point top_left, const QString& text, const TextStyle& style, Color c);

    QPainter& painter_;
    // Keyed by family (as an int), weight level, size and advance: the TextStyle fields that
    // font_for reads.
    std::map<std::tuple<int, int, double, double>, FontEntry> fonts_;
    // Saves made by push_clip and not yet restored; pop_clip does nothing at zero.
    int clip_depth_ = 0;
    // Logical DPI of the painter's device, used to turn pixel sizes into point sizes.
    double dpi_ = 96.0;
};

}  // namespace remote::platform::qt
