#include "doc/profile.h"

#include <array>

#include "doc/endpoint.h"
#include "doc/text.h"

namespace remote::doc {

namespace {

constexpr std::array<std::uint16_t, 3> kDefaultPorts = {22, 5900, 3389};

constexpr AuthMethod kSshAuth[] = {AuthMethod::Password, AuthMethod::PublicKey};
constexpr AuthMethod kPasswordOnly[] = {AuthMethod::Password};
constexpr AuthMethod kDeviceIdentity[] = {AuthMethod::DeviceIdentity};

}  // namespace

std::string_view kind_display_label(ConnectionKind kind) {
    switch (kind) {
        case ConnectionKind::Ssh: return "SSH";
        case ConnectionKind::Vnc: return "VNC";
        case ConnectionKind::Rdp: return "RDP";
        case ConnectionKind::Velto: return "Velto device";
    }
    return "SSH";
}

std::string_view kind_stored_label(ConnectionKind kind) {
    switch (kind) {
        case ConnectionKind::Ssh: return "SSH";
        case ConnectionKind::Vnc: return "VNC";
        case ConnectionKind::Rdp: return "RDP";
        case ConnectionKind::Velto: return "Velto";
    }
    return "SSH";
}

std::string_view kind_variant_name(ConnectionKind kind) {
    switch (kind) {
        case ConnectionKind::Ssh: return "Ssh";
        case ConnectionKind::Vnc: return "Vnc";
        case ConnectionKind::Rdp: return "Rdp";
        case ConnectionKind::Velto: return "Velto";
    }
    return "Ssh";
}

std::uint16_t default_port(ConnectionKind kind) {
    const auto code = static_cast<std::size_t>(kind);
    return code < kDefaultPorts.size() ? kDefaultPorts[code] : 0;
}

std::span<const AuthMethod> allowed_auth(ConnectionKind kind) {
    switch (kind) {
        case ConnectionKind::Ssh: return kSshAuth;
        case ConnectionKind::Vnc:
        case ConnectionKind::Rdp: return kPasswordOnly;
        case ConnectionKind::Velto: return kDeviceIdentity;
    }
    return kPasswordOnly;
}

std::string_view auth_not_allowed_message(ConnectionKind kind) {
    switch (kind) {
        case ConnectionKind::Ssh: return "SSH profiles support password or public-key authentication.";
        case ConnectionKind::Vnc: return "VNC profiles support password authentication only.";
        case ConnectionKind::Rdp: return "RDP profiles support password authentication only.";
        case ConnectionKind::Velto: return "Velto device profiles must use Velto device identity.";
    }
    return "";
}

ConnectionKind parse_stored_kind(std::string_view label) {
    if (label == "VNC") return ConnectionKind::Vnc;
    if (label == "RDP") return ConnectionKind::Rdp;
    if (label == "Velto") return ConnectionKind::Velto;
    return ConnectionKind::Ssh;
}

std::optional<ConnectionKind> parse_kind_variant(std::string_view name) {
    for (auto kind : kAllKinds) {
        if (kind_variant_name(kind) == name) return kind;
    }
    return std::nullopt;
}

std::string_view auth_label(AuthMethod auth) {
    switch (auth) {
        case AuthMethod::Password: return "Password";
        case AuthMethod::PublicKey: return "Public key";
        case AuthMethod::DeviceIdentity: return "Device identity";
    }
    return "Password";
}

std::string_view auth_token(AuthMethod auth) {
    switch (auth) {
        case AuthMethod::Password: return "password";
        case AuthMethod::PublicKey: return "public-key";
        case AuthMethod::DeviceIdentity: return "device-identity";
    }
    return "password";
}

std::string_view auth_variant_name(AuthMethod auth) {
    switch (auth) {
        case AuthMethod::Password: return "Password";
        case AuthMethod::PublicKey: return "PublicKey";
        case AuthMethod::DeviceIdentity: return "DeviceIdentity";
    }
    return "Password";
}

AuthMethod parse_stored_auth(std::string_view label) {
    if (label == "Public key") return AuthMethod::PublicKey;
    if (label == "Device identity") return AuthMethod::DeviceIdentity;
    return AuthMethod::Password;
}

std::optional<AuthMethod> parse_auth_variant(std::string_view name) {
    for (auto auth : {AuthMethod::Password, AuthMethod::PublicKey, AuthMethod::DeviceIdentity}) {
        if (auth_variant_name(auth) == name) return auth;
    }
    return std::nullopt;
}

bool is_allowed(AuthMethod auth, ConnectionKind kind) {
    for (auto allowed : allowed_auth(kind)) {
        if (allowed == auth) return true;
    }
    return false;
}

std::string_view presence_stored_label(Presence presence) {
    switch (presence) {
        case Presence::Online: return "online";
        case Presence::Offline: return "offline";
        case Presence::Unknown: return "unknown";
    }
    return "unknown";
}

std::optional<std::string_view> presence_list_label(Presence presence) {
    switch (presence) {
        case Presence::Online: return "Online";
        case Presence::Offline: return "Offline";
        case Presence::Unknown: return std::nullopt;
    }
    return std::nullopt;
}

Presence parse_stored_presence(std::string_view label) {
    if (label == "online") return Presence::Online;
    if (label == "offline") return Presence::Offline;
    return Presence::Unknown;
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
    std::string_view t = trim(text);
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    if (t.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : t) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

std::optional<std::string> check_kind_and_auth(ConnectionKind kind, AuthMethod auth, std::string_view host) {
    if (!is_allowed(auth, kind)) return std::string(auth_not_allowed_message(kind));
    const std::string_view h = trim(host);
    if (kind == ConnectionKind::Velto && !h.empty() && !EndpointId::parse(h).has_value()) {
        return std::string("Velto device node must be an exact certified endpoint id.");
    }
    return std::nullopt;
}

std::vector<std::string> validate(const ProfileDraft& draft) {
    std::vector<std::string> problems;
    if (trim(draft.name).empty()) problems.emplace_back("Name is required");
    if (trim(draft.host).empty()) problems.emplace_back("Host is required");
    if (draft.kind != ConnectionKind::Velto) {
        const auto port = parse_port(draft.port);
        if (!port.has_value() || *port == 0) problems.emplace_back("Port must be 1\u2013" "65535");
    }
    if (auto message = check_kind_and_auth(draft.kind, draft.auth, draft.host)) problems.push_back(std::move(*message));
    return problems;
}

ConnectionProfile draft_to_profile(const ProfileDraft& draft, const Uuid& id) {
    ConnectionProfile profile;
    profile.id = id;
    if (draft.kind == ConnectionKind::Velto) {
        profile.port = 0;
    } else {
        profile.port = parse_port(draft.port).value_or(default_port(draft.kind));
    }
    profile.name = trimmed(draft.name);
    profile.host = trimmed(draft.host);
    profile.group = trimmed(draft.group);
    const bool has_user = draft.kind == ConnectionKind::Ssh || draft.kind == ConnectionKind::Rdp;
    profile.user = has_user ? trimmed(draft.user) : std::string();
    profile.kind = draft.kind;
    profile.auth = draft.auth;
    profile.last_used = "Never";
    profile.presence = Presence::Unknown;
    profile.favorite = false;
    return profile;
}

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
