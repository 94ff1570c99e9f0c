/*
 * Records this frame's clickable rectangles with their intents and the tooltip areas in drawing
 * order; lookups by point search from the newest region back, so later-drawn parts win, while
 * lookups by intent return the oldest match.
 */
#include "ui/hit_regions.h"

namespace remote::ui {

void add_hit_region(state::AppState& app, platform::Rect rect, const state::UiIntent& intent) {
    app.chrome.hit_regions.push_back({rect, intent});
}

void add_tooltip_area(state::AppState& app, platform::Rect rect, std::string text) {
    // The tooltip keeps the current region count as its layer, which places it above every region
    // added so far and below any added later.
    app.chrome.tooltip_areas.push_back({{std::move(text), rect}, app.chrome.hit_regions.size()});
}

const state::HitRegion* topmost_region_at(const state::AppState& app, platform::Point point) {
    // Walks the regions in reverse so the last-painted region containing the point wins.
    for (auto it = app.chrome.hit_regions.rbegin(); it != app.chrome.hit_regions.rend(); ++it) {
        if (it->rect.contains(point)) return &*it;
    }
    return nullptr;
}

std::optional<platform::Rect> hit_region_of(const state::AppState& app, const state::UiIntent& intent) {
    // Walks forwards, so when several regions share an intent the earliest-painted one is
    // returned.
    for (const auto& region : app.chrome.hit_regions) {
        if (region.intent == intent) return region.rect;
    }
    return std::nullopt;
}

}  // namespace remote::ui
