#pragma once
// The document store: opens the replicated document, keeps its change log in an SQLite
// database, and exchanges changes with other replicas through a shared folder.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/document/document.h"
#include "platform/sync_state.h"

namespace remote::platform {

// Where the store lives, as the environment says.
struct StoreLocation {
    std::optional<std::filesystem::path> database;  // nullopt: keep the document in memory
    std::optional<std::filesystem::path> sync_dir;  // nullopt: no replication
};

// VELTO_REMOTE_DOCUMENT names the database file; else $XDG_DATA_HOME/velto/remote/document.db
// (an absolute XDG_DATA_HOME only), else $HOME/.local/share/velto/remote/document.db, else
// none. VELTO_REMOTE_SYNC_DIR names the sync folder. Empty variables count as unset.
StoreLocation store_location_from(const std::function<const char*(const char*)>& getenv_fn);
StoreLocation store_location_from_environment();

struct StoreOptions {
    StoreLocation location;
    // How often the sync folder is looked at when no change notification arrives.
    std::chrono::milliseconds poll_interval{1000};
    // Receives each warning as one line; platform::warn when empty. Called on the opening
    // thread, on the watcher thread and on the thread that writes merged changes.
    std::function<void(std::string_view)> warn;
};

// Changes from other replicas this replica refused (invalid, or a field past its limit) since
// the store opened, for a sync status to show.
struct RefusedChanges {
    std::size_t count = 0;
    std::string last;  // "change <hash> refused: <why>"
};

class DocumentStore {
public:
    // Opens (or creates) the store: replays the database's change log into the document and,
    // with a sync folder, starts the watcher thread and catches up this replica's own log there.
    // Created directories get mode 0700 and the database file 0600. A file that is not this
    // store's database (or not a regular file), or a damaged one, is refused with a one-line
    // reason and left untouched. A stored change that no longer applies is set aside (kept,
    // warned about once) and the rest opens; local op ids are reserved above every change this
    // replica authored, applied or still waiting.
    // A start reads the merged state from the snapshot beside the database ("<db>.snapshot") and
    // replays only the changes it lacks; a start that replayed many changes writes a new one. A
    // snapshot that is damaged, of another replica, or holds changes the database does not is
    // removed with one warning, and the whole log is replayed.
    // With no database location the document lives in memory and one warning says so.
    [[nodiscard]] static std::expected<std::unique_ptr<DocumentStore>, std::string> open(StoreOptions options);
    // open() with the location from the environment and warnings on stderr.
    [[nodiscard]] static std::expected<std::unique_ptr<DocumentStore>, std::string> open_from_environment();

    // Stops the watcher thread and writes the merged changes still queued for the database
    // (then a snapshot, if the session stored many changes).
    ~DocumentStore();
    DocumentStore(const DocumentStore&) = delete;
    DocumentStore& operator=(const DocumentStore&) = delete;

    // The document. Its commit() writes each local change to the database in its own
    // transaction (and then appends it to the sync folder) before it returns.
    Document& document();
    const Document& document() const;

    // The database file, or nullopt when the document lives in memory.
    const std::optional<std::filesystem::path>& database_path() const;
    // The sync folder, or nullopt without replication.
    const std::optional<std::filesystem::path>& sync_dir() const;

    // Called on the watcher thread whenever changes from other replicas may be waiting (and at
    // once, on the calling thread, if some already are). It must only arrange for
    // merge_pending() to run on the UI thread, and must not wait for that thread. Once this
    // returns, the previous notifier is not running and is never called again.
    void set_change_notifier(std::function<void()> notifier);

    // UI thread: merges the changes the watcher has read (those whose dependencies are present),
    // has them stored in the database (by a thread of the store's own, so that a large change
    // never waits for the disk on this thread; a local commit writes them first if they are
    // still queued), and returns whether the document changed. Never waits for
    // the watcher. With a transaction open nothing is merged until a later call.
    [[nodiscard]] std::expected<bool, std::string> merge_pending();

    // UI thread: merges changes from elsewhere whose bytes matched their hash (what
    // merge_pending() does with the watcher's), storing those applied; changes authored by
    // this replica are ignored. Works for about 3 ms, in steps of 128
    // operations, also inside one large change; the rest is left for later calls
    // (Document::ready_changes()). Returns whether the document changed.
    [[nodiscard]] std::expected<bool, std::string> merge_changes(std::vector<EncodedChange> changes);

    // Whether replication runs: off without a sync folder; paused while something stops it
    // (the folder or our own log cannot be used, our changes cannot be written there, another
    // replica's log cannot be read further); recovered once our own log was repaired at
    // opening, for as long as nothing pauses it.
    const SyncState& sync_state() const;
    // Called on the UI thread (from open's caller onwards: a commit, merge_pending) whenever
    // the state changes.
    void set_sync_state_listener(std::function<void(const SyncState&)> listener);
    // UI thread: the changes refused since the store opened.
    const RefusedChanges& refused_changes() const;

    struct Impl;

private:
    explicit DocumentStore(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace remote::platform
