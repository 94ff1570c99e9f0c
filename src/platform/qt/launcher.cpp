// The launcher: command line, the application object, the window and the frame loop.
#include <QBuffer>
#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <QInputMethodEvent>
#include <QInputMethodQueryEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QRasterWindow>
#include <QRegion>
#include <QSocketNotifier>
#include <QTimer>
#include <QWheelEvent>
#include <algorithm>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "platform/actions/action_host.h"
#include "platform/app.h"
#include "platform/automation_client.h"
#include "platform/clipboard.h"
#include "platform/command_line.h"
#include "platform/document/store.h"
#include "platform/log.h"
#include "platform/qt/accessibility.h"
#include "platform/qt/automation_glue.h"
#include "platform/qt/input.h"
#include "platform/qt/qt_canvas.h"
#include "platform/screenshot_file.h"

namespace remote::platform {

namespace qt {
namespace {

class SystemClipboard final : public Clipboard {
public:
    SystemClipboard() {
        QObject::connect(QGuiApplication::clipboard(), &QClipboard::dataChanged, [this] { ++changes_; });
    }
    std::uint64_t change_count() override { return changes_; }
    std::string text() override { return QGuiApplication::clipboard()->text().toStdString(); }
    void set_text(const std::string& text) override {
        QGuiApplication::clipboard()->setText(QString::fromStdString(text));
    }
    // Where the window system has no primary selection, Qt keeps none: the text is then
    // remembered here, so that a middle click still pastes what was last selected.
    std::string selection_text() override {
        auto* board = QGuiApplication::clipboard();
        if (!board->supportsSelection()) return selection_;
        return board->text(QClipboard::Selection).toStdString();
    }
    void set_selection_text(const std::string& text) override {
        auto* board = QGuiApplication::clipboard();
        if (board->supportsSelection()) {
            board->setText(QString::fromStdString(text), QClipboard::Selection);
        } else {
            selection_ = text;
        }
    }

private:
    std::string selection_;
    std::uint64_t changes_ = 0;
};

// Lays out and paints one frame of `app` at `width` × `height` logical units.
void paint_frame(Application& app, QPainter& painter, int width, int height) {
    app.layout(Rect{0, 0, static_cast<double>(width), static_cast<double>(height)}, Point{0, 0});
    QtCanvas canvas(painter);
    app.paint(canvas);
}

void render_frame(Application& app, QPainter& painter, int width, int height) {
    paint_frame(app, painter, width, height);
    app.clear_dirty();
}

class Window final : public QRasterWindow {
public:
    Window(Application& app, Document& doc) : app_(app), doc_(doc) {
        // Background work (a session's worker) rings the application's descriptor when it has
        // published something; nothing is painted unless that changed what the window shows.
        if (const auto fd = app_.wake_fd()) {
            wake_ = new QSocketNotifier(*fd, QSocketNotifier::Read, this);
            QObject::connect(wake_, &QSocketNotifier::activated, this, [this] { woken(); });
        }
        // What changes with time alone wakes the window once, at its deadline.
        deadline_ = new QTimer(this);
        deadline_->setSingleShot(true);
        QObject::connect(deadline_, &QTimer::timeout, this, [this] { woken(); });
    }

    // Arms the deadline timer for the application's next timed change, or stops it.
    void arm_deadline() {
        const auto wait = app_.next_wake();
        if (!wait) {
            deadline_->stop();
            return;
        }
        // One millisecond past the deadline, so the poll it wakes finds it passed.
        const auto ms = std::min<std::chrono::milliseconds::rep>(wait->count(), 86'400'000) + 1;
        deadline_->start(static_cast<int>(ms));
    }

    void schedule() {
        app_.poll();
        if (accessibility_) accessibility_->invalidate();
        if (app_.is_dirty() || app_.wants_frame()) requestUpdate();
        arm_deadline();
    }

