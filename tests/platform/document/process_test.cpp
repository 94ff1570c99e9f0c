// Real processes: a writer killed with SIGKILL again and again, and two replicas converging
// through one sync folder.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <random>

#include "platform/document/store.h"
#include "platform/document/support.h"
#include "platform/document/sync_log.h"
#include "support/support.h"

// Passed to posix_spawn so the child inherits this process's environment.
extern char** environ;

namespace remote::platform {
namespace {

using remote::test::TempDir;

// A child process with its stdout on a pipe.
class Child {
public:
    // The child's stdout is duplicated onto the pipe's write end and the child closes the read
    // end. The parent closes its copy of the write end, so reads hit end of file once the child
    // exits. posix_spawn does not search PATH, so args[0] must be a path.
    explicit Child(std::vector<std::string> args) {
        int fds[2];
        if (::pipe(fds) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
        posix_spawn_file_actions_addclose(&fa, fds[0]);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) throw std::runtime_error("spawn");
        posix_spawn_file_actions_destroy(&fa);
        ::close(fds[1]);
        fd_ = fds[0];
    }
    // Kills and reaps a child that is still running; kill_now and wait_exit set pid_ to -1 so this
    // step is skipped for them.
    ~Child() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(fd_);
    }
    // Reads what is available until `until`; returns false at end of file.
    bool read_until(std::chrono::steady_clock::time_point until) {
        // A deadline that has passed, a poll timeout or a poll error all return true; only a read
        // of zero or less, such as end of file after the child exits, returns false.
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return true;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return true;
            char buf[4096];
            const ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n <= 0) return false;
            out_.append(buf, static_cast<std::size_t>(n));
        }
    }
    // Reaps right away so the child leaves no zombie, and marks it gone for the destructor.
    void kill_now() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    int wait_exit() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        // The exit code, or -1 when a signal ended the child.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    const std::string& output() const { return out_; }

private:
    pid_t pid_ = -1;
    int fd_ = -1;
    std::string out_;
};

// The highest N of complete "committed N" lines.
std::int64_t last_committed(const std::string& out) {
    std::int64_t last = 0;
    std::size_t pos = 0;
    while ((pos = out.find("committed ", pos)) != std::string::npos) {
        const std::size_t end = out.find('\n', pos);
        if (end == std::string::npos) break;
        // 10 is the length of "committed ".
        last = std::stoll(out.substr(pos + 10, end - pos - 10));
        pos = end;
    }
    return last;
}

std::expected<std::unique_ptr<DocumentStore>, std::string> reopen(const std::filesystem::path& db,
                                                                  std::optional<std::filesystem::path> sync = {}) {
    StoreOptions o;
    o.location = {db, sync};
    o.warn = [](std::string_view) {};
    return DocumentStore::open(std::move(o));
}

TEST(DocumentStoreProcesses, KilledWriterLosesNoCommittedChange) {
    TempDir tmp;
    const auto db = tmp / "doc.db";
    const auto sync = tmp / "sync";
    std::mt19937 rng(7);
    std::int64_t reported = 0;
    // All 25 rounds reuse one database, so each round must keep every earlier round's changes.
    for (int round = 0; round < 25; ++round) {
        Child child({DOCUMENT_PEER, "write", db.string(), sync.string()});
        // Let it start and commit a little, then kill it at some moment of its loop.
        const auto start = std::chrono::steady_clock::now();
        // Waits up to 10 seconds for a commit beyond those reported so far, then up to 20 ms more
        // at random so each kill lands at a different point of the loop.
        while (last_committed(child.output()) <= reported &&
               std::chrono::steady_clock::now() - start < std::chrono::seconds(10))
            ASSERT_TRUE(child.read_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(5)));
        child.read_until(std::chrono::steady_clock::now() + std::chrono::microseconds(rng() % 20000));
        child.kill_now();
        // Collects whatever the child wrote before it died.
        child.read_until(std::chrono::steady_clock::now());
        const std::int64_t told = last_committed(child.output());
        ASSERT_GT(told, reported) << "round " << round << " made no progress";
        reported = told;

        // Opened without the sync folder, so only the database is checked here.
        auto store = reopen(db);
        ASSERT_TRUE(store.has_value()) << "round " << round << ": " << store.error();
        const Document& doc = (*store)->document();
        auto count = doc.get(Document::root(), "count");
        ASSERT_TRUE(count.has_value());
        const std::int64_t n = std::get<std::int64_t>(*count);
        // Everything the writer was told is there, and what is there is a whole prefix.
        EXPECT_GE(n, reported) << "round " << round;
        // n keys k000000 through k(n-1), plus count and log. For n=12, k000011 exists and k000012
        // does not.
        EXPECT_EQ(static_cast<std::int64_t>(doc.keys(Document::root()).size()), n + 2);
        EXPECT_EQ(doc.get(Document::root(), fmt::format("k{:06}", n - 1)), Value{n - 1});
        EXPECT_FALSE(doc.get(Document::root(), fmt::format("k{:06}", n)));
        EXPECT_EQ(*doc.text_length(*doc.get_text(Document::root(), "log")), static_cast<std::size_t>(n));
        // One change for each committed step, matching the n characters of the log text.
        EXPECT_EQ(doc.change_count(), static_cast<std::size_t>(n));
        reported = n;
    }
    // The writer's sync log holds every change once the store is opened with the folder again.
    auto store = reopen(db, sync);
    ASSERT_TRUE(store.has_value());
    // Each actor writes its own log in the sync folder, named after its hex id.
    const auto log_path = sync / ((*store)->document().actor().hex() + ".changes");
    std::ifstream in(log_path, std::ios::binary);
    std::string bytes{std::istreambuf_iterator<char>(in), {}};
    // The log is scanned from offset 0; it must parse without a problem and hold one entry for
    // each change in the document.
    LogScan scan = scan_sync_log(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), 0);
    EXPECT_FALSE(scan.problem.has_value()) << *scan.problem;
    EXPECT_EQ(scan.changes.size(), (*store)->document().change_count());
}

TEST(DocumentStoreProcesses, TwoProcessesConvergeThroughOneFolder) {
    TempDir tmp;
    const auto sync = tmp / "sync";
    // Two peers with separate databases share one sync folder, and each makes 40 writes under its
    // own name.
    Child a({DOCUMENT_PEER, "sync", (tmp / "a.db").string(), sync.string(), "alpha", "40"});
    Child b({DOCUMENT_PEER, "sync", (tmp / "b.db").string(), sync.string(), "beta", "40"});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
    while (a.read_until(deadline)) {}
    while (b.read_until(deadline)) {}
    ASSERT_EQ(a.wait_exit(), 0);
    ASSERT_EQ(b.wait_exit(), 0);
    // Both processes must end with identical output, and that output must include the last write
    // of each peer.
    EXPECT_EQ(a.output(), b.output());
    EXPECT_NE(a.output().find("\"alpha-39\":i39"), std::string::npos) << a.output();
    EXPECT_NE(a.output().find("\"beta-39\":i39"), std::string::npos) << a.output();
}

}  // namespace
}  // namespace remote::platform
