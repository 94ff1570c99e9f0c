// The in-memory document: values, conditional puts, text splices, transactions and merging
// between replicas in one process.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>
#include <set>

#include "platform/document/document.h"
#include "platform/document/support.h"

namespace remote::platform {
namespace {

using testing::dump;

// A document that records every change it commits, so another replica can receive them.
struct Replica {
    // Exercises Document within one process through Replica, a document paired with the list of
    // changes it has committed or received. pull hands one replica's history to another, and sync
    // exchanges changes both ways. The commit hook passes each new change through receive_change
    // before logging it, so a commit fails if its own bytes do not verify. Helpers write and read
    // a profile-like entry: a connections map keyed by id, holding a name text and scalar fields.
    // Their writes skip unchanged values, so repeating a write adds no operations.
    Document doc;
    std::vector<ReceivedChange> log;

    // The hook fails the commit with receive_change's error if a change it made does not verify,
    // so log holds only verified changes.
    explicit Replica(std::uint8_t actor_byte = 0) : doc(make_actor(actor_byte)) {
        doc.set_commit_hook([this](std::span<const EncodedChange> made) -> std::expected<void, std::string> {
            for (const auto& e : made) {
                auto rc = receive_change(e.bytes, e.hash);
                if (!rc) return std::unexpected(rc.error());
                log.push_back(std::move(*rc));
            }
            return {};
        });
    }
    Replica(const Replica&) = delete;