    void set_accessibility(AccessibilityBridge* bridge) { accessibility_ = bridge; }
    // Assistive technology reads the application's own tree, not the bare window.
    QAccessibleInterface* accessibleRoot() const override {
        return accessibility_ != nullptr ? accessibility_->root() : QRasterWindow::accessibleRoot();
    }

    // A frame is painted when the application reports damage or wants frames; exposure
    // repaints come straight from the window system.
    // Only the damaged areas are marked, so the painter is clipped to what changed.
    void frame_requested() {
        app_.poll();
        std::vector<Rect> areas;
        app_.damage(areas);
        if (areas.empty()) {
            if (app_.wants_frame()) update();
            return;
        }
        for (const Rect& area : areas) {
            update(QRectF(area.x0, area.y0, area.width(), area.height()).toAlignedRect());
        }
    }

protected:
    void paintEvent(QPaintEvent* event) override {
        QPainter painter(this);
        painter.setClipRegion(event->region());
        render_frame(app_, painter, width(), height());
        painter.end();
        // Bounds come from what was just painted.
        if (accessibility_) accessibility_->invalidate();
        // Animations keep frames coming; an idle window paints nothing until woken.
        if (app_.wants_frame() || app_.is_dirty()) QTimer::singleShot(16, this, [this] { requestUpdate(); });
        arm_deadline();
    }

    bool event(QEvent* e) override {
        switch (e->type()) {
        case QEvent::UpdateRequest:
            // Marks the window for painting when the application has damage; the base
            // class then paints what is marked. Swallowing the request would paint nothing.
            frame_requested();
            return QRasterWindow::event(e);
        case QEvent::InputMethodQuery: {
            auto* query = static_cast<QInputMethodQueryEvent*>(e);
            query->setValue(Qt::ImEnabled, true);
            query->accept();
            return true;
        }
        case QEvent::InputMethod: {
            auto* im = static_cast<QInputMethodEvent*>(e);
            if (!im->commitString().isEmpty()) deliver(ImeCommit{im->commitString().toStdString()}, Modifiers{});
            return true;
        }
        default: return QRasterWindow::event(e);
        }
    }

    // A key the application leaves alone goes on to the window's default handling.
    void keyPressEvent(QKeyEvent* e) override {
        e->setAccepted(deliver(translate_key(*e, true), translate_modifiers(e->modifiers())));
    }
    void keyReleaseEvent(QKeyEvent* e) override {
        e->setAccepted(deliver(translate_key(*e, false), translate_modifiers(e->modifiers())));
    }
    void mouseMoveEvent(QMouseEvent* e) override {
        const double s = devicePixelRatio();
        deliver(PointerMoved{{e->position().x() * s, e->position().y() * s}}, translate_modifiers(e->modifiers()));
    }
    void mousePressEvent(QMouseEvent* e) override { button(e, true); }
    void mouseReleaseEvent(QMouseEvent* e) override { button(e, false); }
    void wheelEvent(QWheelEvent* e) override {
        Wheel wheel;
        if (!e->pixelDelta().isNull()) {
            const double s = devicePixelRatio();
            wheel = Wheel{Wheel::Unit::Pixels, e->pixelDelta().x() * s, e->pixelDelta().y() * s};
        } else {
            wheel = Wheel{Wheel::Unit::Lines, e->angleDelta().x() / 120.0, e->angleDelta().y() / 120.0};
        }
        deliver(wheel, translate_modifiers(e->modifiers()));
    }

    void focusInEvent(QFocusEvent*) override { deliver(WindowFocus{true}, Modifiers{}); }
    void focusOutEvent(QFocusEvent*) override { deliver(WindowFocus{false}, Modifiers{}); }

private:
    void button(QMouseEvent* e, bool pressed) {
        PointerButtonKind kind = PointerButtonKind::Other;
        if (e->button() == Qt::LeftButton) kind = PointerButtonKind::Primary;
        if (e->button() == Qt::RightButton) kind = PointerButtonKind::Secondary;
        if (e->button() == Qt::MiddleButton) kind = PointerButtonKind::Middle;
        deliver(PointerButton{kind, pressed}, translate_modifiers(e->modifiers()));
    }

