// Starting from a snapshot of the merged state instead of replaying the whole change log.
#include <gtest/gtest.h>

#include "platform/document/change_database.h"
#include "platform/document/snapshot_file.h"
#include "platform/document/store.h"
#include "platform/document/support.h"
#include "support/support.h"

namespace remote::platform {
namespace {

using remote::test::read_file;
using remote::test::TempDir;
using remote::test::write_file;
using testing::dump;
using testing::fixed_actor;

struct Recorder {
    Document doc;
    std::vector<EncodedChange> made;
    explicit Recorder(ActorId actor) : doc(actor) {
        doc.set_commit_hook([this](std::span<const EncodedChange> c) -> std::expected<void, std::string> {
            made.insert(made.end(), c.begin(), c.end());
            return {};
        });
    }
};

// Every kind of value, texts with deleted characters, a deleted key, and two replicas' root
// maps at one key (one displaced by the other).
void fill_every_shape(Recorder& a, Recorder& b) {
    const ObjId conns = *a.doc.put_object(Document::root(), "connections", ObjType::Map);
    const ObjId entry = *a.doc.put_object(conns, "p1", ObjType::Map);
    const ObjId name = *a.doc.put_object(entry, "name", ObjType::Text);
    ASSERT_TRUE(a.doc.splice_text(name, 0, 0, std::string(600, 'n') + "\xc3\xa9\xf0\x9f\x98\x80"));
    ASSERT_TRUE(a.doc.splice_text(name, 10, 300, ""));
    for (const Value& v : {Value{Null{}}, Value{std::string("s")}, Value{std::int64_t{-7}}, Value{std::uint64_t{7}},
                           Value{-0.5}, Value{true}, Value{Timestamp{-3}}, Value{Counter{4}}})
        ASSERT_TRUE(a.doc.put(entry, std::string("k") + std::to_string(v.index()), v));
    ASSERT_TRUE(a.doc.put(entry, "gone", Value{true}));
    ASSERT_TRUE(a.doc.commit());
    ASSERT_TRUE(a.doc.delete_key(entry, "gone"));
    ASSERT_TRUE(a.doc.commit());
    const ObjId theirs = *b.doc.put_object(Document::root(), "connections", ObjType::Map);
    const ObjId other = *b.doc.put_object(theirs, "p2", ObjType::Map);
    ASSERT_TRUE(b.doc.put(other, "host", Value{std::string("b.example.org")}));
    ASSERT_TRUE(b.doc.commit());
    ASSERT_TRUE(a.doc.apply_encoded(b.made));
}

TEST(Snapshot, RestoresTheStateAndMergesOnAsTheOriginalWould) {
    Recorder a(fixed_actor(1)), b(fixed_actor(2));
    fill_every_shape(a, b);
    ASSERT_EQ(a.doc.root_maps("connections").size(), 2u);

    auto restored = Document::from_snapshot(a.doc.snapshot(), a.doc.actor());
    ASSERT_TRUE(restored.has_value()) << restored.error();
    EXPECT_EQ(dump(*restored), dump(a.doc));
    EXPECT_EQ(restored->heads(), a.doc.heads());
    EXPECT_EQ(restored->change_count(), a.doc.change_count());
    EXPECT_EQ(restored->root_maps("connections").size(), 2u);

    // A concurrent edit of the text from elsewhere merges the same into both, and a local edit
    // of the restored copy takes op ids the original has not used.
    Recorder c(fixed_actor(3));
    ASSERT_TRUE(c.doc.apply_encoded(a.made));
    ASSERT_TRUE(c.doc.apply_encoded(b.made));
    const ObjId displaced = c.doc.root_maps("connections").back();  // the lower op id: a's
    const ObjId name = *c.doc.get_text(*c.doc.get_map(displaced, "p1"), "name");
    ASSERT_TRUE(c.doc.splice_text(name, 5, 3, "XY"));
    ASSERT_TRUE(c.doc.commit());
    ASSERT_TRUE(a.doc.apply_encoded(c.made));
    ASSERT_TRUE(restored->apply_encoded(c.made));
    EXPECT_EQ(dump(*restored), dump(a.doc));

    std::vector<EncodedChange> local;
    restored->set_commit_hook([&](std::span<const EncodedChange> made) -> std::expected<void, std::string> {
        local.insert(local.end(), made.begin(), made.end());
        return {};
    });
    ASSERT_TRUE(restored->put(Document::root(), "after", Value{true}));
    ASSERT_TRUE(restored->commit());
    auto r = c.doc.apply_encoded(local);
    ASSERT_TRUE(r && r->rejected.empty() && r->applied.size() == 1u);
}

TEST(Snapshot, RefusesBytesThatAreNotOneOfThisReplica) {
    Recorder a(fixed_actor(1)), b(fixed_actor(2));
    fill_every_shape(a, b);
    const auto bytes = a.doc.snapshot();
    EXPECT_FALSE(Document::from_snapshot(bytes, fixed_actor(9)).has_value());
    // Every truncation, and every single byte changed, is refused or gives a well-formed document.
    for (std::size_t n = 0; n < bytes.size(); n += 7)
        EXPECT_FALSE(
            Document::from_snapshot(std::span<const std::uint8_t>(bytes.data(), n), a.doc.actor()).has_value());
    for (std::size_t i = 0; i < bytes.size(); i += 5) {
        auto bad = bytes;
        bad[i] ^= 0x41;
        if (auto d = Document::from_snapshot(bad, a.doc.actor())) (void)dump(*d);
    }
}

struct StoreWarnings {
    std::vector<std::string> lines;
    std::size_t count(std::string_view part) const {
        return static_cast<std::size_t>(std::count_if(
            lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; }));
    }
};

std::unique_ptr<DocumentStore> open_at(const std::filesystem::path& db, StoreWarnings* warnings = nullptr) {
    StoreOptions o;
    o.location.database = db;
    o.warn = [warnings](std::string_view line) {
        if (warnings) warnings->lines.emplace_back(line);
    };
    auto store = DocumentStore::open(std::move(o));
    EXPECT_TRUE(store.has_value()) << store.error();
    return store ? std::move(*store) : nullptr;
}

// Many small local changes, as a library saved one profile at a time makes.
void write_history(Document& doc, int from, int count) {
    for (int i = from; i < from + count; ++i) {
        ASSERT_TRUE(doc.put(Document::root(), "k" + std::to_string(i % 50), Value{std::int64_t{i}}));
        ASSERT_TRUE(doc.commit());
    }
}

TEST(Snapshot, AStartAfterALongReplayReadsTheSnapshotAndGetsTheSameState) {
    TempDir tmp;
    const auto db = tmp / "doc.db";
    const auto snap = snapshot_path(db);
    std::string expected;
    {
        auto store = open_at(db);
        write_history(store->document(), 0, 400);
        expected = dump(store->document());
    }
    // Written when the session that stored 400 changes closed; without it, the next start
    // replays them and writes it.
    ASSERT_TRUE(std::filesystem::exists(snap));
    std::filesystem::remove(snap);
    {
        auto store = open_at(db);
        EXPECT_EQ(dump(store->document()), expected);
    }
    ASSERT_TRUE(std::filesystem::exists(snap));
    EXPECT_EQ(std::filesystem::status(snap).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    {
        auto store = open_at(db);
        EXPECT_EQ(dump(store->document()), expected);
        EXPECT_EQ(store->document().change_count(), 400u);
        write_history(store->document(), 400, 10);  // past the snapshot: read from the log
        expected = dump(store->document());
    }
    const std::string before = read_file(snap);
    auto store = open_at(db);
    EXPECT_EQ(dump(store->document()), expected);
    EXPECT_EQ(store->document().change_count(), 410u);
    EXPECT_EQ(read_file(snap), before);  // ten replayed changes do not rewrite it
}

TEST(Snapshot, ADamagedMissingOrForeignSnapshotFallsBackToTheLog) {
    TempDir tmp;
    const auto db = tmp / "doc.db";
    const auto snap = snapshot_path(db);
    std::string expected;
    {
        auto store = open_at(db);
        write_history(store->document(), 0, 300);
        expected = dump(store->document());
    }
    const std::string good = read_file(snap);
    ASSERT_FALSE(good.empty());

    // A snapshot of another store, holding changes this database lacks.
    TempDir other;
    {
        auto store = open_at(other / "doc.db");
        write_history(store->document(), 0, 300);
    }
    const std::string foreign = read_file(snapshot_path(other / "doc.db"));

    std::string flipped = good;
    flipped[flipped.size() / 2] ^= 0x01;
    struct Case {
        const char* what;
        std::optional<std::string> content;
        const char* warning;
    };
    const std::vector<Case> cases = {
        {"absent", std::nullopt, nullptr},
        {"one byte changed", flipped, "checksum mismatch"},
        {"cut short", good.substr(0, good.size() / 2), "checksum mismatch"},
        {"another replica's", foreign, "not of this replica"},
        // The earlier format is no snapshot: read from the log without a word, and replaced.
        {"the earlier format", std::string(kOldSnapshotMagic) + good.substr(kSnapshotMagic.size()), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(snap);
        if (c.content) write_file(snap, *c.content);
        StoreWarnings warnings;
        auto store = open_at(db, &warnings);
        ASSERT_TRUE(store);
        EXPECT_EQ(dump(store->document()), expected);
        if (c.warning)
            EXPECT_EQ(warnings.count(c.warning), 1u);
        else
            EXPECT_TRUE(warnings.lines.empty());
        store.reset();
        // The unusable file is gone, and the replay wrote a good one in its place.
        StoreWarnings again;
        store = open_at(db, &again);
        EXPECT_EQ(dump(store->document()), expected);
        EXPECT_TRUE(again.lines.empty());
        store.reset();
    }

    // This replica's own snapshot, but newer than the database (an older copy of the database
    // put back): the snapshot holds changes the database lacks.
    std::filesystem::copy_file(db, tmp / "older.db");
    {
        auto store = open_at(db);
        write_history(store->document(), 300, 300);
    }
    // The session's close wrote a new snapshot of all 600.
    std::filesystem::copy_file(tmp / "older.db", db, std::filesystem::copy_options::overwrite_existing);
    StoreWarnings warnings;
    auto store = open_at(db, &warnings);
    EXPECT_EQ(dump(store->document()), expected);
    EXPECT_EQ(warnings.count("holds changes the database does not"), 1u);
}

}  // namespace
}  // namespace remote::platform
