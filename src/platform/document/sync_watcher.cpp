#include "platform/document/sync_watcher.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/document/sync_log.h"
#include "platform/unique_fd.h"

namespace remote::platform {

namespace {

constexpr const char* kNotRegular = "not a regular file; ignored";

struct LogCursor {
    std::size_t offset = 0;
    ino_t inode = 0;
    std::string reported;  // last problem warned about, so each is said once
};

}  // namespace

struct SyncWatcher::Shared {
    std::filesystem::path dir;
    std::string own_log;
    std::chrono::milliseconds poll_interval;
    std::function<void(std::string_view)> warn;

    UniqueFd wake_fd;
    std::atomic<bool> stop{false};
    std::thread thread;

    mutable std::mutex mutex;  // guards queue and queued_bytes only
    std::deque<EncodedChange> queue;
    std::size_t queued_bytes = 0;
    // Held while the notifier runs, so that replacing it waits for a call in progress.
    std::mutex notify_mutex;
    std::function<void()> notifier;

    void notify() {
        std::lock_guard lock(notify_mutex);
        if (notifier) notifier();
    }

    bool full() const {
        std::lock_guard lock(mutex);
        return queued_bytes >= kSyncQueueBytes;
    }

    std::map<std::string, LogCursor> cursors;  // watcher thread only

    void report(const std::string& name, LogCursor& cur, const std::string& problem) {
        if (problem == cur.reported) return;
        cur.reported = problem;
        warn(fmt::format("sync log {}: {}", name, problem));
    }

    // Reads one log from its cursor into the queue; returns whether anything was queued and
    // stops early when the queue is full (the cursor stays where reading stopped).
    bool read_log(const std::string& name, LogCursor& cur) {
        const auto path = dir / name;
        // Never open what is not a regular file: a FIFO or device would block or misbehave.
        struct stat pre {};
        if (::stat(path.c_str(), &pre) != 0) return false;
        if (!S_ISREG(pre.st_mode)) {
            report(name, cur, kNotRegular);
            return false;
        }
        UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
        if (!fd) return false;
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
            report(name, cur, kNotRegular);
            return false;
        }
        const auto size = static_cast<std::size_t>(st.st_size);
        // A sync tool replaces a file rather than appending to it; start over then (changes
        // already merged are skipped by hash).
        if (st.st_ino != cur.inode || size < cur.offset) {
            cur.offset = 0;
            cur.inode = st.st_ino;
        }
        const std::string author = sync_log_author(name);
        bool queued = false;
        std::vector<std::uint8_t> buf;
        while (cur.offset < size && !stop.load() && !full()) {
            const std::size_t start = cur.offset;
            const std::size_t want = std::min(size - start, kSyncLogReadChunk);
            buf.resize(want);
            std::size_t got = 0;
            while (got < want) {
                const ssize_t n = ::pread(fd.get(), buf.data() + got, want - got, static_cast<off_t>(start + got));
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                got += static_cast<std::size_t>(n);
            }
            buf.resize(got);
            LogScan scan = scan_sync_log(buf, start);
            for (const auto& s : scan.skipped) warn(fmt::format("sync log {}: skipped {}", name, s));
            std::vector<EncodedChange> accepted;
            std::size_t bytes = 0;
            for (auto& c : scan.changes) {
                // Only the replica the log is named after writes it; anything else there is forged.
                auto by = change_author(c.bytes);
                if (!by || by->hex() != author) {
                    warn(fmt::format("sync log {}: skipped change {}: its author is not this log's replica", name,
                                     to_hex(c.hash)));
                    continue;
                }
                bytes += c.bytes.size();
                accepted.push_back(std::move(c));
            }
            if (!accepted.empty()) {
                std::lock_guard lock(mutex);
                for (auto& c : accepted) queue.push_back(std::move(c));
                queued_bytes += bytes;
                queued = true;
            }
            cur.offset += scan.consumed;
            const bool more = start + got < size;  // the chunk did not reach the end
            if (scan.problem) {
                // A record cut by the chunk's end is read by the next chunk.
                if (scan.waiting && more && scan.consumed > 0) continue;
                // A torn tail at the end of the file is normal; say something only when it
                // cannot be the tail of a file still arriving.
                const bool tail = scan.waiting && cur.offset + kMaxChangeBytes + kRecordOverhead > size;
                if (!tail)
                    report(name, cur, fmt::format("{} at byte {}; reading of it paused", *scan.problem, cur.offset));
                break;
            }
            if (scan.consumed == 0 || !more) break;
        }
        return queued;
    }

