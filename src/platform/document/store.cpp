#include "platform/document/store.h"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "platform/document/change_database.h"
#include "platform/document/snapshot_file.h"
#include "platform/document/sync_log.h"
#include "platform/document/sync_watcher.h"
#include "platform/log.h"
#include "platform/os_error.h"
#include "platform/result.h"

namespace remote::platform {

namespace {

constexpr const char* kDocumentFile = "document.db";
// Bytes of changes one merge_pending() call takes in from the watcher.
constexpr std::size_t kMergeBudgetBytes = 1u << 20;
// One merge call works in steps of this many operations until kMergeTimeBudget has passed, so
// that it leaves most of a frame to the window whatever the changes hold.
constexpr std::size_t kMergeStepOps = 128;
constexpr std::chrono::microseconds kMergeTimeBudget{3000};
// A start that replayed this many changes, or bytes of changes, writes a snapshot.
constexpr std::size_t kSnapshotAfterChanges = 256;
constexpr std::size_t kSnapshotAfterBytes = 1u << 20;

const char* nonempty(const char* v) {
    return v && *v ? v : nullptr;
}

// Creates every missing directory of `dir` with mode 0700; existing ones are left as they are.
[[nodiscard]] std::expected<void, std::string> make_private_dirs(const std::filesystem::path& dir) {
    std::filesystem::path p;
    for (const auto& part : dir) {
        p /= part;
        if (p.empty() || p == p.root_path()) continue;
        if (::mkdir(p.c_str(), 0700) == 0) continue;
        if (errno != EEXIST)
            return std::unexpected(fmt::format("cannot create {}: {}", p.string(), os_error_text(errno)));
        struct stat st {};
        if (::stat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            return std::unexpected(fmt::format("{} is not a directory", p.string()));
    }
    return {};
}

}  // namespace

StoreLocation store_location_from(const std::function<const char*(const char*)>& getenv_fn) {
    StoreLocation loc;
    if (const char* doc = nonempty(getenv_fn("VELTO_REMOTE_DOCUMENT"))) {
        loc.database = std::filesystem::path(doc);
    } else if (const char* xdg = nonempty(getenv_fn("XDG_DATA_HOME")); xdg && xdg[0] == '/') {
        loc.database = std::filesystem::path(xdg) / "velto" / "remote" / kDocumentFile;
    } else if (const char* home = nonempty(getenv_fn("HOME"))) {
        loc.database = std::filesystem::path(home) / ".local" / "share" / "velto" / "remote" / kDocumentFile;
    }
    if (const char* sync = nonempty(getenv_fn("VELTO_REMOTE_SYNC_DIR"))) loc.sync_dir = std::filesystem::path(sync);
    return loc;
}

StoreLocation store_location_from_environment() {
    return store_location_from([](const char* name) { return std::getenv(name); });
}

struct DocumentStore::Impl {
    StoreOptions options;
    std::unique_ptr<ChangeDatabase> db;
    Document doc{ActorId{}};
    std::optional<OwnSyncLog> own_log;
    std::unique_ptr<SyncWatcher> watcher;
    bool own_log_behind = false;  // an append failed; catch up at the next merge
    // Merged changes are written to the database on a thread of their own: one change may be
    // megabytes, and its write (with the checkpoint it sets off) would stop the window for a
    // good part of a second. `unstored` holds merged changes the database does not hold yet, in
    // the order applied; a local change is written after all of them, in one transaction, so
    // that no stored change lacks what it depends on. `db_mutex` gives one thread the database
    // at a time; `queue_mutex` guards the rest. Lock order: db_mutex, then queue_mutex.
    std::mutex db_mutex;
    std::mutex queue_mutex;
    std::condition_variable queue_wake;
    std::vector<EncodedChange> unstored;
    bool write_failed = false;  // try again only when more arrives, a merge or a commit runs, or at close
    bool writer_stop = false;
    std::thread writer;
    RefusedChanges refused;
    // Changes (and their bytes) the database got since the snapshot was written or read: past
    // the snapshot thresholds, closing the store writes a new one.
    std::size_t changes_since_snapshot = 0;
    std::size_t bytes_since_snapshot = 0;

    void count_for_snapshot(std::span<const EncodedChange> changes) {
        changes_since_snapshot += changes.size();
        for (const auto& e : changes) bytes_since_snapshot += e.bytes.size();
    }

