// The store on disk: location, permissions, round trip, refusal of foreign and damaged files,
// and replication between two stores through one folder.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>

#include "platform/document/store.h"
#include "platform/document/support.h"
#include "platform/document/sync_log.h"
#include "support/support.h"

namespace remote::platform {
namespace {

using remote::test::mode_of;
using remote::test::read_file;
using remote::test::TempDir;
using remote::test::write_file;
using testing::dump;

struct Opened {
    std::unique_ptr<DocumentStore> store;
    std::vector<std::string> warnings;
};

// Opens a store at `loc` and polls the sync folder every `poll`. The warn callback appends each
// line to `warnings` when one is given and drops it otherwise.
std::expected<std::unique_ptr<DocumentStore>, std::string> open_store(
    StoreLocation loc, std::vector<std::string>* warnings = nullptr,
    std::chrono::milliseconds poll = std::chrono::milliseconds(50)) {
    StoreOptions o;
    o.location = std::move(loc);
    o.poll_interval = poll;
    // The mutex lives behind a shared_ptr, so every copy of the warn callback locks the same mutex
    // and it outlives this function; it guards the vector if warnings arrive from more than one
    // thread.
    auto sink = std::make_shared<std::mutex>();
    o.warn = [warnings, sink](std::string_view line) {
        std::lock_guard lock(*sink);
        if (warnings) warnings->emplace_back(line);
    };
    return DocumentStore::open(std::move(o));
}

// Finds or creates connections/<id>/name and brings that text to `name` with a diffed splice, then
// sets port only if it differs, then commits once. Repeat calls for one id reuse the same objects,
// so each call adds one change to the history.
void write_profile(Document& doc, const std::string& id, const std::string& name) {
    auto conns = doc.get_map(Document::root(), "connections");
    if (!conns) conns = *doc.put_object(Document::root(), "connections", ObjType::Map);
    auto entry = doc.get_map(*conns, id);
    if (!entry) entry = *doc.put_object(*conns, id, ObjType::Map);
    auto text = doc.get_text(*entry, "name");
    if (!text) text = *doc.put_object(*entry, "name", ObjType::Text);
    ASSERT_TRUE(splice_text_diffed(doc, *text, name).has_value());
    ASSERT_TRUE(doc.put_if_changed(*entry, "port", Value{std::int64_t{5900}}).has_value());
    ASSERT_TRUE(doc.commit().has_value());
}

// Each row is one environment, served through a lookup that returns null for unset names as getenv
// does. The rows show the following. VELTO_REMOTE_DOCUMENT wins over XDG_DATA_HOME. A relative
// XDG_DATA_HOME is ignored in favour of HOME/.local/share. An empty VELTO_REMOTE_DOCUMENT counts
// as unset. The sync folder comes only from VELTO_REMOTE_SYNC_DIR. With no variables at all there
// is neither a database nor a sync folder.
TEST(StoreLocation, FollowsTheEnvironment) {
    struct Row {
        std::map<std::string, std::string> env;
        std::optional<std::string> database;
        std::optional<std::string> sync;
    };
    const std::vector<Row> rows = {
        {{{"VELTO_REMOTE_DOCUMENT", "/x/doc.db"}, {"XDG_DATA_HOME", "/xdg"}, {"HOME", "/home/u"}}, "/x/doc.db", {}},
        {{{"XDG_DATA_HOME", "/xdg"}, {"HOME", "/home/u"}}, "/xdg/velto/remote/document.db", {}},
        {{{"XDG_DATA_HOME", "relative"}, {"HOME", "/home/u"}}, "/home/u/.local/share/velto/remote/document.db", {}},
        {{{"VELTO_REMOTE_DOCUMENT", ""}, {"HOME", "/home/u"}}, "/home/u/.local/share/velto/remote/document.db", {}},
        {{{"VELTO_REMOTE_SYNC_DIR", "/sync"}}, {}, "/sync"},
        {{}, {}, {}},
    };
    for (const auto& row : rows) {
        auto loc = store_location_from([&](const char* name) -> const char* {
            auto it = row.env.find(name);
            return it == row.env.end() ? nullptr : it->second.c_str();
        });
        EXPECT_EQ(loc.database ? std::optional(loc.database->string()) : std::nullopt, row.database);
        EXPECT_EQ(loc.sync_dir ? std::optional(loc.sync_dir->string()) : std::nullopt, row.sync);
    }
}

// With an empty location the store warns once, on one line, that it keeps the document in memory.
// Later writes add no further warning and leave no database path.
TEST(DocumentStore, WithoutALocationKeepsTheDocumentInMemoryAndSaysSoOnce) {
    std::vector<std::string> warnings;
    auto store = open_store({}, &warnings);
    ASSERT_TRUE(store.has_value()) << store.error();
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("in memory"), std::string::npos);
    EXPECT_EQ(warnings[0].find('\n'), std::string::npos);
    write_profile((*store)->document(), "a", "Box");
    EXPECT_FALSE((*store)->database_path().has_value());
    EXPECT_EQ(warnings.size(), 1u);
}

TEST(DocumentStore, PersistsEveryChangeAndReplaysItOnOpen) {
    TempDir tmp;
    // Both missing parent directories are created by the open.
    const auto db = tmp / "new/deeper/doc.db";
    std::string before;
    std::vector<ChangeHash> heads;
    ActorId actor;
    {
        auto store = open_store({db, {}});
        ASSERT_TRUE(store.has_value()) << store.error();
        Document& doc = (*store)->document();
        write_profile(doc, "p1", "First");
        write_profile(doc, "p2", "Second");
        write_profile(doc, "p1", "First renamed");
        // The delete and the put below share the commit after them. Three profile commits plus
        // this one make the count of four checked after the reopen.
        ASSERT_TRUE(*doc.delete_key(*doc.get_map(Document::root(), "connections"), "p2"));
        ASSERT_TRUE(doc.put(Document::root(), "when", Value{Timestamp{42}}));
        ASSERT_TRUE(doc.commit().has_value());
        before = dump(doc);
        heads = doc.heads();
        actor = doc.actor();
    }
    // Created directories are owner-only (0700) and the database file is 0600.
    EXPECT_EQ(mode_of(tmp / "new"), 0700u);
    EXPECT_EQ(mode_of(tmp / "new/deeper"), 0700u);
    EXPECT_EQ(mode_of(db), 0600u);

    auto store = open_store({db, {}});
    ASSERT_TRUE(store.has_value()) << store.error();
    Document& doc = (*store)->document();
    EXPECT_EQ(dump(doc), before);
    EXPECT_EQ(doc.heads(), heads);
    EXPECT_EQ(doc.actor(), actor);  // the actor id is kept with the store
    EXPECT_EQ(doc.change_count(), 4u);
    // Writing on after the replay continues the history.
    write_profile(doc, "p1", "Again");
    EXPECT_EQ(doc.heads().size(), 1u);
    EXPECT_EQ(doc.change_count(), 5u);
}

TEST(DocumentStore, OneProcessAtATimeHoldsAStore) {
    TempDir tmp;
    auto first = open_store({tmp / "doc.db", {}});
    ASSERT_TRUE(first.has_value());
    auto second = open_store({tmp / "doc.db", {}});
    // While the first store is open, a second open of the same path fails with an error naming
    // another process. Resetting the first store releases the path.
    ASSERT_FALSE(second.has_value());
    EXPECT_NE(second.error().find("in use by another Remote process"), std::string::npos) << second.error();
    first->reset();
    EXPECT_TRUE(open_store({tmp / "doc.db", {}}).has_value());
}

TEST(DocumentStore, AnEmptyFileIsANewStore) {
    TempDir tmp;
    // A zero-length file at the path opens as a fresh store rather than being refused.
    write_file(tmp / "doc.db", "");
    auto store = open_store({tmp / "doc.db", {}});
    ASSERT_TRUE(store.has_value()) << store.error();
    write_profile((*store)->document(), "a", "Box");
}

// Makes a store file holding a few changes and returns its path.
std::filesystem::path make_store(const TempDir& tmp) {
    // Writes 20 commits, each with a 200-character name, and the store closes when `store` leaves
    // scope.
    const auto db = tmp / "doc.db";
    auto store = open_store({db, {}});
    EXPECT_TRUE(store.has_value());
    for (int i = 0; i < 20; ++i) write_profile((*store)->document(), fmt::format("p{}", i), std::string(200, 'x'));
    return db;
}

// Runs raw SQL on the file through sqlite3 directly. sqlite3_open creates a missing file, which
// the "another program's database" row relies on.
void exec_sql(const std::filesystem::path& db, const char* sql) {
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(h, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(h);
    sqlite3_close(h);
}

// For each row, a bad file is built in a fresh directory and the open must fail. The error has to
// name the row's reason and the path on one line, and the file's bytes must be unchanged.
TEST(DocumentStore, RefusesForeignAndDamagedFilesWithoutTouchingThem) {
    struct Row {
        const char* what;
        std::function<std::filesystem::path(const TempDir&)> make;
        const char* reason;
    };
    const std::vector<Row> rows = {
        {"text file",
         [](const TempDir& t) {
             write_file(t / "doc.db", "name = build box\n");
             return t / "doc.db";
         },
         "unknown file format"},
        {"another program's database",
         [](const TempDir& t) {
             exec_sql(t / "doc.db", "CREATE TABLE notes(x TEXT); INSERT INTO notes VALUES('mine');");
             return t / "doc.db";
         },
         "belongs to another program"},
        {"header only",
         [](const TempDir& t) {
             // The explicit length 16 keeps the terminating NUL of the SQLite magic. The 84 filler
             // bytes complete a 100-byte header with nothing after it.
             write_file(t / "doc.db", std::string("SQLite format 3\0", 16) + std::string(84, 'z'));
             return t / "doc.db";
         },
         "damaged"},
        {"damaged pages",
         [](const TempDir& t) {
             auto db = make_store(t);
             std::string bytes = read_file(db);
             // Starting at offset 4096 leaves the first 4096 bytes, including the SQLite header,
             // intact, so the file still reads as SQLite while later pages are garbage.
             for (std::size_t i = 4096; i < bytes.size(); i += 7) bytes[i] = static_cast<char>(0xA5);
             write_file(db, bytes);
             return db;
         },
         "damaged"},
        {"change not matching its hash",
         [](const TempDir& t) {
             auto db = make_store(t);
             // Appending a zero byte to the stored bytes of change 3 makes them no longer hash to
             // the hash recorded for it.
             exec_sql(db, "UPDATE changes SET data = data || x'00' WHERE seq = 3");
             return db;
         },
         "does not match its hash"},
        {"newer format",
         [](const TempDir& t) {
             auto db = make_store(t);
             // Sets the schema version to 7; the expected error names that number.
             exec_sql(db, "PRAGMA user_version = 7");
             return db;
         },
         "format 7"},
    };
    for (const auto& row : rows) {
        TempDir tmp;
        const auto path = row.make(tmp);
        // Checkpoint nothing: compare every file the database consists of.
        const std::string before = read_file(path);
        auto store = open_store({path, {}});
        ASSERT_FALSE(store.has_value()) << row.what;
        EXPECT_NE(store.error().find(row.reason), std::string::npos) << row.what << ": " << store.error();
        EXPECT_NE(store.error().find(path.string()), std::string::npos) << store.error();
        EXPECT_EQ(store.error().find('\n'), std::string::npos) << store.error();
        EXPECT_EQ(read_file(path), before) << row.what;
    }
}

// A start from the snapshot does not read the rows it holds; a damaged one of them is found
// where its bytes are used: the copy to the sync folder stops before it, and a start without
// the snapshot refuses the store.
TEST(DocumentStore, ADamagedRowTheSnapshotHoldsIsNeverPublished) {
    TempDir tmp;
    const auto db = tmp / "doc.db";
    std::string expected;
    {
        auto store = open_store({db, {}});
        ASSERT_TRUE(store.has_value()) << store.error();
        for (int i = 0; i < 300; ++i) write_profile((*store)->document(), fmt::format("p{}", i), "x");
        expected = dump((*store)->document());
    }
    // Closing after 300 changes writes the snapshot beside the database.
    ASSERT_TRUE(std::filesystem::exists(tmp / "doc.db.snapshot"));
    exec_sql(db, "UPDATE changes SET data = data || x'00' WHERE seq = 3");

    const auto sync = tmp / "sync";
    {
        // The store starts from the snapshot, so the damaged row is not read to build the
        // document. It is read only when copied to the sync folder, which pauses sync with the
        // hash error as its detail.
        auto store = open_store({db, sync});
        ASSERT_TRUE(store.has_value()) << store.error();
        EXPECT_EQ(dump((*store)->document()), expected);
        EXPECT_EQ((*store)->sync_state().kind, SyncState::Kind::Paused);
        EXPECT_NE((*store)->sync_state().detail.find("does not match its hash"), std::string::npos)
            << (*store)->sync_state().detail;
    }
    // Our log holds its header and no record.
    for (const auto& f : std::filesystem::directory_iterator(sync))
        EXPECT_EQ(std::filesystem::file_size(f), kSyncLogMagic.size()) << f.path();

    // Without the snapshot, the open has to replay every row, including the damaged one, and
    // refuses the store.
    std::filesystem::remove(tmp / "doc.db.snapshot");
    auto store = open_store({db, {}});
    ASSERT_FALSE(store.has_value());
    EXPECT_NE(store.error().find("does not match its hash"), std::string::npos) << store.error();
}

// Waits (bounded) until the notifier fired and the merge brought what `done` looks for.
bool merge_until(DocumentStore& store, std::mutex& m, std::condition_variable& cv, bool& poked,
                 const std::function<bool()>& done) {
    // The loop tests `done` before waiting, so it returns true at once if the state is already
    // reached. It returns false when 10 s pass without a notification or when a merge fails.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        std::unique_lock lock(m);
        if (!cv.wait_until(lock, deadline, [&] { return poked; })) return false;
        // The flag is cleared before unlocking and merging. A notification that arrives during
        // merge_pending sets it again, so the next wait returns at once instead of missing it.
        poked = false;
        lock.unlock();
        auto r = store.merge_pending();
        if (!r) return false;
    }
    return true;
}

TEST(DocumentStore, TwoStoresReplicateThroughOneFolder) {
    TempDir tmp;
    const auto sync = tmp / "sync";
    auto a = open_store({tmp / "a.db", sync});
    auto b = open_store({tmp / "b.db", sync});
    ASSERT_TRUE(a.has_value() && b.has_value());
    std::mutex m;
    std::condition_variable cv;
    bool poked_a = false, poked_b = false;
    (*a)->set_change_notifier([&] {
        std::lock_guard l(m);
        poked_a = true;
        cv.notify_all();
    });
    (*b)->set_change_notifier([&] {
        std::lock_guard l(m);
        poked_b = true;
        cv.notify_all();
    });
    Document& da = (*a)->document();
    Document& db = (*b)->document();

    write_profile(da, "p1", "Build box");
    ASSERT_TRUE(merge_until(**b, m, cv, poked_b, [&] { return dump(db) == dump(da); })) << dump(db);
    EXPECT_EQ(mode_of(sync), 0700u);
    EXPECT_EQ(mode_of(sync / (da.actor().hex() + ".changes")), 0600u);

    // Concurrent edits of one name: a has "Build box 2" and b has "My Build box". Each store ends
    // with three changes, its own plus the other's. The two splices combine into "My Build box 2"
    // on both sides.
    write_profile(da, "p1", "Build box 2");
    write_profile(db, "p1", "My Build box");
    ASSERT_TRUE(merge_until(**a, m, cv, poked_a, [&] { return da.change_count() == 3; }));
    ASSERT_TRUE(merge_until(**b, m, cv, poked_b, [&] { return db.change_count() == 3; }));
    EXPECT_EQ(dump(da), dump(db));
    EXPECT_NE(dump(da).find("My Build box 2"), std::string::npos);

    // What b merged is in its own database: reopening without the folder keeps it.
    const std::string merged = dump(db);
    // After reset, b reopens with no sync folder. Equal content proves the merged changes were
    // written to b's own database, not only held in memory.
    b->reset();
    auto again = open_store({tmp / "b.db", {}});
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(dump((*again)->document()), merged);
}

TEST(DocumentStore, ATornRecordInAnotherLogIsMergedOnceComplete) {
    TempDir tmp;
    const auto sync = tmp / "sync";
    // A replica that only ever wrote to the folder: its changes come from a bare document.
    Document other(random_actor_id());
    std::vector<EncodedChange> out;
    other.set_commit_hook([&](std::span<const EncodedChange> made) -> std::expected<void, std::string> {
        out.insert(out.end(), made.begin(), made.end());
        return {};
    });
    write_profile(other, "p1", "From afar");
    write_profile(other, "p2", "Second");
    std::string log(kSyncLogMagic);
    for (const auto& e : out) {
        auto r = sync_log_record(e);
        log.append(r.begin(), r.end());
    }
    std::filesystem::create_directories(sync);
    const auto path = sync / (other.actor().hex() + ".changes");
    // Dropping the last 5 bytes leaves the first record whole and the second torn, so only one
    // change can be merged at first.
    const std::size_t cut = log.size() - 5;
    write_file(path, log.substr(0, cut));

    std::vector<std::string> warnings;
    auto store = open_store({tmp / "doc.db", sync}, &warnings);
    ASSERT_TRUE(store.has_value());
    std::mutex m;
    std::condition_variable cv;
    bool poked = false;
    (*store)->set_change_notifier([&] {
        std::lock_guard l(m);
        poked = true;
        cv.notify_all();
    });
    Document& doc = (*store)->document();
    ASSERT_TRUE(merge_until(**store, m, cv, poked, [&] { return doc.change_count() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // several polls see the torn tail
    // After several polls of the torn tail, a merge still brings only the first change.
    ASSERT_TRUE((*store)->merge_pending().has_value());
    EXPECT_EQ(doc.change_count(), 1u);

    // Appending the missing bytes completes the second record; it merges and both documents then
    // match. The empty warnings show a torn tail is waited on, not reported.
    std::ofstream(path, std::ios::binary | std::ios::app) << log.substr(cut);
    ASSERT_TRUE(merge_until(**store, m, cv, poked, [&] { return doc.change_count() == 2; }));
    EXPECT_EQ(dump(doc), dump(other));
    EXPECT_TRUE(warnings.empty()) << warnings.front();
}

TEST(DocumentStore, OwnLogIsCaughtUpFromTheDatabase) {
    TempDir tmp;
    std::vector<ChangeHash> hashes;
    std::string own;
    {
        // The first session has no sync folder, so its two changes exist only in the database. The
        // second open, with the folder, must copy them into its own log before the third change
        // follows.
        auto store = open_store({tmp / "doc.db", {}});  // no folder yet
        ASSERT_TRUE(store.has_value());
        write_profile((*store)->document(), "p1", "One");
        write_profile((*store)->document(), "p2", "Two");
        own = (*store)->document().actor().hex() + ".changes";
    }
    {
        auto store = open_store({tmp / "doc.db", tmp / "sync"});
        ASSERT_TRUE(store.has_value());
        write_profile((*store)->document(), "p3", "Three");
    }
    // A torn tail left by a killed writer is cut on the next open.
    std::ofstream(tmp / "sync" / own, std::ios::binary | std::ios::app) << std::string("\x30\x00\x00", 3);
    auto store = open_store({tmp / "doc.db", tmp / "sync"});
    ASSERT_TRUE(store.has_value());
    const std::string bytes = read_file(tmp / "sync" / own);
    // Scanning from offset 0 finds no problem and three changes. The open cut the torn bytes and
    // kept every record from both sessions.
    LogScan scan = scan_sync_log(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), 0);
    EXPECT_FALSE(scan.problem.has_value()) << *scan.problem;
    EXPECT_EQ(scan.changes.size(), 3u);
}

}  // namespace
}  // namespace remote::platform
