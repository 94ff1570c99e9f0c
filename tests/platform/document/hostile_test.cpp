// What another replica, a broken sync tool or a damaged file can put in front of the store:
// each case is a small crafted log or file of the shape that once lost or hung the library.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include "platform/document/change_database.h"
#include "platform/document/store.h"
#include "platform/document/support.h"
#include "platform/document/sync_log.h"
#include "support/support.h"

namespace remote::platform {
namespace {

using remote::test::read_file;
using remote::test::TempDir;
using remote::test::write_file;
using testing::dump;
using testing::fixed_actor;

// Gathers the lines the store passes to its `warn` callback; the mutex is there because `count`
// and the callback take it around `lines`, and the merge-storing test waits for a warning from the
// store's writer thread.
struct Warnings {
    std::mutex mutex;
    std::vector<std::string> lines;
    // Counts lines that contain `part` anywhere, so a short part such as "set aside" also matches
    // longer messages.
    std::size_t count(std::string_view part) {
        std::lock_guard lock(mutex);
        return static_cast<std::size_t>(std::count_if(
            lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; }));
    }
};

// Every test opens stores through this: a 20 ms poll interval so folder changes are picked up
// within the polling loops below, and warnings routed into `warnings` or dropped when it is null.
std::expected<std::unique_ptr<DocumentStore>, std::string> open_store(StoreLocation loc, Warnings* warnings = nullptr) {
    StoreOptions o;
    o.location = std::move(loc);
    o.poll_interval = std::chrono::milliseconds(20);
    // The callback holds the raw pointer, so the `Warnings` object must stay alive as long as the
    // store can still warn; tests declare it before the store for that reason.
    o.warn = [warnings](std::string_view line) {
        if (!warnings) return;
        std::lock_guard lock(warnings->mutex);
        warnings->lines.emplace_back(line);
    };
    return DocumentStore::open(std::move(o));
}

// Merges until `done` holds or five seconds pass.
bool merge_until(DocumentStore& store, const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        // A failed merge ends the wait at once with false, so the caller's ASSERT fails instead of
        // polling on a broken store.
        if (!store.merge_pending()) return false;
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One last check after the deadline, so a condition met during the final sleep still counts.
    return done();
}

// A replica that only writes to the folder: a bare document recording what it commits.
struct Remote {
    // A plain document with no database or folder behind it; tests write its changes into logs by
    // hand or feed them to other documents.
    Document doc;
    // Every encoded change this replica's commits produced, in commit order; `made[0]` is its
    // first change.
    std::vector<EncodedChange> made;
    explicit Remote(ActorId actor = random_actor_id()) : doc(actor) {
        // The hook captures `this`, so `made` is filled only on the object the constructor ran
        // for; it always reports success, so commits never fail through the hook.
        doc.set_commit_hook([this](std::span<const EncodedChange> c) -> std::expected<void, std::string> {
            made.insert(made.end(), c.begin(), c.end());
            return {};
        });
    }
    // An ASSERT in a helper returns from the helper only; the test records the failure and
    // continues.
    void put(const std::string& key, std::int64_t v) {
        ASSERT_TRUE(doc.put(Document::root(), key, Value{v}));
        ASSERT_TRUE(doc.commit().has_value());
    }
};

// The magic header followed by one record per change in the given order; with no changes it is the
// header alone. Test 561 uses it to build a whole log to swap in.
std::string log_of(std::span<const EncodedChange> changes) {
    std::string log(kSyncLogMagic);
    for (const auto& e : changes) {
        auto r = sync_log_record(e);
        log.append(r.begin(), r.end());
    }
    return log;
}

// A log is named by its actor's hex id plus the suffix, so whoever writes a file under a name
// claims to be that replica.
std::filesystem::path log_path(const std::filesystem::path& sync, const ActorId& a) {
    return sync / (a.hex() + std::string(kSyncLogSuffix));
}

// Overwrites the log with exactly these changes, creating the folder on first use.
void write_log(const std::filesystem::path& sync, const ActorId& named, std::span<const EncodedChange> changes) {
    std::filesystem::create_directories(sync);
    write_file(log_path(sync, named), log_of(changes));
}

// A change by `author` putting `key` = 1 in the root map, with its ops numbered from `start`.
EncodedChange put_change(const ActorId& author, std::uint64_t start, const std::string& key,
                         std::vector<ChangeHash> deps = {}) {
    // The author is the only entry in `actors`, so the op's id is (`start`, actor index 0); for
    // example `put_change(a, 1, "k0")` is actor a's first op.
    Change c;
    c.actors = {author};
    c.start_op = start;
    c.deps = std::move(deps);
    Op op;
    op.kind = OpKind::Put;
    op.key = key;
    op.value = Value{std::int64_t{1}};
    c.ops = {op};
    // `seal_change` gives the encoded bytes together with the hash that other changes name in
    // `deps`.
    return seal_change(c);
}

// The value is always the string "local", which test 325 uses to tell a local put from a merged
// integer put.
void write_local(Document& doc, const std::string& key) {
    ASSERT_TRUE(doc.put(Document::root(), key, Value{std::string("local")}));
    auto c = doc.commit();
    ASSERT_TRUE(c.has_value()) << c.error();
}

// ---- No change from outside makes the store unopenable ----

TEST(HostileReplica, ACounterNearTheCeilingIsRefusedAndLocalEditsGoOn) {
    TempDir tmp;
    Remote other;
    other.put("honest", 1);
    std::vector<EncodedChange> log = other.made;
    log.push_back(put_change(other.doc.actor(), kMaxOpCounter - 10, "greedy", {other.made[0].hash}));
    log.push_back(put_change(other.doc.actor(), kMaxMergedOpCounter, "greedy", {other.made[0].hash}));
    write_log(tmp / "sync", other.doc.actor(), log);

    Warnings warnings;
    {
        // A store with both a database and a sync folder; the honest change must be merged before
        // the two refusals are waited for.
        auto store = open_store({tmp / "doc.db", tmp / "sync"}, &warnings);
        ASSERT_TRUE(store.has_value()) << store.error();
        Document& doc = (*store)->document();
        ASSERT_TRUE(merge_until(**store, [&] { return doc.get(Document::root(), "honest").has_value(); }));
        ASSERT_TRUE(merge_until(**store, [&] { return warnings.count("no room for local changes") == 2; }));
        // Neither high-counter change reached the document.
        EXPECT_FALSE(doc.get(Document::root(), "greedy"));
        // Two local commits after the refusals show the local op counter was not pushed up against
        // the ceiling.
        write_local(doc, "mine");
        write_local(doc, "mine2");
    }
    // Reopened with no sync folder, so "honest" and "mine2" can only come from the database.
    auto again = open_store({tmp / "doc.db", {}});
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_TRUE((*again)->document().get(Document::root(), "honest"));
    EXPECT_TRUE((*again)->document().get(Document::root(), "mine2"));
}

TEST(HostileReplica, AStoredChangeThatNoLongerAppliesIsSetAsideOnce) {
    TempDir tmp;
    // The first session writes one local change and records the document dump that every later
    // open must reproduce.
    const auto path = tmp / "doc.db";
    std::string before;
    {
        auto store = open_store({path, {}});
        ASSERT_TRUE(store.has_value());
        write_local((*store)->document(), "kept");
        before = dump((*store)->document());
    }
    {
        // What older versions could store: a change the decoder refuses (counter past the
        // ceiling) and one whose operation has nothing to apply to.
        auto db = ChangeDatabase::open(path);
        ASSERT_TRUE(db.has_value());
        Change c;
        c.actors = {(*db)->actor()};
        // A start counter past the ceiling, so decoding this change fails.
        c.start_op = kMaxOpCounter + 5;
        Op op;
        op.kind = OpKind::Put;
        op.key = "x";
        c.ops = {op};
        // Same put, but with an ordinary counter and aimed at object {7, 0}, which the single
        // stored local change did not create, so it decodes but cannot apply.
        Change missing = c;
        missing.start_op = 50;
        missing.ops[0].obj = ObjId{OpId{7, 0}};
        const std::vector<EncodedChange> bad = {seal_change(c), seal_change(missing)};
        ASSERT_TRUE((*db)->append(bad).has_value());
    }
    // Two opens in a row: each must warn exactly once about both bad changes, still show the
    // previous session's document, and accept a new local write that later opens keep.
    for (int round = 0; round < 2; ++round) {
        Warnings warnings;
        auto store = open_store({path, {}}, &warnings);
        ASSERT_TRUE(store.has_value()) << store.error();
        EXPECT_EQ(dump((*store)->document()), before);
        EXPECT_EQ(warnings.count("2 stored changes cannot be applied and are set aside"), 1u);
        EXPECT_EQ(warnings.lines.size(), 1u);
        write_local((*store)->document(), fmt::format("after{}", round));
        before = dump((*store)->document());
    }
}

// ---- Local writes never stop because of merged history ----

TEST(HostileReplica, ThousandsOfConcurrentHeadsLeaveLocalWritesWorking) {
    Document doc(random_actor_id());
    std::vector<ReceivedChange> flood;
    // 5000 changes by 5000 different actors, none with deps, so each is a concurrent head.
    for (int i = 0; i < 5000; ++i) {
        auto e = put_change(random_actor_id(), 1, fmt::format("k{}", i));
        flood.push_back(*receive_change(e.bytes, e.hash));
    }
    auto r = doc.apply_changes(std::move(flood));
    ASSERT_TRUE(r.has_value());
    // The test expects heads capped at `kMaxChangeDeps`, with every change beyond the cap reported
    // as rejected: 5000 − `kMaxChangeDeps` of them.
    EXPECT_EQ(doc.heads().size(), kMaxChangeDeps);
    EXPECT_EQ(r->rejected.size(), 5000 - kMaxChangeDeps);
    ASSERT_TRUE(doc.put(Document::root(), "mine", Value{true}));
    auto c = doc.commit();
    ASSERT_TRUE(c.has_value()) << c.error();
    // One head after the commit means the local change named every kept head, which fits because
    // heads never exceed the dep limit.
    EXPECT_EQ(doc.heads().size(), 1u);
}

TEST(HostileReplica, ATextTouchedByThousandsOfActorsCanStillBeRewritten) {
    Remote a;
    ObjId t = *a.doc.put_object(Document::root(), "name", ObjType::Text);
    ASSERT_TRUE(a.doc.commit().has_value());
    // `made[0]` is the change that created the text, with op counter 1 from actor a.
    const EncodedChange created = a.made[0];
    // 5000 replicas each type one character, one after the other.
    std::vector<ReceivedChange> chain;
    ChangeHash prev = created.hash;
    for (std::uint64_t i = 0; i < 5000; ++i) {
        Change c;
        // Actor index 0 is the new typist and index 1 is a, so `ObjId{OpId{1, 1}}` is the text
        // created by a's op 1.
        c.actors = {random_actor_id(), a.doc.actor()};
        // Counters continue after the creating op: change i holds op 2 + i, and each change
        // depends on the one before it, forming a single chain.
        c.start_op = 2 + i;
        c.deps = {prev};
        Op op;
        op.kind = OpKind::Insert;
        op.obj = ObjId{OpId{1, 1}};
        // After the first insert, the previous typist is listed as actor index 2, and the
        // reference points at that typist's op. Change i−1 used counter 1 + i, so for i = 1 the
        // ref is {2, 2}, placing each character after the previous one. With no ref, the first
        // character starts the text.
        if (i > 0) {
            c.actors.push_back(chain.back().change.actors[0]);
            op.ref = OpId{1 + i, 2};
        }
        op.text = U"x";
        c.ops = {op};
        auto e = seal_change(c);
        chain.push_back(*receive_change(e.bytes, e.hash));
        prev = e.hash;
    }
    auto r = a.doc.apply_changes(chain);
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(r->rejected.empty()) << r->rejected.front();
    // No insert was rejected and all 5000 characters are present.
    ASSERT_EQ(*a.doc.text_length(t), 5000u);

    // Rewriting the whole name deletes characters of 5000 actors in one transaction.
    a.made.clear();
    // Replacing the whole name deletes characters from 5000 different authors in one transaction.
    ASSERT_TRUE(splice_text_diffed(a.doc, t, "Build box"));
    auto c = a.doc.commit();
    ASSERT_TRUE(c.has_value()) << c.error();
    EXPECT_GT(a.made.size(), 1u);  // more actors than one change lists: a chain of changes
    EXPECT_EQ(*a.doc.text(t), "Build box");
    // The only head is the hash the commit returned, so the changes it was split into are linked
    // one after another.
    EXPECT_EQ(a.doc.heads(), std::vector<ChangeHash>{**c});

    // A replica that receives it all, the chain's links in reverse, agrees.
    Document b(random_actor_id());
    std::vector<ReceivedChange> history = {*receive_change(created.bytes, created.hash)};
    // The rewrite's links are given last-first, so the receiver must hold each one until the link
    // it depends on arrives. The typing chain also comes after the rewrite that depends on it.
    for (auto it = a.made.rbegin(); it != a.made.rend(); ++it) history.push_back(*receive_change(it->bytes, it->hash));
    history.insert(history.end(), chain.begin(), chain.end());
    auto merged = b.apply_changes(std::move(history));
    ASSERT_TRUE(merged.has_value());
    EXPECT_TRUE(merged->rejected.empty());
    // The receiver ends with the same document as the author.
    EXPECT_EQ(dump(b), dump(a.doc));
}

// ---- Op ids are never reused ----

TEST(HostileReplica, AMergeWhoseWriteFailedIsStoredBeforeTheNextLocalChange) {
    TempDir tmp;
    Remote other;
    other.put("theirs", 1);
    // The other replica's change is waiting in the folder before the store opens.
    write_log(tmp / "sync", other.doc.actor(), other.made);
    Warnings warnings;
    {
        auto store = open_store({tmp / "doc.db", tmp / "sync"}, &warnings);
        ASSERT_TRUE(store.has_value());
        Document& doc = (*store)->document();
        // Another connection holds the database's write lock while the merge runs.
        sqlite3* h = nullptr;
        ASSERT_EQ(sqlite3_open((tmp / "doc.db").c_str(), &h), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(h, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
        // The merge still shows in memory while its write is blocked.
        ASSERT_TRUE(merge_until(**store, [&] { return doc.get(Document::root(), "theirs").has_value(); }));
        // The write runs on the store's writer thread, which gives up after the database's busy
        // timeout.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (warnings.count("merged changes are stored later") == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(warnings.count("merged changes are stored later"), 1u);
        // The lock is released before the local write, so that commit can store the held-back
        // merged change first.
        sqlite3_exec(h, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(h);
        write_local(doc, "mine");
    }
    // Reopened without the folder, "theirs" can only come from the database, and nothing is left
    // waiting.
    auto again = open_store({tmp / "doc.db", {}}, &warnings);
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_TRUE((*again)->document().get(Document::root(), "theirs"));
    EXPECT_TRUE((*again)->document().get(Document::root(), "mine"));
    EXPECT_EQ((*again)->document().waiting_changes(), 0u);
}

TEST(HostileReplica, LocalIdsStayAboveChangesThatStillWait) {
    TempDir tmp;
    const auto path = tmp / "doc.db";
    ActorId me;
    {
        // Opened only to learn the actor id this database will use.
        auto db = ChangeDatabase::open(path);
        ASSERT_TRUE(db.has_value());
        me = (*db)->actor();
    }
    // Our change L1 was made on top of the other replica's X, but only L1 is in the database.
    Remote other;
    other.put("theirs", 1);
    Remote past(me);
    ASSERT_TRUE(past.doc.apply_changes({*receive_change(other.made[0].bytes, other.made[0].hash)}));
    past.put("k", 1);
    {
        auto db = ChangeDatabase::open(path);
        // Only L1 goes into the database, so on the next open it has to wait for X.
        ASSERT_TRUE((*db)->append(std::span(past.made)).has_value());
    }
    {
        auto store = open_store({path, {}});
        ASSERT_TRUE(store.has_value()) << store.error();
        EXPECT_EQ((*store)->document().waiting_changes(), 1u);
        // These two local changes are made while L1, which has not been applied, still holds op
        // counters of ours; the test expects them to get ids above L1's.
        write_local((*store)->document(), "a");
        // L1 put "k" = 1, so this later local put of "k" decides test 325.
        write_local((*store)->document(), "k");
    }
    // Delivering X lets L1 apply in the next session.
    write_log(tmp / "sync", other.doc.actor(), other.made);
    Warnings warnings;
    {
        auto store = open_store({path, tmp / "sync"}, &warnings);
        ASSERT_TRUE(store.has_value()) << store.error();
        Document& doc = (*store)->document();
        // Waits until L1 itself, not merely X, is applied.
        ASSERT_TRUE(merge_until(**store, [&] { return doc.has_change(past.made[0].hash); }));
        EXPECT_EQ(*doc.get(Document::root(), "k"), Value{std::string("local")});  // the later edit wins
    }
    auto again = open_store({path, {}}, &warnings);
    ASSERT_TRUE(again.has_value()) << again.error();
    // X, L1, "a" and "k": four changes, with no warning of a reused id and no change set aside.
    EXPECT_EQ((*again)->document().change_count(), 4u);
    EXPECT_EQ(warnings.count("used twice"), 0u);
    EXPECT_EQ(warnings.count("set aside"), 0u);
}

// ---- Authors are checked ----

TEST(HostileReplica, ALogGivesOnlyItsOwnReplicasChanges) {
    TempDir tmp;
    const auto sync = tmp / "sync";
    ActorId me;
    {
        auto store = open_store({tmp / "doc.db", {}});
        ASSERT_TRUE(store.has_value());
        me = (*store)->document().actor();
    }
    Remote honest, forger;
    honest.put("honest", 1);
    forger.put("forged", 1);
    // A log named after `honest` that also carries a stranger's change and one that claims our own
    // actor.
    std::vector<EncodedChange> log = honest.made;
    log.push_back(forger.made[0]);
    log.push_back(put_change(me, 1, "impostor"));
    write_log(sync, honest.doc.actor(), log);

    Warnings warnings;
    auto store = open_store({tmp / "doc.db", sync}, &warnings);
    ASSERT_TRUE(store.has_value());
    Document& doc = (*store)->document();
    ASSERT_TRUE(merge_until(**store, [&] { return doc.get(Document::root(), "honest").has_value(); }));
    // The test expects both foreign-authored records to be refused with a warning, and only the
    // honest change to be merged.
    ASSERT_TRUE(merge_until(**store, [&] { return warnings.count("not this log's replica") == 2; }));
    EXPECT_FALSE(doc.get(Document::root(), "forged"));
    EXPECT_FALSE(doc.get(Document::root(), "impostor"));
    write_local(doc, "mine");
    // Our own log holds our changes only.
    const std::string own = read_file(log_path(sync, me));
    // Scanning from offset 0 reads the whole file. The single change in our log must be the one we
    // wrote, so the impostor change was not passed on.
    LogScan scan = scan_sync_log(std::span(reinterpret_cast<const std::uint8_t*>(own.data()), own.size()), 0);
    ASSERT_EQ(scan.changes.size(), 1u);
    EXPECT_EQ(change_author(scan.changes[0].bytes), me);
}

// ---- Nothing in the folder blocks ----

TEST(HostileReplica, AFifoInPlaceOfAFileBlocksNothing) {
    TempDir tmp;
    const auto sync = tmp / "sync";
    std::filesystem::create_directories(sync);
    // A FIFO at the database path must be refused at open with an error rather than left blocking
    // there.
    ASSERT_EQ(::mkfifo((tmp / "fifo.db").c_str(), 0600), 0);
    auto refused = open_store({tmp / "fifo.db", {}});
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().find("not a regular file"), std::string::npos) << refused.error();

    ActorId me;
    {
        auto store = open_store({tmp / "doc.db", {}});
        me = (*store)->document().actor();
    }
    Remote honest;
    honest.put("honest", 1);
    write_log(sync, honest.doc.actor(), honest.made);
    // Two FIFOs named as logs: one for a random replica and one for our own actor.
    ASSERT_EQ(::mkfifo(log_path(sync, random_actor_id()).c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(log_path(sync, me).c_str(), 0600), 0);
    Warnings warnings;
    {
        auto store = open_store({tmp / "doc.db", sync}, &warnings);
        ASSERT_TRUE(store.has_value()) << store.error();
        // Only our own log is reported in this session. With it unusable replication is paused,
        // and the other FIFO is not mentioned.
        EXPECT_EQ(warnings.count("not a regular file"), 1u);  // our own log: replication is off
        EXPECT_EQ((*store)->sync_state().kind, SyncState::Kind::Paused);
        EXPECT_NE((*store)->sync_state().detail.find("not a regular file"), std::string::npos);
        write_local((*store)->document(), "mine");
    }
    // Once our FIFO is gone the store can make a real log again.
    std::filesystem::remove(log_path(sync, me));
    {
        auto store = open_store({tmp / "doc.db", sync}, &warnings);
        ASSERT_TRUE(store.has_value());
        Document& doc = (*store)->document();
        ASSERT_TRUE(merge_until(**store, [&] { return doc.get(Document::root(), "honest").has_value(); }));
        // `warnings` has collected both sessions, and the "; ignored" suffix singles out the other
        // replica's FIFO, reported exactly once even though merging keeps polling.
        EXPECT_EQ(warnings.count("not a regular file; ignored"), 1u);  // the other FIFO, said once
    }                                                                  // and the watcher stops
}

TEST(HostileReplica, OurLogIsNeverWrittenThroughALinkAndComesBackWhenDeleted) {
    TempDir tmp;
    const auto sync = tmp / "sync";
    Warnings warnings;
    auto store = open_store({tmp / "doc.db", sync}, &warnings);
    ASSERT_TRUE(store.has_value());
    Document& doc = (*store)->document();
    const auto own = log_path(sync, doc.actor());
    // The first commit creates our log.
    write_local(doc, "one");

    // Replaced by a link to another file: not written through it, and said so.
    write_file(tmp / "elsewhere", "precious");
    // Our log is replaced by a link to an unrelated file.
    std::filesystem::remove(own);
    std::filesystem::create_symlink(tmp / "elsewhere", own);
    std::vector<SyncState> states;
    (*store)->set_sync_state_listener([&](const SyncState& s) { states.push_back(s); });
    write_local(doc, "two");
    // The linked-to file is untouched; the write produced one warning and exactly one switch to
    // Paused.
    EXPECT_EQ(read_file(tmp / "elsewhere"), "precious");
    EXPECT_EQ(warnings.count("symbolic link"), 1u);
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0].kind, SyncState::Kind::Paused);
    EXPECT_NE(states[0].detail.find("symbolic link"), std::string::npos) << states[0].detail;

    // Deleted: made again with every change of ours.
    std::filesystem::remove(own);
    write_local(doc, "three");
    EXPECT_EQ((*store)->sync_state().kind, SyncState::Kind::Ok);
    const std::string bytes = read_file(own);
    LogScan scan = scan_sync_log(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), 0);
    EXPECT_FALSE(scan.problem.has_value());
    EXPECT_EQ(scan.changes.size(), 3u);
}

// ---- Memory and time stay bounded ----

// The copies of damaged tails of `log` lying next to it.
std::vector<std::filesystem::path> set_aside_copies(const std::filesystem::path& log) {
    // Directory order is unspecified, so callers check only the count and the contents.
    std::vector<std::filesystem::path> out;
    for (const auto& e : std::filesystem::directory_iterator(log.parent_path()))
        if (e.path().filename().string().starts_with(log.filename().string() + ".damaged-")) out.push_back(e.path());
    return out;
}

// Whatever follows the last whole record of our own log is copied aside and cut off at the next
// start, our changes are written again from the database, and replication goes on both ways.
TEST(HostileReplica, ADamagedOwnLogIsRepairedAndReplicationGoesOn) {
    struct Row {
        const char* what;
        // The damaged log made from the whole one, and where its last whole record ends.
        std::function<std::pair<std::string, std::size_t>(const std::string&)> damage;
        const char* why;
    };
    const Row rows[] = {
        {"four garbage bytes appended",
         [](const std::string& log) {
             // Four stray bytes after the last record; the cut is the whole log's size.
             return std::pair{log + "\xde\xad\xbe\xef", log.size()};
         },
         "out of range"},
        {"a torn record",  // the start of a record, its length whole
         [](const std::string& log) {
             // The first 20 bytes of the first record, appended again, leave a record whose start
             // is present but whose body never arrives.
             return std::pair{log + log.substr(kSyncLogMagic.size(), 20), log.size()};
         },
         "incomplete record"},
        {"a record that fails its checksum, whole ones after it",
         [](const std::string& log) {
             std::string bad = log;
             // Flipping one byte 10 bytes into the first record breaks its checksum. The cut comes
             // right after the magic, so the whole records after it are set aside too.
             bad[kSyncLogMagic.size() + 10] ^= 0x55;
             return std::pair{bad, kSyncLogMagic.size()};
         },
         "checksum"},
        {"a header that is not ours",
         [](const std::string& log) {
             // Replaces the first 8 bytes with 8 other bytes, so the file keeps its length; the
             // cut is 0 and the whole file is set aside.
             return std::pair{"GARBAGE\n" + log.substr(8), std::size_t{0}};
         },
         "bad magic"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        TempDir tmp;
        const auto sync = tmp / "sync";
        ActorId me;
        {
            // Each row starts fresh with two local changes written through the store.
            auto store = open_store({tmp / "doc.db", sync});
            ASSERT_TRUE(store.has_value());
            me = (*store)->document().actor();
            EXPECT_EQ((*store)->sync_state().kind, SyncState::Kind::Ok);
            write_local((*store)->document(), "one");
            write_local((*store)->document(), "two");
        }
        const auto own = log_path(sync, me);
        const auto [damaged, cut] = row.damage(read_file(own));
        write_file(own, damaged);

        Warnings warnings;
        auto store = open_store({tmp / "doc.db", sync}, &warnings);
        ASSERT_TRUE(store.has_value()) << store.error();
        const SyncState& state = (*store)->sync_state();
        // The reopen reports Recovered with the row's reason and the copy's path in the detail,
        // and exactly one "set aside" warning.
        EXPECT_EQ(state.kind, SyncState::Kind::Recovered);
        EXPECT_NE(state.detail.find(row.why), std::string::npos) << state.detail;
        EXPECT_EQ(warnings.count("set aside"), 1u);

        const auto copies = set_aside_copies(own);
        ASSERT_EQ(copies.size(), 1u);
        EXPECT_NE(state.detail.find(copies[0].string()), std::string::npos) << state.detail;
        // The copy holds the damaged tail exactly and is readable by its owner only (mode 0600).
        EXPECT_EQ(read_file(copies[0]), damaged.substr(cut));
        EXPECT_EQ(remote::test::mode_of(copies[0]), 0600u);

        // Both changes of ours are in the log again, whole.
        Document& doc = (*store)->document();
        // After this write the log scans clean with three changes: the two rewritten from the
        // database and the new one.
        write_local(doc, "three");
        const std::string bytes = read_file(own);
        LogScan scan = scan_sync_log(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), 0);
        EXPECT_FALSE(scan.problem.has_value()) << *scan.problem;
        EXPECT_EQ(scan.changes.size(), 3u);

        // Out: another replica reads all three. In: a change of another replica arrives.
        auto other = open_store({tmp / "other.db", sync});
        ASSERT_TRUE(other.has_value());
        Document& seen = (*other)->document();
        EXPECT_TRUE(merge_until(**other, [&] { return seen.get(Document::root(), "three").has_value(); }));
        EXPECT_EQ(dump(seen), dump(doc));
        write_local(seen, "from the other");
        EXPECT_TRUE(merge_until(**store, [&] { return doc.get(Document::root(), "from the other").has_value(); }));
        // The state stays Recovered even after replication has worked in both directions.
        EXPECT_EQ((*store)->sync_state().kind, SyncState::Kind::Recovered);
    }
}

// Another replica's log that cannot be read further pauses replication visibly; a whole log
// in its place (as a sync tool delivers one) resumes it.
// Bytes another program appends while we run are set aside before our next record, not left
// between our records for the other replicas to stop at.
TEST(HostileReplica, BytesAppendedToOurLogWhileRunningAreSetAside) {
    TempDir tmp;
    const auto sync = tmp / "sync";
    auto store = open_store({tmp / "doc.db", sync});
    ASSERT_TRUE(store.has_value());
    Document& doc = (*store)->document();
    write_local(doc, "one");
    const auto own = log_path(sync, doc.actor());
    // Four bytes appended by another writer while the store is running.
    std::ofstream(own, std::ios::binary | std::ios::app) << "\xde\xad\xbe\xef";
    // This commit must find the stray bytes and set them aside before appending, leaving the log
    // as two whole records.
    write_local(doc, "two");

    EXPECT_EQ((*store)->sync_state().kind, SyncState::Kind::Recovered) << (*store)->sync_state().detail;
    const auto copies = set_aside_copies(own);
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(read_file(copies[0]), "\xde\xad\xbe\xef");
    const std::string bytes = read_file(own);
    LogScan scan = scan_sync_log(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), 0);
    EXPECT_FALSE(scan.problem.has_value()) << *scan.problem;
    EXPECT_EQ(scan.changes.size(), 2u);
}

