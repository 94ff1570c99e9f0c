/*
 * Draws what sits over the current screen and keeps the notice's timing. The notice box has fixed
 * geometry shared by notice_rect, notice_close_rect and notice_reserve, which the list uses to end
 * rows above it. time_notice, expire_notice and notice_time_left share app.chrome.timed_notice and
 * notice_expires. time_notice starts the clock for a new notice text, and the other two act only
 * while timed_notice equals the shown notice. The confirmation dialog sizes its panel from its
 * wrapped body before painting. hover_target picks a tooltip from tooltip areas and the topmost
 * hit region.
 */
#include "ui/overlays.h"

#include <algorithm>

#include "platform/button.h"
#include "platform/theme.h"
#include "ui/frame.h"
#include "ui/hit_regions.h"
#include "ui/list_view.h"
#include "ui/style.h"

namespace remote::ui {

namespace {

using Kind = state::PendingConfirmation::Kind;

// Same as confirmation_panel_rect's default height. paint_confirmation only ever makes the panel
// taller.
constexpr double kPanelHeight = 224.0;

// "Cancel" and the confirm button on the band 58 to 18 above the panel's bottom.
void paint_dialog_buttons(state::AppState& app, platform::Canvas& canvas, platform::Rect panel, Kind kind) {
    const auto& colors = platform::Colors::dark();
    const double y0 = panel.y1 - 58.0;
    const double y1 = panel.y1 - 18.0;
    // Cancel is 112 wide and confirm 102 wide, set 18 from the right edge with a 12 gap between
    // them.
    const platform::Rect cancel{panel.x1 - 244.0, y0, panel.x1 - 132.0, y1};
    platform::Button{
        .label = "Cancel", .style = platform::ButtonStyle::Normal, .hovered = cancel.contains(app.chrome.pointer)}
        .paint(canvas, cancel, colors);
    add_hit_region(app, cancel, state::UiIntent::plain(state::IntentCode::CancelConfirmation));

    const platform::Rect confirm{panel.x1 - 120.0, y0, panel.x1 - 18.0, y1};
    // Delete and EndSession get the destructive style; the other kinds get the primary style.
    platform::Button{.label = confirm_button_label(kind),
                     .style = kind == Kind::Delete || kind == Kind::EndSession ? platform::ButtonStyle::Destructive
                                                                               : platform::ButtonStyle::Primary,
                     .hovered = confirm.contains(app.chrome.pointer),
                     .text_size = 13.0,
                     .padding = 8.0}
        .paint(canvas, confirm, colors);
    add_hit_region(app, confirm, state::UiIntent::plain(state::IntentCode::Confirm));
}

}  // namespace

platform::Rect notice_rect(const state::AppState& app) {
    const platform::Rect content = app.chrome.content_rect;
    // Width is 520 or the content width less 16 on each side, whichever is smaller. The box is 54
    // tall and sits 16 from the right and bottom edges.
    const double w = std::min(content.width() - 32.0, 520.0);
    return {content.x1 - 16.0 - w, content.y1 - 70.0, content.x1 - 16.0, content.y1 - 16.0};
}

platform::Rect notice_close_rect(const state::AppState& app) {
    const platform::Rect box = notice_rect(app);
    // A 30 by 30 square, 4 in from the box's top-right corner.
    return {box.x1 - 34.0, box.y0 + 4.0, box.x1 - 4.0, box.y0 + 34.0};
}

double notice_reserve(const state::AppState& app) {
    if (!app.chrome.notice) return 0.0;
    // y1 - (y1 - 70) + 8 gives 78 whenever a notice shows, at any window size.
    return app.chrome.content_rect.y1 - notice_rect(app).y0 + 8.0;
}

void paint_notice(state::AppState& app, platform::Canvas& canvas) {
    if (!app.chrome.notice.has_value()) return;
    const auto& colors = platform::Colors::dark();
    const platform::Rect box = notice_rect(app);
    // Compares the optionals, so the box is neutral only when neutral_notice holds the same text
    // as the notice.
    const bool neutral = app.chrome.neutral_notice == app.chrome.notice;
    // The tint sits on an opaque base so that nothing under the box shows through the text.
    canvas.fill_rounded_rect(box, 10.0, colors.background);
    if (neutral) {
        canvas.fill_rounded_rect(box, 10.0, colors.surface_hover);
        canvas.stroke_rounded_rect(box, 10.0, 1.0, colors.border_strong);
    } else {
        canvas.fill_rounded_rect(box, 10.0, colors.warning.with_alpha(0.18));
        canvas.stroke_rounded_rect(box, 10.0, 1.0, colors.warning);
    }
    const platform::Rect close = notice_close_rect(app);
    // Text that runs past the fixed box is cut at its edge.
    canvas.push_clip(box);
    // Text stops 12 short of the close button.
    const double text_width = close.x0 - box.x0 - 12.0;
    const auto style = text_style(12.0, 0);
    if (neutral) {
        draw_wrapped(canvas, {box.x0 + 12.0, box.y0 + 12.0}, *app.chrome.notice, text_style(12.5, 0),
                     colors.text_primary, text_width, 14.0);
    } else {
        canvas.draw_text({box.x0 + 12.0, box.y0 + 9.0}, "Action needs review", text_style(12.5, 2),
                         colors.text_primary);
        // Two wrapped lines fit the fixed box only with lines one text size apart.
        draw_wrapped(canvas, {box.x0 + 12.0, box.y0 + 27.0}, *app.chrome.notice, style, colors.text_secondary,
                     text_width, style.size);
    }
    if (close.contains(app.chrome.pointer))
        canvas.fill_rounded_rect(close, 6.0, colors.text_secondary.with_alpha(0.15));
    const auto cross = text_style(16.0, 1);
    const std::string_view glyph = "\u00d7";
    const double glyph_width = canvas.measure_text(glyph, cross);
    // The glyph is centred on the close square: horizontally by its measured width, vertically by
    // its line height.
    canvas.draw_text({close.center().x - glyph_width / 2.0, close.center().y - canvas.line_height(cross) / 2.0}, glyph,
                     cross, colors.text_secondary);
    canvas.pop_clip();
    // Added after everything above it has been drawn, so it comes later in hit_regions than any
    // region registered before.
    add_hit_region(app, close, state::UiIntent::plain(state::IntentCode::DismissNotice));
}

// Example: a notice first timed at t expires at t + 8 s. Later calls with the same text keep that
// deadline, while a different text restarts the clock from the call that sees it.
void time_notice(state::AppState& app, std::chrono::steady_clock::time_point now) {
    if (!app.chrome.notice) {
        app.chrome.timed_notice.reset();
        return;
    }
    if (app.chrome.timed_notice == app.chrome.notice) return;
    app.chrome.timed_notice = app.chrome.notice;
    app.chrome.notice_expires = now + kNoticeLifetime;
}

bool expire_notice(state::AppState& app, std::chrono::steady_clock::time_point now) {
    // Returns false without a clock running for this exact text or before the deadline. A notice
    // never passed to time_notice therefore never expires here.
    if (!app.chrome.notice || app.chrome.timed_notice != app.chrome.notice || now < app.chrome.notice_expires)
        return false;
    app.chrome.notice.reset();
    app.chrome.timed_notice.reset();
    // Marks the record dirty so the frame without the box gets painted.
    app.chrome.dirty = true;
    return true;
}

std::optional<std::chrono::milliseconds> notice_time_left(const state::AppState& app,
                                                          std::chrono::steady_clock::time_point now) {
    if (!app.chrome.notice || app.chrome.timed_notice != app.chrome.notice) return std::nullopt;
    // Rounded up: 1.2 ms left is reported as 2 ms. Past the deadline the result is clamped to 0.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(app.chrome.notice_expires - now);
    return std::max(left, std::chrono::milliseconds(0));
}

std::string confirmation_title(const state::AppState& app, const state::PendingConfirmation& confirmation) {
    // Looked up on each call, so a profile deleted while the dialog is open falls back to the
    // generic name.
    const doc::ConnectionProfile* profile = find_profile(app, confirmation.id);
    const std::string name = profile != nullptr ? profile->name : "this saved connection";
    switch (confirmation.kind) {
    case Kind::Connect: return "Connect to " + name + "?";
    case Kind::Delete: return "Delete " + name + "?";
    case Kind::TrustKey: return "Trust SSH key for " + name + "?";
    case Kind::ForgetKey: return "Forget SSH key for " + name + "?";
    case Kind::EndSession: return "Disconnect from " + name + "?";
    }
    // Reached only for a kind outside the five cases, which yields the bare name.
    return name;
}

std::string confirmation_body(const state::PendingConfirmation& confirmation) {
    switch (confirmation.kind) {
    case Kind::Connect:
        return "This opens a live remote session. Remote will recheck the saved target and access before "
               "anything is sent.";
    case Kind::Delete:
        return "This removes the shared saved profile from Remote. It does not modify the remote machine.";
    case Kind::TrustKey: {
        // Without an observed key, the fields of a default-constructed HostKeyIdentity are
        // printed.
        const ssh::HostKeyIdentity key = confirmation.observed.value_or(ssh::HostKeyIdentity{});
        return "Verify this out of band before trusting: " + key.algorithm + " " + key.fingerprint +
               ". This pin is private to this device.";
    }
    case Kind::EndSession:
        return "This ends the live remote session and whatever runs in it. The saved profile is kept.";
    case Kind::ForgetKey:
        return "This removes only this device's saved host-key pin. Reconnect to inspect and explicitly trust a "
               "replacement key.";
    }
    return {};
}

std::string_view confirm_button_label(Kind kind) {
    switch (kind) {
    case Kind::Connect: return "Connect";
    case Kind::Delete: return "Delete";
    case Kind::TrustKey: return "Trust key";
    case Kind::ForgetKey: return "Forget key";
    case Kind::EndSession: return "Disconnect";
    }
    return "Confirm";
}

platform::Rect confirmation_panel_rect(const state::AppState& app, double height) {
    const platform::Rect content = app.chrome.content_rect;
    // Width is the content width less 32, kept between 280 and 460. Example: content 600 wide
    // gives 460, and 400 gives 368.
    const double w = std::min(std::max(content.width() - 32.0, 280.0), 460.0);
    const platform::Point c = content.center();
    return {c.x - w / 2.0, c.y - height / 2.0, c.x + w / 2.0, c.y + height / 2.0};
}

void paint_confirmation(state::AppState& app, platform::Canvas& canvas) {
    if (!app.chrome.confirmation.has_value()) return;
    const state::PendingConfirmation& confirmation = *app.chrome.confirmation;
    const auto& colors = platform::Colors::dark();
    canvas.fill_rect(app.chrome.content_rect, colors.scrim.with_alpha(0.62));

    // The panel is 224 high; only a body that would otherwise run into the buttons (a key
    // fingerprint in a very narrow window) makes it taller, so the text is always readable whole.
    const double text_width = confirmation_panel_rect(app).width() - 48.0;
    const auto body_style = text_style(13.0, 0);
    const std::string body = confirmation_body(confirmation);
    const double body_height =
        static_cast<double>(wrap_lines(canvas, body, body_style, text_width).size()) * canvas.line_height(body_style);
    // The body starts 92 below the panel top. The 70 below it clears the button band, which starts
    // 58 above the panel bottom, with 12 to spare. Example: 4 lines of height 18 give 92 + 72 + 70
    // = 234, so the panel grows past 224.
    const platform::Rect panel = confirmation_panel_rect(app, std::max(kPanelHeight, 92.0 + body_height + 70.0));
    canvas.fill_rounded_rect(panel, 14.0, colors.surface_hover);
    canvas.stroke_rounded_rect(panel, 14.0, 1.0, colors.border_strong);
    draw_wrapped(canvas, {panel.x0 + 24.0, panel.y0 + 28.0}, confirmation_title(app, confirmation), text_style(18.0, 3),
                 colors.text_primary, text_width);
    // The target line is drawn only while the profile still exists.
    if (const doc::ConnectionProfile* profile = find_profile(app, confirmation.id)) {
        draw_wrapped(canvas, {panel.x0 + 24.0, panel.y0 + 58.0}, connection_target_text(*profile), text_style(12.5, 0),
                     colors.text_secondary, text_width);
    }
    draw_wrapped(canvas, {panel.x0 + 24.0, panel.y0 + 92.0}, body, body_style, colors.text_secondary, text_width);

    // Buttons come last, so their regions are registered after everything else in the dialog.
    paint_dialog_buttons(app, canvas, panel, confirmation.kind);
}

std::optional<std::string> tooltip_text(const state::AppState& app, const state::UiIntent& intent) {
    switch (intent.code) {
    case state::IntentCode::ToggleNavigation: return navigation_open(app) ? "Close navigation" : "Open navigation";
    case state::IntentCode::DismissNotice: return "Dismiss notice (Esc)";
    case state::IntentCode::ToggleClipboardWrite:
        return app.live.clipboard_writes ? "The remote program may set the clipboard"
                                         : "Let the remote program set the clipboard";
    case state::IntentCode::ToggleRememberSecret:
        return "Keep it in this desktop's keyring, for this connection on this device only";
    case state::IntentCode::ForgetSecret: return "Remove what this device remembers for this connection";
    case state::IntentCode::NewConnection: return "Add connection (Ctrl+N)";
    case state::IntentCode::ShowList: return "Connections";
    case state::IntentCode::ToggleFavorite: {
        // Needs the intent's profile id and that profile still in the app; otherwise there is no
        // tooltip.
        const doc::Uuid* id = intent.profile_id();
        const doc::ConnectionProfile* profile = id != nullptr ? find_profile(app, *id) : nullptr;
        if (profile == nullptr) return std::nullopt;
        return profile->favorite ? "Remove from favourites" : "Add to favourites";
    }
    default: return std::nullopt;
    }
}

std::optional<platform::TooltipTarget> hover_target(const state::AppState& app) {
    const platform::Point pointer = app.chrome.pointer;
    const state::HitRegion* region = topmost_region_at(app, pointer);
    const auto above = [&](const state::TooltipArea& area) {
        // Regions are registered bottom to top: one at index >= regions_below lies above the area.
        return region == nullptr ||
               static_cast<std::size_t>(region - app.chrome.hit_regions.data()) < area.regions_below;
    };
    // Areas are checked newest first, and the first whose anchor holds the pointer and that no
    // later region covers wins.
    for (auto it = app.chrome.tooltip_areas.rbegin(); it != app.chrome.tooltip_areas.rend(); ++it) {
        if (it->target.anchor.contains(pointer) && above(*it)) return it->target;
    }
    if (region == nullptr) return std::nullopt;
    auto text = tooltip_text(app, region->intent);
    if (!text.has_value()) return std::nullopt;
    // The tooltip is anchored to the region's rectangle.
    return platform::TooltipTarget{std::move(*text), region->rect};
}

void paint_tooltip(state::AppState& app, platform::Canvas& canvas, std::chrono::steady_clock::time_point now) {
    // tick runs before drawing, so the draw uses the tooltip state at `now`.
    if (app.chrome.tooltip.tick(now)) app.chrome.dirty = true;
    platform::draw_hover_tooltip(canvas, app.chrome.tooltip, platform::Colors::dark(), app.chrome.content_rect);
}

}  // namespace remote::ui
