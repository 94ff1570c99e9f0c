/*
 * Tests how ConnectionProfile values map onto entries of the root "connections" map of a
 * replicated Document. load_profiles reads entries whose keys are hyphenated UUID strings and
 * falls back to defaults for fields of the wrong kind. write_profile writes only the fields that
 * differ, and apply_action turns upsert, rename, favourite and delete actions into writes. Each
 * test builds a fresh Document with a fixed actor, writes through these functions or by hand
 * through raw_entry, commits, and compares what load_profiles returns. Comparing heads and change
 * counts shows that writes which change nothing leave no change behind.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "library/profile_document.h"
#include "platform/document/support.h"

namespace remote::library {
namespace {

using namespace remote::doc;
using platform::Document;
using platform::ObjId;
using platform::ObjType;
using platform::Value;

// Two fixed ids whose strings sort kA before kB, so tests that expect key order expect a profile
// for kA ahead of one for kB whatever order they were written in.
const Uuid kA = *Uuid::parse("0a3e6c1d-2b4f-4e8a-9c7d-1f2e3d4c5b6a");
const Uuid kB = *Uuid::parse("7b9d1e2f-3a4c-4d5e-8f60-718293a4b5c6");

// Gives every test document the same actor from the test support, so heads and journal records
// don't depend on a random actor.
platform::ActorId actor(std::uint8_t n) {
    return platform::testing::fixed_actor(n);
}

// Baseline profile that most tests write and compare against. Its strings are non-empty and its
// port is non-zero, so a field that is dropped or reset shows up as a difference.
ConnectionProfile sample(const Uuid& id) {
    ConnectionProfile p;
    p.id = id;
    p.name = "Build box";
    p.host = "build.example.org";
    p.port = 2222;
    p.user = "ci";
    p.kind = ConnectionKind::Ssh;
    p.auth = AuthMethod::PublicKey;
    p.last_used = "12m ago";
    p.presence = Presence::Online;
    p.group = "Lab";
    p.favorite = true;
    return p;
}

// ASSERT_TRUE in a helper returning void only leaves this helper on failure; the calling test goes
// on running.
void commit(Document& doc) {
    ASSERT_TRUE(doc.commit());
}

// A connection entry written by hand, as another replica might have left it.
ObjId raw_entry(Document& doc, std::string_view key) {
    // ensure_connections_map creates the map when it is missing; the entry is an empty map with no
    // fields, which tests then fill field by field with plain puts.
    ObjId conns = *ensure_connections_map(doc);
    return *doc.put_object(conns, key, ObjType::Map);
}

// Reading must never open a transaction: a document without the map, or with something other than
// a map at "connections", reads as an empty library and stays unchanged.
TEST(LoadProfiles, NoConnectionsMapIsAnEmptyLibraryAndCreatesNothing) {
    Document doc(actor(1));
    EXPECT_TRUE(load_profiles(doc).empty());
    EXPECT_FALSE(doc.in_transaction());

    ASSERT_TRUE(doc.put(Document::root(), "connections", Value{std::string("not a map")}));
    commit(doc);
    EXPECT_TRUE(load_profiles(doc).empty());
    EXPECT_FALSE(doc.in_transaction());
}

// b is written before a, yet a comes first, so the order follows keys and not writes. a carries a
// non-ASCII name with an emoji, port 0 and the other enum values, so each of these must round-trip
// exactly.
TEST(LoadProfiles, WriteThenLoadGivesTheProfileBackInKeyOrder) {
    Document doc(actor(1));
    ConnectionProfile b = sample(kB);
    ConnectionProfile a = sample(kA);
    a.name = "Ärger 😀";
    a.kind = ConnectionKind::Velto;
    a.auth = AuthMethod::DeviceIdentity;
    a.port = 0;
    a.presence = Presence::Offline;
    a.favorite = false;
    ASSERT_TRUE(write_profile(doc, b));
    ASSERT_TRUE(write_profile(doc, a));
    commit(doc);
    EXPECT_EQ(load_profiles(doc), (std::vector<ConnectionProfile>{a, b}));
}

// Three non-profile entries beside a real one: a string at a valid UUID key, a map at a key that
// is no UUID, and a map at kA's digits without hyphens. Only kB's entry survives, so an entry
// needs both a hyphenated UUID key and a map value.
TEST(LoadProfiles, SkipsEntriesThatAreNotProfiles) {
    Document doc(actor(1));
    ASSERT_TRUE(write_profile(doc, sample(kB)));
    ObjId conns = *ensure_connections_map(doc);
    ASSERT_TRUE(doc.put(conns, kA.to_string(), Value{std::string("a string at a UUID key")}));
    raw_entry(doc, "not-a-uuid");
    raw_entry(doc, "0a3e6c1d2b4f4e8a9c7d1f2e3d4c5b6a");
    commit(doc);
    auto profiles = load_profiles(doc);
    ASSERT_EQ(profiles.size(), 1u);
    EXPECT_EQ(profiles[0].id, kB);
}

// Every field is stored with a kind the reader does not accept. The all-wrong kA entry and the
// empty kB map must both read as the same default profile, so a wrong-kind field and a missing
// field read alike.
TEST(LoadProfiles, FieldsOfOtherKindsReadAsTheirFallbacks) {
    Document doc(actor(1));
    ObjId e = raw_entry(doc, kA.to_string());
    // A plain string is refused for name; write_profile stores the name as a text object, as a
    // later test checks with get_text.
    ASSERT_TRUE(doc.put(e, "name", Value{std::string("plain string")}));
    ASSERT_TRUE(doc.put(e, "host", Value{std::int64_t{5}}));
    // Labels are matched exactly, so lowercase "ssh" and capitalised "Online" count as unknown.
    ASSERT_TRUE(doc.put(e, "kind", Value{std::string("ssh")}));
    ASSERT_TRUE(doc.put(e, "auth", Value{true}));
    ASSERT_TRUE(doc.put(e, "presence", Value{std::string("Online")}));
    ASSERT_TRUE(doc.put(e, "favorite", Value{std::string("true")}));
    ASSERT_TRUE(doc.put(e, "group", Value{platform::Null{}}));
    // user given as a map and last_used given as a text object read as their fallbacks, so these
    // fields are read only as plain strings.
    ASSERT_TRUE(doc.put_object(e, "user", ObjType::Map));
    ASSERT_TRUE(doc.put_object(e, "last_used", ObjType::Text));
    raw_entry(doc, kB.to_string());  // an empty map
    commit(doc);

    // A missing or wrong-kind last_used reads as empty, so the expected profile sets it to "" for
    // both entries.
    ConnectionProfile fallback;
    fallback.id = kA;
    fallback.last_used = "";
    auto profiles = load_profiles(doc);
    ASSERT_EQ(profiles.size(), 2u);
    EXPECT_EQ(profiles[0], fallback);
    fallback.id = kB;
    EXPECT_EQ(profiles[1], fallback);
}

// Kind and auth labels match with their capitals ("VNC", "Public key"), presence labels in
// lowercase. The last row holds near-misses, and they read as the defaults Ssh, Password and
// Unknown.
TEST(LoadProfiles, StoredLabelsAreParsed) {
    struct Case {
        const char* kind;
        const char* auth;
        const char* presence;
        ConnectionKind want_kind;
        AuthMethod want_auth;
        Presence want_presence;
    };
    const Case cases[] = {
        {"VNC", "Password", "offline", ConnectionKind::Vnc, AuthMethod::Password, Presence::Offline},
        {"RDP", "Public key", "online", ConnectionKind::Rdp, AuthMethod::PublicKey, Presence::Online},
        {"Velto", "Device identity", "unknown", ConnectionKind::Velto, AuthMethod::DeviceIdentity, Presence::Unknown},
        {"Velto device", "public key", "", ConnectionKind::Ssh, AuthMethod::Password, Presence::Unknown},
    };
    for (const Case& c : cases) {
        Document doc(actor(1));
        ObjId e = raw_entry(doc, kA.to_string());
        ASSERT_TRUE(doc.put(e, "kind", Value{std::string(c.kind)}));
        ASSERT_TRUE(doc.put(e, "auth", Value{std::string(c.auth)}));
        ASSERT_TRUE(doc.put(e, "presence", Value{std::string(c.presence)}));
        // No commit is needed: load_profiles sees the writes of the still-open transaction.
        auto p = load_profiles(doc).at(0);
        EXPECT_EQ(p.kind, c.want_kind) << c.kind;
        EXPECT_EQ(p.auth, c.want_auth) << c.auth;
        EXPECT_EQ(p.presence, c.want_presence) << c.presence;
    }
}

// Whole numbers keep their low 16 bits, e.g. 65536 + 22 gives 22 and -1 gives 65535. Doubles are
// truncated first: 2222.9 gives 2222, -2.5 gives -2 and so 65534. Timestamp and Counter count as
// numbers: 70000 gives 70000 - 65536 = 4464. Huge doubles, NaN and infinity give 0, and so do
// strings, booleans and null.
TEST(LoadProfiles, PortKeepsTheLow16BitsOfAnyNumber) {
    struct Case {
        Value stored;
        std::uint16_t port;
    };
    const Case cases[] = {
        {Value{std::int64_t{22}}, 22},
        {Value{std::int64_t{65536 + 22}}, 22},
        {Value{std::int64_t{-1}}, 65535},
        {Value{std::uint64_t{0x1'0000'1538}}, 0x1538},
        {Value{2222.9}, 2222},
        {Value{-2.5}, 65534},  // truncated to -2
        {Value{65536.0 * 65536.0 * 65536.0 * 65536.0 * 4 + 65536.0 * 3}, 0},
        {Value{1e300}, 0},
        {Value{std::numeric_limits<double>::quiet_NaN()}, 0},
        {Value{std::numeric_limits<double>::infinity()}, 0},
        {Value{platform::Timestamp{70000}}, 70000 - 65536},
        {Value{platform::Counter{5900}}, 5900},
        {Value{std::string("22")}, 0},
        {Value{true}, 0},
        {Value{platform::Null{}}, 0},
    };
    for (const Case& c : cases) {
        Document doc(actor(1));
        ObjId e = raw_entry(doc, kA.to_string());
        ASSERT_TRUE(doc.put(e, "port", c.stored));
        // The failure message names the stored value's kind, so a failing row can be told apart.
        EXPECT_EQ(load_profiles(doc).at(0).port, c.port) << platform::kind_name(platform::kind_of(c.stored));
    }
}

// write_profile compares before writing, so an identical profile opens no operations. commit then
// succeeds with the value false, and heads and change count stay as they were.
TEST(WriteProfile, WritingTheSameProfileAgainAddsNoOperations) {
    Document doc(actor(1));
    ASSERT_TRUE(write_profile(doc, sample(kA)));
    commit(doc);
    const auto heads = doc.heads();
    const auto changes = doc.change_count();

    ASSERT_TRUE(write_profile(doc, sample(kA)));
    auto again = doc.commit();
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);
    EXPECT_EQ(doc.heads(), heads);
    EXPECT_EQ(doc.change_count(), changes);
}

// The name stored as a plain string must become a text object, and the uint64 port must become an
// int64 even though the number is equal. A later rename must splice into the existing text object,
// so its ObjId stays the same.
TEST(WriteProfile, ReplacesValuesOfTheWrongKindAndRewritesOnlyWhatChanged) {
    Document doc(actor(1));
    ObjId e = raw_entry(doc, kA.to_string());
    ASSERT_TRUE(doc.put(e, "name", Value{std::string("Build box")}));
    ASSERT_TRUE(doc.put(e, "port", Value{std::uint64_t{2222}}));  // equal number, other kind
    commit(doc);

    ASSERT_TRUE(write_profile(doc, sample(kA)));
    commit(doc);
    EXPECT_EQ(load_profiles(doc).at(0), sample(kA));
    EXPECT_TRUE(doc.get_text(e, "name"));
    EXPECT_EQ(doc.get(e, "port"), Value{std::int64_t{2222}});

    // A changed name is spliced into the same text object.
    ObjId name = *doc.get_text(e, "name");
    ConnectionProfile renamed = sample(kA);
    renamed.name = "Build server box";
    renamed.favorite = false;
    ASSERT_TRUE(write_profile(doc, renamed));
    commit(doc);
    EXPECT_EQ(doc.get_text(e, "name"), name);
    EXPECT_EQ(load_profiles(doc).at(0), renamed);
}

// Upsert overwrites name, host, port, user, kind, auth and group, but keeps favorite, presence and
// last_used from the stored entry. The action's empty group replaces "Lab".
TEST(ApplyAction, UpsertKeepsFavouritePresenceAndLastUsed) {
    Document doc(actor(1));
    ASSERT_TRUE(write_profile(doc, sample(kA)));
    commit(doc);

    actions::UpsertConnection upsert{kA,     "Renamed",           "other.example.org",  22,
                                     "root", ConnectionKind::Ssh, AuthMethod::Password, ""};
    ASSERT_TRUE(apply_action(doc, upsert));
    commit(doc);
    ConnectionProfile want = sample(kA);
    want.name = "Renamed";
    want.host = "other.example.org";
    want.port = 22;
    want.user = "root";
    want.auth = AuthMethod::Password;
    want.group = "";
    EXPECT_EQ(load_profiles(doc), std::vector<ConnectionProfile>{want});

    // A new id gets the defaults; strings are stored exactly as the action carries them.
    actions::UpsertConnection fresh{kB, " spaced ", "h", 5900, "", ConnectionKind::Vnc, AuthMethod::Password, "G"};
    ASSERT_TRUE(apply_action(doc, fresh));
    commit(doc);
    // Aggregate order as in ConnectionProfile: id, name, host, port, user, kind, auth, last_used,
    // presence, group, favorite. A new entry gets last_used "Never", Unknown presence and favorite
    // false, and its strings are not trimmed.
    ConnectionProfile created{kB,      " spaced ",        "h", 5900, "", ConnectionKind::Vnc, AuthMethod::Password,
                              "Never", Presence::Unknown, "G", false};
    EXPECT_EQ(load_profiles(doc).at(1), created);
}

TEST(ApplyAction, RenameFavouriteAndDelete) {
    Document doc(actor(1));
    ASSERT_TRUE(write_profile(doc, sample(kA)));
    commit(doc);

    // Rename and favourite share one transaction and one commit.
    ASSERT_TRUE(apply_action(doc, actions::RenameConnection{kA, "Build"}));
    ASSERT_TRUE(apply_action(doc, actions::SetFavorite{kA, false}));
    commit(doc);
    auto p = load_profiles(doc).at(0);
    EXPECT_EQ(p.name, "Build");
    EXPECT_FALSE(p.favorite);

    ASSERT_TRUE(apply_action(doc, actions::DeleteConnection{kA}));
    commit(doc);
    EXPECT_TRUE(load_profiles(doc).empty());

    // Deleting what is gone is not an error and makes nothing.
    const auto heads = doc.heads();
    // A delete for a missing id succeeds without opening a transaction, so heads are unchanged.
    ASSERT_TRUE(apply_action(doc, actions::DeleteConnection{kA}));
    EXPECT_FALSE(doc.in_transaction());
    EXPECT_EQ(doc.heads(), heads);
}

// Rename and SetFavorite for a missing id must not create an entry, open a transaction or move
// heads.
TEST(ApplyAction, RenameOrFavouriteOfAMissingIdChangesNothing) {
    Document doc(actor(1));
    ASSERT_TRUE(write_profile(doc, sample(kA)));
    commit(doc);
    const auto heads = doc.heads();
    ASSERT_TRUE(apply_action(doc, actions::RenameConnection{kB, "Ghost"}));
    ASSERT_TRUE(apply_action(doc, actions::SetFavorite{kB, true}));
    EXPECT_FALSE(doc.in_transaction());
    EXPECT_EQ(doc.heads(), heads);
    EXPECT_EQ(load_profiles(doc), std::vector<ConnectionProfile>{sample(kA)});
}

// Rename turns a plain-string name into a text object instead of keeping the string.
TEST(ApplyAction, RenameReplacesANamePlainStringWithATextObject) {
    Document doc(actor(1));
    ObjId e = raw_entry(doc, kA.to_string());
    ASSERT_TRUE(doc.put(e, "name", Value{std::string("old")}));
    commit(doc);
    ASSERT_TRUE(apply_action(doc, actions::RenameConnection{kA, "New"}));
    commit(doc);
    EXPECT_TRUE(doc.get_text(e, "name"));
    EXPECT_EQ(load_profiles(doc).at(0).name, "New");
}

// An action first replaces a non-map "connections" (here the number 3) with a map, even though
// SetFavorite for an unknown id then adds no entry.
TEST(ApplyAction, ActionsOnAnEmptyDocumentCreateOnlyTheConnectionsMap) {
    Document doc(actor(1));
    ASSERT_TRUE(doc.put(Document::root(), "connections", Value{std::int64_t{3}}));
    commit(doc);
    ASSERT_TRUE(apply_action(doc, actions::SetFavorite{kA, true}));
    commit(doc);
    EXPECT_TRUE(doc.get_map(Document::root(), "connections"));
    EXPECT_TRUE(load_profiles(doc).empty());
}

// The store refuses a write: every writer hands the refusal on instead of dropping it.
TEST(ApplyAction, AWriteTheStoreRefusesIsTheActionsError) {
    // Each row makes the store refuse a write: a host one byte over kMaxStringBytes, or name bytes
    // that are not UTF-8. apply_action must return the store's error text unchanged.
    const std::string too_long(platform::kMaxStringBytes + 1, 'h');
    auto oversized = sample(kA);
    oversized.host = too_long;
    const struct {
        const char* what;
        actions::RemoteAction action;
        const char* error;
    } rows[] = {
        {"upsert, host",
         actions::UpsertConnection{kA, "Box", too_long, 22, "", ConnectionKind::Ssh, AuthMethod::Password, ""},
         "string value too long"},
        {"upsert, name",
         actions::UpsertConnection{kA, "Box \xFF", "h", 22, "", ConnectionKind::Ssh, AuthMethod::Password, ""},
         "new text is not UTF-8"},
        {"rename", actions::RenameConnection{kA, "\xC3"}, "new text is not UTF-8"},
    };
    for (const auto& row : rows) {
        Document doc(actor(1));
        ASSERT_TRUE(write_profile(doc, sample(kA)));
        commit(doc);
        auto applied = apply_action(doc, row.action);
        ASSERT_FALSE(applied) << row.what;
        EXPECT_EQ(applied.error(), row.error) << row.what;
        // The action may have written other fields before the refused one. Rolling back drops
        // those writes, so the entry reads back as the committed sample.
        doc.rollback();
        EXPECT_EQ(load_profiles(doc), std::vector<ConnectionProfile>{sample(kA)}) << row.what;
    }
    Document doc(actor(1));
    // write_profile passes the same refusal on when writing a profile into an empty document.
    EXPECT_EQ(write_profile(doc, oversized), std::unexpected(std::string("string value too long")));
}

}  // namespace
}  // namespace remote::library
