#include "platform/document/sync_watcher.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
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
    // The file as last read to its end (or as far as it could be read): while it is unchanged
    // it is not opened again, which keeps a folder of files that are not logs free to watch.
    bool settled = false;
    // Not a log that can be read on (its reading is paused, or it is no regular file): looked
    // at again only when inotify names it or the folder changes, as a sync tool that delivers
    // a new version by renaming it into place makes it do.
    bool dormant = false;
    off_t seen_size = -1;
    timespec seen_mtime{};
};

bool same_time(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// While inotify reports changes, the folder is listed again on a change of its own time no
// more often than this (a network share sends no events, a local folder does).
constexpr auto kRelistWithEvents = std::chrono::seconds(30);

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
    std::set<std::string> live;                // the cursors that are not dormant

    // Logs whose reading is paused by a problem, with its text (guarded by `mutex`).
    std::map<std::string, std::string> paused;

    void report(const std::string& name, LogCursor& cur, const std::string& problem) {
        if (problem == cur.reported) return;
        cur.reported = problem;
        warn(fmt::format("sync log {}: {}", name, problem));
    }

    bool paused_changed = false;  // watcher thread only: announce after this pass

    // Records whether a log's reading is paused; a change is announced like new changes.
    void set_paused(const std::string& name, std::optional<std::string> problem) {
        std::lock_guard lock(mutex);
        const auto it = paused.find(name);
        if (problem ? (it != paused.end() && it->second == *problem) : it == paused.end()) return;
        if (problem)
            paused[name] = std::move(*problem);
        else
            paused.erase(it);
        paused_changed = true;
    }

    // Reads one log from its cursor into the queue; returns whether anything was queued and
    // stops early when the queue is full (the cursor stays where reading stopped).
    bool read_log(const std::string& name, LogCursor& cur) {
        const bool queued = read_log_once(name, cur);
        if (cur.dormant)
            live.erase(name);
        else
            live.insert(name);
        return queued;
    }

    bool read_log_once(const std::string& name, LogCursor& cur) {
        const auto path = dir / name;
        // Never open what is not a regular file: a FIFO or device would block or misbehave.
        struct stat pre {};
        if (::stat(path.c_str(), &pre) != 0) return false;
        if (cur.settled && pre.st_ino == cur.inode && pre.st_size == cur.seen_size &&
            same_time(pre.st_mtim, cur.seen_mtime))
            return false;
        if (!S_ISREG(pre.st_mode)) {
            report(name, cur, kNotRegular);
            cur.settled = true;
            cur.dormant = true;
            cur.inode = pre.st_ino;
            cur.seen_size = pre.st_size;
            cur.seen_mtime = pre.st_mtim;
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
        std::optional<std::string> pause;
        cur.settled = false;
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
                if (!tail) {
                    pause = fmt::format("{} at byte {}; reading of it paused", *scan.problem, cur.offset);
                    report(name, cur, *pause);
                }
                cur.settled = true;
                break;
            }
            if (scan.consumed == 0 || !more) {
                cur.settled = true;
                break;
            }
        }
        if (cur.offset >= size) cur.settled = true;
        if (cur.settled) {
            cur.dormant = pause.has_value();
            cur.seen_size = st.st_size;
            cur.seen_mtime = st.st_mtim;
            set_paused(name, pause ? std::optional(fmt::format("sync log {}: {}", name, *pause)) : std::nullopt);
        }
        return queued;
    }

    // The folder as last listed: its identity and time, and when that was.
    ino_t dir_inode = 0;
    timespec dir_mtime{};
    std::chrono::steady_clock::time_point listed_at;
    bool listing_done = false;  // the last listing reached the end of the folder

    // Lists the folder and reads every log in it. A name that is not a log costs one string
    // check; other files are never opened.
    bool list_folder() {
        struct stat st {};
        if (::stat(dir.c_str(), &st) == 0) {
            dir_inode = st.st_ino;
            dir_mtime = st.st_mtim;
        }
        listed_at = std::chrono::steady_clock::now();
        listing_done = false;
        std::error_code ec;
        bool queued = false;
        for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
            if (stop.load() || full()) return queued;
            const std::string name = entry.path().filename().string();
            if (name == own_log || !is_sync_log_name(name)) continue;
            queued |= read_log(name, cursors[name]);
        }
        listing_done = true;
        return queued;
    }

    // Reads what the known logs gained; an unchanged one costs one stat, a dormant one nothing
    // (not even a visit: thousands of them may sit in the folder).
    bool read_known() {
        bool queued = false;
        const std::vector<std::string> names(live.begin(), live.end());
        for (const auto& name : names) {
            if (stop.load() || full()) break;
            queued |= read_log(name, cursors[name]);
        }
        return queued;
    }

    // Whether the folder changed since it was last listed (entries added, removed or renamed
    // change its time). A time within a second of the listing may hide a change made just
    // after it, so such a listing is repeated once.
    bool folder_changed() const {
        struct stat st {};
        if (::stat(dir.c_str(), &st) != 0) return false;
        if (st.st_ino != dir_inode || !same_time(st.st_mtim, dir_mtime)) return true;
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        return now.tv_sec - st.st_mtim.tv_sec <= 1 && std::chrono::steady_clock::now() - listed_at > poll_interval / 2;
    }

    // Reads the logs inotify named; returns whether the folder must be listed again.
    bool take_events(int in_fd, std::set<std::string>& named) {
        alignas(inotify_event) char buf[16 * 1024];
        bool relist = false;
        for (;;) {
            const ssize_t n = ::read(in_fd, buf, sizeof buf);
            if (n <= 0) break;
            for (ssize_t at = 0; at < n;) {
                const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
                at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
                if (ev->mask & (IN_Q_OVERFLOW | IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) {
                    relist = true;
                    continue;
                }
                if (ev->len == 0) continue;
                const std::string name(ev->name);
                if (name != own_log && is_sync_log_name(name)) named.insert(name);
            }
        }
        return relist;
    }

    void run() {
        pthread_setname_np(pthread_self(), "remote-doc-sync");
        UniqueFd in_fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
        auto add_watch = [&] {
            return in_fd && inotify_add_watch(in_fd.get(), dir.c_str(),
                                              IN_CLOSE_WRITE | IN_MODIFY | IN_MOVED_TO | IN_CREATE | IN_ATTRIB |
                                                  IN_DELETE_SELF | IN_MOVE_SELF) >= 0;
        };
        bool watching = add_watch();
        bool relist = true;
        bool events_seen = false;  // inotify reported something since the last listing
        std::set<std::string> named;
        while (!stop.load()) {
            bool queued = false;
            if (relist || !listing_done) {
                if (!watching) watching = add_watch();
                queued |= list_folder();
                relist = false;
                events_seen = false;
                named.clear();
            } else {
                // Known first, so that a name not read now (the queue filled) is read later.
                for (const auto& name : named) {
                    cursors[name].dormant = false;  // named by an event: worth a look
                    live.insert(name);
                }
                for (const auto& name : named) {
                    if (stop.load() || full()) break;
                    queued |= read_log(name, cursors[name]);
                }
                named.clear();
            }
            if (queued || std::exchange(paused_changed, false)) notify();
            pollfd fds[2] = {{wake_fd.get(), POLLIN, 0}, {in_fd.get(), POLLIN, 0}};
            const int n = ::poll(fds, in_fd ? 2 : 1, static_cast<int>(poll_interval.count()));
            if (n == 0) {
                // Nothing was said: a network share tells no changes, so look for them, cheaply.
                const bool stale = !events_seen || std::chrono::steady_clock::now() - listed_at > kRelistWithEvents;
                if (stale && folder_changed()) {
                    relist = true;
                } else if (read_known() || std::exchange(paused_changed, false)) {
                    notify();
                }
                continue;
            }
            if (fds[0].revents & POLLIN) {
                std::uint64_t v;
                if (::read(wake_fd.get(), &v, sizeof v) < 0) {}
                // Asked to look (the queue has room again): go on where reading stopped.
                if (read_known() || std::exchange(paused_changed, false)) notify();
            }
            if (in_fd && (fds[1].revents & POLLIN)) {
                events_seen = true;
                if (take_events(in_fd.get(), named)) {
                    relist = true;
                    watching = false;
                }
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

std::optional<std::string> SyncWatcher::paused_reason() const {
    std::lock_guard lock(shared_->mutex);
    if (shared_->paused.empty()) return std::nullopt;
    return shared_->paused.begin()->second;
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
