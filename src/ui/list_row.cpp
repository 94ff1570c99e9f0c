/*
 * Paints one connection profile as a row of the list: the background with the presence dot, the
 * name with its favourite star, the kind badge, the target and the group, and on the right a
 * Connect button or an availability pill, an Edit button and the last-used text. row_layout works
 * out the right-hand parts first, because the texts on the left are cut to stop before them. Each
 * paint step registers its hit regions clipped to the visible list area. The row's Select region
 * is added first, so the star, Connect and Edit regions registered after it lie above it.
 */
#include "ui/list_row.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "platform/button.h"
#include "platform/theme.h"
#include "session/session.h"
#include "ui/hit_regions.h"
#include "ui/list_view.h"
#include "ui/style.h"

namespace remote::ui {

namespace {

// A last-used text from another device may be anything; in a normal row it gets this much room.
constexpr double kMaxLastUsedWidth = 160.0;

platform::Color kind_color(doc::ConnectionKind kind, const platform::Colors& colors) {
    switch (kind) {
    case doc::ConnectionKind::Ssh: return colors.success;
    case doc::ConnectionKind::Vnc: return colors.info;
    case doc::ConnectionKind::Rdp: return colors.warning;
    case doc::ConnectionKind::Velto: return colors.accent_text;
    }
    // Reached only for a kind value outside the listed ones.
    return colors.text_secondary;
}

platform::Color presence_color(doc::Presence presence, const platform::Colors& colors) {
    switch (presence) {
    case doc::Presence::Online: return colors.success;
    case doc::Presence::Offline: return colors.danger;
    case doc::Presence::Unknown: return colors.neutral;
    }
    return colors.neutral;
}

platform::Rect intersect(platform::Rect a, platform::Rect b) {
    // When the rectangles do not overlap, the result has zero or negative width or height. Callers
    // check for this before using it.
    return {std::max(a.x0, b.x0), std::max(a.y0, b.y0), std::min(a.x1, b.x1), std::min(a.y1, b.y1)};
}

// A region of a partly scrolled-out row only covers what is visible of it, so it never lies
// over the search box above the list.
void add_clipped_region(state::AppState& app, const RowContext& context, platform::Rect rect,
                        const state::UiIntent& intent) {
    const platform::Rect visible = intersect(rect, context.clip);
    if (visible.width() > 0.0 && visible.height() > 0.0) add_hit_region(app, visible, intent);
}

bool hovered(const state::AppState& app, const RowContext& context, platform::Rect rect) {
    // The pointer must also be inside the clip, so a scrolled-out part of the row under the search
    // box does not light up.
    return rect.contains(app.chrome.pointer) && context.clip.contains(app.chrome.pointer);
}

// Draws `text` vertically centred on `centre_y`; returns its right end.
double draw_centred_y(platform::Canvas& canvas, double x, double centre_y, std::string_view text,
                      platform::TextStyle style, platform::Color color) {
    canvas.draw_text({x, centre_y - canvas.line_height(style) / 2.0}, text, style, color);
    return x + canvas.measure_text(text, style);
}

struct Pill {
    const char* label;
    platform::Color color;
};

Pill pill_for(session::TransportAvailability availability, const platform::Colors& colors) {
    switch (availability) {
    case session::TransportAvailability::CapabilityRequired: return {"Needs access", colors.warning};
    case session::TransportAvailability::BackendUnavailable: return {"Not supported", colors.text_muted};
    case session::TransportAvailability::InvalidProfile:
    case session::TransportAvailability::Ready: break;
    }
    // InvalidProfile and Ready both end here. paint_actions only asks for a pill when the profile
    // is not Ready.
    return {"Fix profile", colors.warning};
}

constexpr platform::TextStyle kPillStyle{11.5, 2};
constexpr double kPillPadding = 10.0;

// The widest availability label with its padding on both sides, so every row's pill and the
// Connect button in its place share one width.
double pill_width(platform::Canvas& canvas) {
    double widest = 0.0;
    using session::TransportAvailability;
    for (const auto a : {TransportAvailability::CapabilityRequired, TransportAvailability::BackendUnavailable,
                         TransportAvailability::InvalidProfile})
        widest = std::max(widest, canvas.measure_text(pill_for(a, platform::Colors::dark()).label, kPillStyle));
    // Rounded up, so that every row gets the same whole-unit width.
    return std::ceil(widest + 2.0 * kPillPadding);
}

void paint_pill(platform::Canvas& canvas, platform::Rect area, const Pill& pill) {
    canvas.fill_rounded_rect(area, 8.0, pill.color.with_alpha(0.12));
    canvas.stroke_rounded_rect(area, 8.0, 1.0, pill.color.with_alpha(0.75));
    const auto style = kPillStyle;
    const double w = canvas.measure_text(pill.label, style);
    draw_centred_y(canvas, area.x0 + (area.width() - w) / 2.0, area.center().y, pill.label, style, pill.color);
}

// The badge, then the target and the group, cut short before `limit`.
void paint_badge_and_target(platform::Canvas& canvas, const doc::ConnectionProfile& profile, double x, double top,
                            double limit, const platform::Colors& colors) {
    const std::string_view label = doc::kind_stored_label(profile.kind);
    const auto badge_style = text_style(11.0, 2);
    const double label_width = canvas.measure_text(label, badge_style);
    // The badge sits in a band 38 to 56 below the row top, with 8 of padding on each side of its
    // label.
    const platform::Rect badge{x, top + 38.0, x + label_width + 16.0, top + 56.0};
    const platform::Color color = kind_color(profile.kind, colors);
    canvas.fill_rounded_rect(badge, 9.0, color.with_alpha(0.18));
    const double cy = badge.center().y;
    draw_centred_y(canvas, badge.x0 + 8.0, cy, label, badge_style, color);

    const auto target_style = text_style(13.0, 0);
    const double target_x = badge.x1 + 12.0;
    const std::string target = fit_text(canvas, connection_target_text(profile), target_style, limit - target_x);
    const double target_end = draw_centred_y(canvas, target_x, cy, target, target_style, colors.text_secondary);
    if (profile.group.empty()) return;
    const auto group_style = text_style(12.0, 0);
    // The group starts 14 after the target, behind a middle dot. If fit_text leaves nothing for
    // it, it is skipped.
    const std::string group = fit_text(canvas, "\u00B7 " + profile.group, group_style, limit - (target_end + 14.0));
    if (!group.empty()) draw_centred_y(canvas, target_end + 14.0, cy, group, group_style, colors.text_muted);
}

}  // namespace

platform::Path star_path(platform::Point centre) {
    platform::Path path;
    // Builds ten points from the top (-π/2) in steps of π/5 (36°), alternating between the outer
    // radius 7 and the inner radius 2.94, which makes a five-pointed star.
    for (int k = 0; k < 10; ++k) {
        const double angle = -std::numbers::pi / 2.0 + k * std::numbers::pi / 5.0;
        const double r = k % 2 == 0 ? 7.0 : 2.94;
        const platform::Point p{centre.x + r * std::cos(angle), centre.y + r * std::sin(angle)};
        if (k == 0) {
            path.move_to(p);
        } else {
            path.line_to(p);
        }
    }
    path.close();
    return path;
}

namespace {

// Where the right-hand parts go; the texts on the left stop short of them.
struct RowLayout {
    platform::Rect row;
    bool tall = false;
    platform::Rect area;  // Connect or the availability pill
    platform::Rect edit;
    std::string last_used;
    double last_width = 0.0;
    double text_x = 0.0;
    double limit = 0.0;  // right end for the name, target and group
};

RowLayout row_layout(platform::Canvas& canvas, const RowContext& context, const std::string& last_used, double top) {
    RowLayout l;
    l.row = {context.left + 24.0, top, context.right - 24.0, top + context.height};
    // A row taller than 72 is laid out in tall form: the actions move to a second band below the
    // texts instead of being centred on the right.
    l.tall = context.height > 72.0;
    const double cy = l.row.center().y;
    const double area_right = l.row.x1 - (l.tall ? 12.0 : 16.0);
    // The area is at least 96 (tall) or 100 (normal) wide, and wider if the widest pill needs it.
    const double area_width = std::max(l.tall ? 96.0 : 100.0, pill_width(canvas));
    l.area = l.tall ? platform::Rect{area_right - area_width, top + 72.0, area_right, top + 104.0}
                    : platform::Rect{area_right - area_width, cy - 16.0, area_right, cy + 16.0};
    // Edit is 76 wide and sits 10 to the left of the area.
    l.edit = {l.area.x0 - 86.0, l.area.y0, l.area.x0 - 10.0, l.area.y1};
    l.text_x = l.row.x0 + 44.0;
    const auto style = text_style(12.0, 0);
    // In tall form the last-used text may run from the texts' left edge to 12 before Edit. In a
    // normal row it is capped at kMaxLastUsedWidth.
    l.last_used = fit_text(canvas, last_used, style, l.tall ? l.edit.x0 - 12.0 - l.text_x : kMaxLastUsedWidth);
    l.last_width = canvas.measure_text(l.last_used, style);
    // A normal row with x1 = 1000 and an area 100 wide: area 884 to 984, Edit 798 to 874, an
    // 80-wide last-used text drawn at 698, so the limit is 686.
    l.limit = l.tall ? l.row.x1 - 16.0 : l.edit.x0 - 20.0 - l.last_width - 12.0;
    return l;
}

void paint_background_and_dot(state::AppState& app, platform::Canvas& canvas, const RowContext& context,
                              const doc::ConnectionProfile& profile, platform::Rect row) {
    const auto& colors = platform::Colors::dark();
    if (app.list.selected == profile.id) {
        canvas.fill_rounded_rect(row, 12.0, colors.accent.with_alpha(0.14));
        canvas.stroke_rounded_rect(row, 12.0, 1.5, colors.accent);
    } else {
        canvas.fill_rounded_rect(row, 12.0, hovered(app, context, row) ? colors.surface_hover : colors.surface);
        canvas.stroke_rounded_rect(row, 12.0, 1.0, colors.border);
    }
    // Registered before the star and the buttons, so those, painted later, win topmost_region_at
    // over the row's Select region.
    add_clipped_region(app, context, row, state::UiIntent::for_profile(state::IntentCode::Select, profile.id));

    const platform::Point centre{row.x0 + 22.0, row.center().y};
    const doc::Presence presence = state::shown_presence(app, profile);
    const platform::Color dot = presence_color(presence, colors);
    // Only an online dot gets the larger, faint halo.
    if (presence == doc::Presence::Online) canvas.fill_circle(centre, 9.0, dot.with_alpha(0.25));
    canvas.fill_circle(centre, 5.0, dot);
}

void paint_name_and_star(state::AppState& app, platform::Canvas& canvas, const RowContext& context,
                         const doc::ConnectionProfile& profile, const RowLayout& l) {
    const auto& colors = platform::Colors::dark();
    const auto style = text_style(16.0, 2);
    // 24 is kept free after the name for the star, which is drawn 16 past the name's end.
    const std::string name = fit_text(canvas, profile.name, style, l.limit - 24.0 - l.text_x);
    canvas.draw_text({l.text_x, l.row.y0 + 13.0}, name, style, colors.text_primary);
    const platform::Point star{l.text_x + canvas.measure_text(name, style) + 16.0, l.row.y0 + 21.0};
    if (profile.favorite) {
        canvas.fill_path(star_path(star), colors.warning);
    } else {
        canvas.stroke_path(star_path(star), 1.2, colors.neutral);
    }
    // The star's hit region is a 22×22 square around its centre.
    add_clipped_region(app, context, {star.x - 11.0, star.y - 11.0, star.x + 11.0, star.y + 11.0},
                       state::UiIntent::for_profile(state::IntentCode::ToggleFavorite, profile.id));
}

void paint_actions(state::AppState& app, platform::Canvas& canvas, const RowContext& context,
                   const doc::ConnectionProfile& profile, const RowLayout& l) {
    const auto& colors = platform::Colors::dark();
    const auto availability = state::availability(app, profile, context.live_sessions);
    if (availability == session::TransportAvailability::Ready) {
        platform::Button{
            .label = "Connect", .style = platform::ButtonStyle::Primary, .hovered = hovered(app, context, l.area)}
            .paint(canvas, l.area, colors);
        add_clipped_region(app, context, l.area,
                           state::UiIntent::for_profile(state::IntentCode::RequestConnect, profile.id));
    } else {
        paint_pill(canvas, l.area, pill_for(availability, colors));
        const platform::Rect shown = intersect(l.area, context.clip);
        // Only a pill meaning missing access gets the hint tooltip, and only over the part of it
        // still inside the clip.
        if (availability == session::TransportAvailability::CapabilityRequired && shown.width() > 0.0 &&
            shown.height() > 0.0) {
            add_tooltip_area(app, shown, std::string(session::kLiveSessionsHint));
        }
    }
    platform::Button{.label = "Edit", .style = platform::ButtonStyle::Normal, .hovered = hovered(app, context, l.edit)}
        .paint(canvas, l.edit, colors);
    add_clipped_region(app, context, l.edit,
                       state::UiIntent::for_profile(state::IntentCode::EditConnection, profile.id));

    const auto style = text_style(12.0, 0);
    const platform::Point at = l.tall ? platform::Point{l.text_x, l.row.y0 + 81.0}
                                      : platform::Point{l.edit.x0 - 20.0 - l.last_width, l.row.center().y - 7.0};
    canvas.draw_text(at, l.last_used, style, colors.text_muted);
}

}  // namespace

void paint_row(state::AppState& app, platform::Canvas& canvas, const RowContext& context,
               const doc::ConnectionProfile& profile, double top) {
    // The layout comes first, because the limit of the name and target depends on the fitted width
    // of the last-used text.
    const RowLayout l = row_layout(canvas, context, state::shown_last_used(app, profile), top);
    paint_background_and_dot(app, canvas, context, profile, l.row);
    paint_name_and_star(app, canvas, context, profile, l);
    paint_badge_and_target(canvas, profile, l.text_x, top, l.limit, platform::Colors::dark());
    paint_actions(app, canvas, context, profile, l);
}

}  // namespace remote::ui