    bool snapshot_due() const {
        return changes_since_snapshot >= kSnapshotAfterChanges || bytes_since_snapshot >= kSnapshotAfterBytes;
    }

    void warn(std::string_view line) const { options.warn(line); }

    // The sync state's parts: a repair at opening is kept; a pause lasts while its cause does.
    SyncState sync_state;
    std::function<void(const SyncState&)> sync_listener;
    std::optional<std::string> repaired;     // what our own log's repair set aside
    std::optional<std::string> own_paused;   // why our changes do not reach the folder
    std::optional<std::string> peer_paused;  // why another replica's log is not read further

    void update_sync_state() {
        SyncState next;
        if (!options.location.sync_dir) {
            next.kind = SyncState::Kind::Off;
        } else if (own_paused || peer_paused) {
            next = {SyncState::Kind::Paused, own_paused ? *own_paused : *peer_paused};
        } else if (repaired) {
            next = {SyncState::Kind::Recovered, *repaired};
        } else {
            next.kind = SyncState::Kind::Ok;
            // Running, but what another device sent was not all taken: say so, with the last reason.
            if (refused.count > 0) {
                next.detail = fmt::format("{} {} from other devices refused; the last: {}", refused.count,
                                          refused.count == 1 ? "change" : "changes", refused.last);
            }
        }
        if (next == sync_state) return;
        sync_state = std::move(next);
        if (sync_listener) sync_listener(sync_state);
    }
    void pause_own(std::string why) {
        own_paused = std::move(why);
        update_sync_state();
    }
    void note_repair(const std::optional<OwnLogRepair>& repair) {
        if (!repair) return;
        const std::string kept =
            repair->kept < repair->bytes ? fmt::format(" (its first {} bytes)", repair->kept) : std::string();
        repaired = fmt::format("{} damaged bytes of this device's sync log ({} at byte {}) set aside in {}{}",
                               repair->bytes, repair->why, repair->offset, repair->aside.string(), kept);
        warn(fmt::format("sync: {}", *repaired));
        update_sync_state();
    }

    [[nodiscard]] std::expected<void, std::string> persist_local(std::span<const EncodedChange> changes) {
        // A change from elsewhere that this local write finished applying goes first: the local
        // change depends on it.
        note_merged(doc.take_settled());
        if (db) {
            count_for_snapshot(changes);
            const std::lock_guard db_lock(db_mutex);
            std::vector<EncodedChange> all;
            {
                const std::lock_guard lock(queue_mutex);
                all.swap(unstored);
            }
            const std::size_t queued = all.size();
            all.insert(all.end(), changes.begin(), changes.end());
            if (auto r = db->append(all); !r) {
                all.resize(queued);
                const std::lock_guard lock(queue_mutex);
                requeue(std::move(all));
                return std::unexpected(r.error());
            }
        }
        if (own_log) {
            if (own_log_behind && db) {
                catch_up_own_log();  // writes these changes too: the database has them
            } else if (auto r = own_log->append(changes); !r) {
                // Deleted or replaced by a sync tool: open it again and write what it lacks.
                own_log_behind = true;
                if (db) {
                    catch_up_own_log(r.error());
                } else {
                    warn(fmt::format("{}; this replica's changes reach the sync folder later", r.error()));
                    pause_own(r.error());
                }
            } else if (own_paused) {
                own_log_behind = false;
                own_paused.reset();
                update_sync_state();
            }
        }
        return {};
    }

