#include "app/semantic_actions.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include "app/intents.h"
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
bool none_or(const SemanticArgument& a, ArgumentKind kind) {
    return none(a) || kind_is(a, kind);
}

std::optional<FormField> field_named(std::string_view name) {
    static constexpr std::pair<std::string_view, FormField> kFields[] = {
        {"search", FormField::Search}, {"name", FormField::Name}, {"host", FormField::Host},
        {"port", FormField::Port},     {"user", FormField::User}, {"group", FormField::Group},
    };
    for (const auto& [n, f] : kFields) {
        if (n == name) return f;
    }
    return std::nullopt;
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

bool run_connection_verb(RemoteApp& app, const doc::Uuid& id, std::string_view verb, const SemanticArgument& a,
                         platform::Document& doc) {
    if (verb == "select" && kind_is(a, ArgumentKind::ScrollIntoView)) {
        const auto visible = ui::visible_list(app.profiles, app.list.search);
        const auto it = std::find_if(visible.begin(), visible.end(), [&](const auto* p) { return p->id == id; });
        if (it == visible.end()) return false;
        app.list.selected = id;
        ui::scroll_into_view(app, static_cast<std::size_t>(it - visible.begin()), visible.size());
        app.chrome.dirty = true;
        return true;
    }
    std::optional<UiIntent> intent;
    if (verb == "select" && none_or(a, ArgumentKind::Focus)) intent = UiIntent::for_profile(IntentCode::Select, id);
    if (verb == "favorite" && none_or(a, ArgumentKind::Toggle))
        intent = UiIntent::for_profile(IntentCode::ToggleFavorite, id);
    if (verb == "edit" && none(a)) intent = UiIntent::for_profile(IntentCode::EditConnection, id);
    if (verb == "connect" && none(a)) intent = UiIntent::for_profile(IntentCode::RequestConnect, id);
    if (verb == "delete" && none(a)) intent = UiIntent::for_profile(IntentCode::RequestDelete, id);
    if (!intent) return false;
    apply_intent(app, *intent, doc);
    return true;
}

}  // namespace

bool run_semantic_action(RemoteApp& app, std::string_view id, const SemanticArgument& a, platform::Document& doc) {
    // An open confirmation takes every command until it is answered.
    if (app.chrome.confirmation) {
        if (!none(a)) return false;
        if (id == "remote.confirmation.confirm") {
            apply_intent(app, UiIntent::plain(IntentCode::Confirm), doc);
            return true;
        }
        if (id == "remote.confirmation.cancel") {
            apply_intent(app, UiIntent::plain(IntentCode::CancelConfirmation), doc);
            return true;
        }
        return false;
    }

    const auto apply = [&](const UiIntent& intent) {
        apply_intent(app, intent, doc);
        return true;
    };
    if (id.starts_with("remote.field:")) {
        const auto field = field_named(id.substr(13));
        if (!field) return false;
        if (const auto* text = std::get_if<std::string>(&a)) {
            // Past the field's limit the text is refused whole, as a paste would be (the port
            // counts the digits it keeps).
            std::string kept = *text;
            if (*field == FormField::Port) std::erase_if(kept, [](char c) { return c < '0' || c > '9'; });
            if (doc::char_count(kept) > ui::max_chars(*field)) {
                app.chrome.notice = ui::refused_input_notice(*field);
                app.chrome.dirty = true;
                return false;
            }
            replace_field_text(app, *field, *text);
            return true;
        }
        return none_or(a, ArgumentKind::Focus) && apply(UiIntent::focus(*field));
    }
    if (id.starts_with("remote.kind:")) {
        if (!none_or(a, ArgumentKind::Toggle)) return false;
        const std::string_view label = id.substr(12);
        doc::ConnectionKind kind = doc::ConnectionKind::Ssh;
        if (label == "VNC") kind = doc::ConnectionKind::Vnc;
        if (label == "RDP") kind = doc::ConnectionKind::Rdp;
        if (label == "Velto") kind = doc::ConnectionKind::Velto;
        return apply(UiIntent::set_kind(kind));
    }
    if (id.starts_with("remote.auth:")) {
        if (!none_or(a, ArgumentKind::Toggle)) return false;
        const std::string_view token = id.substr(12);
        doc::AuthMethod method = doc::AuthMethod::Password;
        if (token == "public-key") method = doc::AuthMethod::PublicKey;
        if (token == "device-identity") method = doc::AuthMethod::DeviceIdentity;
        return doc::is_allowed(method, app.form.draft.kind) && apply(UiIntent::set_auth(method));
    }
    if (id.starts_with("remote.device:")) {
        if (!none_or(a, ArgumentKind::Focus)) return false;
        const std::string_view digits = id.substr(14);
        std::size_t index = 0;
        const auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
        if (digits.empty() || ec != std::errc() || p != digits.data() + digits.size()) return false;
        return apply(UiIntent::use_device(index));
    }
    if (id.starts_with("remote.connection:")) {
        const std::string_view rest = id.substr(18);
        const auto colon = rest.rfind(':');
        if (colon == std::string_view::npos) return false;
        const auto profile = doc::Uuid::parse(rest.substr(0, colon));
        if (!profile) return false;
        return run_connection_verb(app, *profile, rest.substr(colon + 1), a, doc);
    }
    static constexpr std::pair<std::string_view, IntentCode> kPlain[] = {
        {"remote.nav.toggle", IntentCode::ToggleNavigation},
        {"remote.nav.list", IntentCode::ShowList},
        {"remote.connection.new", IntentCode::NewConnection},
        {"remote.form.cancel", IntentCode::CancelForm},
        {"remote.form.save", IntentCode::SaveForm},
        {"remote.session.disconnect", IntentCode::EndSession},
        {"remote.session.fullscreen", IntentCode::ToggleFullscreen},
    };
    for (const auto& [name, code] : kPlain) {
        if (id == name) return none(a) && apply(UiIntent::plain(code));
    }
    if (id == "remote.session.scale")
        return none_or(a, ArgumentKind::Toggle) && apply(UiIntent::plain(IntentCode::ToggleScale));
    return false;
}

}  // namespace remote::app
