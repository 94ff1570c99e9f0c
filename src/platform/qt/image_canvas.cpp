/*
 * Impl holds the image and, only while drawing, a QPainter on it and a QtCanvas over that painter.
 * canvas() creates both lazily and finish() drops them, so pixel() and save_png() call finish()
 * first to end the painter and have its drawing land in the image.
 */
#include "platform/qt/image_canvas.h"

#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <optional>

#include "platform/qt/qt_canvas.h"

namespace remote::platform::qt {

struct ImageCanvas::Impl {
    QImage image;
    std::optional<QPainter> painter;
    std::optional<QtCanvas> canvas;
};

namespace {

// Fonts need a GUI application object; tests and benchmarks that draw into images get an
// offscreen one.
void ensure_gui_application() {
    if (QGuiApplication::instance() != nullptr) return;
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // argc and argv are static because QGuiApplication keeps referring to them. The static
    // application lives until the program exits, and the platform is forced offscreen only when
    // none was chosen.
    static int argc = 1;
    static char name[] = "remote";
    static char* argv[] = {name, nullptr};
    static QGuiApplication app(argc, argv);
}

}  // namespace

ImageCanvas::ImageCanvas(int width, int height) : impl_(std::make_unique<Impl>()) {
    ensure_gui_application();
    impl_->image = QImage(width, height, QImage::Format_ARGB32_Premultiplied);
    // Undrawn pixels read back as opaque black, 0xFF000000.
    impl_->image.fill(Qt::black);
}

ImageCanvas::~ImageCanvas() {
    finish();
}

Canvas& ImageCanvas::canvas() {
    if (!impl_->canvas) {
        impl_->painter.emplace(&impl_->image);
        impl_->canvas.emplace(*impl_->painter);
    }
    return *impl_->canvas;
}

void ImageCanvas::finish() {
    // The canvas goes before the painter it refers to.
    impl_->canvas.reset();
    if (impl_->painter) {
        impl_->painter->end();
        impl_->painter.reset();
    }
}

std::uint32_t ImageCanvas::pixel(int x, int y) {
    finish();
    return impl_->image.pixel(x, y);
}

bool ImageCanvas::save_png(const std::string& path) {
    finish();
    return impl_->image.save(QString::fromStdString(path), "PNG");
}

int ImageCanvas::width() const {
    return impl_->image.width();
}
int ImageCanvas::height() const {
    return impl_->image.height();
}

}  // namespace remote::platform::qt