    // Returns whether the application consumed the event.
    bool deliver(const Event& event, const Modifiers& mods) {
        const std::size_t changes = doc_.change_count();
        const bool handled = app_.handle_event(event, mods, devicePixelRatio(), doc_);
        if (doc_.change_count() != changes) app_.document_changed(doc_);
        schedule();
        return handled;
    }

    void woken() {
        app_.poll();
        arm_deadline();
        if (!app_.is_dirty()) return;
        if (accessibility_) accessibility_->invalidate();
        requestUpdate();
    }

    Application& app_;
    Document& doc_;
    AccessibilityBridge* accessibility_ = nullptr;
    QSocketNotifier* wake_ = nullptr;
    QTimer* deadline_ = nullptr;
};

// Without XDG_RUNTIME_DIR (xvfb-run, a root shell, a plain ssh login) Qt falls back to a private
// directory under /tmp and warns about it on every start. The program keeps nothing in the
// runtime directory, so that one line is dropped; everything else Qt prints is passed on.
QtMessageHandler qt_message_handler = nullptr;

void filter_qt_message(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (type == QtWarningMsg && message.startsWith(QLatin1String("QStandardPaths: XDG_RUNTIME_DIR not set"))) return;
    qt_message_handler(type, context, message);
}

int fail(int code, const std::string& message) {
    std::fprintf(stderr, "remote: %s\n", message.c_str());
    return code;
}

bool has_display() {
    const auto set = [](const char* name) {
        const char* v = std::getenv(name);
        return v != nullptr && *v != '\0';
    };
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    if (platform != nullptr && *platform != '\0' && std::string_view(platform) != "xcb" &&
        std::string_view(platform) != "wayland") {
        return true;  // offscreen, vnc, ... need no display
    }
    return set("DISPLAY") || set("WAYLAND_DISPLAY");
}

int run(const LaunchDescriptor& d, int argc, char** argv) {
    if (argc >= 2) {
        for (const auto& command : d.commands) {
            if (command.name == argv[1]) return command.run(std::vector<std::string>(argv + 2, argv + argc));
        }
    }
    const auto parsed = parse_command_line(argc, argv, d.review_scenes);
    if (!parsed) {
        std::fprintf(stderr, "remote: %s\n%s", parsed.error().c_str(), usage_text(d).c_str());
        return 2;
    }
    const CommandLine& cl = *parsed;
    if (cl.ctl) return run_ctl(*cl.ctl);
    if (cl.help) {
        std::fputs(usage_text(d).c_str(), stdout);
        return 0;
    }
    if (cl.version) {
        std::printf("%s %s\n", d.display_name.c_str(), d.version.c_str());
        return 0;
    }
    if (cl.device_id) {
        if (!d.device_id) return fail(1, "this build has no device identity");
        const auto id = d.device_id();
        if (!id) return fail(1, id.error());
        std::printf("%s\n", id->c_str());
        return 0;
    }
    if (cl.screenshot) {
        if (auto problem = check_writable(*cl.screenshot)) return fail(1, *problem);
        // A screenshot needs no display: render offscreen unless a platform was chosen.
        if (!has_display()) qputenv("QT_QPA_PLATFORM", "offscreen");
    } else if (!has_display()) {
        return fail(1,
                    "no display found; run it on a desktop, under a virtual display (xvfb-run scripts/run.sh), "
                    "or render one frame with --screenshot FILE.png");
    }

    qt_message_handler = qInstallMessageHandler(filter_qt_message);
    int qt_argc = 1;
    char* qt_argv[] = {argv[0], nullptr};
    QGuiApplication gui(qt_argc, qt_argv);
    QGuiApplication::setApplicationName(QString::fromStdString(d.display_name));
    QGuiApplication::setDesktopFileName(QString::fromStdString(d.application_id));
    SystemClipboard clipboard;
    install_clipboard(&clipboard);

    const WindowSize initial = d.initial_window_size ? d.initial_window_size() : WindowSize{1280, 800};
    const int width = cl.size ? cl.size->width : initial.width;
    const int height = cl.size ? cl.size->height : initial.height;

    std::unique_ptr<Application> app = d.init(InitContext{cl.scene});
    if (ActionHost* host = app->actions(); host != nullptr && d.register_actions) d.register_actions(host->registry);
    auto store = DocumentStore::open_from_environment();
    if (!store) return fail(1, store.error());
    Document& doc = (*store)->document();
    if (d.field_limits) doc.set_field_limits(d.field_limits());
    if (!app->init_layout()) fatal("the layout engine refused the application's layout node");
    app->document_changed(doc);
    app->sync_state_changed((*store)->sync_state());

    int code = 0;
    if (cl.screenshot) {
        // The first settled frame: animations jump to their end, the frame is drawn once
        // more if painting left the record dirty.
        app->set_reduce_motion(true);
        QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
        for (int i = 0; i < 3; ++i) {
            image.fill(Qt::black);
            QPainter painter(&image);
            render_frame(*app, painter, width, height);
            painter.end();
            if (!app->is_dirty()) break;
        }
        if (!image.save(QString::fromStdString(*cl.screenshot), "PNG")) {
            code = fail(1, "cannot write screenshot " + *cl.screenshot);
        }
    } else {
        Window window(*app, doc);
        // Changes from other replicas: the watcher thread only posts a wake-up; the merge runs
        // here on the UI thread.
        (*store)->set_change_notifier([&] {
            QMetaObject::invokeMethod(
                &window,
                [&] {
                    auto merged = (*store)->merge_pending();
                    if (!merged) {
                        warn(merged.error());
                    } else if (*merged) {
                        app->document_changed(doc);
                        window.schedule();
                    }
                },
                Qt::QueuedConnection);
        });
        ApplicationEndpoint endpoint(
            *app, doc, [&] { window.schedule(); },
            [&](const std::string& path) -> std::expected<void, std::string> {
                QImage image(window.width(), window.height(), QImage::Format_ARGB32_Premultiplied);
                image.fill(Qt::black);
                QPainter painter(&image);
                paint_frame(*app, painter, window.width(), window.height());
                painter.end();
                // Encoded here, written beside the target and renamed: what the path names is
                // checked first and never written through.
                QByteArray png;
                QBuffer buffer(&png);
                if (!buffer.open(QIODevice::WriteOnly) || !image.save(&buffer, "PNG"))
                    return std::unexpected("cannot write screenshot " + path + ": the image could not be encoded");
                return write_screenshot_file(
                    path, std::span(reinterpret_cast<const std::uint8_t*>(png.constData()), png.size()),
                    ProtectedFiles{(*store)->database_path(), (*store)->sync_dir()});
            });
        (*store)->set_sync_state_listener([&](const SyncState& state) {
            app->sync_state_changed(state);
            window.schedule();
        });
        EndpointService endpoint_service(endpoint);
        AccessibilityBridge accessibility(window, *app, doc, [&] { window.schedule(); });
        window.set_accessibility(&accessibility);
        window.setTitle(QString::fromStdString(d.display_name));
        window.resize(width, height);
        window.show();
        window.schedule();
        code = QGuiApplication::exec();
        window.set_accessibility(nullptr);
        (*store)->set_change_notifier({});
        (*store)->set_sync_state_listener({});
    }
    install_clipboard(nullptr);
    app.reset();
    return code;
}

}  // namespace
}  // namespace qt

void run_or_exit(const LaunchDescriptor& descriptor, int argc, char** argv) {
    std::signal(SIGXFSZ, SIG_IGN);  // a file-size limit fails the write (EFBIG) instead of killing us
    const int code = qt::run(descriptor, argc, argv);
    // The application and everything it owns are gone by now. Session workers are detached
    // and may still be finishing: leave without running the libraries' exit handlers, which
    // would tear down state (the crypto library's locks, for one) under a running worker.
    std::fflush(nullptr);
    std::_Exit(code);
}

}  // namespace remote::platform
