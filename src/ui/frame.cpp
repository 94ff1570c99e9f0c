#include "ui/frame.h"

#include <algorithm>
#include <cmath>

#include "platform/theme.h"
#include "ui/fields.h"
#include "ui/form_view.h"

namespace remote::ui {

bool navigation_open(const app::RemoteApp& app) {
    if (app.flap.revealed.has_value()) return *app.flap.revealed;
    return app.narrow ? false : app.flap.revealed_by_default;
}

double flap_target(const app::RemoteApp& app) { return navigation_open(app) ? 1.0 : 0.0; }

double content_left(const app::RemoteApp& app) {
    const double x0 = app.content_rect_.x0;
    if (app.fullscreen && std::holds_alternative<app::SessionScreen>(app.screen)) return x0;
    if (app.narrow) return x0 + 64.0;
    return x0 + 64.0 * app.flap.reveal();
}

void layout_pass(app::RemoteApp& app, platform::Rect box, platform::Point origin) {
    const double x0 = origin.x + box.x0;
    const double y0 = origin.y + box.y0;
    app.content_rect_ = {x0, y0, x0 + box.width(), y0 + box.height()};
    app.narrow = app.content_rect_.width() < kNarrowWidth;

    if (app.layout_override.has_value()) {
        app.flap.revealed = *app.layout_override;
        app.flap.position = *app.layout_override ? 1.0 : 0.0;
        app.layout_override.reset();
    }
    if (!app.flap.last_narrow.has_value()) {
        app.flap.last_narrow = app.narrow;
        app.flap.position = flap_target(app);
    } else if (*app.flap.last_narrow != app.narrow) {
        // Crossing the threshold returns the navigation to the new layout's default; the
        // animation carries it there.
        app.flap.last_narrow = app.narrow;
        app.flap.revealed.reset();
    }
}

namespace {

void advance_flap(app::RemoteApp& app) {
    const auto now = std::chrono::steady_clock::now();
    const auto since = app.last_paint.value_or(app.created_at);
    const double dt = std::min(std::chrono::duration<double>(now - since).count(), 0.1);
    app.last_paint = now;

    const double target = flap_target(app);
    if (app.reduce_motion) {
        app.flap.position = target;
        return;
    }
    double position = app.flap.position + (target - app.flap.position) * (1.0 - std::exp(-14.0 * dt));
    if (std::abs(target - position) < 0.001) {
        position = target;
    } else {
        app.dirty = true;
    }
    app.flap.position = position;
}

}  // namespace

void paint_frame(app::RemoteApp& app, platform::Canvas& canvas) {
    const auto& colors = platform::Colors::dark();
    refresh_unfocused_inputs(app);
    advance_flap(app);
    app.hit_regions.clear();
    canvas.fill_rect(app.content_rect_, colors.background);
    if (std::holds_alternative<app::FormScreen>(app.screen)) paint_form(app, canvas);
}

}  // namespace remote::ui
