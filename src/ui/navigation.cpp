/*
 * Paints the narrow-layout navigation button and the navigation rail, which slides in from the
 * content's left edge according to app.chrome.flap.slide(). rail_left turns the slide into the
 * rail's x position. The rail background, logo, items and sync status entry are all placed from
 * that x, so they move together. Each clickable square registers a hit region carrying its intent,
 * and the rail's active highlight follows whether the list screen is showing.
 */
#include "ui/navigation.h"

#include "platform/theme.h"
#include "ui/frame.h"
#include "ui/hit_regions.h"
#include "ui/style.h"

namespace remote::ui {

namespace {

// Squares are 40 on a side, with the first 72 below the content top and each next one 56 further
// down, leaving a 16 gap.
constexpr double kItemSize = 40.0;
constexpr double kFirstItemTop = 72.0;
constexpr double kItemPitch = 56.0;

struct RailItem {
    const char* glyph;
    state::IntentCode intent;
};
// Slot order sets vertical order: ShowList at 72 and NewConnection at 128 below the content top.
constexpr RailItem kRailItems[] = {
    {"\u2261", state::IntentCode::ShowList},
    {"+", state::IntentCode::NewConnection},
};

// Centred horizontally by measured width. The vertical position is a fixed 6 below the square's
// top, not measured.
void draw_centred_glyph(platform::Canvas& canvas, platform::Rect square, const char* glyph, int weight,
                        platform::Color color) {
    const auto style = text_style(22.0, weight);
    const double w = canvas.measure_text(glyph, style);
    canvas.draw_text({square.x0 + (square.width() - w) / 2.0, square.y0 + 6.0}, glyph, style, color);
}

// Outlines a 32 by 26 screen, inset by 1 so the 2-wide stroke stays inside it, and adds a 12-wide,
// 5-high bar centred under its bottom edge.
void paint_logo(platform::Canvas& canvas, double x, double top, const platform::Colors& colors) {
    const platform::Rect screen{x + 16.0, top + 18.0, x + 48.0, top + 44.0};
    canvas.stroke_rounded_rect({screen.x0 + 1.0, screen.y0 + 1.0, screen.x1 - 1.0, screen.y1 - 1.0}, 5.0, 2.0,
                               colors.accent);
    const double cx = screen.center().x;
    canvas.fill_rect({cx - 6.0, screen.y1, cx + 6.0, screen.y1 + 5.0}, colors.accent);
}

double rail_left(const state::AppState& app) {
    // Example: slide 1 puts the rail's left edge on the content's x0, slide 0 puts it a full
    // kRailWidth further left, and 0.5 puts it half a rail width left.
    return app.chrome.content_rect.x0 - (1.0 - app.chrome.flap.slide()) * kRailWidth;
}

void paint_sync_status(const state::AppState& app, platform::Canvas& canvas, const platform::Colors& colors) {
    const auto rect = sync_status_rect(app);
    if (!rect) return;
    using Kind = platform::SyncState::Kind;
    const Kind kind = app.sync_state.kind;
    // Paused uses the warning colour and Recovered the info colour; any other kind that gets this
    // far uses the success colour.
    const platform::Color dot = kind == Kind::Paused      ? colors.warning
                                : kind == Kind::Recovered ? colors.info
                                                          : colors.success;
    const char* word = kind == Kind::Paused ? "Paused" : kind == Kind::Recovered ? "Recovered" : "Sync ok";
    const double cx = rect->center().x;
    // An 8 by 8 rectangle with radius 4 draws a round dot.
    canvas.fill_rounded_rect({cx - 4.0, rect->y0 + 4.0, cx + 4.0, rect->y0 + 12.0}, 4.0, dot);
    const auto style = text_style(10.0, 0);
    const double w = canvas.measure_text(word, style);
    canvas.draw_text({cx - w / 2.0, rect->y0 + 16.0}, word, style, colors.text_secondary);
}

}  // namespace

// Built from rail_left, so the entry slides with the rail. It is 32 high, ends 12 above the
// content bottom, and stops 1 short of the rail's right edge, where the border column is drawn.
std::optional<platform::Rect> sync_status_rect(const state::AppState& app) {
    if (app.sync_state.kind == platform::SyncState::Kind::Off) return std::nullopt;
    const double x = rail_left(app);
    const double bottom = app.chrome.content_rect.y1 - 12.0;
    return platform::Rect{x, bottom - 32.0, x + kRailWidth - 1.0, bottom};
}

platform::Rect navigation_button_rect(const state::AppState& app) {
    const double x = app.chrome.content_rect.x0 + 12.0;
    const double y = app.chrome.content_rect.y0 + 12.0;
    return {x, y, x + kItemSize, y + kItemSize};
}

void paint_navigation_button(state::AppState& app, platform::Canvas& canvas) {
    const auto& colors = platform::Colors::dark();
    const platform::Rect square = navigation_button_rect(app);
    // The square lightens while the pointer is over it.
    canvas.fill_rounded_rect(square, 8.0, square.contains(app.chrome.pointer) ? colors.surface_hover : colors.surface);
    canvas.stroke_rounded_rect(square, 8.0, 1.0, colors.border);
    // Open shows a single glyph. Closed shows three 18-wide lines, 6 apart, around the centre.
    if (navigation_open(app)) {
        draw_centred_glyph(canvas, square, "\u2039", 3, colors.text_primary);
    } else {
        const platform::Point c = square.center();
        for (int i = -1; i <= 1; ++i) {
            const double y = c.y + 6.0 * i;
            canvas.stroke_line({c.x - 9.0, y}, {c.x + 9.0, y}, 2.0, colors.text_primary);
        }
    }
    add_hit_region(app, square, state::UiIntent::plain(state::IntentCode::ToggleNavigation));
}

void paint_navigation_rail(state::AppState& app, platform::Canvas& canvas) {
    const auto& colors = platform::Colors::dark();
    const platform::Rect content = app.chrome.content_rect;
    const double x = rail_left(app);
    canvas.fill_rect({x, content.y0, x + kRailWidth, content.y1}, colors.surface);
    // The last column of the rail's width is filled with the border colour, separating the rail
    // from the content.
    canvas.fill_rect({x + kRailWidth - 1.0, content.y0, x + kRailWidth, content.y1}, colors.border);
    // In the narrow layout the navigation button stands where the logo would.
    if (!app.chrome.narrow) paint_logo(canvas, x, content.y0, colors);

    const bool list_shown = std::holds_alternative<state::ListScreen>(app.screen);
    for (std::size_t slot = 0; slot < std::size(kRailItems); ++slot) {
        const RailItem& item = kRailItems[slot];
        const double top = content.y0 + kFirstItemTop + kItemPitch * static_cast<double>(slot);
        const platform::Rect square{x + 12.0, top, x + 12.0 + kItemSize, top + kItemSize};
        // Only the ShowList item can be active, and only while the list screen shows. The active
        // fill takes precedence over the hover fill.
        const bool active = item.intent == state::IntentCode::ShowList && list_shown;
        platform::Color glyph = colors.text_secondary;
        if (active) {
            canvas.fill_rounded_rect(square, 8.0, colors.accent.with_alpha(0.20));
            glyph = colors.accent_text;
        } else if (square.contains(app.chrome.pointer)) {
            canvas.fill_rounded_rect(square, 8.0, colors.lift(colors.surface, 0.72));
        }
        draw_centred_glyph(canvas, square, item.glyph, 0, glyph);
        add_hit_region(app, square, state::UiIntent::plain(item.intent));
    }
    paint_sync_status(app, canvas, colors);
}

}  // namespace remote::ui
