#pragma once
// Window input to user commands: pointer presses through the hit regions, the wheel, keys and
// shortcuts, the form's Tab cycle, arrow selection on the list, Escape, and everything else
// for the focused text input. Commands go to `apply` (the intent handler); focus, selection,
// scroll and navigation changes are made here.
#include <functional>
#include <span>

#include "platform/event.h"
#include "state/app_state.h"

namespace remote::ui {

using IntentSink = std::function<void(const state::UiIntent&)>;

// Routes one event. `scale` is the window's scale factor (physical pixels per logical unit).
// Returns whether the event was consumed.
bool route_event(state::AppState& app, const platform::Event& event, const platform::Modifiers& mods, double scale,
                 const IntentSink& apply);

// Whether a connected SSH terminal is on screen: it then takes Control with a letter.
bool terminal_has_keyboard(const state::AppState& app);

// Whether a key with these modifiers is one of the application's shortcut chords: Control or
// Super with a character key, and with Shift as well for Control while a terminal has the
// keyboard.
bool shortcut_chord(const platform::KeyEvent& key, const platform::Modifiers& mods, bool terminal_keyboard);

// The fields Tab walks through on the form, by kind.
std::span<const state::FormField> tab_cycle(doc::ConnectionKind kind);

// Moves the list selection one visible row down or up and scrolls it into view.
void move_selection(state::AppState& app, bool down);

}  // namespace remote::ui
