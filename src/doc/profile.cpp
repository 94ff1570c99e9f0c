/*
 * Maps each profile enumeration to a row of a constant table indexed by its code, and validates
 * and converts drafts. Static asserts prove the tables are in code order, so a lookup by code
 * indexes directly, while parsing text searches a table and falls back to a fixed value or to
 * nullopt. draft_problems gathers the ordered problems of a form draft; validate and
 * check_kind_and_auth reduce them to messages. draft_to_profile and profile_to_draft convert
 * between the draft and the saved record.
 */
#include "doc/profile.h"

#include <iterator>

#include "doc/endpoint.h"
#include "doc/text.h"

namespace remote::doc {

namespace {

// allowed_auth returns spans over these static arrays, so the spans stay valid for the whole
// program.
constexpr AuthMethod kSshAuth[] = {AuthMethod::Password, AuthMethod::PublicKey};
constexpr AuthMethod kPasswordOnly[] = {AuthMethod::Password};
constexpr AuthMethod kDeviceIdentity[] = {AuthMethod::DeviceIdentity};

// One row per enumerator, in code order, so a row is found by its code.
struct KindRow {
    ConnectionKind kind;
    std::string_view variant;  // the action encoding's variant name
    std::string_view stored;   // the document's value
    std::string_view display;  // what the user reads
    std::uint16_t default_port;
    std::span<const AuthMethod> auth;
    std::string_view auth_message;
};
// Each new ConnectionKind needs a row at its code's position; otherwise the static asserts below
// fail to compile.
constexpr KindRow kKindRows[] = {
    {ConnectionKind::Ssh, "Ssh", "SSH", "SSH", 22, kSshAuth,
     "SSH profiles support password or public-key authentication."},
    {ConnectionKind::Vnc, "Vnc", "VNC", "VNC", 5900, kPasswordOnly,
     "VNC profiles support password authentication only."},
    {ConnectionKind::Rdp, "Rdp", "RDP", "RDP", 3389, kPasswordOnly,
     "RDP profiles support password authentication only."},
    {ConnectionKind::Velto, "Velto", "Velto", "Velto device", 0, kDeviceIdentity,
     "Velto device profiles must use Velto device identity."},
};

struct AuthRow {
    AuthMethod auth;
    std::string_view variant;
    std::string_view label;  // stored in the document and shown
    std::string_view token;  // the short form
};
// The label column is what parse_stored_auth matches; tokens and variants are output only here.
constexpr AuthRow kAuthRows[] = {
    {AuthMethod::Password, "Password", "Password", "password"},
    {AuthMethod::PublicKey, "PublicKey", "Public key", "public-key"},
    {AuthMethod::DeviceIdentity, "DeviceIdentity", "Device identity", "device-identity"},
};

struct PresenceRow {
    Presence presence;
    std::string_view stored;
};
constexpr PresenceRow kPresenceRows[] = {
    {Presence::Online, "online"},
    {Presence::Offline, "offline"},
    {Presence::Unknown, "unknown"},
};

// Evaluated at compile time: row i must hold the enumerator whose code is i.
template <typename Row, std::size_t N, typename Code>
constexpr bool in_code_order(const Row (&rows)[N], Code Row::*code) {
    for (std::size_t i = 0; i < N; ++i)
        if (static_cast<std::size_t>(rows[i].*code) != i) return false;
    return true;
}
static_assert(in_code_order(kKindRows, &KindRow::kind));
static_assert(in_code_order(kAuthRows, &AuthRow::auth));
static_assert(in_code_order(kPresenceRows, &PresenceRow::presence));
// Also checks that kAllKinds and the table have the same length.
static_assert(std::size(kKindRows) == std::size(kAllKinds));

// The row of a code; a value outside the enumeration (only a cast can make one) reads as the
// fallback row, the one unknown text parses to.
template <typename Row, std::size_t N, typename Enum>
const Row& row_of(const Row (&rows)[N], Enum code, Enum fallback = Enum{}) {
    // The default fallback Enum{} is code 0 (Ssh, Password), the same value that unknown stored
    // text parses to. Presence passes Unknown instead.
    const auto i = static_cast<std::size_t>(code);
    return i < N ? rows[i] : rows[static_cast<std::size_t>(fallback)];
}

// The row whose field equals `text`, or nullptr.
template <typename Row, std::size_t N>
const Row* find_row(const Row (&rows)[N], std::string_view Row::*field, std::string_view text) {
    // The comparison is exact and case-sensitive, and the first match wins.
    for (const Row& row : rows)
        if (row.*field == text) return &row;
    return nullptr;
}

}  // namespace

std::string_view kind_display_label(ConnectionKind kind) {
    return row_of(kKindRows, kind).display;
}
std::string_view kind_stored_label(ConnectionKind kind) {
    return row_of(kKindRows, kind).stored;
}
std::string_view kind_variant_name(ConnectionKind kind) {
    return row_of(kKindRows, kind).variant;
}
std::uint16_t default_port(ConnectionKind kind) {
    return row_of(kKindRows, kind).default_port;
}
std::span<const AuthMethod> allowed_auth(ConnectionKind kind) {
    return row_of(kKindRows, kind).auth;
}
std::string_view auth_not_allowed_message(ConnectionKind kind) {
    return row_of(kKindRows, kind).auth_message;
}

ConnectionKind parse_stored_kind(std::string_view label) {
    const KindRow* row = find_row(kKindRows, &KindRow::stored, label);
    // Any unmatched label, such as "ssh" or "", becomes Ssh.
    return row ? row->kind : ConnectionKind::Ssh;
}

std::optional<ConnectionKind> parse_kind_variant(std::string_view name) {
    // Unlike the stored-label parse, an unknown variant gives nullopt, so a caller can refuse it.
    if (const KindRow* row = find_row(kKindRows, &KindRow::variant, name)) return row->kind;
    return std::nullopt;
}

std::string_view auth_label(AuthMethod auth) {
    return row_of(kAuthRows, auth).label;
}
std::string_view auth_token(AuthMethod auth) {
    return row_of(kAuthRows, auth).token;
}
std::string_view auth_variant_name(AuthMethod auth) {
    return row_of(kAuthRows, auth).variant;
}

AuthMethod parse_stored_auth(std::string_view label) {
    // Matches the label, not the token, so "public-key" falls back to Password while "Public key"
    // gives PublicKey.
    const AuthRow* row = find_row(kAuthRows, &AuthRow::label, label);
    return row ? row->auth : AuthMethod::Password;
}

std::optional<AuthMethod> parse_auth_variant(std::string_view name) {
    if (const AuthRow* row = find_row(kAuthRows, &AuthRow::variant, name)) return row->auth;
    return std::nullopt;
}

bool is_allowed(AuthMethod auth, ConnectionKind kind) {
    // A linear search over the kind's short list of allowed methods.
    for (auto allowed : allowed_auth(kind)) {
        if (allowed == auth) return true;
    }
    return false;
}

std::string_view presence_stored_label(Presence presence) {
    return row_of(kPresenceRows, presence, Presence::Unknown).stored;
}

Presence parse_stored_presence(std::string_view label) {
    const PresenceRow* row = find_row(kPresenceRows, &PresenceRow::stored, label);
    return row ? row->presence : Presence::Unknown;
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
    // For example " +8080 " trims to "+8080", loses the plus and yields 8080. A second plus in
    // "++1" fails the digit test.
    std::string_view t = trim(text);
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    if (t.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : t) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Checking after each digit keeps the value within 32 bits however long the text is, so
        // "65536" or "99999999999" fails early. Leading zeros pass ("00022" gives 22), and 0 is
        // accepted here.
        if (value > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

namespace {

[[nodiscard]] std::optional<DraftProblem> kind_and_auth_problem(ConnectionKind kind, AuthMethod auth,
                                                                std::string_view host) {
    // An auth mismatch is reported alone; the host is not also checked.
    if (!is_allowed(auth, kind)) return DraftProblem{DraftField::Auth, std::string(auth_not_allowed_message(kind))};
    const std::string_view h = trim(host);
    // An empty host is skipped so that it is reported only as "Host is required".
    if (kind == ConnectionKind::Velto && !h.empty() && !EndpointId::parse(h).has_value())
        return DraftProblem{DraftField::Host, std::string(kEndpointIdRequired)};
    return std::nullopt;
}

}  // namespace

std::size_t char_count(std::string_view text) {
    std::size_t n = 0;
    // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx): "é" (C3 A9) counts as 1.
    for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
    return n;
}

std::string too_long_message(std::string_view field, std::size_t max_chars) {
    return std::string(field) + " is too long (at most " + std::to_string(max_chars) + " characters)";
}

std::optional<std::string> check_kind_and_auth(ConnectionKind kind, AuthMethod auth, std::string_view host) {
    if (auto problem = kind_and_auth_problem(kind, auth, host)) return std::move(problem->message);
    return std::nullopt;
}

std::vector<DraftProblem> draft_problems(const ProfileDraft& draft) {
    // A character takes one to four bytes, so only a length between the limit and four times
    // it needs counting: a huge text costs no more than a short one.
    const auto too_long = [](std::string_view text, std::size_t max_chars) {
        // With a limit of 255, a 300-byte host is counted character by character, while a
        // 2000-byte host is over four times the limit and fails without counting.
        return text.size() > max_chars && (text.size() > 4 * max_chars || char_count(text) > max_chars);
    };
    const auto too_long_problem = [](DraftField field, std::string_view label, std::size_t max_chars) {
        return DraftProblem{field, too_long_message(label, max_chars), DraftProblem::Kind::TooLong};
    };
    std::vector<DraftProblem> problems;
    if (trim(draft.name).empty()) problems.push_back({DraftField::Name, std::string(kNameRequired)});
    if (too_long(draft.name, kMaxNameChars))
        problems.push_back(too_long_problem(DraftField::Name, "Name", kMaxNameChars));
    if (trim(draft.host).empty()) problems.push_back({DraftField::Host, std::string(kHostRequired)});
    const bool host_too_long = too_long(draft.host, kMaxHostChars);
    if (host_too_long) problems.push_back(too_long_problem(DraftField::Host, "Host", kMaxHostChars));
    // Device drafts carry no port, so their port text is never checked.
    if (draft.kind != ConnectionKind::Velto) {
        const auto port = parse_port(draft.port);
        // parse_port accepts 0, but a draft refuses it.
        if (!port.has_value() || *port == 0) problems.push_back({DraftField::Port, std::string(kPortOutOfRange)});
    }
    // An over-long host is no endpoint id either: one problem about it is enough.
    if (auto problem = kind_and_auth_problem(draft.kind, draft.auth, host_too_long ? std::string_view() : draft.host))
        problems.push_back(std::move(*problem));
    // Only fields the form shows for the kind, so that every problem named can be fixed there.
    const bool has_user = draft.kind == ConnectionKind::Ssh || draft.kind == ConnectionKind::Rdp;
    // User is checked only for SSH and RDP, and group for every kind but the device kind.
    if (has_user && too_long(draft.user, kMaxUserChars))
        problems.push_back(too_long_problem(DraftField::User, "User", kMaxUserChars));
    if (draft.kind != ConnectionKind::Velto && too_long(draft.group, kMaxGroupChars))
        problems.push_back(too_long_problem(DraftField::Group, "Group", kMaxGroupChars));
    return problems;
}

std::vector<std::string> validate(const ProfileDraft& draft) {
    std::vector<std::string> messages;
    for (auto& problem : draft_problems(draft)) messages.push_back(std::move(problem.message));
    return messages;
}

ConnectionProfile draft_to_profile(const ProfileDraft& draft, const Uuid& id) {
    ConnectionProfile profile;
    profile.id = id;
    if (draft.kind == ConnectionKind::Velto) {
        profile.port = 0;
    } else {
        // An unparsable port falls back to the kind's default ("abc" for VNC gives 5900), but "0"
        // stays 0, so this function does not depend on validation having passed.
        profile.port = parse_port(draft.port).value_or(default_port(draft.kind));
    }
    // Name, host and group are trimmed; the user is dropped for kinds whose form has no user
    // field.
    profile.name = trimmed(draft.name);
    profile.host = trimmed(draft.host);
    profile.group = trimmed(draft.group);
    const bool has_user = draft.kind == ConnectionKind::Ssh || draft.kind == ConnectionKind::Rdp;
    profile.user = has_user ? trimmed(draft.user) : std::string();
    profile.kind = draft.kind;
    profile.auth = draft.auth;
    // The draft has no fields for these, so a new profile always starts unused, of unknown
    // presence and not a favourite.
    profile.last_used = "Never";
    profile.presence = Presence::Unknown;
    profile.favorite = false;
    return profile;
}

// The port is written as decimal, so a device profile yields "0". The id, last_used, presence and
// favorite fields are not carried into the draft.
ProfileDraft profile_to_draft(const ConnectionProfile& profile) {
    return ProfileDraft{
        .name = profile.name,
        .host = profile.host,
        .port = std::to_string(profile.port),
        .user = profile.user,
        .group = profile.group,
        .auth = profile.auth,
        .kind = profile.kind,
    };
}

}  // namespace remote::doc