TEST(HostileReplica, AnotherLogThatCannotBeReadPausesVisibly) {
    TempDir tmp;
    const auto sync = tmp / "sync";
    Remote peer;
    peer.put("first", 1);
    peer.put("second", 2);
    // The log with both changes; only the first change plus four stray bytes is written now.
    const std::string whole = log_of(peer.made);
    write_log(sync, peer.doc.actor(), std::span(peer.made).first(1));
    std::ofstream(log_path(sync, peer.doc.actor()), std::ios::binary | std::ios::app) << "\xde\xad\xbe\xef";

    auto store = open_store({tmp / "doc.db", sync});
    ASSERT_TRUE(store.has_value());
    Document& doc = (*store)->document();
    const SyncState& state = (*store)->sync_state();
    // The first change is merged and then reading stops; Paused names the peer's hex id and the
    // reason.
    ASSERT_TRUE(merge_until(**store, [&] { return state.kind == SyncState::Kind::Paused; }));
    EXPECT_TRUE(doc.get(Document::root(), "first").has_value());
    EXPECT_NE(state.detail.find(peer.doc.actor().hex()), std::string::npos) << state.detail;
    EXPECT_NE(state.detail.find("out of range"), std::string::npos) << state.detail;

    // The whole log is written beside the damaged one and renamed over it, so the store only ever
    // sees the old file or the complete new one.
    const auto fresh = tmp / "fresh";
    write_file(fresh, whole);
    std::filesystem::rename(fresh, log_path(sync, peer.doc.actor()));
    // Replication resumes to Ok, and the second change arrives.
    ASSERT_TRUE(merge_until(**store, [&] { return state.kind == SyncState::Kind::Ok; }));
    EXPECT_TRUE(merge_until(**store, [&] { return doc.get(Document::root(), "second").has_value(); }));
}

