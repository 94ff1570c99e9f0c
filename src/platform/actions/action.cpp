/*
 * Holds the action layer's helpers: merging action contexts, building error text, and turning
 * identifiers into readable labels. The character tests below are ASCII-only and do not depend on
 * the locale, so non-ASCII bytes never count as separators or case boundaries and pass through
 * unchanged.
 */
#include "platform/actions/action.h"

#include <fmt/format.h>

#include <utility>
#include <vector>

namespace remote::platform {

namespace {

bool is_upper(char c) {
    return c >= 'A' && c <= 'Z';
}
bool is_lower(char c) {
    return c >= 'a' && c <= 'z';
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_separator(char c) {
    return c == '_' || c == '-' || c == '.' || c == ' ';
}
char lower(char c) {
    return is_upper(c) ? static_cast<char>(c - 'A' + 'a') : c;
}
char upper(char c) {
    return is_lower(c) ? static_cast<char>(c - 'a' + 'A') : c;
}

const char* kind_word(ActionError::Kind kind) {
    switch (kind) {
    case ActionError::Kind::UnknownType: return "unknown action type";
    case ActionError::Kind::Decode: return "decode";
    case ActionError::Kind::Apply: return "apply";
    case ActionError::Kind::Transport: return "transport";
    }
    // Fallback for a Kind value outside the enumerators.
    return "action";
}

}  // namespace

// Fields already set here win; an empty string is filled from kept, so calling it on an empty
// context copies kept's strings.
ActionContext ActionContext::enriched_by(const ActionContext& kept) const {
    ActionContext merged = *this;
    auto fill = [](std::string& field, const std::string& from) {
        if (field.empty()) field = from;
    };
    fill(merged.actor_id, kept.actor_id);
    fill(merged.application_id, kept.application_id);
    fill(merged.display_name, kept.display_name);
    fill(merged.label, kept.label);
    for (const auto& [key, value] : kept.attributes) merged.attributes.emplace(key, value);
    return merged;
}

ActionError::ActionError(Kind kind, std::string type_id, std::string message)
    : kind_(kind), type_id_(std::move(type_id)), message_(std::move(message)) {}

// Example: Kind::Decode with type "remote.action" and message "bad" gives "decode remote.action:
// bad"; UnknownType leaves out the message.
std::string ActionError::text() const {
    if (kind_ == Kind::UnknownType) return fmt::format("unknown action type {}", type_id_);
    return fmt::format("{} {}: {}", kind_word(kind_), type_id_, message_);
}

// Splits id into words at separators and case changes, then capitalises only the first letter
// overall and lower-cases the rest. For example, "setFavorite" becomes "Set favorite" and
// "HTTPServer" becomes "Http server".
std::string humanize_identifier(std::string_view id) {
    std::vector<std::string> words;
    std::string word;
    auto flush = [&] {
        if (!word.empty()) words.push_back(std::move(word));
        word.clear();
    };
    for (std::size_t i = 0; i < id.size(); ++i) {
        char c = id[i];
        if (is_separator(c)) {
            flush();
            continue;
        }
        // A lower-case letter after a digit does not split, so "utf8text" stays one word.
        if (is_upper(c) && !word.empty()) {
            char prev = word.back();
            bool next_lower = i + 1 < id.size() && is_lower(id[i + 1]);
            // "setFavorite", "utf8Text", and the "S" of "HTTPServer" start a new word.
            if (is_lower(prev) || is_digit(prev) || (is_upper(prev) && next_lower)) flush();
        }
        word += c;
    }
    // flush ignores an empty word, so runs of separators collapse, and input made only of
    // separators gives an empty result.
    flush();

    std::string out;
    for (std::size_t w = 0; w < words.size(); ++w) {
        if (w > 0) out += ' ';
        for (std::size_t i = 0; i < words[w].size(); ++i) {
            char c = words[w][i];
            out += (w == 0 && i == 0) ? upper(c) : lower(c);
        }
    }
    return out;
}

}  // namespace remote::platform
