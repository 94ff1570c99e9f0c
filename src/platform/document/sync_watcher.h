#pragma once
// The background thread that reads the other replicas' logs in the sync folder. It lists the
// folder once, then reads the logs inotify names. At every poll interval without events (a
// network share may send none) it looks at the folder's time and each known log's size and
// time, and lists or reads only what changed: a folder full of other files costs nothing while
// it stays still. It queues the checked changes, encoded, for the UI thread. The queue is
// bounded: when it is full the thread reads no further until the UI thread takes.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/document/change.h"

namespace remote::platform {

// How many bytes of changes the watcher queues before it waits for the UI thread.
inline constexpr std::size_t kSyncQueueBytes = 8u << 20;

class SyncWatcher {
public:
    // Starts the thread "remote-doc-sync". `own_log` (a file name) is never read. A change is
    // queued only when its author is the replica that names its log. `warn` is called on the
    // watcher thread.
    SyncWatcher(std::filesystem::path dir, std::string own_log, std::chrono::milliseconds poll_interval,
                std::function<void(std::string_view)> warn);
    // Stops and joins the thread (it wakes at once).
    ~SyncWatcher();
    SyncWatcher(const SyncWatcher&) = delete;
    SyncWatcher& operator=(const SyncWatcher&) = delete;

    // Called on the watcher thread after new changes were queued. Once this returns, the
    // previous notifier is not running and is never called again.
    void set_notifier(std::function<void()> notifier);
    // Calls the notifier on this thread (work is left over for another merge).
    void notify();
    // Takes queued changes, in order, up to about `max_bytes` (at least one); never waits for
    // the thread's reading. Taking from a full queue lets the thread read on.
    std::vector<EncodedChange> take(std::size_t max_bytes = SIZE_MAX);
    // Whether changes are queued.
    bool has_queued() const;
    // Why another replica's log is not read further (a record that can never become whole), or
    // nullopt while every log is read. A change of it calls the notifier.
    std::optional<std::string> paused_reason() const;
    // Asks the thread to look at the folder now.
    void poke();

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
};

}  // namespace remote::platform
