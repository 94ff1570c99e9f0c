/*
 * Runs each frame's layout and paint for the whole window and animates the navigation flap.
 * `layout_pass` places the content box, decides between narrow and wide, applies a pending layout
 * override, resets the flap on a threshold crossing, and fits the terminal and the remote picture.
 * `paint_frame` syncs the unfocused inputs, steps the flap, clears hit regions and tooltips, then
 * paints the screen and the notice. On top it draws either the confirmation alone, or the scrim,
 * rail and navigation button. The flap's `revealed` holds an explicit choice that overrides the
 * layout's default, and `position` is the animated value that drawing reads.
 */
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
#include "ui/terminal_view.h"

namespace remote::ui {

bool navigation_open(const state::AppState& app) {
    // An explicit choice wins; without one a narrow layout starts closed and a wide one uses its
    // default.
    if (app.chrome.flap.revealed.has_value()) return *app.chrome.flap.revealed;
    return app.chrome.narrow ? false : app.chrome.flap.revealed_by_default;
}

double flap_target(const state::AppState& app) {
    return navigation_open(app) ? 1.0 : 0.0;
}

void layout_pass(state::AppState& app, platform::Rect box, platform::Point origin) {
    const double x0 = origin.x + box.x0;
    const double y0 = origin.y + box.y0;
    app.chrome.content_rect = {x0, y0, x0 + box.width(), y0 + box.height()};
    app.chrome.narrow = app.chrome.content_rect.width() < kNarrowWidth;

    // An override jumps with no animation: both the choice and the position are set at once.
    if (app.chrome.layout_override.has_value()) {
        app.chrome.flap.revealed = *app.chrome.layout_override;
        app.chrome.flap.position = *app.chrome.layout_override ? 1.0 : 0.0;
        app.chrome.layout_override.reset();
    }
    // On the first layout the position starts at its target, so the flap does not animate at
    // startup.
    if (!app.chrome.flap.last_narrow.has_value()) {
        app.chrome.flap.last_narrow = app.chrome.narrow;
        app.chrome.flap.position = flap_target(app);
    } else if (*app.chrome.flap.last_narrow != app.chrome.narrow) {
        // Crossing the threshold returns the navigation to the new layout's default; the
        // animation carries it there.
        app.chrome.flap.last_narrow = app.chrome.narrow;
        // Only the choice is cleared. The position stays where it was, and `advance_flap` moves it
        // to the new default.
        app.chrome.flap.revealed.reset();
    }
    // Pointer input between frames maps through the picture's place in this layout; it is
    // kept when the session shows no picture (the session ending clears it).
    if (auto rect = picture_frame_rect(app)) app.live.frame_rect = rect;
    fit_terminal(app);
    // A fitted picture asks the server for the surface's size (the worker waits for it to settle).
    if (app.live.scale_fit && app.live.session &&
        app.live.session->status().state == session::Status::State::Connected &&
        std::holds_alternative<state::SessionScreen>(app.screen)) {
        app.live.session->fit_remote_desktop(session_surface_rect(app));
    }
}

void advance_flap(state::AppState& app, std::chrono::steady_clock::time_point now) {
    const auto since = app.chrome.last_paint.value_or(app.created_at);
    // The first paint measures from `created_at`. The step is clamped to 0.1 s, so after a stall
    // the flap moves on smoothly instead of jumping.
    const double dt = std::clamp(std::chrono::duration<double>(now - since).count(), 0.0, 0.1);
    app.chrome.last_paint = now;

    const double target = flap_target(app);
    if (app.chrome.reduce_motion) {
        app.chrome.flap.position = target;
        return;
    }
    // Each frame covers 1 − e^(−14·dt) of the remaining distance: about 21% at 60 fps (dt ≈
    // 0.0167), and at most 75% at the clamp.
    double position = app.chrome.flap.position + (target - app.chrome.flap.position) * (1.0 - std::exp(-14.0 * dt));
    // The position snaps to the target within 0.001. Until then the frame stays dirty, so repaints
    // keep coming while the flap moves.
    if (std::abs(target - position) < 0.001) {
        position = target;
    } else {
        app.chrome.dirty = true;
    }
    app.chrome.flap.position = position;
}

double content_left(const state::AppState& app) {
    const double left = app.chrome.content_rect.x0;
    if (app.live.fullscreen && std::holds_alternative<state::SessionScreen>(app.screen)) return left;
    // A narrow layout always reserves a full rail width. A wide one reserves the revealed
    // fraction, so the content slides with the flap.
    if (app.chrome.narrow) return left + kRailWidth;
    return left + kRailWidth * app.chrome.flap.reveal();
}

namespace {

void paint_screen(state::AppState& app, platform::Canvas& canvas) {
    if (std::holds_alternative<state::ListScreen>(app.screen)) {
        paint_list(app, canvas);
    } else if (std::holds_alternative<state::FormScreen>(app.screen)) {
        paint_form(app, canvas);
    } else {
        paint_session(app, canvas);
    }
}

}  // namespace

void refresh_unfocused_inputs(state::AppState& app) {
    for (std::size_t i = 0; i < state::kFieldCount; ++i) {
        const auto field = static_cast<state::FormField>(i);
        // The focused input is skipped so that what the user is typing is not overwritten; the
        // others keep their caret index across the new text.
        if (app.chrome.focused_field == field) continue;
        auto& input = app.inputs[i];
        const std::string& text = stored_text(app, field);
        if (input.text() == text) continue;
        const std::size_t cursor = input.cursor();
        input.set_text(text);
        input.set_cursor_pos(cursor);
    }
}

void paint_frame(state::AppState& app, platform::Canvas& canvas) {
    const auto& colors = platform::Colors::dark();
    const auto now = std::chrono::steady_clock::now();
    refresh_unfocused_inputs(app);
    advance_flap(app, now);
    // Cleared before painting, so each frame holds only the regions and tooltips it draws.
    app.chrome.hit_regions.clear();
    app.chrome.tooltip_areas.clear();

    canvas.fill_rect(app.chrome.content_rect, colors.background);
    paint_screen(app, canvas);
    paint_notice(app, canvas);
    time_notice(app, now);
    // The confirmation is painted last and ends the frame, so no rail, button or tooltip is drawn
    // over it.
    if (app.chrome.confirmation.has_value()) {
        paint_confirmation(app, canvas);
        return;
    }
    if (app.live.fullscreen && std::holds_alternative<state::SessionScreen>(app.screen)) return;

    const double reveal = app.chrome.flap.reveal();
    if (app.chrome.narrow) {
        if (reveal > 0.001) {
            // On narrow layouts the scrim darkens with the reveal: alpha is 0.26·reveal, so 0.13
            // at half open.
            canvas.fill_rect(app.chrome.content_rect, platform::Color{0, 0, 0, static_cast<float>(0.26 * reveal)});
        }
    }
    if (reveal > 0.001) paint_navigation_rail(app, canvas);
    // Over the open rail too: it is how the rail is closed again.
    if (app.chrome.narrow) paint_navigation_button(app, canvas);
    paint_tooltip(app, canvas, now);
}

}  // namespace remote::ui
