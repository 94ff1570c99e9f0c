#include "ui/frame.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "platform/theme.h"
#include "ui/fields.h"
#include "ui/form_view.h"
#include "ui/list_view.h"
#include "ui/navigation.h"
#include "ui/overlays.h"
#include "ui/session_view.h"

namespace remote::ui {

bool navigation_open(const app::RemoteApp& app) {
    if (app.flap.revealed.has_value()) return *app.flap.revealed;
    return app.narrow ? false : app.flap.revealed_by_default;
}

double flap_target(const app::RemoteApp& app) {
    return navigation_open(app) ? 1.0 : 0.0;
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
    // Pointer input between frames maps through the picture's place in this layout; it is
    // kept when the session shows no picture (the session ending clears it).
    if (auto rect = picture_frame_rect(app)) app.frame_rect = rect;
}

void advance_flap(app::RemoteApp& app, std::chrono::steady_clock::time_point now) {
    const auto since = app.last_paint.value_or(app.created_at);
    const double dt = std::clamp(std::chrono::duration<double>(now - since).count(), 0.0, 0.1);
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

double content_left(const app::RemoteApp& app) {
    const double left = app.content_rect_.x0;
    if (app.fullscreen && std::holds_alternative<app::SessionScreen>(app.screen)) return left;
    if (app.narrow) return left + kRailWidth;
    return left + kRailWidth * app.flap.reveal();
}

namespace {

void paint_screen(app::RemoteApp& app, platform::Canvas& canvas) {
    if (std::holds_alternative<app::ListScreen>(app.screen)) {
        paint_list(app, canvas);
    } else if (std::holds_alternative<app::FormScreen>(app.screen)) {
        paint_form(app, canvas);
    } else {
        paint_session(app, canvas);
    }
}

}  // namespace

void refresh_unfocused_inputs(app::RemoteApp& app) {
    for (std::size_t i = 0; i < app::kFieldCount; ++i) {
        const auto field = static_cast<app::FormField>(i);
        if (app.focused_field == field) continue;
        auto& input = app.inputs[i];
        const std::string& text = stored_text(app, field);
        if (input.text() == text) continue;
        const std::size_t cursor = input.cursor();
        input.set_text(text);
        input.set_cursor_pos(cursor);
    }
}

void paint_frame(app::RemoteApp& app, platform::Canvas& canvas) {
    const auto& colors = platform::Colors::dark();
    const auto now = std::chrono::steady_clock::now();
    refresh_unfocused_inputs(app);
    advance_flap(app, now);
    app.hit_regions.clear();

    canvas.fill_rect(app.content_rect_, colors.background);
    paint_screen(app, canvas);
    paint_notice(app, canvas);
    if (app.confirmation.has_value()) {
        paint_confirmation(app, canvas);
        return;
    }
    if (app.fullscreen && std::holds_alternative<app::SessionScreen>(app.screen)) return;

    const double reveal = app.flap.reveal();
    if (app.narrow) {
        if (reveal > 0.001) {
            canvas.fill_rect(app.content_rect_, platform::Color{0, 0, 0, static_cast<float>(0.26 * reveal)});
        }
        paint_navigation_button(app, canvas);
    }
    if (reveal > 0.001) paint_navigation_rail(app, canvas);
    paint_tooltip(app, canvas, now);
}

}  // namespace remote::ui