    // A nonzero byte gives a fixed actor id with every byte equal to it, so tests can predict
    // which actor sorts higher; zero picks a random id.
    static ActorId make_actor(std::uint8_t b) {
        if (b == 0) return random_actor_id();
        ActorId a;
        a.bytes.fill(b);
        return a;
    }
    // Receives every change `other` has committed or received.
    void pull(const Replica& other) {
        // The whole log is offered on every pull. Appending the applied changes to this replica's
        // own log lets them travel on through it to a third replica.
        auto r = doc.apply_changes(other.log);
        ASSERT_TRUE(r.has_value()) << r.error();
        // The streamed message is built only when the expectation fails, that is when rejected has
        // an entry for front() to read.
        EXPECT_TRUE(r->rejected.empty()) << r->rejected.front();
        for (auto& e : r->applied) log.push_back(*receive_change(e.bytes, e.hash));
    }
    void commit() {
        auto c = doc.commit();
        EXPECT_TRUE(c.has_value()) << c.error();
    }
};

void sync(Replica& a, Replica& b) {
    // After a has taken b's changes, b's pull picks up a's changes plus anything a had relayed.
    a.pull(b);
    b.pull(a);
}

// Writes a profile-like map the way the profile document does.
ObjId write_profile(Document& doc, const std::string& id, const std::string& name, bool favorite) {
    // Each level is created only when missing, and every field goes through a diffed or
    // conditional write. A second call with the same arguments therefore makes no operations.
    auto conns = doc.get_map(Document::root(), "connections");
    if (!conns) conns = *doc.put_object(Document::root(), "connections", ObjType::Map);
    auto entry = doc.get_map(*conns, id);
    if (!entry) entry = *doc.put_object(*conns, id, ObjType::Map);
    auto text = doc.get_text(*entry, "name");
    if (!text) text = *doc.put_object(*entry, "name", ObjType::Text);
    // The diffed splice edits only the part of the name that differs, which is what lets
    // concurrent renames merge character by character.
    EXPECT_TRUE(splice_text_diffed(doc, *text, name).has_value());
    EXPECT_TRUE(doc.put_if_changed(*entry, "host", Value{std::string("10.0.0.1")}).has_value());
    EXPECT_TRUE(doc.put_if_changed(*entry, "port", Value{std::int64_t{22}}).has_value());
    EXPECT_TRUE(doc.put_if_changed(*entry, "favorite", Value{favorite}).has_value());
    return *entry;
}

std::string name_of(const Document& doc, const std::string& id) {
    auto conns = doc.get_map(Document::root(), "connections");
    if (!conns) return "<no connections>";
    auto entry = doc.get_map(*conns, id);
    if (!entry) return "<missing>";
    auto text = doc.get_text(*entry, "name");
    // Each failure returns its own marker, so a test failure shows which level is missing.
    return text ? *doc.text(*text) : "<no name>";
}

// Same kind and value; floats compare by their bits, so NaN equals NaN.
bool same_kind_and_value(const Value& a, const Value& b) {
    // Different alternatives of the variant never match, so an int64 22 and a uint64 22 differ.
    if (a.index() != b.index()) return false;
    if (const auto* x = std::get_if<double>(&a))
        return std::bit_cast<std::uint64_t>(*x) == std::bit_cast<std::uint64_t>(std::get<double>(b));
    return a == b;
}

const std::string kId = "0b6f3c1e-8a1d-4c52-9a55-3f1e2d4c5b6a";

TEST(Document, EveryScalarKindSurvivesAReplicaRoundTrip) {
    // Each key is named after the kind it holds, so the kind name can be checked against the key.
    // The string is given length 7, which keeps its embedded NUL byte, and the integers sit at
    // their type limits.
    const std::vector<std::pair<std::string, Value>> rows = {
        {"null", Value{Null{}}},
        {"string", Value{std::string("h\xC3\xA9llo\0x", 7)}},
        {"int", Value{std::int64_t{-9223372036854775807LL - 1}}},
        {"uint", Value{std::uint64_t{18446744073709551615ULL}}},
        {"float", Value{-2222.9}},
        {"boolean", Value{true}},
        {"timestamp", Value{Timestamp{1700000000123}}},
        {"counter", Value{Counter{-7}}},
    };
    Replica a, b;
    for (const auto& [key, v] : rows) ASSERT_TRUE(a.doc.put(Document::root(), key, v).has_value());
    a.commit();
    b.pull(a);
    for (const auto& [key, v] : rows) {
        // Checks both the writer and the receiver, so the kind must survive the encoding and not
        // just the local store.
        for (Document* d : {&a.doc, &b.doc}) {
            auto got = d->get(Document::root(), key);
            ASSERT_TRUE(got.has_value()) << key;
            EXPECT_EQ(kind_name(kind_of(*got)), key);
            EXPECT_EQ(*got, v) << key;
        }
    }
    EXPECT_EQ(dump(a.doc), dump(b.doc));
}

TEST(Document, ReadingGivesKindsAndNothingForMissingOrWrongObjects) {
    Document doc(random_actor_id());
    ObjId m = *doc.put_object(Document::root(), "m", ObjType::Map);
    ObjId t = *doc.put_object(Document::root(), "t", ObjType::Text);
    EXPECT_EQ(kind_of(*doc.get(Document::root(), "m")), ValueKind::Map);
    EXPECT_EQ(kind_of(*doc.get(Document::root(), "t")), ValueKind::Text);
    EXPECT_EQ(doc.get_map(Document::root(), "m"), m);
    // get_map and get_text return nothing when the key holds the other kind of container; they do
    // not convert it.
    EXPECT_FALSE(doc.get_map(Document::root(), "t"));
    EXPECT_FALSE(doc.get_text(Document::root(), "m"));
    EXPECT_FALSE(doc.get(Document::root(), "absent"));
    EXPECT_FALSE(doc.get(t, "x"));  // a text is not a map
    // Listing the keys of a text yields nothing, not an error.
    EXPECT_TRUE(doc.keys(t).empty());
    EXPECT_FALSE(doc.text(m).has_value());
    EXPECT_EQ(*doc.object_type(m), ObjType::Map);
    EXPECT_EQ(*doc.object_type(t), ObjType::Text);

    // Writes to the wrong kind of object fail with a reason and leave the document alone.
    EXPECT_FALSE(doc.put(t, "x", Value{true}).has_value());
    // A reference to an existing map is refused as a stored value, even when written into a map.
    EXPECT_FALSE(doc.put(m, "x", Value{MapRef{m}}).has_value());
    EXPECT_FALSE(doc.splice_text(m, 0, 0, "x").has_value());
    // Position 1 is past the end of the empty text.
    EXPECT_FALSE(doc.splice_text(t, 1, 0, "x").has_value());
    EXPECT_FALSE(doc.splice_text(t, 0, 0, "\xC3").has_value());  // not UTF-8
    EXPECT_FALSE(doc.delete_key(t, "x").has_value());
}

TEST(Document, KeysComeInAscendingByteOrderWithoutDeletedOnes) {
    Document doc(random_actor_id());
    // Byte order puts B (0x42) before a (0x61), a before its extension aa, and the two-byte é
    // last, since its first byte 0xC3 is above every ASCII byte.
    for (const char* k : {"b", "aa", "a", "B", "\xC3\xA9", "c"}) ASSERT_TRUE(doc.put(Document::root(), k, Value{true}));
    ASSERT_TRUE(*doc.delete_key(Document::root(), "c"));
    EXPECT_FALSE(*doc.delete_key(Document::root(), "never"));  // a missing key is no error
    EXPECT_EQ(doc.keys(Document::root()), (std::vector<std::string>{"B", "a", "aa", "b", "\xC3\xA9"}));
}

TEST(Document, LargeMapsKeepKeyOrderAcrossGrowthAndRollback) {
    Document doc(random_actor_id());
    // The fixed seed keeps the run repeatable. Keys drawn from 1000 values can repeat, and the set
    // absorbs the repeats.
    std::mt19937 rng(5);
    std::set<std::string> expected;
    for (int i = 0; i < 40; ++i) {
        auto k = fmt::format("key-{}", rng() % 1000);
        expected.insert(k);
        ASSERT_TRUE(doc.put(Document::root(), k, Value{std::int64_t{i}}));
    }
    ASSERT_TRUE(doc.commit().has_value());
    const std::string before = dump(doc);
    // Grow well past a small map, delete some, then take it all back.
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(doc.put(Document::root(), fmt::format("new-{}", rng()), Value{true}));
    ASSERT_TRUE(*doc.delete_key(Document::root(), *expected.begin()));
    auto grown = doc.keys(Document::root());
    EXPECT_TRUE(std::is_sorted(grown.begin(), grown.end()));
    // adjacent_find finding nothing in a sorted list means no key is listed twice.
    EXPECT_EQ(std::adjacent_find(grown.begin(), grown.end()), grown.end());
    // A single rollback undoes the 200 puts and the delete together, back to the last commit.
    doc.rollback();
    EXPECT_EQ(dump(doc), before);
    EXPECT_EQ(doc.keys(Document::root()), std::vector<std::string>(expected.begin(), expected.end()));
}

TEST(Document, ConditionalPutWritesOnlyAChangedValueOrKind) {
    struct Row {
        Value stored;
        Value written;
        bool writes;
    };
    // Stored and written values differ in value, in kind, or in neither. A NaN written over the
    // same NaN counts as unchanged, although operator== on doubles would call them different.
    const std::vector<Row> rows = {
        {Value{std::string("a")}, Value{std::string("a")}, false},
        {Value{std::string("a")}, Value{std::string("b")}, true},
        {Value{std::int64_t{22}}, Value{std::int64_t{22}}, false},
        {Value{std::int64_t{22}}, Value{std::uint64_t{22}}, true},  // same number, other kind
        {Value{std::int64_t{22}}, Value{22.0}, true},
        {Value{true}, Value{true}, false},
        {Value{true}, Value{false}, true},
        {Value{std::string("1")}, Value{std::int64_t{1}}, true},
        {Value{std::nan("")}, Value{std::nan("")}, false},
    };
    for (const auto& row : rows) {
        Document doc(random_actor_id());
        ASSERT_TRUE(doc.put(Document::root(), "k", row.stored));
        // commit returns an expected holding an optional hash. The optional is empty when the
        // transaction made no operations, and the checks below use this to tell whether
        // put_if_changed wrote.
        ASSERT_TRUE(doc.commit().value().has_value());
        const auto heads = doc.heads();
        auto wrote = doc.put_if_changed(Document::root(), "k", row.written);
        ASSERT_TRUE(wrote.has_value());
        EXPECT_EQ(*wrote, row.writes);
        auto committed = doc.commit();
        EXPECT_EQ(committed.value().has_value(), row.writes);
        EXPECT_EQ(doc.heads() != heads, row.writes);
        EXPECT_TRUE(same_kind_and_value(*doc.get(Document::root(), "k"), row.written));
    }
}

TEST(Document, WritingTheSameProfileTwiceAddsNoOperations) {
    Replica r;
    write_profile(r.doc, kId, "Build box", true);
    r.commit();
    const auto heads = r.doc.heads();
    // change_count is compared along with heads, so even an empty change would show up.
    const auto count = r.doc.change_count();
    write_profile(r.doc, kId, "Build box", true);
    auto second = r.doc.commit();
    ASSERT_TRUE(second.has_value());
    EXPECT_FALSE(second->has_value());
    EXPECT_EQ(r.doc.heads(), heads);
    EXPECT_EQ(r.doc.change_count(), count);
    // Only the first commit reached the hook; the second, which was empty, produced no change at
    // all.
    EXPECT_EQ(r.log.size(), 1u);
}

TEST(Document, DiffedSpliceTouchesOnlyTheMiddle) {
    struct Row {
        std::string from, to;
        std::size_t deletes, inserted;  // characters
    };
    // Counts are in characters. Each DeleteText op removes one, and each Insert adds its text's
    // length in code points. So é to è (two bytes each) is one delete and one insert, and Hello
    // world gains only six characters.
    const std::vector<Row> rows = {
        {"Hello world", "Hello there world", 0, 6},
        {"Build box", "Build box 2", 0, 2},
        {"Build box", "My Build box", 0, 3},
        {"abcdef", "abXYef", 2, 2},
        {"abc", "", 3, 0},
        {"", "new", 0, 3},
        {"aaa", "aaaa", 0, 1},
        {"caf\xC3\xA9 bar", "caf\xC3\xA8 bar", 1, 1},  // one character, two bytes
        {"same", "same", 0, 0},
    };
    for (const auto& row : rows) {
        Replica r;
        ObjId t = *r.doc.put_object(Document::root(), "t", ObjType::Text);
        ASSERT_TRUE(r.doc.splice_text(t, 0, 0, row.from));
        r.commit();
        auto changed = splice_text_diffed(r.doc, t, row.to);
        ASSERT_TRUE(changed.has_value());
        EXPECT_EQ(*changed, row.from != row.to);
        r.commit();
        EXPECT_EQ(*r.doc.text(t), row.to);
        std::size_t deletes = 0, inserted = 0;
        if (row.from != row.to) {
            // Only the last logged change is examined, the one the diffed splice produced; the
            // first commit held the initial text.
            for (const Op& op : r.log.back().change.ops) {
                if (op.kind == OpKind::DeleteText) ++deletes;
                if (op.kind == OpKind::Insert) inserted += op.text.size();
            }
        }
        EXPECT_EQ(deletes, row.deletes) << row.from << " -> " << row.to;
        EXPECT_EQ(inserted, row.inserted) << row.from << " -> " << row.to;
    }
}

TEST(Document, ConcurrentRenamesOfOneTextMergeCharacterByCharacter) {
    Replica a, b;
    write_profile(a.doc, kId, "Build box", false);
    a.commit();
    b.pull(a);
    write_profile(a.doc, kId, "Build box 2", false);
    a.commit();
    write_profile(b.doc, kId, "My Build box", false);
    b.commit();
    // a appended " 2" and b prepended "My " to the same base. Each edit touched only its own end
    // of the text, so both survive.
    sync(a, b);
    EXPECT_EQ(name_of(a.doc, kId), "My Build box 2");
    EXPECT_EQ(dump(a.doc), dump(b.doc));

    // Both insert at the same place: the two runs stay whole, in the same order on both.
    write_profile(a.doc, kId, "My Build box 2 alpha", false);
    a.commit();
    write_profile(b.doc, kId, "My Build box 2 beta", false);
    b.commit();
    sync(a, b);
    const std::string merged = name_of(a.doc, kId);
    // Either order passes, as long as both replicas agree on it.
    EXPECT_TRUE(merged == "My Build box 2 alpha beta" || merged == "My Build box 2 beta alpha") << merged;
    EXPECT_EQ(dump(a.doc), dump(b.doc));
}

TEST(Document, ConcurrentWritesToOneKeyResolveToTheHighestIdEverywhere) {
    Replica a(1), b(2);  // actor 0x02.. sorts above 0x01..
    write_profile(a.doc, kId, "Box", false);
    a.commit();
    b.pull(a);
    ObjId ea = *a.doc.get_map(*a.doc.get_map(Document::root(), "connections"), kId);
    ObjId eb = *b.doc.get_map(*b.doc.get_map(Document::root(), "connections"), kId);

    // Same counter: the greater actor wins.
    ASSERT_TRUE(a.doc.put(ea, "favorite", Value{true}));
    a.commit();
    ASSERT_TRUE(b.doc.put(eb, "favorite", Value{false}));
    b.commit();
    sync(a, b);
    EXPECT_EQ(a.doc.get(ea, "favorite"), Value{false});
    EXPECT_EQ(b.doc.get(eb, "favorite"), Value{false});

    // A higher counter wins whatever the actor: a made more operations before writing.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(a.doc.put(Document::root(), "noise", Value{std::int64_t{i}}));
    ASSERT_TRUE(a.doc.put(ea, "favorite", Value{true}));
    a.commit();
    ASSERT_TRUE(b.doc.put(eb, "favorite", Value{false}));  // b writes false again, concurrently
    ASSERT_TRUE(b.doc.put(eb, "favorite", Value{std::string("b")}));
    b.commit();
    sync(a, b);
    EXPECT_EQ(a.doc.get(ea, "favorite"), Value{true});
    EXPECT_EQ(dump(a.doc), dump(b.doc));

    // A later local write sees the merged counters and wins.
    ASSERT_TRUE(b.doc.put(eb, "favorite", Value{false}));
    b.commit();
    sync(a, b);
    EXPECT_EQ(a.doc.get(ea, "favorite"), Value{false});
}

// Two replicas make the same root container before they first meet: the key keeps one, and
// the other stays readable and writable through root_maps(), in one order on every replica.
TEST(Document, EveryMapMadeAtARootKeyStaysReachableNewestFirst) {
    Replica a(1), b(2);  // same counters: b's map wins the key
    ObjId ma = *a.doc.put_object(Document::root(), "connections", ObjType::Map);
    ASSERT_TRUE(a.doc.put(ma, "from", Value{std::string("a")}));
    a.commit();
    // A map made and rolled back leaves no trace.
    ASSERT_TRUE(a.doc.put_object(Document::root(), "connections", ObjType::Map));
    a.doc.rollback();
    ObjId mb = *b.doc.put_object(Document::root(), "connections", ObjType::Map);
    ASSERT_TRUE(b.doc.put(mb, "from", Value{std::string("b")}));
    b.commit();
    sync(a, b);
    for (Replica* r : {&a, &b}) {
        // Lists every map made at the key, with the key's current holder first. Here that is b's
        // map, which won the tie as the greater actor.
        const auto maps = r->doc.root_maps("connections");
        ASSERT_EQ(maps.size(), 2u);
        EXPECT_EQ(maps[0], *r->doc.get_map(Document::root(), "connections"));
        EXPECT_EQ(r->doc.get(maps[0], "from"), Value{std::string("b")});
        EXPECT_EQ(r->doc.get(maps[1], "from"), Value{std::string("a")});
    }
    // The displaced map still takes writes, and they reach the other replica.
    ASSERT_TRUE(b.doc.put(b.doc.root_maps("connections")[1], "later", Value{true}));
    b.commit();
    // A scalar over the key displaces the last map too; both stay listed.
    ASSERT_TRUE(a.doc.put(Document::root(), "connections", Value{std::int64_t{3}}));
    a.commit();
    sync(a, b);
    EXPECT_EQ(a.doc.get(a.doc.root_maps("connections")[1], "later"), Value{true});
    EXPECT_EQ(a.doc.root_maps("connections").size(), 2u);
    // The scalar now holds the key, so get_map finds no map there.
    EXPECT_FALSE(b.doc.get_map(Document::root(), "connections"));
    // A key that never held a map lists nothing.
    EXPECT_TRUE(b.doc.root_maps("other").empty());
    EXPECT_EQ(dump(a.doc), dump(b.doc));

    // A refused change takes its root map back with it.
    Replica c(3), d(4);
    ASSERT_TRUE(c.doc.put_object(Document::root(), "connections", ObjType::Map));
    c.commit();
    ReceivedChange bad = c.log[0];
    Op stray;
    stray.kind = OpKind::Put;
    stray.obj = ObjId{OpId{99, 0}};  // no such map
    stray.key = "x";
    bad.change.ops.push_back(stray);
    // Re-sealing gives the altered change a hash that matches it, so d refuses it for its content
    // and not for a hash mismatch.
    bad.encoded = seal_change(bad.change);
    ASSERT_EQ(d.doc.apply_changes({bad})->rejected.size(), 1u);
    EXPECT_TRUE(d.doc.root_maps("connections").empty());
}

TEST(Document, DeletedMapStaysDeletedWhenAnotherReplicaWritesInsideIt) {
    Replica a, b;
    write_profile(a.doc, kId, "Box", false);
    a.commit();
    b.pull(a);
    ObjId conns_a = *a.doc.get_map(Document::root(), "connections");
    // The deleted entry still holds the name text and fields b goes on writing to.
    ASSERT_TRUE(*a.doc.delete_key(conns_a, kId));
    a.commit();
    // b renames and favourites the profile it still sees, many times, so its ids run higher.
    for (int i = 0; i < 5; ++i) {
        write_profile(b.doc, kId, fmt::format("Box {}", i), i % 2 == 0);
        b.commit();
    }
    sync(a, b);
    // The delete wins despite b's later, higher ids inside the entry: b's writes land in a map the
    // merged root no longer reaches.
    EXPECT_EQ(name_of(a.doc, kId), "<missing>");
    EXPECT_EQ(name_of(b.doc, kId), "<missing>");
    EXPECT_TRUE(b.doc.keys(*b.doc.get_map(Document::root(), "connections")).empty());
    EXPECT_EQ(dump(a.doc), dump(b.doc));
}

TEST(Document, ChangesWaitForTheirDependencies) {
    Replica a, b;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(a.doc.put(Document::root(), fmt::format("k{}", i), Value{std::int64_t{i}}));
        a.commit();
    }
    // log[2] and log[1] arrive in reverse order and without log[0], so neither can apply and both
    // are held as waiting.
    auto first = b.doc.apply_changes({a.log[2], a.log[1]});
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(first->applied.empty());
    EXPECT_EQ(b.doc.waiting_changes(), 2u);
    EXPECT_TRUE(b.doc.keys(Document::root()).empty());
    // log[0] is given twice. It applies once, and the two held changes follow it, so three changes
    // apply in dependency order with log[0] first.
    auto second = b.doc.apply_changes({a.log[0], a.log[0]});
    ASSERT_TRUE(second.has_value());
    ASSERT_EQ(second->applied.size(), 3u);
    EXPECT_EQ(second->applied[0].hash, a.log[0].encoded.hash);
    EXPECT_EQ(b.doc.waiting_changes(), 0u);
    EXPECT_EQ(dump(a.doc), dump(b.doc));
    EXPECT_EQ(a.doc.heads(), b.doc.heads());
    EXPECT_EQ(a.doc.heads(), std::vector<ChangeHash>{a.log[2].encoded.hash});
}

TEST(Document, HeadsAreTheChangesNothingDependsOn) {
    Replica a, b;
    EXPECT_TRUE(a.doc.heads().empty());
    ASSERT_TRUE(a.doc.put(Document::root(), "x", Value{true}));
    a.commit();
    b.pull(a);
    ASSERT_TRUE(a.doc.put(Document::root(), "y", Value{true}));
    a.commit();
    ASSERT_TRUE(b.doc.put(Document::root(), "z", Value{true}));
    b.commit();
    sync(a, b);
    // Two concurrent commits leave two heads, which heads() returns in sorted order.
    auto expected = std::vector<ChangeHash>{a.log[1].encoded.hash, b.log[1].encoded.hash};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(a.doc.heads(), expected);
    EXPECT_EQ(b.doc.heads(), expected);
    ASSERT_TRUE(b.doc.put(Document::root(), "w", Value{true}));
    auto merged = b.doc.commit();
    // The merging commit depends on both heads and becomes the only head. **merged unwraps first
    // the expected, then the optional hash.
    EXPECT_EQ(b.log.back().change.deps, expected);
    EXPECT_EQ(b.doc.heads(), std::vector<ChangeHash>{**merged});
}

TEST(Document, RollbackAndAFailedCommitLeaveTheDocumentAsItWas) {
    Replica r;
    write_profile(r.doc, kId, "Box", true);
    r.commit();
    const std::string before = dump(r.doc);
    const auto heads = r.doc.heads();

    write_profile(r.doc, kId, "Other name", false);
    // Deleting the whole connections map in the same transaction is undone by the rollback as
    // well.
    ASSERT_TRUE(*r.doc.delete_key(Document::root(), "connections"));
    r.doc.rollback();
    EXPECT_EQ(dump(r.doc), before);
    EXPECT_FALSE(r.doc.in_transaction());

    // A hook that fails makes commit fail with the hook's error and undo the transaction, leaving
    // content and heads as before.
    r.doc.set_commit_hook([](std::span<const EncodedChange>) -> std::expected<void, std::string> {
        return std::unexpected("disk full");
    });
    write_profile(r.doc, "11111111-2222-3333-4444-555555555555", "New", false);
    auto c = r.doc.commit();
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error(), "disk full");
    EXPECT_EQ(dump(r.doc), before);
    EXPECT_EQ(r.doc.heads(), heads);

