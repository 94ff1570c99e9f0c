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
#include <utility>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "platform/document/sync_log.h"

namespace remote::platform {

namespace {

// How much of one log is read per pass, so that stopping stays prompt on a huge backlog.
constexpr std::size_t kReadChunk = 8u << 20;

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

    int wake_fd = -1;
    std::atomic<bool> stop{false};
    std::thread thread;

    std::mutex mutex;  // guards queue only
    std::vector<ReceivedChange> queue;
    // Held while the notifier runs, so that replacing it waits for a call in progress.
    std::mutex notify_mutex;
    std::function<void()> notifier;

    void notify() {
        std::lock_guard lock(notify_mutex);
        if (notifier) notifier();
    }

    std::map<std::string, LogCursor> cursors;  // watcher thread only

    // Reads one log from its cursor; returns the changes found.
    std::vector<ReceivedChange> read_log(const std::string& name, LogCursor& cur) {
        std::vector<ReceivedChange> out;
        const auto path = dir / name;
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return out;
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd);
            return out;
        }
        const auto size = static_cast<std::size_t>(st.st_size);
        // A sync tool replaces a file rather than appending to it; start over then (changes
        // already merged are skipped by hash).
        if (st.st_ino != cur.inode || size < cur.offset) {
            cur.offset = 0;
            cur.inode = st.st_ino;
        }
        while (cur.offset < size && !stop.load()) {
            const std::size_t want = std::min(size - cur.offset, std::max(kReadChunk, kMaxChangeBytes + kRecordOverhead));
            std::vector<std::uint8_t> buf(want);
            std::size_t got = 0;
            while (got < want) {
                const ssize_t n = ::pread(fd, buf.data() + got, want - got, static_cast<off_t>(cur.offset + got));
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                got += static_cast<std::size_t>(n);
            }
            buf.resize(got);
            LogScan scan = scan_sync_log(buf, cur.offset);
            for (const auto& s : scan.skipped) warn(fmt::format("sync log {}: skipped {}", name, s));
            for (auto& c : scan.changes) out.push_back(std::move(c));
            cur.offset += scan.consumed;
            if (scan.problem) {
                // A torn tail at the end of what was read is normal; say something only when it
                // cannot be the tail of a file still arriving.
                const bool tail = scan.waiting && cur.offset + kMaxChangeBytes + kRecordOverhead > size;
                if (!tail && *scan.problem != cur.reported) {
                    cur.reported = *scan.problem;
                    warn(fmt::format("sync log {}: {} at byte {}; reading of it paused", name, *scan.problem,
                                     cur.offset));
                }
                break;
            }
            if (scan.consumed == 0) break;
        }
        ::close(fd);
        return out;
    }

    void scan_folder() {
        std::error_code ec;
        std::vector<ReceivedChange> found;
        for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
            if (stop.load()) return;
            const std::string name = entry.path().filename().string();
            if (name == own_log || !is_sync_log_name(name)) continue;
            auto got = read_log(name, cursors[name]);
            for (auto& c : got) found.push_back(std::move(c));
        }
        if (found.empty()) return;
        {
            std::lock_guard lock(mutex);
            for (auto& c : found) queue.push_back(std::move(c));
        }
        notify();
    }

    void run() {
        pthread_setname_np(pthread_self(), "remote-doc-sync");
        const int in_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (in_fd >= 0)
            inotify_add_watch(in_fd, dir.c_str(), IN_CLOSE_WRITE | IN_MODIFY | IN_MOVED_TO | IN_CREATE);
        while (!stop.load()) {
            scan_folder();
            pollfd fds[2] = {{wake_fd, POLLIN, 0}, {in_fd, POLLIN, 0}};
            const int n = ::poll(fds, in_fd >= 0 ? 2 : 1, static_cast<int>(poll_interval.count()));
            if (n > 0) {
                char buf[4096];
                if (fds[0].revents & POLLIN) {
                    std::uint64_t v;
                    if (::read(wake_fd, &v, sizeof v) < 0) {}
                }
                if (in_fd >= 0 && (fds[1].revents & POLLIN))
                    while (::read(in_fd, buf, sizeof buf) > 0) {}
            }
        }
        if (in_fd >= 0) ::close(in_fd);
    }
};

SyncWatcher::SyncWatcher(std::filesystem::path dir, std::string own_log, std::chrono::milliseconds poll_interval,
                         std::function<void(std::string_view)> warn)
    : shared_(std::make_shared<Shared>()) {
    shared_->dir = std::move(dir);
    shared_->own_log = std::move(own_log);
    shared_->poll_interval = poll_interval;
    shared_->warn = std::move(warn);
    shared_->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    shared_->thread = std::thread([s = shared_.get()] { s->run(); });
}

SyncWatcher::~SyncWatcher() {
    shared_->stop.store(true);
    poke();
    shared_->thread.join();
    if (shared_->wake_fd >= 0) ::close(shared_->wake_fd);
}

void SyncWatcher::set_notifier(std::function<void()> notifier) {
    std::lock_guard call(shared_->notify_mutex);
    shared_->notifier = std::move(notifier);
    bool pending;
    {
        std::lock_guard lock(shared_->mutex);
        pending = !shared_->queue.empty();
    }
    // Changes read before anyone listened must not wait for the next one.
    if (pending && shared_->notifier) shared_->notifier();
}

std::vector<ReceivedChange> SyncWatcher::take() {
    std::lock_guard lock(shared_->mutex);
    return std::exchange(shared_->queue, {});
}

void SyncWatcher::poke() {
    const std::uint64_t one = 1;
    if (shared_->wake_fd >= 0 && ::write(shared_->wake_fd, &one, sizeof one) < 0) {}
}

}  // namespace remote::platform
