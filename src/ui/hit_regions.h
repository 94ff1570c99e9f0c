#pragma once
// The per-frame hit regions: rebuilt by every paint in drawing order, so a region registered
// later lies above the earlier ones.
#include <optional>

#include "app/remote_app.h"

namespace remote::ui {

void add_hit_region(app::RemoteApp& app, platform::Rect rect, const app::UiIntent& intent);

// The last registered region containing `point`, or null.
const app::HitRegion* topmost_region_at(const app::RemoteApp& app, platform::Point point);

// The rectangle of the first region registered for `intent` (same code and payload).
std::optional<platform::Rect> hit_region_of(const app::RemoteApp& app, const app::UiIntent& intent);

}  // namespace remote::ui
