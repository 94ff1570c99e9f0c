// A helper process for the store tests.
//   document_peer write DB [SYNC_DIR]   commits one change after another until killed; prints
//                                       "committed N" after each commit returns
//   document_peer sync DB SYNC_DIR TAG N writes N keys "TAG-i", waits until it holds 2N such
//                                       keys from both peers, prints the document and exits
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "platform/document/store.h"
#include "platform/document/support.h"

using namespace remote::platform;

namespace {

// Runs as a separate process that drives a DocumentStore, so the store tests can use it across
// processes. open_or_die opens the database and an optional sync directory; write_forever keeps
// committing and reports each commit on stdout. sync_peer writes tagged keys, then merges until it
// also holds the other peer's keys. main picks the mode from argv, and each failure returns its
// own exit code so the parent can tell them apart.
std::unique_ptr<DocumentStore> open_or_die(const char* db, const char* sync) {
    StoreOptions o;
    o.location.database = db;
    // An absent or empty argument, or a lone "-", leaves sync_dir unset, so write mode can run
    // without syncing.
    if (sync && *sync && std::strcmp(sync, "-") != 0) o.location.sync_dir = sync;
    o.poll_interval = std::chrono::milliseconds(50);
    auto s = DocumentStore::open(std::move(o));
    if (!s) {
        std::fprintf(stderr, "open failed: %s\n", s.error().c_str());
        // Exit code 2 marks an open failure, distinct from the codes 3 to 6 that the modes return.
        std::exit(2);
    }
    return std::move(*s);
}

int write_forever(const char* db, const char* sync) {
    auto store = open_or_die(db, sync);
    Document& doc = store->document();
    auto count = doc.get(Document::root(), "count");
    // The key numbering resumes from the stored count, so a restarted writer continues after its
    // last committed key instead of starting again at k000000.
    std::int64_t n = count ? std::get<std::int64_t>(*count) : 0;
    auto text = doc.get_text(Document::root(), "log");
    if (!text) text = *doc.put_object(Document::root(), "log", ObjType::Text);
    // Each change adds key kNNNNNN, appends one letter to the log text (cycling a to z) and sets
    // count to n + 1. All three operations go in one commit, so a reader never sees them apart.
    for (;; ++n) {
        if (!doc.put(Document::root(), fmt::format("k{:06}", n), Value{n}) ||
            !doc.splice_text(*text, *doc.text_length(*text), 0, std::string(1, static_cast<char>('a' + n % 26))) ||
            !doc.put(Document::root(), "count", Value{n + 1}))
            return 3;
        auto c = doc.commit();
        if (!c) {
            std::fprintf(stderr, "commit failed: %s\n", c.error().c_str());
            return 4;
        }
        // The line is printed only after commit returns, and stdout is flushed at once. A parent
        // that kills the process can therefore count every number it has read as committed.
        std::printf("committed %lld\n", static_cast<long long>(n + 1));
        std::fflush(stdout);
    }
}

int sync_peer(const char* db, const char* sync, const std::string& tag, int n) {
    auto store = open_or_die(db, sync);
    std::atomic<bool> poked{false};
    // The notifier only sets a flag; the merge itself runs in the loop below, on this thread.
    store->set_change_notifier([&] { poked = true; });
    Document& doc = store->document();
    // Both peers write last, so its value is contested; the key count below leaves it out.
    if (!doc.put(Document::root(), "last", Value{tag}) || !doc.commit()) return 3;
    for (int i = 0; i < n; ++i) {
        if (!doc.put(Document::root(), fmt::format("{}-{}", tag, i), Value{std::int64_t{i}}) || !doc.commit()) return 3;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        int keys = 0;
        // Counts root keys other than last. Reaching 2n means all n TAG-i keys from both peers are
        // present, given that the other peer uses the same n and a different tag.
        for (const auto& k : doc.keys(Document::root())) keys += k != "last";
        if (keys == 2 * n) break;
        if (std::chrono::steady_clock::now() > deadline) {
            std::fprintf(stderr, "%s: only %d keys\n", tag.c_str(), keys);
            return 5;
        }
        // exchange reads the flag and clears it in one step, so a notification that arrives during
        // a merge causes another merge and is not lost.
        if (poked.exchange(false)) {
            if (auto r = store->merge_pending(); !r) return 6;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    // The printed dump lets the parent check that both peers ended in the same state.
    std::printf("%s\n", testing::dump(doc).c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // write accepts an optional fourth argument, while sync needs exactly six, and any other form
    // prints the usage and returns 1.
    if (argc >= 3 && std::strcmp(argv[1], "write") == 0) return write_forever(argv[2], argc > 3 ? argv[3] : nullptr);
    if (argc == 6 && std::strcmp(argv[1], "sync") == 0) return sync_peer(argv[2], argv[3], argv[4], std::atoi(argv[5]));
    std::fprintf(stderr, "usage: document_peer write DB [SYNC_DIR] | sync DB SYNC_DIR TAG N\n");
    return 1;
}
