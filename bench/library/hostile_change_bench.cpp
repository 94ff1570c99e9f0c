// One hostile change from another replica: 1,000,000 one-character inserts (about 9 MB) in
// its sync log, merged the way the window does it (merge_pending() between frames).
//   ui_max_ms       the longest single merge_pending() call (goal: 8 ms, one frame), and
//   ui_max_cpu_ms   the most CPU time one call took on the calling thread
//   peak_MiB        peak resident memory above what the process held before the store opened
//                   (goal: 100 MB)
//   reopen_ms       opening the store again afterwards (what every later start pays)
// Two targets: a profile's name (a field with a length limit: the change is refused) and a
// text at a root key no schema limits (the change applies, in steps).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <malloc.h>
#include <stdlib.h>

#include <time.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "library/profile_document.h"
#include "platform/document/change_database.h"
#include "platform/document/snapshot_file.h"
#include "platform/document/store.h"
#include "platform/document/sync_log.h"

namespace {

using namespace remote;
using namespace remote::platform;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kInserts = 1'000'000;

std::size_t status_kib(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0) return std::stoul(line.substr(std::strlen(field)));
    return 0;
}

// CPU time of the calling thread: on a shared machine the wall time of one call also counts
// the time other processes held the core.
double thread_cpu_ms() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

std::filesystem::path temp_dir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "remote-hostile-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    return tmpl;
}

enum class Target { ProfileName, UnlimitedText };

struct Fixture {
    std::filesystem::path dir = temp_dir();
    ChangeHash hostile{};
    std::size_t hostile_bytes = 0;

    explicit Fixture(Target target) {
        // The library: 100 profiles and, for the second target, a text at a root key.
        Document doc(random_actor_id());
        std::vector<EncodedChange> made;
        doc.set_commit_hook([&](std::span<const EncodedChange> c) -> std::expected<void, std::string> {
            made.insert(made.end(), c.begin(), c.end());
            return {};
        });
        for (int i = 0; i < 100; ++i) {
            doc::ConnectionProfile p;
            p.id = doc::Uuid::new_v4();
            p.name = fmt::format("Machine {}", i);
            p.host = fmt::format("host-{}.example.org", i);
            if (!library::write_profile(doc, p)) std::abort();
        }
        ObjId text = *doc.put_object(Document::root(), "notes", ObjType::Text);
        if (!doc.commit()) std::abort();
        if (target == Target::ProfileName) {
            const ObjId conns = *doc.get_map(Document::root(), "connections");
            const ObjId entry = *doc.get_map(conns, doc.keys(conns).front());
            text = *doc.get_text(entry, "name");
        }
        auto db = ChangeDatabase::open(dir / "doc.db");
        if (!db || !(*db)->append(made)) std::abort();

        // The hostile replica's change: each character inserted after the one before it.
        Change c;
        c.actors = {random_actor_id(), doc.actor()};
        c.start_op = 1'000'000;
        c.deps = doc.heads();
        for (std::size_t i = 0; i < kInserts; ++i) {
            Op op;
            op.kind = OpKind::Insert;
            op.obj = ObjId{OpId{text.op.counter, 1}};
            op.ref = i == 0 ? OpId{} : OpId{c.start_op + i - 1, 0};
            op.text = U"x";
            c.ops.push_back(std::move(op));
        }
        const EncodedChange e = seal_change(c);
        hostile = e.hash;
        hostile_bytes = e.bytes.size();
        std::filesystem::create_directory(dir / "sync");
        std::ofstream log(dir / "sync" / (c.actors[0].hex() + std::string(kSyncLogSuffix)), std::ios::binary);
        log << kSyncLogMagic;
        const auto record = sync_log_record(e);
        log.write(reinterpret_cast<const char*>(record.data()), static_cast<std::streamsize>(record.size()));
    }
    ~Fixture() { std::filesystem::remove_all(dir); }

    StoreOptions options() const {
        StoreOptions o;
        o.location.database = dir / "doc.db";
        o.location.sync_dir = dir / "sync";
        o.poll_interval = std::chrono::milliseconds(10);
        o.warn = [](std::string_view) {};
        return o;
    }
};

void run(benchmark::State& state, Target target) {
    double ui_max_ms = 0, ui_max_cpu_ms = 0, total_ms = 0, peak_mib = 0, reopen_ms = 0;
    std::size_t calls = 0, over_frame = 0;
    std::size_t hostile_bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        Fixture f(target);
        hostile_bytes = f.hostile_bytes;
        malloc_trim(0);
        { std::ofstream("/proc/self/clear_refs") << "5"; }  // restart the peak from here
        const std::size_t baseline = status_kib("VmRSS:");
        state.ResumeTiming();
        {
            auto store = std::move(*DocumentStore::open(f.options()));
            store->document().set_field_limits(library::field_limits());
            const auto deadline = Clock::now() + std::chrono::seconds(300);
            // Until the change applied or was refused, one merge_pending() per frame.
            while (!store->document().has_change(f.hostile) && store->refused_changes().count == 0 &&
                   Clock::now() < deadline) {
                const auto t0 = Clock::now();
                const double cpu0 = thread_cpu_ms();
                (void)store->merge_pending();
                const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
                ui_max_ms = std::max(ui_max_ms, ms);
                over_frame += ms > 8 ? 1 : 0;
                ui_max_cpu_ms = std::max(ui_max_cpu_ms, thread_cpu_ms() - cpu0);
                if (std::getenv("BENCH_TRACE") && ms > 8)
                    fmt::print(stderr, "call {}: {:.1f} ms, ready {}, applied {}\n", calls, ms,
                               store->document().ready_changes(), store->document().has_change(f.hostile));
                total_ms += ms;
                ++calls;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            if (Clock::now() >= deadline) state.SkipWithError("the change was neither applied nor refused");
            peak_mib = static_cast<double>(status_kib("VmHWM:") - baseline) / 1024;
        }
        if (std::getenv("BENCH_TRACE"))
            fmt::print(stderr, "snapshot after the session: {}\n",
                       std::filesystem::exists(snapshot_path(f.dir / "doc.db")));
        const auto t0 = Clock::now();
        {
            StoreOptions o = f.options();
            o.location.sync_dir.reset();
            auto reopened = DocumentStore::open(std::move(o));
            if (!reopened) state.SkipWithError("the store did not open again");
        }
        reopen_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    }
    state.counters["change_MB"] = static_cast<double>(hostile_bytes) / 1e6;
    state.counters["ui_max_ms"] = ui_max_ms;
    state.counters["ui_max_cpu_ms"] = ui_max_cpu_ms;
    state.counters["ui_total_ms"] = total_ms;
    state.counters["merge_calls"] = static_cast<double>(calls);
    state.counters["calls_over_8ms"] = static_cast<double>(over_frame);
    state.counters["peak_MiB"] = peak_mib;
    state.counters["reopen_ms"] = reopen_ms;
    state.SetLabel("goal: ui_max_ms <= 8, peak_MiB <= 100");
}

void BM_HostileChangeIntoProfileName(benchmark::State& state) {
    run(state, Target::ProfileName);
}
BENCHMARK(BM_HostileChangeIntoProfileName)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_HostileChangeIntoUnlimitedText(benchmark::State& state) {
    run(state, Target::UnlimitedText);
}
BENCHMARK(BM_HostileChangeIntoUnlimitedText)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
