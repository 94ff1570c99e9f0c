#pragma once
// The session screen: a status card while a session connects, ended, failed or never
// started; once connected, a toolbar above the remote surface (terminal or picture).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/button.h"
#include "platform/canvas.h"
#include "state/app_state.h"

namespace remote::ui {

// Where the connected session's picture is drawn on the session screen: the rectangle pointer
// input is mapped through. None off that screen, before the session connects or before its
// first picture.
[[nodiscard]] std::optional<platform::Rect> picture_frame_rect(const state::AppState& app);

// Where a connected session's terminal or picture goes: the whole content in fullscreen,
// else below the toolbar.
platform::Rect session_surface_rect(const state::AppState& app);

// Paints the session screen into the area from the content left edge to the content
// rectangle's other edges, registering its hit regions.
void paint_session(state::AppState& app, platform::Canvas& canvas);

// The status card's content, for the screen's current state.
struct StatusCard {
    std::string title;
    int tone = 0;  // 0 neutral, 1 pending, 2 error
    std::vector<std::string> lines;
    bool offer_edit = false;
};

// The buttons under the status card, in order: Connect and Cancel while the login waits for a
// secret; else the host-key button when the session stopped
// at a key, else Retry after a failure; Edit profile when the profile cannot be used here;
// Back to list. The accessibility tree offers the same.
struct CardButton {
    std::string_view label;
    platform::ButtonStyle style;
    state::UiIntent intent;
    double width;
};
std::vector<CardButton> card_buttons(const state::AppState& app, const doc::ConnectionProfile& profile);
// The index of the card button the keyboard is on, among `count` buttons.
[[nodiscard]] std::size_t focused_card_button(const state::AppState& app, std::size_t count);
// The session card's buttons while the card is shown (the session screen of a profile whose
// session is not connected); none otherwise.
[[nodiscard]] std::vector<CardButton> shown_card_buttons(const state::AppState& app);

}  // namespace remote::ui
