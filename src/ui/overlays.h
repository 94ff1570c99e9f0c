#pragma once
// What is drawn over the current screen: the notice, the confirmation dialog and tooltips.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/canvas.h"
#include "platform/tooltip.h"
#include "state/app_state.h"

namespace remote::ui {

// The notice box in the bottom-right corner: "Action needs review" and the notice text (a
// neutral box with the text alone for plain information), with a close button.
platform::Rect notice_rect(const state::AppState& app);
platform::Rect notice_close_rect(const state::AppState& app);
// How much of the content's bottom the notice takes while it shows (screens keep their
// buttons out of it); zero without a notice.
double notice_reserve(const state::AppState& app);
void paint_notice(state::AppState& app, platform::Canvas& canvas);

// How long a notice stays before it clears itself.
inline constexpr std::chrono::seconds kNoticeLifetime{8};
// Starts the notice's clock when a new notice text is first painted.
void time_notice(state::AppState& app, std::chrono::steady_clock::time_point now);
// Clears a notice whose time is up (marking the record dirty); true when it did.
bool expire_notice(state::AppState& app, std::chrono::steady_clock::time_point now);
// How long until the shown notice clears itself; none without a running clock.
std::optional<std::chrono::milliseconds> notice_time_left(const state::AppState& app,
                                                          std::chrono::steady_clock::time_point now);

// The dialog's texts. The title names the profile, or "this saved connection" once it is gone.
std::string confirmation_title(const state::AppState& app, const state::PendingConfirmation& confirmation);
std::string confirmation_body(const state::PendingConfirmation& confirmation);
std::string_view confirm_button_label(state::PendingConfirmation::Kind kind);

// The dialog's panel, centred on the content: 224 high unless the body needs more room.
platform::Rect confirmation_panel_rect(const state::AppState& app, double height = 224.0);
// Scrim, panel, texts, and the Cancel and confirm buttons with their regions.
void paint_confirmation(state::AppState& app, platform::Canvas& canvas);

// The tooltip text of a hit region's intent, if it has one.
[[nodiscard]] std::optional<std::string> tooltip_text(const state::AppState& app, const state::UiIntent& intent);
// What the pointer rests on: the topmost region under it and its tooltip, if any.
[[nodiscard]] std::optional<platform::TooltipTarget> hover_target(const state::AppState& app);
// Advances the tooltip host to `now` (a tooltip becoming due marks the record dirty) and
// draws the tooltip that is due.
void paint_tooltip(state::AppState& app, platform::Canvas& canvas, std::chrono::steady_clock::time_point now);

}  // namespace remote::ui
