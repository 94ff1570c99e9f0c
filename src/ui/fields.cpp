#include "ui/fields.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

namespace remote::ui {

namespace {

constexpr app::FormField kAllFields[] = {app::FormField::Search, app::FormField::Name, app::FormField::Host,
                                         app::FormField::Port,   app::FormField::User, app::FormField::Group};

// The search box is no profile field; a query longer than any name helps nobody.
constexpr std::size_t kMaxSearchChars = 256;

platform::TextInput& input_of(app::RemoteApp& app, app::FormField field) {
    return app.inputs[static_cast<std::size_t>(field)];
}

std::string digits_only(const std::string& text) {
    std::string out;
    std::copy_if(text.begin(), text.end(), std::back_inserter(out), [](char c) { return c >= '0' && c <= '9'; });
    return out;
}

}  // namespace

std::size_t max_chars(app::FormField field) {
    switch (field) {
    case app::FormField::Search: return kMaxSearchChars;
    case app::FormField::Name: return doc::kMaxNameChars;
    case app::FormField::Host: return doc::kMaxHostChars;
    case app::FormField::Port: return doc::kMaxPortChars;
    case app::FormField::User: return doc::kMaxUserChars;
    case app::FormField::Group: return doc::kMaxGroupChars;
    }
    return kMaxSearchChars;
}

std::string refused_input_notice(app::FormField field) {
    static constexpr std::string_view kLabels[] = {"Search", "Name", "Host", "Port", "User", "Group"};
    static_assert(std::size(kLabels) == app::kFieldCount);
    return fmt::format("{} takes at most {} characters; the text was not added.",
                       kLabels[static_cast<std::size_t>(field)], max_chars(field));
}

std::string& stored_text(app::RemoteApp& app, app::FormField field) {
    switch (field) {
    case app::FormField::Search: return app.search;
    case app::FormField::Name: return app.draft.name;
    case app::FormField::Host: return app.draft.host;
    case app::FormField::Port: return app.draft.port;
    case app::FormField::User: return app.draft.user;
    case app::FormField::Group: return app.draft.group;
    }
    return app.search;
}

const std::string& stored_text(const app::RemoteApp& app, app::FormField field) {
    return stored_text(const_cast<app::RemoteApp&>(app), field);
}

void blur(app::RemoteApp& app) {
    const auto field = app.focused_field;
    app.focused_field.reset();
    app.dirty = true;
    if (!field) return;
    auto& input = input_of(app, *field);
    input.set_cursor_pos(input.cursor());
    if (!std::holds_alternative<app::FormScreen>(app.screen)) return;
    switch (*field) {
    case app::FormField::Name: app.name_touched = true; break;
    case app::FormField::Host: app.host_touched = true; break;
    case app::FormField::Port: app.port_touched = true; break;
    case app::FormField::Search:
    case app::FormField::User:
    case app::FormField::Group: break;
    }
}

void focus_field(app::RemoteApp& app, app::FormField field) {
    blur(app);
    app.focused_field = field;
}

void refresh_inputs(app::RemoteApp& app) {
    input_of(app, app::FormField::Host)
        .set_placeholder(app.draft.kind == doc::ConnectionKind::Velto ? "certified Velto endpoint id"
                                                                      : "hostname or IP");
    for (const auto field : kAllFields) input_of(app, field).set_text(stored_text(app, field));
}

bool deliver_to_focused_input(app::RemoteApp& app, const platform::Event& event, const platform::Modifiers& mods) {
    if (!app.focused_field) return false;
    const auto field = *app.focused_field;
    auto& input = input_of(app, field);
    input.set_max_chars(max_chars(field));
    const bool handled = input.handle_event(event, mods, app.pointer);
    app.dirty = true;
    if (input.take_refusal()) app.notice = refused_input_notice(field);
    if (input.text() == stored_text(app, field)) return handled;
    std::string text = input.text();
    if (field == app::FormField::Port) {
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
