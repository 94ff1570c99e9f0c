#pragma once
// What every typed action shares: its encoded form, the context it is dispatched in, and the
// error a failed dispatch reports.
#include <map>
#include <string>
#include <string_view>
#include <utility>

namespace remote::platform {

// A typed action or operation on its way through the framework: the type id names the
// registry entry that can decode the payload (UTF-8 JSON text).
struct EncodedAction {
    std::string type_id;
    std::string payload;

    friend bool operator==(const EncodedAction&, const EncodedAction&) = default;
};

// Who dispatches an action and how it is shown. An empty field is unknown.
struct ActionContext {
    std::string actor_id;        // the document actor making the change (hex)
    std::string application_id;  // the application that dispatched it
    std::string display_name;    // the application's display name
    std::string label;           // the action's display label
    std::map<std::string, std::string> attributes;

    // This context with every unknown field taken from `kept`; where both know a field (or an
    // attribute), this one wins.
    ActionContext enriched_by(const ActionContext& kept) const;

    friend bool operator==(const ActionContext&, const ActionContext&) = default;
};

class ActionError {
public:
    enum class Kind {
        UnknownType,  // no registry entry for the type id
        Decode,       // the entry could not read the payload
        Apply,        // the action could not be applied to the document
        Transport,    // the document refused the change (open transaction, failed commit)
    };

    ActionError(Kind kind, std::string type_id, std::string message);

    Kind kind() const { return kind_; }
    const std::string& type_id() const { return type_id_; }
    const std::string& message() const { return message_; }
    // One line, e.g. "decode remote.action: missing field `favorite`".
    std::string text() const;

    friend bool operator==(const ActionError&, const ActionError&) = default;

private:
    Kind kind_;
    std::string type_id_;
    std::string message_;
};

// A mapping for REMOTE_TRY_MAP: the text error of a step becomes an ActionError of `kind` for
// `type_id`.
inline auto as_action_error(ActionError::Kind kind, std::string type_id) {
    return [kind, type_id = std::move(type_id)](std::string message) {
        return ActionError(kind, type_id, std::move(message));
    };
}

// An identifier as display words: split where a lower-case letter or digit meets an upper-case
// one, before the last capital of an acronym, and at '_', '-', '.' and spaces; the first word
// capitalised, the others lower case ("SetFavorite" → "Set favorite", "HTTPServer" →
// "Http server", "send_text" → "Send text"). Only ASCII letters change case.
std::string humanize_identifier(std::string_view identifier);

}  // namespace remote::platform
