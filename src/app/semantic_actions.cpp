#include "app/semantic_actions.h"

#include <algorithm>
#include <optional>

#include "app/intents.h"
#include "app/session_supervisor.h"
#include "ui/accessibility.h"
#include "ui/fields.h"
#include "ui/list_view.h"
#include "ui/visible_list.h"

namespace remote::app {

namespace {

using platform::ArgumentKind;
using platform::SemanticArgument;

bool none(const SemanticArgument& a) {
    return std::holds_alternative<std::monostate>(a);
}
bool kind_is(const SemanticArgument& a, ArgumentKind kind) {
    const auto* k = std::get_if<ArgumentKind>(&a);
    return k != nullptr && *k == kind;
}

// Replaces a field's text as typing would leave it, then gives the field focus.
void replace_field_text(RemoteApp& app, FormField field, const std::string& text) {
    std::string value = text;
    if (field == FormField::Port) std::erase_if(value, [](char c) { return c < '0' || c > '9'; });
    ui::stored_text(app, field) = value;
    app.inputs[static_cast<std::size_t>(field)].set_text(value);
    ui::focus_field(app, field);
    if (field == FormField::Search) {
        const auto visible = ui::visible_list(app.profiles, app.list.search);
        app.list.selected = visible.empty() ? std::nullopt : std::optional<doc::Uuid>(visible.front()->id);
        app.list.scroll = 0.0;
    }
    app.chrome.dirty = true;
}

// Whether a node of `role` takes `a`: every node takes no argument; text fields also take
// focus (their text is handled before), toggles and radio options a toggle, list items focus
// (scrolling into view is handled before), options focus.
bool takes(platform::AccessRole role, const SemanticArgument& a) {
    using platform::AccessRole;
    if (none(a)) return true;
    switch (role) {
    case AccessRole::TextField:
    case AccessRole::ListItem:
    case AccessRole::Option: return kind_is(a, ArgumentKind::Focus);
    case AccessRole::ToggleButton:
    case AccessRole::RadioOption: return kind_is(a, ArgumentKind::Toggle);
    default: return false;
    }
}

}  // namespace

bool run_semantic_action(RemoteApp& app, std::string_view id, const SemanticArgument& a, platform::Document& doc) {
    // Only what the tree offers now runs: the ids of the screen shown and its overlays.
    const auto table = ui::accessibility_table(app);
    const auto found = table.targets.find(id);
    if (found == table.targets.end()) return false;
    const UiIntent& intent = found->second.intent;
    // An open confirmation takes every command until it is answered.
    if (app.chrome.confirmation && intent.code != IntentCode::Confirm &&
        intent.code != IntentCode::CancelConfirmation) {
        return false;
    }

    if (const auto* field = std::get_if<FormField>(&intent.payload); field && std::holds_alternative<std::string>(a)) {
        // Past the field's limit the text is refused whole, as a paste would be (the port
        // counts the digits it keeps).
        std::string kept = std::get<std::string>(a);
        if (*field == FormField::Port) std::erase_if(kept, [](char c) { return c < '0' || c > '9'; });
        if (doc::char_count(kept) > ui::max_chars(*field)) {
            app.chrome.notice = ui::refused_input_notice(*field);
            app.chrome.dirty = true;
            return false;
        }
        replace_field_text(app, *field, std::get<std::string>(a));
        return true;
    }
    // The secret field takes its text (shown masked); Connect takes the answer itself, so that
    // automation answers a login in one call. Neither text is kept anywhere else.
    if (intent.code == IntentCode::FocusSecret && std::holds_alternative<std::string>(a)) {
        const auto& text = std::get<std::string>(a);
        if (doc::char_count(text) > app.live.secret_input.max_chars()) return false;
        app.live.secret_input.wipe();
        platform::ImeCommit commit{text};
        app.live.secret_input.handle_event(commit, {}, {});
        platform::wipe(commit.text.data(), commit.text.size());
        app.chrome.dirty = true;
        return true;
    }
    if (intent.code == IntentCode::SubmitSecret && std::holds_alternative<std::string>(a)) {
        submit_secret(app, platform::Secret(std::get<std::string>(a)));
        return true;
    }
    if (intent.code == IntentCode::Select && kind_is(a, ArgumentKind::ScrollIntoView)) {
        const auto visible = ui::visible_list(app.profiles, app.list.search);
        const auto it = std::ranges::find(visible, *intent.profile_id(), &doc::ConnectionProfile::id);
        if (it == visible.end()) return false;
        app.list.selected = *intent.profile_id();
        ui::scroll_into_view(app, static_cast<std::size_t>(it - visible.begin()), visible.size());
        app.chrome.dirty = true;
        return true;
    }
    if (!takes(found->second.role, a)) return false;
    apply_intent(app, intent, doc);
    return true;
}

}  // namespace remote::app
