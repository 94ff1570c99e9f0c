#pragma once
// Every user-level command, whatever its source (pointer, key, semantic id, operation,
// review scene), is one of these values.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <variant>

#include "doc/profile.h"
#include "doc/uuid.h"

namespace remote::state {

// The six text inputs, by index.
enum class FormField : std::uint8_t { Search = 0, Name = 1, Host = 2, Port = 3, User = 4, Group = 5 };
inline constexpr std::size_t kFieldCount = 6;

// The intents and their stable codes.
enum class IntentCode : std::uint8_t {
    ShowList = 0,
    NewConnection = 1,
    EditConnection = 2,
    ConnectNow = 3,
    RequestConnect = 4,
    Select = 5,
    ToggleFavorite = 6,
    RequestDelete = 7,
    RequestTrustKey = 8,
    RequestForgetKey = 9,
    Confirm = 10,
    CancelConfirmation = 11,
    FocusField = 12,
    SetKind = 13,
    SetAuth = 14,
    SaveForm = 15,
    CancelForm = 16,
    ToggleScale = 17,
    ToggleFullscreen = 18,
    EndSession = 19,
    UseDevice = 20,
    ToggleNavigation = 21,
    // Ends the session at once when it is not live; a live one asks first.
    RequestEndSession = 22,
    DismissNotice = 23,
    // The session card's secret field: its answer goes to the waiting login, or the login is
    // cancelled; focusing it does nothing else (it has the keyboard while it is shown).
    SubmitSecret = 24,
    CancelSecret = 25,
    FocusSecret = 26,
    // Whether the terminal's program may write the clipboard.
    ToggleClipboardWrite = 27,
    // Whether the answer in the secret field is remembered on this device once it works.
    ToggleRememberSecret = 28,
    // Forgets the secrets this device remembers for a connection (its keyring entries).
    ForgetSecret = 29,
};

struct UiIntent {
    IntentCode code = IntentCode::ShowList;
    // The payload, by intent: a profile id, a field, a kind, an auth method or a device index.
    std::variant<std::monostate, doc::Uuid, FormField, doc::ConnectionKind, doc::AuthMethod, std::size_t> payload;

    static UiIntent plain(IntentCode c) { return {c, std::monostate{}}; }
    static UiIntent for_profile(IntentCode c, const doc::Uuid& id) { return {c, id}; }
    static UiIntent focus(FormField f) { return {IntentCode::FocusField, f}; }
    static UiIntent set_kind(doc::ConnectionKind k) { return {IntentCode::SetKind, k}; }
    static UiIntent set_auth(doc::AuthMethod a) { return {IntentCode::SetAuth, a}; }
    static UiIntent use_device(std::size_t index) { return {IntentCode::UseDevice, index}; }

    const doc::Uuid* profile_id() const { return std::get_if<doc::Uuid>(&payload); }
    friend bool operator==(const UiIntent&, const UiIntent&) = default;
};

// Which screen is shown.
struct ListScreen {
    friend bool operator==(const ListScreen&, const ListScreen&) = default;
};
struct FormScreen {
    std::optional<doc::Uuid> editing;  // absent: a new connection
    friend bool operator==(const FormScreen&, const FormScreen&) = default;
};
struct SessionScreen {
    doc::Uuid connection;
    friend bool operator==(const SessionScreen&, const SessionScreen&) = default;
};
using Screen = std::variant<ListScreen, FormScreen, SessionScreen>;

}  // namespace remote::state