    // The next change reuses the rolled-back op ids and still merges cleanly.
    r.doc.set_commit_hook({});
    write_profile(r.doc, kId, "Box 2", true);
    ASSERT_TRUE(r.doc.commit().has_value());
    EXPECT_EQ(name_of(r.doc, kId), "Box 2");
}

TEST(Document, AMalformedChangeIsRefusedWhole) {
    Replica a, b;
    ASSERT_TRUE(a.doc.put(Document::root(), "ok", Value{true}));
    a.commit();
    ReceivedChange bad = a.log[0];
    Op stray;
    stray.kind = OpKind::Put;
    stray.obj = ObjId{OpId{99, 0}};  // no such map
    stray.key = "x";
    stray.value = Value{true};
    bad.change.ops.push_back(stray);
    bad.encoded = seal_change(bad.change);
    // apply_changes itself succeeds. The bad change appears under rejected with a reason naming
    // the missing map, and nothing is applied.
    auto r = b.doc.apply_changes({bad});
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->applied.empty());
    ASSERT_EQ(r->rejected.size(), 1u);
    EXPECT_NE(r->rejected[0].find("missing map"), std::string::npos);
    EXPECT_FALSE(b.doc.get(Document::root(), "ok"));  // the valid first op was taken back
    EXPECT_TRUE(b.doc.heads().empty());
    // The unaltered original still applies afterwards, so the refusal left no partial state in its
    // way.
    EXPECT_FALSE(b.doc.apply_changes({a.log[0]})->applied.empty());
}