    // Appends to our own sync log every change of ours the database holds and the log lacks.
    void catch_up_own_log(std::string_view why = {}) {
        if (!own_log || !db) return;
        auto fail = [&](const std::string& error) {
            const std::string reason = why.empty() ? error : std::string(why) + "; " + error;
            warn(fmt::format("{}; this replica's changes reach the sync folder later", reason));
            own_log_behind = true;
            pause_own(reason);
        };
        const auto path = *options.location.sync_dir / (doc.actor().hex() + std::string(kSyncLogSuffix));
        std::vector<ChangeHash> present;
        std::optional<OwnLogRepair> repair;
        auto reopened = OwnSyncLog::open(path, &present, &repair);
        if (!reopened) return fail(reopened.error());
        *own_log = std::move(*reopened);
        note_repair(repair);
        std::unordered_set<ChangeHash, ChangeHashHash> have(present.begin(), present.end());
        std::vector<EncodedChange> missing;
        std::string damage;
        const std::lock_guard db_lock(db_mutex);
        auto r = db->for_each_change([&](const ChangeHash& h, std::span<const std::uint8_t> bytes) {
            if (!damage.empty() || have.contains(h)) return;
            // Only changes this replica authored: the author's actor opens the encoding.
            if (change_author(bytes) != doc.actor()) return;
            // A start from the snapshot did not read this row: a damaged one never leaves here.
            if (hash_change(bytes) != h) {
                damage = fmt::format("change {} in {} does not match its hash", to_hex(h),
                                     options.location.database->string());
                return;
            }
            missing.push_back(EncodedChange{h, {bytes.begin(), bytes.end()}});
        });
        if (!r) return fail(fmt::format("sync log catch-up: {}", r.error()));
        if (!damage.empty()) return fail(fmt::format("sync log catch-up: {}", damage));
        if (auto a = own_log->append(missing); !a) return fail(a.error());
        own_log_behind = false;
        own_paused.reset();
        update_sync_state();
    }

    // Reports what a merge refused and queues what it applied for the database.
    void note_merged(Document::MergeReport report) {
        for (auto& line : report.rejected) {
            warn(fmt::format("sync: {}", line));
            ++refused.count;
            refused.last = std::move(line);
        }
        if (!report.rejected.empty()) update_sync_state();
        if (report.dropped > 0)
            warn(
                fmt::format("sync: {} changes not kept: too many wait for changes not seen yet; they are read again "
                            "at the next start",
                            report.dropped));
        if (!db || report.applied.empty()) return;
        count_for_snapshot(report.applied);
        {
            const std::lock_guard lock(queue_mutex);
            for (auto& e : report.applied) unstored.push_back(std::move(e));
            write_failed = false;
        }
        queue_wake.notify_one();
    }

    // Puts changes whose write failed back in front of those queued since (queue_mutex held).
    void requeue(std::vector<EncodedChange> failed) {
        for (auto& e : unstored) failed.push_back(std::move(e));
        unstored = std::move(failed);
    }

    bool has_unstored() {
        const std::lock_guard lock(queue_mutex);
        return !unstored.empty();
    }

    // Lets the writer try again what failed before.
    void retry_writes() {
        {
            const std::lock_guard lock(queue_mutex);
            if (unstored.empty() || !write_failed) return;
            write_failed = false;
        }
        queue_wake.notify_one();
    }

    void write_merged() {
        pthread_setname_np(pthread_self(), "remote-doc-write");
        for (;;) {
            {
                std::unique_lock lock(queue_mutex);
                queue_wake.wait(lock, [&] { return writer_stop || (!unstored.empty() && !write_failed); });
                if (unstored.empty() || write_failed) return;  // stopping
            }
            const std::lock_guard db_lock(db_mutex);
            std::vector<EncodedChange> batch;
            {
                const std::lock_guard lock(queue_mutex);
                batch.swap(unstored);  // a commit may have written them meanwhile
            }
            if (batch.empty()) continue;
            if (auto r = db->append(batch); !r) {
                {
                    const std::lock_guard lock(queue_mutex);
                    requeue(std::move(batch));
                    write_failed = true;
                }
                // They stay in the sync folder too, so a failure here costs nothing but a retry.
                warn(fmt::format("{}; merged changes are stored later", r.error()));
            }
        }
    }

