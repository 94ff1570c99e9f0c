#pragma once
// Saved connections: the profile record, its enumerations with their codes and labels, the
// form's editable draft, the conversions between them and validation.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "doc/uuid.h"

namespace remote::doc {

enum class ConnectionKind : std::uint8_t { Ssh = 0, Vnc = 1, Rdp = 2, Velto = 3 };
enum class AuthMethod : std::uint8_t { Password = 0, PublicKey = 1, DeviceIdentity = 2 };
enum class Presence : std::uint8_t { Online = 0, Offline = 1, Unknown = 2 };

inline constexpr ConnectionKind kAllKinds[] = {ConnectionKind::Ssh, ConnectionKind::Vnc, ConnectionKind::Rdp,
                                               ConnectionKind::Velto};

std::string_view kind_display_label(ConnectionKind kind);  // "SSH", "VNC", "RDP", "Velto device"
std::string_view kind_stored_label(ConnectionKind kind);   // "SSH", "VNC", "RDP", "Velto"
std::string_view kind_variant_name(ConnectionKind kind);   // "Ssh", "Vnc", "Rdp", "Velto"
// 22, 5900, 3389; Velto has no port (0).
std::uint16_t default_port(ConnectionKind kind);
std::span<const AuthMethod> allowed_auth(ConnectionKind kind);
std::string_view auth_not_allowed_message(ConnectionKind kind);
// Exact and case-sensitive; anything unknown is Ssh.
ConnectionKind parse_stored_kind(std::string_view label);
[[nodiscard]] std::optional<ConnectionKind> parse_kind_variant(std::string_view name);

std::string_view auth_label(AuthMethod auth);  // "Password", "Public key", "Device identity"
std::string_view auth_token(AuthMethod auth);  // "password", "public-key", "device-identity"
std::string_view auth_variant_name(AuthMethod auth);
// Anything unknown is Password.
AuthMethod parse_stored_auth(std::string_view label);
[[nodiscard]] std::optional<AuthMethod> parse_auth_variant(std::string_view name);
bool is_allowed(AuthMethod auth, ConnectionKind kind);

std::string_view presence_stored_label(Presence presence);  // "online", "offline", "unknown"
// "online" and "offline"; anything else is Unknown.
Presence parse_stored_presence(std::string_view label);

struct ConnectionProfile {
    Uuid id;
    std::string name;
    std::string host;
    std::uint16_t port = 0;
    std::string user;
    ConnectionKind kind = ConnectionKind::Ssh;
    AuthMethod auth = AuthMethod::Password;
    std::string last_used = "Never";
    Presence presence = Presence::Unknown;
    std::string group;
    bool favorite = false;

    friend bool operator==(const ConnectionProfile&, const ConnectionProfile&) = default;
};

struct ProfileDraft {
    std::string name;
    std::string host;
    std::string port = "22";
    std::string user;
    std::string group;
    AuthMethod auth = AuthMethod::Password;
    ConnectionKind kind = ConnectionKind::Ssh;

    friend bool operator==(const ProfileDraft&, const ProfileDraft&) = default;
};

// The longest text each field takes, in characters (Unicode scalar values). The form refuses
// input past them; a longer text from another replica loads, and validation names it.
inline constexpr std::size_t kMaxNameChars = 256;
inline constexpr std::size_t kMaxHostChars = 255;  // a DNS name is at most 253; an endpoint id fits
inline constexpr std::size_t kMaxPortChars = 5;    // "65535"
inline constexpr std::size_t kMaxUserChars = 256;  // the longest login name Linux allows
inline constexpr std::size_t kMaxGroupChars = 256;

// Characters (Unicode scalar values; every byte that does not continue a UTF-8 sequence).
std::size_t char_count(std::string_view text);

// "<Field> is too long (at most <n> characters)", the problem a field past its limit gives.
std::string too_long_message(std::string_view field, std::size_t max_chars);

// The trimmed text as an unsigned 16-bit decimal: an optional single "+", then digits only.
[[nodiscard]] std::optional<std::uint16_t> parse_port(std::string_view text);

// Texts of the draft problems that more than one place names.
inline constexpr std::string_view kNameRequired = "Name is required";
inline constexpr std::string_view kHostRequired = "Host is required";
inline constexpr std::string_view kPortOutOfRange = "Port must be 1\u201365535";  // an en dash
inline constexpr std::string_view kEndpointIdRequired = "Velto device node must be an exact certified endpoint id.";

// The field a draft problem is about, so that a form can hold a problem back until its field
// was edited without reading the message.
enum class DraftField : std::uint8_t { Name, Host, Port, Auth, User, Group };

struct DraftProblem {
    // A text past its field's limit can only have come from another replica or a paste the
    // field refused, so the form shows it at once rather than after an edit of the field.
    enum class Kind : std::uint8_t { Invalid, TooLong };
    DraftField field;
    std::string message;
    Kind kind = Kind::Invalid;

    friend bool operator==(const DraftProblem&, const DraftProblem&) = default;
};

// The ordered problems of a draft; empty when it can be saved.
[[nodiscard]] std::vector<DraftProblem> draft_problems(const ProfileDraft& draft);
// Their messages alone.
[[nodiscard]] std::vector<std::string> validate(const ProfileDraft& draft);

// The kind-and-auth check: at most one message. For a saved profile it tells whether the
// profile is usable at all.
[[nodiscard]] std::optional<std::string> check_kind_and_auth(ConnectionKind kind, AuthMethod auth,
                                                             std::string_view host);

ConnectionProfile draft_to_profile(const ProfileDraft& draft, const Uuid& id);
ProfileDraft profile_to_draft(const ConnectionProfile& profile);

}  // namespace remote::doc
