// The profile library at the size a heavy user might reach: 10,000 profiles.
//   load      all profiles out of an open document (goal: 20 ms)
//   upsert    one UpsertConnection dispatched into it, including its commit (goal: 2 ms); once
//             with the document in memory and once with the SQLite store writing the change
// The document's heap footprint is reported as the counter doc_heap_MiB.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "library/profile_document.h"
#include "platform/actions/action_host.h"
#include "platform/document/store.h"

namespace {

using namespace remote;

constexpr int kProfiles = 10'000;

// Fields derive from the index, except the id, which is a new random v4 each call. For example, i
// = 10 gives port 23, user "user10", SSH, no group (10 % 5 == 0) and not a favorite.
std::vector<doc::ConnectionProfile> library() {
    std::vector<doc::ConnectionProfile> out;
    for (int i = 0; i < kProfiles; ++i) {
        doc::ConnectionProfile p;
        p.id = doc::Uuid::new_v4();
        p.name = "Machine " + std::to_string(i);
        p.host = "host-" + std::to_string(i) + ".example.org";
        p.port = static_cast<std::uint16_t>(22 + i % 3);
        p.user = "user" + std::to_string(i % 17);
        p.kind = i % 4 == 1 ? doc::ConnectionKind::Vnc : doc::ConnectionKind::Ssh;
        p.group = i % 5 == 0 ? "" : "Group " + std::to_string(i % 5);
        p.favorite = i % 9 == 0;
        out.push_back(std::move(p));
    }
    return out;
}

// All profiles go into one commit. Any failure aborts, as no measurement would be meaningful.
void fill(platform::Document& doc, const std::vector<doc::ConnectionProfile>& profiles) {
    for (const auto& p : profiles)
        if (!library::write_profile(doc, p)) std::abort();
    if (!doc.commit()) std::abort();
}

std::size_t heap_in_use() {
    // glibc's count of bytes in allocated malloc chunks.
    return mallinfo2().uordblks;
}

void BM_LoadProfiles(benchmark::State& state) {
    const auto profiles = library();
    // Measured around fill only, after the profile vector exists, so doc_heap_MiB leaves the
    // vector out.
    const std::size_t heap_before = heap_in_use();
    platform::Document doc(platform::random_actor_id());
    fill(doc, profiles);
    const std::size_t heap_after = heap_in_use();
    for (auto _ : state) {
        auto loaded = library::load_profiles(doc);
        if (loaded.size() != profiles.size()) state.SkipWithError("lost profiles");
        // Keeps the compiler from discarding the load.
        benchmark::DoNotOptimize(loaded);
    }
    state.counters["doc_heap_MiB"] = double(heap_after - heap_before) / (1 << 20);
}
BENCHMARK(BM_LoadProfiles)->Unit(benchmark::kMillisecond);

// Alternates the host of one profile so every dispatch makes a real change.
void run_upserts(benchmark::State& state, platform::Document& doc, const doc::ConnectionProfile& target) {
    platform::ActionHost host;
    library::register_remote_action(host.registry);
    // Built from the target's own fields, so only the host differs from what the document holds.
    actions::UpsertConnection upsert{target.id,   target.name, target.host, target.port,
                                     target.user, target.kind, target.auth, target.group};
    std::size_t n = 0;
    for (auto _ : state) {
        // n = 0 gives b.example.org, n = 1 gives a.example.org. Each dispatch therefore changes
        // the value set by the one before.
        upsert.host = (n++ % 2) ? "a.example.org" : "b.example.org";
        if (!library::dispatch_remote_action(doc, host, upsert, "velto.remote")) state.SkipWithError("failed");
        (void)host.take_action_heads();
    }
}

void BM_UpsertInMemory(benchmark::State& state) {
    const auto profiles = library();
    platform::Document doc(platform::random_actor_id());
    fill(doc, profiles);
    // The middle profile, index 5000.
    run_upserts(state, doc, profiles[kProfiles / 2]);
}
BENCHMARK(BM_UpsertInMemory)->Unit(benchmark::kMicrosecond);

void BM_UpsertIntoStore(benchmark::State& state) {
    const auto profiles = library();
    // Keyed by pid, so concurrent runs do not share a database.
    const auto dir = std::filesystem::temp_directory_path() / ("remote-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    {
        platform::StoreOptions options;
        options.location.database = dir / "document.db";
        options.warn = [](std::string_view) {};
        auto store = platform::DocumentStore::open(options);
        // An open failure skips the benchmark with the store's own message.
        if (!store) {
            state.SkipWithError(store.error().c_str());
            return;
        }
        // The inner scope closes the store before its directory is removed.
        fill((*store)->document(), profiles);
        run_upserts(state, (*store)->document(), profiles[kProfiles / 2]);
    }
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_UpsertIntoStore)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
