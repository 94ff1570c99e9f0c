/*
 * Keeps the six platform text inputs in step with the texts the state stores: the list's search
 * query and the form draft's fields. `stored_text` maps each field to its string, and `input_of`
 * maps it to its input by enum index. `refresh_inputs` pushes every stored text into its input,
 * and `deliver_to_focused_input` runs the other way: it hands one event to the focused input and
 * writes any change back. Focus only moves through `blur`, which also marks form fields as
 * touched, so `focus_field` always blurs the previous field first.
 */
#include "ui/fields.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

namespace remote::ui {

namespace {

// Every field in enum order, so `refresh_inputs` reaches each of the inputs.
constexpr state::FormField kAllFields[] = {state::FormField::Search, state::FormField::Name, state::FormField::Host,
                                           state::FormField::Port,   state::FormField::User, state::FormField::Group};

// The search box is no profile field; a query longer than any name helps nobody.
constexpr std::size_t kMaxSearchChars = 256;

// Indexes `app.inputs` by the field's enum value, so the `FormField` order must match the order of
// the inputs.
platform::TextInput& input_of(state::AppState& app, state::FormField field) {
    return app.inputs[static_cast<std::size_t>(field)];
}

// Keeps the ASCII digits in their order: "8a0 80" becomes "8080", and text with no digits gives an
// empty string.
std::string digits_only(const std::string& text) {
    std::string out;
    std::copy_if(text.begin(), text.end(), std::back_inserter(out), [](char c) { return c >= '0' && c <= '9'; });
    return out;
}

}  // namespace

std::size_t max_chars(state::FormField field) {
    switch (field) {
    case state::FormField::Search: return kMaxSearchChars;
    case state::FormField::Name: return doc::kMaxNameChars;
    case state::FormField::Host: return doc::kMaxHostChars;
    case state::FormField::Port: return doc::kMaxPortChars;
    case state::FormField::User: return doc::kMaxUserChars;
    case state::FormField::Group: return doc::kMaxGroupChars;
    }
    // Reached only for a value outside the enumerators; it falls back to the search limit.
    return kMaxSearchChars;
}

std::string refused_input_notice(state::FormField field) {
    // Indexed by the field's enum value. The assert ties the table's length to the field count, so
    // adding a field without a label fails to compile.
    static constexpr std::string_view kLabels[] = {"Search", "Name", "Host", "Port", "User", "Group"};
    static_assert(std::size(kLabels) == state::kFieldCount);
    return fmt::format("{} takes at most {} characters; the text was not added.",
                       kLabels[static_cast<std::size_t>(field)], max_chars(field));
}

std::string& stored_text(state::AppState& app, state::FormField field) {
    switch (field) {
    case state::FormField::Search: return app.list.search;
    case state::FormField::Name: return app.form.draft.name;
    case state::FormField::Host: return app.form.draft.host;
    case state::FormField::Port: return app.form.draft.port;
    case state::FormField::User: return app.form.draft.user;
    case state::FormField::Group: return app.form.draft.group;
    }
    return app.list.search;
}

const std::string& stored_text(const state::AppState& app, state::FormField field) {
    // One mapping serves both overloads; the cast only lets the const overload reuse it, and the
    // result goes back out as const.
    return stored_text(const_cast<state::AppState&>(app), field);
}

void blur(state::AppState& app) {
    // The field is read before the reset so that its touched flag can still be set below. The
    // frame is marked dirty even when no field had focus.
    const auto field = app.chrome.focused_field;
    app.chrome.focused_field.reset();
    app.chrome.dirty = true;
    if (!field) return;
    auto& input = input_of(app, *field);
    input.set_cursor_pos(input.cursor());
    // Search focus on the list screen marks nothing; only the form screen tracks touched fields.
    if (!std::holds_alternative<state::FormScreen>(app.screen)) return;
    switch (*field) {
    case state::FormField::Name: app.form.name_touched = true; break;
    case state::FormField::Host: app.form.host_touched = true; break;
    case state::FormField::Port: app.form.port_touched = true; break;
    case state::FormField::Search:
    case state::FormField::User:
    case state::FormField::Group: break;
    }
}

void focus_field(state::AppState& app, state::FormField field) {
    blur(app);
    // Set after `blur`, which clears `focused_field`; in the other order the new focus would be
    // unset again.
    app.chrome.focused_field = field;
}

void refresh_inputs(state::AppState& app) {
    input_of(app, state::FormField::Host)
        .set_placeholder(app.form.draft.kind == doc::ConnectionKind::Velto ? "certified Velto endpoint id"
                                                                           : "hostname or IP");
    for (const auto field : kAllFields) input_of(app, field).set_text(stored_text(app, field));
}

bool deliver_to_focused_input(state::AppState& app, const platform::Event& event, const platform::Modifiers& mods) {
    if (!app.chrome.focused_field) return false;
    const auto field = *app.chrome.focused_field;
    auto& input = input_of(app, field);
    // The limit is set on each delivery, so the input refuses text past the limit of whichever
    // field is focused now.
    input.set_max_chars(max_chars(field));
    const bool handled = input.handle_event(event, mods, app.chrome.pointer);
    app.chrome.dirty = true;
    // A refusal replaces the current notice with one that names the field and its limit.
    if (input.take_refusal()) app.chrome.notice = refused_input_notice(field);
    // Caret moves, selections and refused input leave the text as stored, so nothing is written
    // back.
    if (input.text() == stored_text(app, field)) return handled;
    std::string text = input.text();
    // The filter runs after the input accepted the text, so the input is corrected as well:
    // pasting "80:80" leaves "8080" in both the input and the draft.
    if (field == state::FormField::Port) {
        const std::string digits = digits_only(text);
        if (digits != text) {
            input.set_text(digits);
            text = digits;
        }
    }
    stored_text(app, field) = std::move(text);
    return handled;
}

}  // namespace remote::ui
