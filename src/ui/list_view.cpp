/*
 * Paints the connection list screen and works out the texts and vertical layout that other screens
 * reuse. paint_list draws the header first, then takes ListMetrics, clamps app.list.scroll against
 * a freshly computed scroll_max, and hands each row that reaches into the clipped list area to
 * paint_row. scroll_into_view uses the same metrics and the same scroll_max formula, so both agree
 * on how far the list can move. Hit regions are added in painting order, header before rows.
 */
#include "ui/list_view.h"

#include <algorithm>
#include <cmath>

#include "platform/button.h"
#include "platform/theme.h"
#include "platform/utf8.h"
#include "session/session.h"
#include "ui/frame.h"
#include "ui/hit_regions.h"
#include "ui/list_row.h"
#include "ui/overlays.h"
#include "ui/style.h"
#include "ui/visible_list.h"

namespace remote::ui {

namespace {

// The search field ends 104 below the content top, so rows start 16 below it.
constexpr double kListTop = 120.0;
// Matches the 10 that ListMetrics::pitch adds to each row. It is subtracted once from the scroll
// range because the last row has no gap after it.
constexpr double kRowGap = 10.0;

std::string subtitle(const state::AppState& app) {
    // Read once and passed to every availability check, so all profiles are judged by the same
    // setting.
    const bool live = session::live_sessions_enabled();
    std::size_t online = 0;
    std::size_t ready = 0;
    for (const auto& p : app.profiles) {
        if (state::shown_presence(app, p) == doc::Presence::Online) ++online;
        if (state::availability(app, p, live) == session::TransportAvailability::Ready) ++ready;
    }
    // Example: 5 saved profiles, 2 shown online and 3 ready give "5 saved", "2 online" and "3
    // connectable here", joined by dot separators. When all 5 are ready, the last part is left
    // off.
    std::string text = std::to_string(app.profiles.size()) + " saved \u00B7 " + std::to_string(online) + " online";
    if (ready != app.profiles.size()) text += " \u00B7 " + std::to_string(ready) + " connectable here";
    return text;
}

void paint_header(state::AppState& app, platform::Canvas& canvas, double left) {
    const auto& colors = platform::Colors::dark();
    const platform::Rect content = app.chrome.content_rect;
    const double width = content.x1 - left;
    // Below 520 of width the title and button label shorten and the button narrows from 150 to 88,
    // so the header stays on one line.
    const bool compact = width < 520.0;
    canvas.draw_text({left + 24.0, content.y0 + 14.0}, compact ? "Remote" : "Remote Machines", text_style(22.0, 3),
                     colors.text_primary);
    const double button_width = compact ? 88.0 : 150.0;
    const platform::Rect button{content.x1 - 24.0 - button_width, content.y0 + 16.0, content.x1 - 24.0,
                                content.y0 + 48.0};
    // In a small window the counts stop short of the button they would run under.
    const auto subtitle_style = text_style(13.0, 0);
    // fit_text limits the subtitle to the span from its left edge to 12 short of the button.
    canvas.draw_text({left + 24.0, content.y0 + 40.0},
                     fit_text(canvas, subtitle(app), subtitle_style, button.x0 - 12.0 - (left + 24.0)), subtitle_style,
                     colors.text_secondary);

    platform::Button{.label = compact ? "+ New" : "+ New connection",
                     .style = platform::ButtonStyle::Primary,
                     .hovered = button.contains(app.chrome.pointer)}
        .paint(canvas, button, colors);
    add_hit_region(app, button, state::UiIntent::plain(state::IntentCode::NewConnection));

    const platform::Rect search{left + 24.0, content.y0 + 68.0, content.x1 - 24.0, content.y0 + 104.0};
    // The search field's input sits in app.inputs at the index of FormField::Search. It draws
    // focused only while that field has focus, and its hit region asks for that focus.
    auto& input = app.inputs[static_cast<std::size_t>(state::FormField::Search)];
    input.draw(canvas, search, app.chrome.focused_field == state::FormField::Search, colors);
    add_hit_region(app, search, state::UiIntent::focus(state::FormField::Search));
}

void paint_empty_library(state::AppState& app, platform::Canvas& canvas, double left, const ListMetrics& m) {
    const auto& colors = platform::Colors::dark();
    const double cx = (left + app.chrome.content_rect.x1) / 2.0;
    // The block starts 30% of the way down the list area, but never less than 24 below its top.
    // Example: a list 400 high puts it 120 down.
    const double a = m.top + std::max(0.3 * (m.bottom - m.top), 24.0);
    const platform::Point disc{cx, a + 36.0};
    canvas.fill_circle(disc, 36.0, colors.accent.with_alpha(0.12));
    canvas.stroke_circle(disc, 36.0, 2.0, colors.accent.with_alpha(0.8));
    // Two 24-long strokes across the disc's centre form a plus sign.
    canvas.stroke_line({disc.x - 12.0, disc.y}, {disc.x + 12.0, disc.y}, 2.6, colors.accent);
    canvas.stroke_line({disc.x, disc.y - 12.0}, {disc.x, disc.y + 12.0}, 2.6, colors.accent);

    const auto centred = [&](double top, std::string_view text, platform::TextStyle style, platform::Color color) {
        canvas.draw_text({cx - canvas.measure_text(text, style) / 2.0, top}, text, style, color);
    };
    centred(a + 96.0, "No machines yet", text_style(19.0, 3), colors.text_primary);
    const double line_top = a + 126.0;
    // In a very small window the line wraps, and the button moves down with it.
    const auto line_style = text_style(13.5, 0);
    const double pitch = canvas.line_height(line_style);
    double y = line_top;
    for (const auto& line : canvas.wrap_text("Add one to reach it over SSH, VNC, or the Velto relay.", line_style,
                                             app.chrome.content_rect.x1 - left - 48.0)) {
        centred(y, line, line_style, colors.text_secondary);
        y += pitch;
    }
    // y - line_top equals the number of lines times pitch, so each line past the first moves the
    // button down by one pitch. With one line the button sits 34 below the line's top. Example:
    // pitch 18 and two lines give line_top + 52.
    const double button_top = line_top + 34.0 + (y - line_top - pitch);
    const platform::Rect button{cx - 84.0, button_top, cx + 84.0, button_top + 40.0};
    platform::Button{.label = "+ New connection",
                     .style = platform::ButtonStyle::Primary,
                     .hovered = button.contains(app.chrome.pointer)}
        .paint(canvas, button, colors);
    add_hit_region(app, button, state::UiIntent::plain(state::IntentCode::NewConnection));
}

void paint_no_match(state::AppState& app, platform::Canvas& canvas, double left, const ListMetrics& m) {
    const auto& colors = platform::Colors::dark();
    constexpr std::string_view text = "No machines match your search.";
    const auto style = text_style(14.0, 0);
    const double cx = (left + app.chrome.content_rect.x1) / 2.0;
    // Centred horizontally, 48 below the top of the list area.
    canvas.draw_text({cx - canvas.measure_text(text, style) / 2.0, m.top + 48.0}, text, style, colors.text_secondary);
}

}  // namespace

// Each utf8::next call moves pos past one character, so the loop stops after 12 characters or at
// the end of the text. When it reaches the end, the text is returned whole: exactly 12 characters
// get no ellipsis, and 13 give the first 12 plus one.
std::string short_endpoint_id(std::string_view text) {
    std::size_t pos = 0;
    for (int i = 0; i < 12 && pos < text.size(); ++i) platform::utf8::next(text, pos);
    if (pos >= text.size()) return std::string(text);
    return std::string(text.substr(0, pos)) + "\u2026";
}

std::string connection_target_text(const doc::ConnectionProfile& profile) {
    // Device profiles show only the shortened host value, with no user or port.
    if (profile.kind == doc::ConnectionKind::Velto) return "Velto device " + short_endpoint_id(profile.host);
    std::string text;
    // Only SSH profiles with a non-empty user get the "user@" prefix. Other kinds leave the user
    // out even when it is set.
    if (profile.kind == doc::ConnectionKind::Ssh && !profile.user.empty()) text = profile.user + "@";
    text += profile.host;
    // Example: SSH user "admin", host "host", port 22 gives "admin@host:22". A VNC profile with
    // port 0 gives just the host.
    if (profile.port != 0) {
        text += ':';
        text += std::to_string(profile.port);
    }
    return text;
}

ListMetrics list_metrics(const state::AppState& app) {
    // The width from content_left to the right edge picks the row height: below 620 rows are 116
    // tall, otherwise 72.
    const double width = app.chrome.content_rect.x1 - content_left(app);
    return {.top = app.chrome.content_rect.y0 + kListTop,
            // Rows end above the notice, so it never covers a row's buttons.
            .bottom = app.chrome.content_rect.y1 - notice_reserve(app),
            .row_height = width < 620.0 ? 116.0 : 72.0};
}

void scroll_into_view(state::AppState& app, std::size_t index, std::size_t count) {
    const ListMetrics m = list_metrics(app);
    const double p = m.pitch();
    // The viewport is never taken as smaller than one row, so the target row always fits the
    // window the scroll is computed for.
    const double viewport = std::max(m.bottom - m.top, m.row_height);
    // Example: pitch 82, 10 rows and a viewport of 400 give 820 - 10 - 400 = 410.
    app.list.scroll_max = std::max(0.0, p * static_cast<double>(count) - kRowGap - viewport);
    const double row_top = static_cast<double>(index) * p;
    double scroll = app.list.scroll;
    // Scroll moves only as far as needed. A row above the window is aligned to its top, a row cut
    // off below is aligned to its bottom, and otherwise scroll stays. Example: row 6 starts at
    // 492; with scroll 0 and viewport 400, scroll becomes 492 + 72 - 400 = 164.
    if (row_top < scroll) {
        scroll = row_top;
    } else if (row_top + m.row_height > scroll + viewport) {
        scroll = row_top + m.row_height - viewport;
    }
    app.list.scroll = std::clamp(scroll, 0.0, app.list.scroll_max);
}

void paint_list(state::AppState& app, platform::Canvas& canvas) {
    const double left = content_left(app);
    // The header is painted first, so its hit regions come before the rows' regions.
    paint_header(app, canvas, left);

    const ListMetrics m = list_metrics(app);
    const auto visible = visible_list(app.profiles, app.list.search);
    if (visible.empty()) {
        // With nothing to scroll, the scroll resets, so results that reappear after a search
        // change start at the top.
        app.list.scroll = 0.0;
        app.list.scroll_max = 0.0;
        if (app.profiles.empty()) {
            paint_empty_library(app, canvas, left, m);
        } else {
            paint_no_match(app, canvas, left, m);
        }
        return;
    }

    const double p = m.pitch();
    // Recomputed on every paint, so a change in window size, notice or filter re-clamps the scroll
    // position.
    app.list.scroll_max = std::max(0.0, static_cast<double>(visible.size()) * p - kRowGap - (m.bottom - m.top));
    app.list.scroll = std::clamp(app.list.scroll, 0.0, app.list.scroll_max);

    // max keeps the clip height from going negative when the notice reserve puts bottom above top.
    const platform::Rect clip{app.chrome.content_rect.x0, m.top, app.chrome.content_rect.x1, std::max(m.top, m.bottom)};
    const RowContext context{.left = left,
                             .right = app.chrome.content_rect.x1,
                             .height = m.row_height,
                             .clip = clip,
                             .live_sessions = session::live_sessions_enabled()};
    canvas.push_clip(clip);
    // Only rows that reach into the clip area are drawn.
    const auto first = static_cast<std::size_t>(std::max(0.0, std::floor((app.list.scroll - m.row_height) / p)));
    for (std::size_t i = first; i < visible.size(); ++i) {
        const double top = m.top - app.list.scroll + static_cast<double>(i) * p;
        // Rows come in order, so the first row starting at or below the clip bottom ends the loop.
        if (top >= clip.y1) break;
        if (top + m.row_height <= clip.y0) continue;
        paint_row(app, canvas, context, *visible[i], top);
    }
    canvas.pop_clip();
}

}  // namespace remote::ui
