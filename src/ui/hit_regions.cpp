#include "ui/hit_regions.h"

namespace remote::ui {

void add_hit_region(app::RemoteApp& app, platform::Rect rect, const app::UiIntent& intent) {
    app.hit_regions.push_back({rect, intent});
}

const app::HitRegion* topmost_region_at(const app::RemoteApp& app, platform::Point point) {
    for (auto it = app.hit_regions.rbegin(); it != app.hit_regions.rend(); ++it) {
        if (it->rect.contains(point)) return &*it;
    }
    return nullptr;
}

std::optional<platform::Rect> hit_region_of(const app::RemoteApp& app, const app::UiIntent& intent) {
    for (const auto& region : app.hit_regions) {
        if (region.intent == intent) return region.rect;
    }
    return std::nullopt;
}

}  // namespace remote::ui
