#pragma once
// Window input to user commands: pointer presses through the hit regions, the wheel, keys and
// shortcuts, the form's Tab cycle, arrow selection on the list, Escape, and everything else
// for the focused text input. Commands go to `apply` (the intent handler); focus, selection,
// scroll and navigation changes are made here.
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "app/remote_app.h"
#include "platform/event.h"

namespace remote::ui {

using IntentSink = std::function<void(const app::UiIntent&)>;

// Routes one event. `scale` is the window's scale factor (physical pixels per logical unit).
// Returns whether the event was consumed.
bool route_event(app::RemoteApp& app, const platform::Event& event, const platform::Modifiers& mods, double scale,
                 const IntentSink& apply);

// The fields Tab walks through on the form, by kind.
std::span<const app::FormField> tab_cycle(doc::ConnectionKind kind);

// The last registered hit region containing `p`.
const app::HitRegion* topmost_region(const app::RemoteApp& app, platform::Point p);

// The hover text for a region's intent, if it has one.
std::optional<std::string> tooltip_text(const app::RemoteApp& app, const app::UiIntent& intent);

// Moves the list selection one visible row down or up and scrolls it into view.
void move_selection(app::RemoteApp& app, bool down);

// Scrolls the list so that row `index` of `count` is fully shown.
void scroll_into_view(app::RemoteApp& app, std::size_t index, std::size_t count);

}  // namespace remote::ui
