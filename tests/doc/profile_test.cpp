/*
 * Tests the connection-profile model. It covers port parsing, the validation messages and the
 * fields they are tied to, per-field length limits, and the text labels stored for kinds, auth
 * methods and presence. It also covers conversion between an editable ProfileDraft and a
 * ConnectionProfile, profile equality, endpoint id and UUID parsing, and the trim and lower-case
 * helpers. Most tests are tables checked row by row, with a label streamed into each failure so
 * the failing row is named.
 */
#include <gtest/gtest.h>

#include "doc/endpoint.h"
#include "doc/profile.h"
#include "doc/sample_library.h"
#include "doc/text.h"

namespace remote::doc {
namespace {

const std::string kPortProblem = "Port must be 1\u201365535";

// Builds a draft named "n" with the given kind, auth, host and port; the port defaults to "22" and
// other fields keep their defaults.
ProfileDraft draft(ConnectionKind kind, AuthMethod auth, std::string host = "h", std::string port = "22") {
    return ProfileDraft{.name = "n", .host = std::move(host), .port = std::move(port), .auth = auth, .kind = kind};
}

// parse_port accepts one leading plus, surrounding ASCII and non-ASCII white space, and leading
// zeros. It returns 0 for "0", leaving that rejection to validation. It gives no value for
// anything over 65535, including an 11-digit number past 32 bits, for minus signs, doubled plus,
// inner spaces and trailing letters.
TEST(Profile, PortParsing) {
    const struct {
        const char* text;
        std::optional<std::uint16_t> port;
    } rows[] = {
        {"22", 22},
        {"+22", 22},
        {" 22 ", 22},
        {"\u00A022\u3000", 22},
        {"65535", 65535},
        {"0", 0},
        {"00022", 22},
        {"65536", {}},
        {"99999999999", {}},
        {"-1", {}},
        {"2 2", {}},
        {"", {}},
        {"+", {}},
        {"-", {}},
        {"++22", {}},
        {"22a", {}},
        {"\xEF\xBC\x92\xEF\xBC\x92", {}},  // full-width digits are not ASCII digits
    };
    for (const auto& row : rows) EXPECT_EQ(parse_port(row.text), row.port) << '"' << row.text << '"';
}

TEST(Profile, ValidationMessagesInOrder) {
    using K = ConnectionKind;
    using A = AuthMethod;
    const std::string velto_message = "Velto device node must be an exact certified endpoint id.";
    const std::string valid_endpoint = demo_endpoint(0);
    struct Row {
        const char* what;
        ProfileDraft draft;
        std::vector<std::string> problems;
    };
    // A ConnectionKind::Velto draft with the wrong auth gets only the auth message, even though
    // its host is not an endpoint id. With the right auth the host is checked as an id after
    // trimming, and a blank host gives the required message instead. Its port is never checked.
    std::vector<Row> rows = {
        {"valid ssh", draft(K::Ssh, A::PublicKey), {}},
        {"blank name", {.name = "   ", .host = "h", .port = "22"}, {"Name is required"}},
        {"everything empty",
         {.name = "", .host = "", .port = ""},
         {"Name is required", "Host is required", kPortProblem}},
        {"vnc with public key",
         draft(K::Vnc, A::PublicKey, "h", "5900"),
         {"VNC profiles support password authentication only."}},
        {"rdp with device identity",
         draft(K::Rdp, A::DeviceIdentity, "h", "3389"),
         {"RDP profiles support password authentication only."}},
        {"ssh with device identity",
         draft(K::Ssh, A::DeviceIdentity),
         {"SSH profiles support password or public-key authentication."}},
        {"velto with password",
         draft(K::Velto, A::Password, "not-an-id"),
         {"Velto device profiles must use Velto device identity."}},
        {"velto with a bad id", draft(K::Velto, A::DeviceIdentity, "not-an-id"), {velto_message}},
        {"velto without host", draft(K::Velto, A::DeviceIdentity, "  "), {"Host is required"}},
        {"velto ignores the port", draft(K::Velto, A::DeviceIdentity, valid_endpoint, "banana"), {}},
        {"velto id with spaces is trimmed", draft(K::Velto, A::DeviceIdentity, " " + valid_endpoint + " "), {}},
    };
    // Each bad port, "0" included, must yield the range message for the three kinds that use a
    // port and nothing for K::Velto.
    for (const char* port : {"0", "65536", "-1", "2 2", ""}) {
        for (auto kind : {K::Ssh, K::Vnc, K::Rdp}) {
            rows.push_back({port, draft(kind, A::Password, "h", port), {kPortProblem}});
        }
        rows.push_back({port, draft(K::Velto, A::DeviceIdentity, valid_endpoint, port), {}});
    }
    for (const auto& row : rows) EXPECT_EQ(validate(row.draft), row.problems) << row.what;
}

// Each problem names its field, which a form reads instead of the message.
TEST(Profile, ProblemsNameTheirField) {
    using K = ConnectionKind;
    using A = AuthMethod;
    using F = DraftField;
    // draft_problems pairs each message with its field. An auth that does not suit the kind is
    // reported on Auth, and a bad endpoint id is reported on Host.
    const struct {
        const char* what;
        ProfileDraft draft;
        std::vector<DraftProblem> problems;
    } rows[] = {
        {"everything empty",
         {.name = "", .host = "", .port = ""},
         {{F::Name, std::string(kNameRequired)}, {F::Host, std::string(kHostRequired)}, {F::Port, kPortProblem}}},
        {"auth the kind does not take",
         draft(K::Vnc, A::PublicKey, "h", "5900"),
         {{F::Auth, "VNC profiles support password authentication only."}}},
        {"a device id that is not one",
         draft(K::Velto, A::DeviceIdentity, "not-an-id"),
         {{F::Host, "Velto device node must be an exact certified endpoint id."}}},
    };
    for (const auto& row : rows) EXPECT_EQ(draft_problems(row.draft), row.problems) << row.what;
}

// Each field past its limit (counted in characters) is named once, only where the kind's form
// shows the field; an over-long host is not also checked as an endpoint id.
TEST(Profile, FieldsPastTheirLimitsAreNamed) {
    using K = ConnectionKind;
    using A = AuthMethod;
    // Repeats c n times, so n counts characters whatever c's byte length. For example, 256
    // two-byte characters are 512 bytes and still within the 256-character name limit.
    const auto chars = [](std::size_t n, std::string_view c = "x") {
        std::string s;
        for (std::size_t i = 0; i < n; ++i) s += c;
        return s;
    };
    const std::string name_problem = "Name is too long (at most 256 characters)";
    const std::string host_problem = "Host is too long (at most 255 characters)";
    const std::string user_problem = "User is too long (at most 256 characters)";
    const std::string group_problem = "Group is too long (at most 256 characters)";
    // Takes the draft by value, sets one string member through the pointer to member, and returns
    // the copy, so the base drafts stay unchanged. Nesting calls sets several fields.
    const auto with = [&](ProfileDraft d, std::string ProfileDraft::*field, std::string text) {
        d.*field = std::move(text);
        return d;
    };
    const ProfileDraft ssh = draft(K::Ssh, A::Password);
    const ProfileDraft vnc = draft(K::Vnc, A::Password, "h", "5900");
    // The port is empty because K::Velto drafts never check it, so only length problems can
    // appear.
    const ProfileDraft velto = draft(K::Velto, A::DeviceIdentity, demo_endpoint(0), "");
    // The host limit is 255 while name, user and group allow 256. A 1 MiB name still yields a
    // single message, and when all four fields are too long the messages come in the order name,
    // host, user, group.
    const struct {
        const char* what;
        ProfileDraft draft;
        std::vector<std::string> problems;
    } rows[] = {
        {"name at the limit", with(ssh, &ProfileDraft::name, chars(256)), {}},
        {"name one past", with(ssh, &ProfileDraft::name, chars(257)), {name_problem}},
        {"two-byte name at the limit", with(ssh, &ProfileDraft::name, chars(256, "\u00e9")), {}},
        {"two-byte name one past", with(ssh, &ProfileDraft::name, chars(257, "\u00e9")), {name_problem}},
        {"1 MiB name", with(ssh, &ProfileDraft::name, chars(1u << 20)), {name_problem}},
        {"host at the limit", with(ssh, &ProfileDraft::host, chars(255)), {}},
        {"host one past", with(ssh, &ProfileDraft::host, chars(256)), {host_problem}},
        {"velto host too long", with(velto, &ProfileDraft::host, chars(300)), {host_problem}},
        {"ssh user too long", with(ssh, &ProfileDraft::user, chars(257)), {user_problem}},
        {"vnc has no user", with(vnc, &ProfileDraft::user, chars(257)), {}},
        {"vnc group too long", with(vnc, &ProfileDraft::group, chars(257)), {group_problem}},
        {"velto has no group", with(velto, &ProfileDraft::group, chars(257)), {}},
        {"everything too long",
         with(with(with(with(ssh, &ProfileDraft::name, chars(300)), &ProfileDraft::host, chars(300)),
                   &ProfileDraft::user, chars(300)),
              &ProfileDraft::group, chars(300)),
         {name_problem, host_problem, user_problem, group_problem}},
    };
    // Every problem in these rows must be of kind TooLong. The empty draft's required-field and
    // port problems must be Invalid, which keeps the two kinds apart.
    for (const auto& row : rows) {
        EXPECT_EQ(validate(row.draft), row.problems) << row.what;
        for (const auto& p : draft_problems(row.draft)) EXPECT_EQ(p.kind, DraftProblem::Kind::TooLong) << p.message;
    }
    for (const auto& p : draft_problems({.name = "", .host = "", .port = ""}))
        EXPECT_EQ(p.kind, DraftProblem::Kind::Invalid) << p.message;
}

// Parsing stored labels is case sensitive and never fails. Unknown kinds fall back to Ssh, unknown
// auth to Password, and unknown presence to Unknown, so "Online" with a capital reads as Unknown.
TEST(Profile, LabelsAndFallbacks) {
    EXPECT_EQ(parse_stored_kind("VNC"), ConnectionKind::Vnc);
    EXPECT_EQ(parse_stored_kind("RDP"), ConnectionKind::Rdp);
    EXPECT_EQ(parse_stored_kind("Velto"), ConnectionKind::Velto);
    for (const char* other : {"SSH", "ssh", "vnc", "Velto device", "", "telnet"}) {
        EXPECT_EQ(parse_stored_kind(other), ConnectionKind::Ssh) << other;
    }
    EXPECT_EQ(parse_stored_auth("Public key"), AuthMethod::PublicKey);
    EXPECT_EQ(parse_stored_auth("Device identity"), AuthMethod::DeviceIdentity);
    for (const char* other : {"Password", "public key", "PublicKey", ""}) {
        EXPECT_EQ(parse_stored_auth(other), AuthMethod::Password) << other;
    }
    EXPECT_EQ(parse_stored_presence("online"), Presence::Online);
    EXPECT_EQ(parse_stored_presence("offline"), Presence::Offline);
    EXPECT_EQ(parse_stored_presence("Online"), Presence::Unknown);
    // Every code reads back from each of its texts.
    for (auto kind : kAllKinds) {
        EXPECT_EQ(parse_stored_kind(kind_stored_label(kind)), kind);
        EXPECT_EQ(parse_kind_variant(kind_variant_name(kind)), kind);
    }
    for (auto auth : {AuthMethod::Password, AuthMethod::PublicKey, AuthMethod::DeviceIdentity}) {
        EXPECT_EQ(parse_stored_auth(auth_label(auth)), auth);
        EXPECT_EQ(parse_auth_variant(auth_variant_name(auth)), auth);
    }
    for (auto presence : {Presence::Online, Presence::Offline, Presence::Unknown})
        EXPECT_EQ(parse_stored_presence(presence_stored_label(presence)), presence);
    EXPECT_EQ(kind_display_label(ConnectionKind::Velto), "Velto device");
    EXPECT_EQ(default_port(ConnectionKind::Vnc), 5900);
    // K::Velto has no default port; 0 stands for none, matching the port draft_to_profile gives
    // it.
    EXPECT_EQ(default_port(ConnectionKind::Velto), 0);
    EXPECT_EQ(auth_token(AuthMethod::PublicKey), "public-key");
}

// draft_to_profile trims name, host and group and parses " +5901" as 5901. It drops the user for
// VNC and starts the profile with last_used "Never" and presence Unknown.
TEST(Profile, DraftToProfileAndBack) {
    ProfileDraft d{.name = " Office NAS ",
                   .host = " 10.0.0.20 ",
                   .port = " +5901",
                   .user = "admin",
                   .group = " home ",
                   .auth = AuthMethod::Password,
                   .kind = ConnectionKind::Vnc};
    const Uuid id = Uuid::new_v4();
    const auto p = draft_to_profile(d, id);
    EXPECT_EQ(p, (ConnectionProfile{.id = id,
                                    .name = "Office NAS",
                                    .host = "10.0.0.20",
                                    .port = 5901,
                                    .user = "",
                                    .kind = ConnectionKind::Vnc,
                                    .auth = AuthMethod::Password,
                                    .last_used = "Never",
                                    .presence = Presence::Unknown,
                                    .group = "home",
                                    .favorite = false}));
    d.port = "nope";
    EXPECT_EQ(draft_to_profile(d, id).port, 5900);  // falls back to the kind's default
    // An RDP profile keeps the user that VNC dropped.
    d.kind = ConnectionKind::Rdp;
    EXPECT_EQ(draft_to_profile(d, id).user, "admin");
    // A K::Velto profile gets port 0 even from a valid "22", and its user is cleared.
    d.kind = ConnectionKind::Velto;
    d.port = "22";
    EXPECT_EQ(draft_to_profile(d, id).port, 0);
    EXPECT_EQ(draft_to_profile(d, id).user, "");

    // Going back to a draft writes the port as the text "0".
    const auto back = profile_to_draft(draft_to_profile(d, id));
    EXPECT_EQ(back.port, "0");
    EXPECT_EQ(back.kind, ConnectionKind::Velto);
}

// Each of the 11 copies differs from base in exactly one field and must compare unequal, so
// equality reads every one of these fields. A plain copy must compare equal.
TEST(Profile, EqualityCoversEveryField) {
    const ConnectionProfile base{.id = Uuid::new_v4(), .name = "a", .host = "h", .port = 22};
    std::vector<ConnectionProfile> changed(11, base);
    changed[0].id = Uuid::new_v4();
    changed[1].name = "b";
    changed[2].host = "g";
    changed[3].port = 23;
    changed[4].user = "u";
    changed[5].kind = ConnectionKind::Vnc;
    changed[6].auth = AuthMethod::PublicKey;
    changed[7].last_used = "just now";
    changed[8].presence = Presence::Online;
    changed[9].group = "lab";
    changed[10].favorite = true;
    for (std::size_t i = 0; i < changed.size(); ++i) EXPECT_NE(changed[i], base) << "field " << i;
    EXPECT_EQ(ConnectionProfile(base), base);
}

// A demo endpoint parses and prints back to the same text. An upper-cased copy is refused, as are
// lengths 63 and 65, surrounding spaces, empty text, non-hex characters, and hex text that is not
// an acceptable point.
TEST(EndpointId, RoundTripAndRejections) {
    const std::string text = demo_endpoint(2);
    const auto id = EndpointId::parse(text);
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(id->to_string(), text);

    std::string upper = text;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string flipped = text;  // y = 2 is not on the curve for this encoding
    flipped.replace(0, 64, "0200000000000000000000000000000000000000000000000000000000000000");
    const std::string rejected[] = {
        upper,
        text.substr(0, 63),
        text + "0",
        " " + text,
        text + " ",
        "",
        flipped,
        std::string(64, 'g'),
        // the identity point has small order
        "0100000000000000000000000000000000000000000000000000000000000000",
    };
    for (const auto& r : rejected) EXPECT_FALSE(EndpointId::parse(r).has_value()) << r;
}

// The text form is 36 characters, with index 14 being the first character of the third group (8
// characters, dash, 4, dash), which shows the version. Unlike EndpointId, parsing accepts upper
// case. It refuses 32 digits without dashes, a non-hex digit, a 37th character and a wrong
// separator.
TEST(Uuid, CanonicalTextAndVersion) {
    const Uuid id = Uuid::new_v4();
    const std::string text = id.to_string();
    ASSERT_EQ(text.size(), 36U);
    EXPECT_EQ(text[14], '4');
    EXPECT_EQ(Uuid::parse(text), id);
    // Two new_v4 calls must not return the same id.
    EXPECT_NE(Uuid::new_v4(), id);
    std::string upper = text;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(Uuid::parse(upper), id);
    for (const char* bad :
         {"", "not-a-uuid", "0123456789abcdef0123456789abcdef", "01234567-89ab-cdef-0123-456789abcdeg",
          "01234567-89ab-cdef-0123-456789abcdef0", "01234567+89ab-cdef-0123-456789abcdef"}) {
        EXPECT_FALSE(Uuid::parse(bad).has_value()) << bad;
    }
}

TEST(Text, TrimAndLowerCase) {
    EXPECT_EQ(trim("\u2003\t host \u00A0\n"), "host");
    EXPECT_EQ(trim("   "), "");
    EXPECT_EQ(trim("a b"), "a b");
    EXPECT_EQ(to_lower("Build BOX"), "build box");
    EXPECT_EQ(to_lower("\xC3\x89TAT \xCE\xA3"), "\xC3\xA9tat \xCF\x83");  // ÉTAT Σ → état σ
    // Lowering can lengthen text: here two bytes in give three bytes out.
    EXPECT_EQ(to_lower("\xC4\xB0"), "i\xCC\x87");
    // A byte that is not valid UTF-8 passes through unchanged rather than failing.
    EXPECT_EQ(to_lower("bad\xFF"), "bad\xFF");
}

}  // namespace
}  // namespace remote::doc