    // Writes what is queued (one more try for what failed), then ends the writer.
    void stop_writer() {
        if (!writer.joinable()) return;
        {
            const std::lock_guard lock(queue_mutex);
            writer_stop = true;
            write_failed = false;
        }
        queue_wake.notify_one();
        writer.join();
    }
};

DocumentStore::DocumentStore(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

DocumentStore::~DocumentStore() {
    impl_->watcher.reset();
    Impl& s = *impl_;
    s.stop_writer();
    // A session that stored many changes leaves a snapshot, so that the next start does not replay
    // them. Only a state the database holds whole: nothing unstored, nothing applied in part.
    if (s.db && s.snapshot_due() && s.unstored.empty() && !s.doc.in_transaction() && s.doc.ready_changes() == 0)
        if (auto w = write_snapshot(snapshot_path(*s.options.location.database), s.doc.snapshot()); !w)
            s.warn(fmt::format("{}; the next start replays the change log", w.error()));
}

std::expected<std::unique_ptr<DocumentStore>, std::string> DocumentStore::open(StoreOptions options) {
    auto impl = std::make_unique<Impl>();
    if (!options.warn) options.warn = [](std::string_view line) { platform::warn(line); };
    impl->options = std::move(options);
    const StoreLocation& loc = impl->options.location;

    if (!loc.database) {
        impl->warn(
            "no document location (VELTO_REMOTE_DOCUMENT, XDG_DATA_HOME and HOME are unset); "
            "the connection library is kept in memory only");
        impl->doc = Document(random_actor_id());
    } else {
        const std::filesystem::path& path = *loc.database;
        const auto in_store = [&](std::string_view error) { return store_error(path, error); };
        const auto damaged = [&](std::string_view why) { return damaged_store_error(path, why); };
        if (path.has_parent_path()) REMOTE_TRY_MAP(in_store, make_private_dirs(path.parent_path()));
        REMOTE_TRY_ASSIGN(impl->db, ChangeDatabase::open(path));
        impl->doc = Document(impl->db->actor());

        // Start from the snapshot when there is one of this replica that holds only changes the
        // database holds; anything else is read from the log, as is everything without one.
        const ActorId me = impl->db->actor();
        const std::filesystem::path snap = snapshot_path(path);
        std::optional<Document> from_snapshot;
        // One that cannot be used is removed, so that this is said once.
        const auto set_aside = [&](std::string_view why) {
            impl->warn(fmt::format("{}; the library is read from its change log", why));
            ::unlink(snap.c_str());
        };
        if (auto body = read_snapshot(snap); !body) {
            set_aside(body.error());
        } else if (*body) {
            if (auto restored = Document::from_snapshot(**body, me))
                from_snapshot = std::move(*restored);
            else
                set_aside(fmt::format("{}: {}", snap.string(), restored.error()));
        }

        // Replay the log. Rows were stored only after they applied, so each must match its
        // hash; a row that does not means the file was damaged. A row the snapshot holds is not
        // read at all: its bytes are checked where they are used (a replay without the snapshot,
        // or the copy to the sync folder). A change that no longer applies (written by an older
        // version, or what it depends on is missing) is set aside: kept in the database, said
        // once, and the rest of the library opens.
        std::vector<EncodedChange> log;
        std::string damage;
        std::uint64_t authored = 0;
        std::size_t covered = 0;
        const auto collect = [&](const Document* base) {
            log.clear();
            covered = 0;
            return impl->db->for_each_change([&](const ChangeHash& h, std::span<const std::uint8_t> bytes) {
                if (!damage.empty()) return;
                if (base && base->has_change(h)) {
                    ++covered;
                    return;
                }
                if (hash_change(bytes) != h) {
                    damage = fmt::format("change {}: change does not match its hash", to_hex(h));
                    return;
                }
                // Local op ids number on above every change this replica made, applied or not.
                if (change_author(bytes) == me)
                    if (auto last = check_change(bytes)) authored = std::max(authored, *last);
                log.push_back(EncodedChange{h, {bytes.begin(), bytes.end()}});
            });
        };
        REMOTE_TRY_MAP(damaged, collect(from_snapshot ? &*from_snapshot : nullptr));
        if (damage.empty() && from_snapshot && covered != from_snapshot->change_count()) {
            set_aside(fmt::format("{} holds changes the database does not", snap.string()));
            from_snapshot.reset();
            REMOTE_TRY_MAP(damaged, collect(nullptr));
        }
        if (!damage.empty()) return std::unexpected(damaged(damage));
        if (from_snapshot) impl->doc = std::move(*from_snapshot);
        REMOTE_TRY_ASSIGN_MAP(const auto merged, in_store, impl->doc.apply_encoded(std::move(log)));
        if (!merged.rejected.empty())
            impl->warn(fmt::format("document store {}: {} stored changes cannot be applied and are set aside ({})",
                                   loc.database->string(), merged.rejected.size(), merged.rejected.front()));
        if (impl->doc.waiting_changes() > 0)
            impl->warn(fmt::format("document store {}: {} changes wait for changes of other replicas",
                                   loc.database->string(), impl->doc.waiting_changes()));
        // A long replay is not paid again: the next start reads the state from the snapshot.
        impl->count_for_snapshot(merged.applied);
        if (impl->snapshot_due()) {
            if (auto w = write_snapshot(snap, impl->doc.snapshot()); !w)
                impl->warn(fmt::format("{}; the next start replays the change log", w.error()));
            impl->changes_since_snapshot = impl->bytes_since_snapshot = 0;
        }
        impl->doc.reserve_op_ids(authored);
    }

    if (loc.sync_dir) {
        auto made = make_private_dirs(*loc.sync_dir);
        const std::string own_name = impl->doc.actor().hex() + std::string(kSyncLogSuffix);
        if (!made) {
            impl->warn(fmt::format("sync folder: {}; replication is off", made.error()));
            impl->own_paused = fmt::format("sync folder: {}", made.error());
        } else {
            std::optional<OwnLogRepair> repair;
            auto own = OwnSyncLog::open(*loc.sync_dir / own_name, nullptr, &repair);
            if (!own) {
                impl->warn(fmt::format("{}; replication is off", own.error()));
                impl->own_paused = own.error();
            } else {
                impl->own_log = std::move(*own);
                impl->note_repair(repair);
                impl->catch_up_own_log();
                impl->watcher = std::make_unique<SyncWatcher>(*loc.sync_dir, own_name, impl->options.poll_interval,
                                                              impl->options.warn);
            }
        }
    }

    impl->update_sync_state();
    Impl* raw = impl.get();
    if (impl->db) impl->writer = std::thread([raw] { raw->write_merged(); });
    impl->doc.set_commit_hook([raw](std::span<const EncodedChange> c) { return raw->persist_local(c); });
    return std::unique_ptr<DocumentStore>(new DocumentStore(std::move(impl)));
}

std::expected<std::unique_ptr<DocumentStore>, std::string> DocumentStore::open_from_environment() {
    StoreOptions options;
    options.location = store_location_from_environment();
    return open(std::move(options));
}

Document& DocumentStore::document() {
    return impl_->doc;
}
const Document& DocumentStore::document() const {
    return impl_->doc;
}

const std::optional<std::filesystem::path>& DocumentStore::database_path() const {
    return impl_->options.location.database;
}

const std::optional<std::filesystem::path>& DocumentStore::sync_dir() const {
    return impl_->options.location.sync_dir;
}

const SyncState& DocumentStore::sync_state() const {
    return impl_->sync_state;
}

void DocumentStore::set_sync_state_listener(std::function<void(const SyncState&)> listener) {
    impl_->sync_listener = std::move(listener);
}

void DocumentStore::set_change_notifier(std::function<void()> notifier) {
    if (impl_->watcher) impl_->watcher->set_notifier(std::move(notifier));
}

std::expected<bool, std::string> DocumentStore::merge_pending() {
    Impl& s = *impl_;
    if (!s.watcher) return false;
    if (auto reason = s.watcher->paused_reason(); reason != s.peer_paused) {
        s.peer_paused = std::move(reason);
        s.update_sync_state();
    }
    if (s.doc.in_transaction()) return false;
    if (s.own_log_behind) s.catch_up_own_log();
    // One call does a bounded amount of work, so that the UI thread stays responsive; what is
    // left is announced through the notifier again.
    auto incoming = s.watcher->take(kMergeBudgetBytes);
    if (incoming.empty() && s.doc.ready_changes() == 0 && !s.has_unstored()) return false;
    auto merged = merge_changes(std::move(incoming));
    if (s.watcher->has_queued() || s.doc.ready_changes() > 0) s.watcher->notify();
    return merged;
}

std::expected<bool, std::string> DocumentStore::merge_changes(std::vector<EncodedChange> changes) {
    Impl& s = *impl_;
    if (s.doc.in_transaction()) return false;
    s.retry_writes();
    // Our own changes only ever come from our own database.
    std::erase_if(changes, [&](const EncodedChange& e) { return change_author(e.bytes) == s.doc.actor(); });
    const auto deadline = std::chrono::steady_clock::now() + kMergeTimeBudget;
    bool changed = false;
    do {
        REMOTE_TRY_ASSIGN(auto report, s.doc.apply_encoded(std::move(changes), kMergeStepOps));
        changes.clear();
        changed = changed || !report.applied.empty();
        s.note_merged(std::move(report));
    } while (s.doc.ready_changes() > 0 && std::chrono::steady_clock::now() < deadline);
    return changed;
}

const RefusedChanges& DocumentStore::refused_changes() const {
    return impl_->refused;
}

}  // namespace remote::platform
