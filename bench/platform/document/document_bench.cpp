// The document store at the size of a large library: 10,000 profiles, each a map with a text
// "name" and nine scalars, as the profile document writes them.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <malloc.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <unordered_map>

#include "platform/document/change_database.h"
#include "platform/document/store.h"
#include "platform/document/sync_log.h"

using namespace remote::platform;

namespace {

constexpr int kProfiles = 10000;

// Builds a distinct id for profile i. The first field is i times an odd constant, wrapped to 32
// bits by the unsigned multiply. The last field is i itself in 12 hex digits, so no two profiles
// below 2^48 can share an id. Profile 0 gives "00000000-0000-4000-8000-000000000000".
std::string profile_id(int i) {
    return fmt::format("{:08x}-0000-4000-8000-{:012x}", i * 2654435761u, i);
}

// Writes or updates one profile the way the profile document does: conditional puts and a
// diffing splice of the name.
void write_profile(Document& doc, int i, const std::string& name, const std::string& last_used) {
    // Each level is fetched or created in turn: the root "connections" map, then the profile's
    // entry map, then its "name" text. The first write of a profile creates all three, and later
    // writes find them. The text has to exist before the splice below can diff into it.
    auto conns = doc.get_map(Document::root(), "connections");
    if (!conns) conns = *doc.put_object(Document::root(), "connections", ObjType::Map);
    // Every put below is conditional, so rewriting a profile with the same values leaves those
    // fields untouched.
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
        // Each commit hands the hook the changes it made. Appending them here collects the encoded
        // changes in commit order for the merge and memory benchmarks to decode later. The hook
        // captures this, so the Library must stay where it was built, which the function-local
        // static in library() ensures.
        doc.set_commit_hook([this](std::span<const EncodedChange> made) -> std::expected<void, std::string> {
            changes.insert(changes.end(), made.begin(), made.end());
            return {};
        });
        // Calling commit after every profile, rather than once at the end, is what gives the log
        // kProfiles separate changes.
        for (int i = 0; i < kProfiles; ++i) {
            write_profile(doc, i, fmt::format("Server {:05} prod", i), "Never");
            (void)doc.commit();
        }
    }
};

// Built on the first call and then shared by every benchmark in the process. Each caller reaches
// it before its timed loop, so the 10,000-profile setup never lands in a measurement.
const Library& library() {
    static const Library lib;
    return lib;
}