TEST(HostileReplica, AHugeSparseOwnLogDoesNotStopTheStart) {
    TempDir tmp;
    ActorId me;
    {
        auto store = open_store({tmp / "doc.db", {}});
        me = (*store)->document().actor();
    }
    std::filesystem::create_directories(tmp / "sync");
    const auto own = log_path(tmp / "sync", me);
    // The magic followed by 64 GiB (64 << 30 bytes) of zeros, added by extending the file without
    // writing them.
    write_file(own, std::string(kSyncLogMagic));
    std::filesystem::resize_file(own, std::uintmax_t{64} << 30);
    Warnings warnings;
    auto store = open_store({tmp / "doc.db", tmp / "sync"}, &warnings);
    ASSERT_TRUE(store.has_value()) << store.error();
    // Only the first part of what follows the header is kept aside; the log is whole again.
    EXPECT_EQ((*store)->sync_state().kind, SyncState::Kind::Recovered);
    const auto copies = set_aside_copies(own);
    ASSERT_EQ(copies.size(), 1u);
    // Only `kMaxSetAsideBytes` of the tail is copied aside.
    EXPECT_EQ(std::filesystem::file_size(copies[0]), kMaxSetAsideBytes);
    write_local((*store)->document(), "mine");
    // After one write the log is small again, so it was rebuilt from the database rather than kept
    // at 64 GiB.
    EXPECT_LT(std::filesystem::file_size(own), 4096u);
}

