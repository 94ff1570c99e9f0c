#pragma once
// The per-frame hit regions: rebuilt by every paint in drawing order, so a region registered
// later lies above the earlier ones.
#include <optional>
#include <string>

#include "state/app_state.h"

namespace remote::ui {

void add_hit_region(state::AppState& app, platform::Rect rect, const state::UiIntent& intent);

// A tooltip over `rect` that is not a hit region; it lies above the regions registered so far.
void add_tooltip_area(state::AppState& app, platform::Rect rect, std::string text);

// The last registered region containing `point`, or null.
const state::HitRegion* topmost_region_at(const state::AppState& app, platform::Point point);

// The rectangle of the first region registered for `intent` (same code and payload).
[[nodiscard]] std::optional<platform::Rect> hit_region_of(const state::AppState& app, const state::UiIntent& intent);

}  // namespace remote::ui