std::filesystem::path temp_dir() {
    // mkdtemp replaces the trailing XXXXXX in place and creates the directory, which is why the
    // template lives in a writable std::string. Any failure aborts the whole run.
    std::string tmpl = (std::filesystem::temp_directory_path() / "remote-doc-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    return tmpl;
}

// A store on disk that holds the library.
std::filesystem::path stored_library() {
    // The lambda runs once, on the first call. It writes every library change into a new database
    // file and keeps only the path. BM_UpsertWithCommit copies this file, and BM_ReopenStore opens
    // it in place.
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
    // Warnings go to a no-op so the benchmark output carries only results.
    o.warn = [](std::string_view) {};
    return std::move(*DocumentStore::open(std::move(o)));
}

void BM_LoadAllValues(benchmark::State& state) {
    const Document& doc = library().doc;
    for (auto _ : state) {
        std::size_t n = 0;
        auto conns = doc.get_map(Document::root(), "connections");
        // for_each visits each key and value of the connections map. Only MapRef values are
        // profiles; any other value is dropped by the early return.
        doc.for_each(*conns, [&](std::string_view, const Value& v) {
            const auto* entry = std::get_if<MapRef>(&v);
            if (!entry) return;
            // Copy out what a profile record keeps, as loading does.
            std::string strings[7];
            int k = 0;
            // Slot k follows the order of this key list. A missing field, or one that is not a
            // string, leaves its slot empty and does not stop the pass.
            for (const char* key : {"host", "user", "kind", "auth", "last_used", "presence", "group"}) {
                const Value* s = doc.find(entry->id, key);
                if (const auto* str = s ? std::get_if<std::string>(s) : nullptr) strings[k] = *str;
                ++k;
            }
            // port and favorite count only when stored with the expected type. Every length is
            // summed into n, which DoNotOptimize consumes, so none of the lookups can be dropped
            // as dead work.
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
    // Works on a private copy of the stored library, so the writes made here leave the shared file
    // unchanged for BM_ReopenStore.
    auto dir = temp_dir();
    std::filesystem::copy_file(stored_library(), dir / "doc.db");
    auto store = open_quiet(dir / "doc.db");
    Document& doc = store->document();
    int round = 0;
    for (auto _ : state) {
        // 7919 shares no factor with 10,000, so rounds 0 to 9,999 touch every profile exactly once
        // before any profile repeats. Round 1 picks profile 7919; round 2 picks 15,838 % 10,000 =
        // 5838.
        const int i = (round * 7919) % kProfiles;
        // The round number goes into both the name and last_used, so every upsert changes at least
        // two fields and should produce a change. A commit that fails or yields nothing marks the
        // run as failed.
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
        // Only the open and the change_count call are timed. Closing the store happens with the
        // clock paused.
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
        // With timing paused, each iteration starts from an empty database in a new directory and
        // an empty document that takes the database's actor. Every merge therefore applies all
        // 10,000 changes from scratch.
        auto db = std::move(*ChangeDatabase::open(dir / "doc.db"));
        Document doc(db->actor());
        state.ResumeTiming();
        std::vector<ReceivedChange> received;
        received.reserve(changes.size());
        // receive_change takes each change's bytes together with its hash. The result is
        // dereferenced, so every library change is expected to be accepted.
        for (const auto& e : changes) received.push_back(*receive_change(e.bytes, e.hash));
        auto report = doc.apply_changes(std::move(received));
        // The run fails unless every change was applied. What gets appended afterwards is
        // report->applied, not the input.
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
        // malloc_trim first gives free heap back to the system, and uordblks counts bytes in
        // allocated chunks. The two readings therefore differ by what is still allocated at the
        // second one, with the document alive.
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
    // For example, a reading of 20 MiB (20,971,520 bytes) gives 2,097.152 bytes per profile.
    state.counters["bytes_per_profile"] = static_cast<double>(bytes) / kProfiles;
}
// A single pass is enough, because the figure reported is the heap reading, not a time.
BENCHMARK(BM_DocumentMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

// ---- What a hostile or merely huge replica can hand us ----

std::vector<ReceivedChange> received(const std::vector<EncodedChange>& changes) {
    // Decodes each encoded change against its own hash for the merge benchmarks below. They call
    // this with timing paused, so only apply_changes is measured.
    std::vector<ReceivedChange> out;
    out.reserve(changes.size());
    for (const auto& e : changes) out.push_back(*receive_change(e.bytes, e.hash));
    return out;
}

// One change of 100,000 one-character inserts, each after the one before (typing).
void BM_MergeOneCharacterInserts(benchmark::State& state) {
    const ActorId author = random_actor_id();
    // The first change makes one text at key "notes" with op OpId{1, 0}. Every insert below names
    // that op as its object.
    Change create;
    create.actors = {author};
    Op make;
    make.kind = OpKind::MakeText;
    make.key = "notes";
    create.ops = {make};
    const EncodedChange created = seal_change(create);
    Change typing;
    typing.actors = {author};
    // typing starts at op 2, right after the create, and depends on the create's hash, so it
    // applies only once the text exists.
    typing.start_op = 2;
    typing.deps = {created.hash};
    for (std::uint64_t i = 0; i < 100000; ++i) {
        Op op;
        op.kind = OpKind::Insert;
        op.obj = ObjId{OpId{1, 0}};
        // Insert i has op counter 2 + i. Past the first, it references OpId{1 + i, 0}, the insert
        // just before it: insert 1 (counter 3) follows insert 0 (counter 2). Insert 0 has no ref
        // and goes at the start, so the text grows at its end.
        if (i > 0) op.ref = OpId{1 + i, 0};
        op.text = U"x";
        typing.ops.push_back(std::move(op));
    }
    const std::vector<EncodedChange> changes = {created, seal_change(typing)};
    for (auto _ : state) {
        state.PauseTiming();
        auto doc = std::make_unique<Document>(random_actor_id());
        auto input = received(changes);
        state.ResumeTiming();
        auto r = doc->apply_changes(std::move(input));
        // Both changes are sealed once, outside the loop. The run fails unless both of them apply.
        if (!r || r->applied.size() != 2) state.SkipWithError("merge incomplete");
        state.PauseTiming();
        doc.reset();
        state.ResumeTiming();
    }
    state.SetLabel("goal <= 1 s");
}
BENCHMARK(BM_MergeOneCharacterInserts)->Unit(benchmark::kMillisecond);

// 100,000 changes, each typing one character at the start of one text with a lower op counter
// than the one before: every insert has to pass all earlier ones.
void BM_MergeInsertsAtTheStartWithFallingCounters(benchmark::State& state) {
    const ActorId author = random_actor_id();
    Change create;
    create.actors = {author};
    Op make;
    make.kind = OpKind::MakeText;
    make.key = "notes";
    create.ops = {make};
    std::vector<EncodedChange> changes = {seal_change(create)};
    for (std::uint64_t i = 0; i < 100000; ++i) {
        Change c;
        c.actors = {author};
        // Counters fall from 1,000,000 for change 0 to 900,001 for change 99,999. Each change
        // still depends on the one before, so the chain is applied in this order. No op sets ref,
        // so every insert goes at the start of the text.
        c.start_op = 1000000 - i;
        c.deps = {changes.back().hash};
        Op op;
        op.kind = OpKind::Insert;
        op.obj = ObjId{OpId{1, 0}};
        op.text = U"x";
        c.ops = {op};
        changes.push_back(seal_change(c));
    }
    for (auto _ : state) {
        state.PauseTiming();
        auto doc = std::make_unique<Document>(random_actor_id());
        auto input = received(changes);
        state.ResumeTiming();
        auto r = doc->apply_changes(std::move(input));
        if (!r || r->applied.size() != changes.size()) state.SkipWithError("merge incomplete");
        state.PauseTiming();
        doc.reset();
        state.ResumeTiming();
    }
    state.SetLabel("goal <= 1 s");
}
BENCHMARK(BM_MergeInsertsAtTheStartWithFallingCounters)->Unit(benchmark::kMillisecond);

// 100,000 independent changes, each a new head. A merge admits heads up to what one change
// may list (kMaxChangeDeps) and refuses the rest; the bookkeeping must stay near-linear.
void BM_MergeManyHeads(benchmark::State& state) {
    std::vector<EncodedChange> changes;
    for (int i = 0; i < 100000; ++i) {
        Change c;
        // Each change has its own random actor and no deps, so all 100,000 are concurrent. Each
        // puts its index under a distinct key, "k0" through "k99999".
        c.actors = {random_actor_id()};
        Op op;
        op.kind = OpKind::Put;
        op.key = fmt::format("k{}", i);
        op.value = Value{std::int64_t{i}};
        c.ops = {op};
        changes.push_back(seal_change(c));
    }
    // No check fails this run, since refusing heads past the limit is expected. Instead, the
    // applied count and the final head count from the last iteration are reported as counters.
    std::size_t applied = 0, heads = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto doc = std::make_unique<Document>(random_actor_id());
        auto input = received(changes);
        state.ResumeTiming();
        auto r = doc->apply_changes(std::move(input));
        applied = r->applied.size();
        heads = doc->heads().size();
        state.PauseTiming();
        doc.reset();
        state.ResumeTiming();
    }
    state.counters["applied"] = static_cast<double>(applied);
    state.counters["heads"] = static_cast<double>(heads);
    state.SetLabel("goal <= 1 s");
}
BENCHMARK(BM_MergeManyHeads)->Unit(benchmark::kMillisecond);

// 100,000 chained changes, each creating an object whose op counter is chosen so that an
// unkeyed hash (counter * golden ratio ^ actor) puts every object in one bucket of the object
// index at its final size.
void BM_MergeCraftedCounters(benchmark::State& state) {
    constexpr std::uint64_t kGolden = 0x9E3779B97F4A7C15ull;
    std::uint64_t inverse = kGolden;
    // Newton's step inverse *= 2 - kGolden * inverse, in wrapping 64-bit arithmetic, doubles the
    // number of correct low bits each time. An odd number is its own 3-bit inverse, so six steps
    // give 6, 12, 24, 48, 96 and 192 bits. That leaves kGolden * inverse == 1 modulo 2^64.
    for (int i = 0; i < 6; ++i) inverse *= 2 - kGolden * inverse;
    std::size_t buckets;
    {
        // The bucket count that std::unordered_map reaches after 100,001 inserts is taken as the
        // index size to collide in.
        std::unordered_map<std::uint64_t, int> probe;
        for (std::uint64_t i = 0; i < 100001; ++i) probe.emplace(i, 0);
        buckets = probe.bucket_count();
    }
    const ActorId author = random_actor_id();
    std::vector<EncodedChange> changes;
    std::uint64_t multiple = 1;
    while (changes.size() < 100000) {
        // The replica's actor index in the receiving document is 1.
        const std::uint64_t counter = ((multiple++ * buckets) ^ 1) * inverse;
        // Counters of zero, or at or above kMaxMergedOpCounter, are skipped and the next multiple
        // is tried, so the loop runs until 100,000 usable changes exist.
        if (counter == 0 || counter >= kMaxMergedOpCounter) continue;
        Change c;
        c.actors = {author};
        c.start_op = counter;
        // Each change after the first depends on the one before, so the chain applies in creation
        // order whatever order the counters fall in.
        if (!changes.empty()) c.deps = {changes.back().hash};
        Op op;
        op.kind = OpKind::MakeMap;
        op.key = "m";
        c.ops = {op};
        changes.push_back(seal_change(c));
    }
    for (auto _ : state) {
        state.PauseTiming();
        auto doc = std::make_unique<Document>(random_actor_id());
        auto input = received(changes);
        state.ResumeTiming();
        auto r = doc->apply_changes(std::move(input));
        if (!r || r->applied.size() != changes.size()) state.SkipWithError("merge incomplete");
        state.PauseTiming();
        doc.reset();
        state.ResumeTiming();
    }
    state.SetLabel("goal <= 1 s");
}
BENCHMARK(BM_MergeCraftedCounters)->Unit(benchmark::kMillisecond);

// Returns the number after `field` on the first line of /proc/self/status that begins with it.
// stoul skips the spaces and stops at the " kB" unit. A missing field gives 0.
std::size_t status_kib(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0) return std::stoul(line.substr(std::strlen(field)));
    return 0;
}

// 40 MB of changes in another replica's log, all waiting for a change that never comes: each
// is 2,500 tiny operations, the shape whose decoded form is largest. Peak memory above what
// the process held before the store opened.
void BM_WaitingChangesPeakMemory(benchmark::State& state) {
    const auto dir = temp_dir();
    const auto sync = dir / "sync";
    std::filesystem::create_directories(sync);
    const ActorId author = random_actor_id();
    // Every change depends on this fixed hash instead of on another change in the log, so none of
    // them can be applied and all stay waiting.
    ChangeHash missing{};
    missing.fill(0x5A);
    std::size_t count = 0, bytes = 0;
    {
        // The log is named after the author's hex id plus kSyncLogSuffix and starts with
        // kSyncLogMagic. Closing it at the end of this block flushes it before the store reads it.
        std::ofstream log(sync / (author.hex() + std::string(kSyncLogSuffix)), std::ios::binary);
        log << kSyncLogMagic;
        std::uint64_t counter = 1;
        // 40u << 20 is 41,943,040 bytes. bytes counts the sealed change bytes, not the log's
        // record framing.
        while (bytes < (40u << 20)) {
            Change c;
            c.actors = {author};
            c.start_op = counter;
            c.deps = {missing};
            for (int i = 0; i < 2500; ++i) {
                Op op;
                op.kind = OpKind::DeleteKey;
                op.key = std::string(1, static_cast<char>('a' + i % 26));
                c.ops.push_back(std::move(op));
            }
            // Advancing the counter by the 2,500 ops each change holds keeps op ranges apart:
            // change 0 starts at 1 and change 1 at 2,501.
            counter += c.ops.size();
            const auto e = seal_change(c);
            const auto record = sync_log_record(e);
            log.write(reinterpret_cast<const char*>(record.data()), static_cast<std::streamsize>(record.size()));
            bytes += e.bytes.size();
            ++count;
        }
    }
    double peak_mib = 0;
    for (auto _ : state) {
        malloc_trim(0);
        { std::ofstream("/proc/self/clear_refs") << "5"; }  // restart the peak from here
        // VmRSS is read right after the peak reset. VmHWM minus this baseline, in KiB, divided by
        // 1024 gives the MiB the store added at its highest point.
        const std::size_t baseline = status_kib("VmRSS:");
        StoreOptions o;
        o.location.database = dir / "doc.db";
        o.location.sync_dir = sync;
        o.poll_interval = std::chrono::milliseconds(10);
        o.warn = [](std::string_view) {};
        auto store = std::move(*DocumentStore::open(std::move(o)));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        // merge_pending is called every millisecond until the document reports every written
        // change as waiting, or until 120 seconds pass. A shortfall fails the run.
        while (store->document().waiting_changes() < count && std::chrono::steady_clock::now() < deadline) {
            (void)store->merge_pending();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (store->document().waiting_changes() != count) state.SkipWithError("not every change was read");
        peak_mib = static_cast<double>(status_kib("VmHWM:") - baseline) / 1024;
        store.reset();
        std::filesystem::remove(dir / "doc.db");
    }
    state.counters["waiting_MiB"] = static_cast<double>(bytes) / (1 << 20);
    state.counters["peak_MiB_above_baseline"] = peak_mib;
    state.SetLabel("goal <= 100 MB above baseline");
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_WaitingChangesPeakMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