TEST(HostileReplica, WaitingChangesAreCappedInBytes) {
    Document doc(random_actor_id());
    // A dep that names no change the document has, so every change below must wait.
    ChangeHash missing{};
    missing.fill(9);
    std::vector<EncodedChange> flood;
    // About one MiB of value per change and eight changes beyond what `kMaxWaitingBytes` holds at
    // that size, so some changes must be dropped.
    const std::size_t n = kMaxWaitingBytes / (1u << 20) + 8;
    for (std::size_t i = 0; i < n; ++i) {
        Change c;
        c.actors = {random_actor_id()};
        c.deps = {missing};
        Op op;
        op.kind = OpKind::Put;
        op.key = "big";
        op.value = Value{std::string(1u << 20, 'x')};
        c.ops = {op};
        flood.push_back(seal_change(c));
    }
    auto r = doc.apply_encoded(std::move(flood));
    ASSERT_TRUE(r.has_value());
    EXPECT_GT(r->dropped, 0u);
    // Each change is either waiting or dropped, and no more than the byte cap's worth is waiting.
    EXPECT_EQ(doc.waiting_changes() + r->dropped, n);
    EXPECT_LE(doc.waiting_changes() * (1u << 20), kMaxWaitingBytes);
    // Local writes go on meanwhile.
    ASSERT_TRUE(doc.put(Document::root(), "mine", Value{true}));
    EXPECT_TRUE(doc.commit().has_value());
}

