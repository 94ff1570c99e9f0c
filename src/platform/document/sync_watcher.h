#pragma once
// The background thread that reads the other replicas' logs in the sync folder. It wakes on
// inotify events and at every poll interval (a network share may send no events), reads what
// each log gained since last time, and queues the decoded changes for the UI thread.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/document/change.h"

namespace remote::platform {

class SyncWatcher {
public:
    // Starts the thread "remote-doc-sync". `own_log` (a file name) is never read. `warn` is
    // called on the watcher thread.
    SyncWatcher(std::filesystem::path dir, std::string own_log, std::chrono::milliseconds poll_interval,
                std::function<void(std::string_view)> warn);
    // Stops and joins the thread (it wakes at once).
    ~SyncWatcher();
    SyncWatcher(const SyncWatcher&) = delete;
    SyncWatcher& operator=(const SyncWatcher&) = delete;

    // Called on the watcher thread after new changes were queued. Once this returns, the
    // previous notifier is not running and is never called again.
    void set_notifier(std::function<void()> notifier);
    // Takes the queued changes; never waits for the thread's reading.
    std::vector<ReceivedChange> take();
    // Asks the thread to look at the folder now.
    void poke();

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
};

}  // namespace remote::platform
