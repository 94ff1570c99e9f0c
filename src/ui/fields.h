#pragma once
// The six text inputs as the screens share them: which one has focus, copying the stored
// texts into them, and handing the focused one its events. The stored texts (`search` and the
// draft) are the source of truth; the inputs show them.
#include <cstddef>
#include <string>

#include "platform/event.h"
#include "state/app_state.h"

namespace remote::ui {

// The most characters a field takes (the profile's limits; 256 for the search box). Typing,
// pasting and input-method commits past it are refused whole, with a notice.
std::size_t max_chars(state::FormField field);
// "<Field> takes at most <n> characters; the text was not added."
std::string refused_input_notice(state::FormField field);

// The stored text a field shows.
std::string& stored_text(state::AppState& app, state::FormField field);
const std::string& stored_text(const state::AppState& app, state::FormField field);

// Takes focus away from the focused field, dropping its selection. On the form a field that
// loses focus counts as touched (Name, Host and Port have a flag; the others none).
void blur(state::AppState& app);

// Blurs, then gives `field` focus.
void focus_field(state::AppState& app, state::FormField field);

// Copies every stored text into its input with the caret at the end, and sets the host
// placeholder for the draft's kind.
void refresh_inputs(state::AppState& app);

// Hands an event to the focused input and stores what it changed; the port keeps only ASCII
// digits. Input the field refuses for its limit sets the notice. Returns the input's answer
// (false when no field has focus).
bool deliver_to_focused_input(state::AppState& app, const platform::Event& event, const platform::Modifiers& mods);

}  // namespace remote::ui