TEST(Document, ApplyingChangesWaitsForAnOpenTransaction) {
    Replica a, b;
    ASSERT_TRUE(a.doc.put(Document::root(), "x", Value{true}));
    a.commit();
    ASSERT_TRUE(b.doc.put(Document::root(), "y", Value{true}));
    // apply_changes returns an error while b has uncommitted edits; once b commits, the same
    // changes apply.
    EXPECT_FALSE(b.doc.apply_changes(a.log).has_value());
    b.commit();
    EXPECT_EQ(b.doc.apply_changes(a.log)->applied.size(), 1u);
}

// Random edits on three replicas, exchanged in different orders, end in one state.
TEST(Document, ReplicasConvergeWhateverTheDeliveryOrder) {
    std::mt19937 rng(1234);
    Replica r[3];
    const std::vector<std::string> keys = {"a", "b", "c"};
    // Every replica works inside one shared map, created once.
    ASSERT_TRUE(r[0].doc.put_object(Document::root(), "seed", ObjType::Map).has_value());
    r[0].commit();
    r[1].pull(r[0]);
    r[2].pull(r[0]);
    for (int round = 0; round < 40; ++round) {
        for (auto& x : r) {
            Document& d = x.doc;
            ObjId seed = *d.get_map(Document::root(), "seed");
            const int ops = 1 + static_cast<int>(rng() % 4);
            for (int k = 0; k < ops; ++k) {
                const std::string& key = keys[rng() % keys.size()];
                // Cases 3 and 4 both splice, which gives text edits two chances in five; only the
                // splice result is asserted.
                switch (rng() % 5) {
                case 0: (void)d.put(seed, key, Value{static_cast<std::int64_t>(rng() % 100)}); break;
                case 1: (void)d.delete_key(seed, key); break;
                case 2: (void)d.put_object(seed, key, ObjType::Text); break;
                case 3:
                case 4:
                    if (auto t = d.get_text(seed, key)) {
                        const std::size_t len = *d.text_length(*t);
                        const std::size_t pos = rng() % (len + 1);
                        // del is at most len - pos, so the deletion never runs past the end, and
                        // the final % 3 caps it at 2. For example, with len 5 and pos 4, del is 0
                        // or 1.
                        const std::size_t del = len > pos ? rng() % (len - pos + 1) % 3 : 0;
                        std::string ins(1 + rng() % 3, static_cast<char>('a' + rng() % 26));
                        ASSERT_TRUE(d.splice_text(*t, pos, del, ins));
                    }
                    break;
                }
            }
            x.commit();
        }
        // Exchange between a random pair, in a random direction.
        const int i = static_cast<int>(rng() % 3), j = static_cast<int>((i + 1 + rng() % 2) % 3);
        r[j].pull(r[i]);
    }
    // Three exchanges spread everything. After 0 and 1 sync they hold their union; syncing 1 and 2
    // gives both every change; the last sync brings the rest to 0, relayed through the logs.
    sync(r[0], r[1]);
    sync(r[1], r[2]);
    sync(r[0], r[1]);
    EXPECT_EQ(dump(r[0].doc), dump(r[1].doc));
    EXPECT_EQ(dump(r[1].doc), dump(r[2].doc));
    EXPECT_EQ(r[0].doc.heads(), r[2].doc.heads());
}

}  // namespace
}  // namespace remote::platform