TEST(HostileReplica, ALogLongerThanOneReadChunkIsReadWithoutAPause) {
    TempDir tmp;
    Remote big;
    // Records just under one MiB each, six more of them than fit in one read chunk; the ASSERT
    // below confirms the file is bigger than a chunk.
    const std::size_t changes = kSyncLogReadChunk / (1u << 20) + 6;
    for (std::size_t i = 0; i < changes; ++i) {
        ASSERT_TRUE(big.doc.put(Document::root(), fmt::format("k{}", i), Value{std::string((1u << 20) - 100, 'y')}));
        ASSERT_TRUE(big.doc.commit().has_value());
    }
    write_log(tmp / "sync", big.doc.actor(), big.made);
    ASSERT_GT(std::filesystem::file_size(log_path(tmp / "sync", big.doc.actor())), kSyncLogReadChunk);
    Warnings warnings;
    auto store = open_store({tmp / "doc.db", tmp / "sync"}, &warnings);
    ASSERT_TRUE(store.has_value());
    Document& doc = (*store)->document();
    // Every change is merged without Paused or a warning, so the read carried on past the first
    // chunk.
    ASSERT_TRUE(merge_until(**store, [&] { return doc.change_count() == changes; }));
    EXPECT_TRUE(warnings.lines.empty()) << warnings.lines.front();
}

