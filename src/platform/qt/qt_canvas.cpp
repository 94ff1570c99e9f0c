/*
 * Implements the canvas on a QPainter lent for one frame. Shapes, paths and images go straight to
 * the painter after their geometry and colours are converted. Text goes through a per-canvas font
 * cache. Styles with a positive advance are drawn glyph by glyph at fixed steps when every
 * character has a glyph, and through Qt's shaping drawText otherwise. Clips nest through painter
 * save and restore. Scaled pictures with a nonzero content id share one static cache, so the same
 * picture at the same size is scaled only once.
 */
#include "platform/qt/qt_canvas.h"

#include <QGlyphRun>
#include <QImage>
#include <QPainterPath>
#include <QPen>

namespace remote::platform::qt {

namespace {

QColor to_qcolor(Color c) {
    return QColor::fromRgbF(c.r, c.g, c.b, c.a);
}
QRectF to_qrect(Rect r) {
    return QRectF(r.x0, r.y0, r.width(), r.height());
}

// Elements are replayed in order; a Close ends the current subpath, so a later MoveTo starts a new
// one.
QPainterPath to_qpath(const Path& path) {
    QPainterPath out;
    for (const auto& e : path.elements()) {
        switch (e.kind) {
        case PathElement::Kind::MoveTo: out.moveTo(e.point.x, e.point.y); break;
        case PathElement::Kind::LineTo: out.lineTo(e.point.x, e.point.y); break;
        case PathElement::Kind::Close: out.closeSubpath(); break;
        }
    }
    return out;
}

// Levels 0 to 2 map to Normal, Medium and DemiBold; any other level, negatives included, gives
// Bold.
QFont::Weight weight_for(int level) {
    switch (level) {
    case 0: return QFont::Normal;
    case 1: return QFont::Medium;
    case 2: return QFont::DemiBold;
    default: return QFont::Bold;
    }
}

// The last picture drawn scaled, at the size it was drawn: a repaint that shows the same
// picture at the same size (the pointer moved, a hover) copies it instead of scaling again.
// Pictures are painted on the UI thread only.
struct ScaledPicture {
    // Zero means empty: draw_image never caches a picture whose content_id is 0, so a fresh cache
    // matches nothing.
    std::uint64_t content_id = 0;
    QSize size;
    QImage image;
};

// One cache for every canvas, holding a single picture: a second scaled picture in the same frame
// evicts the first.
ScaledPicture& scaled_picture() {
    static ScaledPicture cache;
    return cache;
}

}  // namespace

QtCanvas::QtCanvas(QPainter& painter) : painter_(painter) {
    // Falls back to 96 when the painter has no device or reports a nonpositive DPI, so font_for
    // never divides by zero.
    dpi_ = painter.device() != nullptr && painter.device()->logicalDpiY() > 0 ? painter.device()->logicalDpiY() : 96.0;
    painter_.setRenderHint(QPainter::Antialiasing, true);
    painter_.setRenderHint(QPainter::TextAntialiasing, true);
    painter_.setRenderHint(QPainter::SmoothPixmapTransform, true);
}

// Size and advance are keyed as doubles, so any fractional difference makes a new entry, and
// entries live as long as the canvas. The returned reference stays valid because std::map never
// moves its nodes on insert.
QtCanvas::FontEntry& QtCanvas::font_for(const TextStyle& style) {
    const auto key = std::make_tuple(static_cast<int>(style.family), style.weight, style.size, style.advance);
    auto it = fonts_.find(key);
    if (it != fonts_.end()) return it->second;
    QFont font(style.family == FontFamily::Mono ? QStringLiteral("DejaVu Sans Mono") : QStringLiteral("DejaVu Sans"));
    // Sizes are logical pixels and may be fractional: go through points at the device's DPI.
    font.setPointSizeF(std::max(1.0, style.size) * 72.0 / dpi_);
    font.setStyleStrategy(QFont::PreferAntialias);
    font.setHintingPreference(QFont::PreferNoHinting);
    font.setWeight(weight_for(style.weight));
    // With a fixed advance, kerning is off and each character gets the gap between the wanted
    // advance and the natural width of 'M'. For example, an advance of 9 with 'M' at 7.8 adds 1.2
    // pixels, so even the shaping path lands close to the grid.
    if (style.advance > 0.0) {
        font.setKerning(false);
        const QFontMetricsF natural(font);
        font.setLetterSpacing(QFont::AbsoluteSpacing, style.advance - natural.horizontalAdvance(QLatin1Char('M')));
    }
    // The metrics are taken from the final font, letter spacing included.
    FontEntry entry{font, std::make_unique<QFontMetricsF>(font), {}};
    // The raw font is built only for fixed-advance styles; otherwise it stays invalid, and
    // draw_text checks for that.
    if (style.advance > 0.0) entry.raw = QRawFont::fromFont(font);
    return fonts_.emplace(key, std::move(entry)).first->second;
}

void QtCanvas::fill_rect(Rect r, Color c) {
    painter_.fillRect(to_qrect(r), to_qcolor(c));
}

void QtCanvas::fill_rounded_rect(Rect r, double radius, Color c) {
    painter_.setPen(Qt::NoPen);
    painter_.setBrush(to_qcolor(c));
    painter_.drawRoundedRect(to_qrect(r), radius, radius);
}

void QtCanvas::stroke_rounded_rect(Rect r, double radius, double width, Color c) {
    painter_.setPen(QPen(to_qcolor(c), width));
    painter_.setBrush(Qt::NoBrush);
    // The pen is centred on the outline, so the rectangle is inset by half the width to keep the
    // stroke inside r: r 0,0,100,40 with width 2 is drawn at 1,1,98,38.
    const double h = width / 2.0;
    painter_.drawRoundedRect(QRectF(r.x0 + h, r.y0 + h, r.width() - width, r.height() - width), radius, radius);
}

void QtCanvas::fill_circle(Point center, double radius, Color c) {
    painter_.setPen(Qt::NoPen);
    painter_.setBrush(to_qcolor(c));
    painter_.drawEllipse(QPointF(center.x, center.y), radius, radius);
}

void QtCanvas::stroke_circle(Point center, double radius, double width, Color c) {
    painter_.setPen(QPen(to_qcolor(c), width));
    painter_.setBrush(Qt::NoBrush);
    painter_.drawEllipse(QPointF(center.x, center.y), radius, radius);
}

void QtCanvas::stroke_line(Point a, Point b, double width, Color c) {
    painter_.setPen(QPen(to_qcolor(c), width, Qt::SolidLine, Qt::RoundCap));
    painter_.drawLine(QPointF(a.x, a.y), QPointF(b.x, b.y));
}

void QtCanvas::fill_path(const Path& path, Color c) {
    painter_.fillPath(to_qpath(path), to_qcolor(c));
}

void QtCanvas::stroke_path(const Path& path, double width, Color c) {
    painter_.strokePath(to_qpath(path), QPen(to_qcolor(c), width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
}

// Saves the whole painter state and intersects with the current clip, so a nested clip can only
// shrink. Pen and brush changes made before the pop are undone along with it.
void QtCanvas::push_clip(Rect r) {
    painter_.save();
    ++clip_depth_;
    painter_.setClipRect(to_qrect(r), Qt::IntersectClip);
}

void QtCanvas::pop_clip() {
    // An unmatched pop is ignored, so it never restores a save this canvas did not make.
    if (clip_depth_ == 0) return;
    --clip_depth_;
    painter_.restore();
}

double QtCanvas::measure_text(std::string_view text, const TextStyle& style) {
    return font_for(style).metrics->horizontalAdvance(
        QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
}

double QtCanvas::line_height(const TextStyle& style) {
    return font_for(style).metrics->height();
}

// Text on a fixed grid needs no shaping: every character's glyph goes exactly `advance` after
// the previous one. This keeps terminal rows on their cells and skips the text layout engine.
bool QtCanvas::draw_fixed_advance(FontEntry& entry, Point top_left, const QString& text, const TextStyle& style,
                                  Color c) {
    // One glyph index comes back per UTF-16 unit; a count mismatch or a 0 index (no glyph in the
    // font) makes draw_text fall back to the shaping path.
    QList<quint32> glyphs = entry.raw.glyphIndexesForString(text);
    // A character the font lacks needs the fallback fonts of the shaping path.
    if (glyphs.size() != text.size() || glyphs.contains(0U)) return false;
    QList<QPointF> positions;
    positions.reserve(glyphs.size());
    const double baseline = top_left.y + entry.metrics->ascent();
    for (qsizetype i = 0; i < glyphs.size(); ++i)
        positions.push_back(QPointF(top_left.x + style.advance * i, baseline));
    QGlyphRun run;
    run.setRawFont(entry.raw);
    run.setGlyphIndexes(glyphs);
    run.setPositions(positions);
    painter_.setPen(to_qcolor(c));
    // The positions are already absolute, hence the origin of 0,0; the pen colour gives the glyph
    // colour.
    painter_.drawGlyphRun(QPointF(0, 0), run);
    return true;
}

void QtCanvas::draw_text(Point top_left, std::string_view text, const TextStyle& style, Color c) {
    auto& entry = font_for(style);
    if (style.advance > 0.0 && entry.raw.isValid()) {
        const QString s = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
        // One glyph per UTF-16 unit: surrogate pairs and combining marks take the shaping path.
        bool simple = true;
        for (QChar ch : s) {
            if (ch.isSurrogate() || ch.category() == QChar::Mark_NonSpacing) {
                simple = false;
                break;
            }
        }
        if (simple && draw_fixed_advance(entry, top_left, s, style, c)) return;
    }
    // The shaping path draws at the same baseline as draw_fixed_advance, ascent below top_left.
    painter_.setFont(entry.font);
    painter_.setPen(to_qcolor(c));
    painter_.drawText(QPointF(top_left.x, top_left.y + entry.metrics->ascent()),
                      QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
}

void QtCanvas::draw_image(const ImageRgba& image, Rect dest) {
    // Draws nothing for a missing or short buffer: it needs width × height × 4 bytes, so 100×50
    // needs 20000.
    if (!image.pixels || image.width <= 0 || image.height <= 0) return;
    if (image.pixels->size() < static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 4)
        return;
    QImage::Format format = image.premultiplied ? QImage::Format_RGBA8888_Premultiplied : QImage::Format_RGBA8888;
    if (image.argb_words) format = image.premultiplied ? QImage::Format_ARGB32_Premultiplied : QImage::Format_ARGB32;
    // Wraps the pixels without copying; the view is used only within this call.
    const QImage view(image.pixels->data(), image.width, image.height, image.width * 4, format);
    const QRectF target = to_qrect(dest);
    const QSize size(qRound(target.width()), qRound(target.height()));
    const bool scaled = size != QSize(image.width, image.height);
    // Only where logical pixels are device pixels: the copy is then drawn without scaling.
    if (image.content_id == 0 || !scaled || size.isEmpty() ||
        painter_.deviceTransform().type() > QTransform::TxTranslate) {
        painter_.drawImage(target, view);
        return;
    }
    ScaledPicture& cache = scaled_picture();
    if (cache.content_id != image.content_id || cache.size != size) {
        cache.image = QImage(size, QImage::Format_ARGB32_Premultiplied);
        QPainter scaler(&cache.image);
        // Source composition copies the scaled pixels, alpha included, into the uninitialised
        // image instead of blending over whatever it held.
        scaler.setCompositionMode(QPainter::CompositionMode_Source);
        scaler.setRenderHint(QPainter::SmoothPixmapTransform, true);
        scaler.drawImage(QRectF(0, 0, size.width(), size.height()), view);
        scaler.end();
        cache.content_id = image.content_id;
        cache.size = size;
    }
    // Drawn one-to-one at the rounded origin; its size was rounded the same way, so it covers the
    // target.
    painter_.drawImage(QPointF(qRound(target.x()), qRound(target.y())), cache.image);
}

}  // namespace remote::platform::qt
