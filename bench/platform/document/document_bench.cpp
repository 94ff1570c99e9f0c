// The document store at the size of a large library: 10,000 profiles, each a map with a text
// "name" and nine scalars, as the profile document writes them.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <malloc.h>
#include <stdlib.h>

#include <filesystem>

#include "platform/document/change_database.h"
#include "platform/document/store.h"

using namespace remote::platform;

namespace {

constexpr int kProfiles = 10000;

std::string profile_id(int i) { return fmt::format("{:08x}-0000-4000-8000-{:012x}", i * 2654435761u, i); }

// Writes or updates one profile the way the profile document does: conditional puts and a
// diffing splice of the name.
void write_profile(Document& doc, int i, const std::string& name, const std::string& last_used) {
    auto conns = doc.get_map(Document::root(), "connections");
    if (!conns) conns = *doc.put_object(Document::root(), "connections", ObjType::Map);
    const std::string id = profile_id(i);
    auto entry = doc.get_map(*conns, id);
    if (!entry) entry = *doc.put_object(*conns, id, ObjType::Map);
    auto text = doc.get_text(*entry, "name");
    if (!text) text = *doc.put_object(*entry, "name", ObjType::Text);
    (void)splice_text_diffed(doc, *text, name);
    (void)doc.put_if_changed(*entry, "host", Value{fmt::format("host-{}.example.org", i)});
    (void)doc.put_if_changed(*entry, "port", Value{std::int64_t{i % 2 ? 22 : 5900}});
    (void)doc.put_if_changed(*entry, "user", Value{std::string("admin")});
    (void)doc.put_if_changed(*entry, "kind", Value{std::string(i % 2 ? "SSH" : "VNC")});
    (void)doc.put_if_changed(*entry, "auth", Value{std::string("Password")});
    (void)doc.put_if_changed(*entry, "last_used", Value{last_used});
    (void)doc.put_if_changed(*entry, "presence", Value{std::string("unknown")});
    (void)doc.put_if_changed(*entry, "group", Value{fmt::format("Group {}", i % 17)});
    (void)doc.put_if_changed(*entry, "favorite", Value{i % 10 == 0});
}

// One change per profile, captured for merging elsewhere.
struct Library {
    Document doc{random_actor_id()};
    std::vector<EncodedChange> changes;
    Library() {
        doc.set_commit_hook([this](std::span<const EncodedChange> made) -> std::expected<void, std::string> {
            changes.insert(changes.end(), made.begin(), made.end());
            return {};
        });
        for (int i = 0; i < kProfiles; ++i) {
            write_profile(doc, i, fmt::format("Server {:05} prod", i), "Never");
            (void)doc.commit();
        }
    }
};

const Library& library() {
    static const Library lib;
    return lib;
}

std::filesystem::path temp_dir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "remote-doc-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    return tmpl;
}

// A store on disk that holds the library.
std::filesystem::path stored_library() {
    static const std::filesystem::path path = [] {
        auto p = temp_dir() / "doc.db";
        auto db = ChangeDatabase::open(p);
        (void)(*db)->append(library().changes);
        return p;
    }();
    return path;
}

std::unique_ptr<DocumentStore> open_quiet(const std::filesystem::path& p) {
    StoreOptions o;
    o.location.database = p;
    o.warn = [](std::string_view) {};
    return std::move(*DocumentStore::open(std::move(o)));
}