    void scan_folder() {
        std::error_code ec;
        bool queued = false;
        for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
            if (stop.load() || full()) break;
            const std::string name = entry.path().filename().string();
            if (name == own_log || !is_sync_log_name(name)) continue;
            queued |= read_log(name, cursors[name]);
        }
        if (queued) notify();
    }

    void run() {
        pthread_setname_np(pthread_self(), "remote-doc-sync");
        UniqueFd in_fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
        if (in_fd) inotify_add_watch(in_fd.get(), dir.c_str(), IN_CLOSE_WRITE | IN_MODIFY | IN_MOVED_TO | IN_CREATE);
        while (!stop.load()) {
            scan_folder();
            pollfd fds[2] = {{wake_fd.get(), POLLIN, 0}, {in_fd.get(), POLLIN, 0}};
            const int n = ::poll(fds, in_fd ? 2 : 1, static_cast<int>(poll_interval.count()));
            if (n > 0) {
                char buf[4096];
                if (fds[0].revents & POLLIN) {
                    std::uint64_t v;
                    if (::read(wake_fd.get(), &v, sizeof v) < 0) {}
                }
                if (in_fd && (fds[1].revents & POLLIN))
                    while (::read(in_fd.get(), buf, sizeof buf) > 0) {}
            }
        }
    }
};

SyncWatcher::SyncWatcher(std::filesystem::path dir, std::string own_log, std::chrono::milliseconds poll_interval,
                         std::function<void(std::string_view)> warn)
    : shared_(std::make_shared<Shared>()) {
    shared_->dir = std::move(dir);
    shared_->own_log = std::move(own_log);
    shared_->poll_interval = poll_interval;
    shared_->warn = std::move(warn);
    shared_->wake_fd.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    shared_->thread = std::thread([s = shared_.get()] { s->run(); });
}

SyncWatcher::~SyncWatcher() {
    shared_->stop.store(true);
    poke();
    shared_->thread.join();
}

void SyncWatcher::set_notifier(std::function<void()> notifier) {
    std::lock_guard call(shared_->notify_mutex);
    shared_->notifier = std::move(notifier);
    // Changes read before anyone listened must not wait for the next one.
    if (has_queued() && shared_->notifier) shared_->notifier();
}

void SyncWatcher::notify() {
    shared_->notify();
}

std::vector<EncodedChange> SyncWatcher::take(std::size_t max_bytes) {
    std::vector<EncodedChange> out;
    bool was_full;
    {
        std::lock_guard lock(shared_->mutex);
        was_full = shared_->queued_bytes >= kSyncQueueBytes;
        std::size_t bytes = 0;
        while (!shared_->queue.empty() && (out.empty() || bytes + shared_->queue.front().bytes.size() <= max_bytes)) {
            bytes += shared_->queue.front().bytes.size();
            out.push_back(std::move(shared_->queue.front()));
            shared_->queue.pop_front();
        }
        shared_->queued_bytes -= bytes;
    }
    if (was_full) poke();
    return out;
}

bool SyncWatcher::has_queued() const {
    std::lock_guard lock(shared_->mutex);
    return !shared_->queue.empty();
}

void SyncWatcher::poke() {
    const std::uint64_t one = 1;
    if (shared_->wake_fd && ::write(shared_->wake_fd.get(), &one, sizeof one) < 0) {}
}

}  // namespace remote::platform