// ---- A full disk is an error ----

TEST(HostileReplica, AFileSizeLimitFailsTheCommitAndTheStoreReopens) {
    TempDir tmp;
    const auto path = tmp / "doc.db";
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // Run in a child process so that the file size limit and the signal setting do not affect the
    // test runner.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(fds[0]);
        // With SIGXFSZ ignored, going over the limit makes writes fail with an error instead of
        // killing the process.
        std::signal(SIGXFSZ, SIG_IGN);  // as the program does at start
        auto store = open_store({path, {}});
        if (!store) ::_exit(2);
        // A soft and hard limit of 256 KiB on file size.
        rlimit limit{256u << 10, 256u << 10};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        Document& doc = (*store)->document();
        int committed = 0;
        // 1000 commits of 8 KiB values come to about 8 MB, far past the limit, so some commit must
        // fail; the loop stops at the first failure.
        for (; committed < 1000; ++committed) {
            if (!doc.put(Document::root(), fmt::format("k{}", committed), Value{std::string(8192, 'z')})) ::_exit(3);
            if (!doc.commit()) break;
        }
        // The number of commits that succeeded goes to the parent. Exit codes 2 to 5 each name a
        // different failure, and 0 means a commit failed as expected. `_exit` runs no destructors,
        // so the store is never closed.
        if (::write(fds[1], &committed, sizeof committed) != sizeof committed) ::_exit(4);
        ::_exit(committed < 1000 ? 0 : 5);
    }
    ::close(fds[1]);
    int committed = -1;
    ASSERT_EQ(::read(fds[0], &committed, sizeof committed), static_cast<ssize_t>(sizeof committed));
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // The child must have exited normally, not been killed by the file size signal.
    ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    ASSERT_GT(committed, 0);

    auto store = open_store({path, {}});
    ASSERT_TRUE(store.has_value()) << store.error();
    Document& doc = (*store)->document();
    // Every commit that succeeded is kept, and the failed one left nothing behind.
    for (int i = 0; i < committed; ++i) EXPECT_TRUE(doc.get(Document::root(), fmt::format("k{}", i))) << i;
    EXPECT_FALSE(doc.get(Document::root(), fmt::format("k{}", committed)));
    write_local(doc, "after");
}