void BM_LoadAllValues(benchmark::State& state) {
    const Document& doc = library().doc;
    for (auto _ : state) {
        std::size_t n = 0;
        auto conns = doc.get_map(Document::root(), "connections");
        doc.for_each(*conns, [&](std::string_view, const Value& v) {
            const auto* entry = std::get_if<MapRef>(&v);
            if (!entry) return;
            // Copy out what a profile record keeps, as loading does.
            std::string strings[7];
            int k = 0;
            for (const char* key : {"host", "user", "kind", "auth", "last_used", "presence", "group"}) {
                const Value* s = doc.find(entry->id, key);
                if (const auto* str = s ? std::get_if<std::string>(s) : nullptr) strings[k] = *str;
                ++k;
            }
            if (const Value* p = doc.find(entry->id, "port"); p && std::holds_alternative<std::int64_t>(*p)) ++n;
            if (const Value* f = doc.find(entry->id, "favorite"); f && std::holds_alternative<bool>(*f)) ++n;
            if (auto t = doc.get_text(entry->id, "name")) n += doc.text(*t)->size();
            for (const auto& str : strings) n += str.size();
        });
        benchmark::DoNotOptimize(n);
    }
    state.SetLabel("goal <= 20 ms");
}
BENCHMARK(BM_LoadAllValues)->Unit(benchmark::kMillisecond);

void BM_UpsertWithCommit(benchmark::State& state) {
    auto dir = temp_dir();
    std::filesystem::copy_file(stored_library(), dir / "doc.db");
    auto store = open_quiet(dir / "doc.db");
    Document& doc = store->document();
    int round = 0;
    for (auto _ : state) {
        const int i = (round * 7919) % kProfiles;
        write_profile(doc, i, fmt::format("Server {:05} prod {}", i, round), fmt::format("{}m ago", round));
        auto c = doc.commit();
        if (!c || !*c) state.SkipWithError("commit made nothing");
        ++round;
    }
    state.SetLabel("goal <= 2 ms");
    store.reset();
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_UpsertWithCommit)->Unit(benchmark::kMicrosecond);

void BM_ReopenStore(benchmark::State& state) {
    const auto path = stored_library();
    for (auto _ : state) {
        auto store = open_quiet(path);
        benchmark::DoNotOptimize(store->document().change_count());
        state.PauseTiming();
        store.reset();
        state.ResumeTiming();
    }
    state.SetLabel("goal <= 300 ms");
}
BENCHMARK(BM_ReopenStore)->Unit(benchmark::kMillisecond);

// What merging another replica's 10,000 changes costs in all: checking and decoding the
// records, applying them, and storing them in the database in one transaction.
void BM_MergeFromAnotherReplica(benchmark::State& state) {
    const auto& changes = library().changes;
    for (auto _ : state) {
        state.PauseTiming();
        auto dir = temp_dir();
        auto db = std::move(*ChangeDatabase::open(dir / "doc.db"));
        Document doc(db->actor());
        state.ResumeTiming();
        std::vector<ReceivedChange> received;
        received.reserve(changes.size());
        for (const auto& e : changes) received.push_back(*receive_change(e.bytes, e.hash));
        auto report = doc.apply_changes(std::move(received));
        if (!report || report->applied.size() != changes.size()) state.SkipWithError("merge incomplete");
        (void)db->append(report->applied);
        state.PauseTiming();
        db.reset();
        std::filesystem::remove_all(dir);
        state.ResumeTiming();
    }
    state.SetLabel("goal <= 200 ms");
}
BENCHMARK(BM_MergeFromAnotherReplica)->Unit(benchmark::kMillisecond);

// The heap a 10,000-profile document takes (the change log lives in the database, not here).
void BM_DocumentMemory(benchmark::State& state) {
    const auto& changes = library().changes;
    std::size_t bytes = 0;
    for (auto _ : state) {
        malloc_trim(0);
        const std::size_t before = mallinfo2().uordblks;
        auto doc = std::make_unique<Document>(random_actor_id());
        std::vector<ReceivedChange> received;
        for (const auto& e : changes) received.push_back(*receive_change(e.bytes, e.hash));
        (void)doc->apply_changes(std::move(received));
        bytes = mallinfo2().uordblks - before;
        benchmark::DoNotOptimize(doc->change_count());
    }
    state.counters["heap_MiB"] = static_cast<double>(bytes) / (1 << 20);
    state.counters["bytes_per_profile"] = static_cast<double>(bytes) / kProfiles;
}
BENCHMARK(BM_DocumentMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