// ---- Convergence ----

// Every map made at the root key "shared", newest first, as one text.
std::string dump_shared(const Document& doc) {
    std::string out;
    // Each map made at the root key "shared", each dumped and followed by ';', so the order of the
    // maps counts in the comparison.
    for (ObjId m : doc.root_maps("shared")) {
        testing::dump_map(doc, m, out);
        out += ';';
    }
    return out;
}

// Two replicas make random edits and receive each other's changes shuffled, duplicated and
// late; once everything has arrived they agree, also on the maps both made at one root key
// (the one the key holds and those it displaced, which keep taking writes).
TEST(HostileReplica, TwoReplicasConvergeUnderAnyDelivery) {
    // Forty fixed seeds keep every failure repeatable.
    for (unsigned seed = 1; seed <= 40; ++seed) {
        std::mt19937 rng(seed);
        Remote r[2];
        // r[0] creates the "seed" map and r[1] receives it, so both edit the same object.
        ASSERT_TRUE(r[0].doc.put_object(Document::root(), "seed", ObjType::Map));
        ASSERT_TRUE(r[0].doc.commit().has_value());
        std::vector<ReceivedChange> first = {*receive_change(r[0].made[0].bytes, r[0].made[0].hash)};
        ASSERT_TRUE(r[1].doc.apply_changes(first));
        const std::vector<std::string> keys = {"a", "b", "c"};
        for (int round = 0; round < 25; ++round) {
            for (auto& x : r) {
                Document& d = x.doc;
                ObjId m = *d.get_map(Document::root(), "seed");
                // One to four edits per round.
                for (int k = 0, ops = 1 + static_cast<int>(rng() % 4); k < ops; ++k) {
                    const std::string& key = keys[rng() % keys.size()];
                    switch (rng() % 7) {
                    case 0: (void)d.put(m, key, Value{static_cast<std::int64_t>(rng() % 100)}); break;
                    case 1: (void)d.delete_key(m, key); break;
                    case 2: (void)d.put_object(m, key, ObjType::Text); break;
                    case 3:
                        // New "shared" maps happen in only one of four draws of this case, so both
                        // replicas sometimes make one concurrently.
                        if (rng() % 4 == 0) ASSERT_TRUE(d.put_object(Document::root(), "shared", ObjType::Map));
                        break;
                    case 4:
                        if (auto shared = d.root_maps("shared"); !shared.empty())
                            ASSERT_TRUE(d.put(shared[rng() % shared.size()], key,
                                              Value{static_cast<std::int64_t>(rng() % 100)}));
                        break;
                    default:
                        if (auto t = d.get_text(m, key)) {
                            const std::size_t len = *d.text_length(*t);
                            const std::size_t pos = rng() % (len + 1);
                            // Deletes at most what remains after `pos` and never more than three
                            // characters; when `pos` equals the length, it deletes none.
                            const std::size_t del = len > pos ? rng() % (len - pos + 1) % 4 : 0;
                            // Inserts one to three copies of a single random lowercase letter.
                            ASSERT_TRUE(d.splice_text(*t, pos, del, std::string(1 + rng() % 3, 'a' + rng() % 26)));
                        }
                    }
                }
                ASSERT_TRUE(d.commit().has_value());
            }
            // Some of the other's changes, any of them, maybe twice, in any order.
            for (int to = 0; to < 2; ++to) {
                const auto& from = r[1 - to].made;
                std::vector<ReceivedChange> batch;
                // A random number of the other's changes, picked with repeats, so some arrive
                // twice and others not yet.
                for (std::size_t i = 0, n = rng() % (from.size() + 1); i < n; ++i) {
                    const auto& e = from[rng() % from.size()];
                    batch.push_back(*receive_change(e.bytes, e.hash));
                }
                std::shuffle(batch.begin(), batch.end(), rng);
                auto got = r[to].doc.apply_changes(std::move(batch));
                ASSERT_TRUE(got.has_value());
                // Duplicate and early changes must not be rejected.
                ASSERT_TRUE(got->rejected.empty()) << seed << ": " << got->rejected.front();
            }
        }
        // Finally every change is delivered, shuffled, to both sides.
        for (int to = 0; to < 2; ++to) {
            std::vector<ReceivedChange> all;
            for (const auto& e : r[1 - to].made) all.push_back(*receive_change(e.bytes, e.hash));
            std::shuffle(all.begin(), all.end(), rng);
            ASSERT_TRUE(r[to].doc.apply_changes(std::move(all)));
        }
        // Nothing is left waiting, and the documents, the shared maps and the heads are all equal.
        ASSERT_EQ(r[0].doc.waiting_changes(), 0u) << seed;
        ASSERT_EQ(dump(r[0].doc), dump(r[1].doc)) << seed;
        ASSERT_EQ(dump_shared(r[0].doc), dump_shared(r[1].doc)) << seed;
        ASSERT_EQ(r[0].doc.heads(), r[1].doc.heads()) << seed;
    }
}

}  // namespace
}  // namespace remote::platform
