// Start-up with a library of 10,000 profiles, a quarter of them devices with their own endpoint
// ids.
//   reopen          the store opened again and every profile loaded (goal: 100 ms); the library
//                   is 10,000 changes, one per profile; first_replay_ms is the start that
//                   replayed all of them (and wrote the snapshot the others start from).
//                   reopen_cpu_ms is the CPU time of the process (all threads) for it.
//   first_frame     the remote binary started with --screenshot under the offscreen platform,
//                   with 0 (for reference) and 10,000 profiles. first_frame_cpu_ms (goal: 300)
//                   and first_frame_wall_ms are taken when the settled frame is drawn and its
//                   PNG encoding begins (a probe preloaded into the binary notes the first libpng
//                   writer); process_cpu_ms and process_wall_ms run to the exit, so they add the
//                   PNG encoding and the teardown, which a start with a window does not do.
// No comparison peer runs here: the terminal the issue compares with is not installed on every
// machine, so the figures are absolute.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>

#include "app/startup.h"
#include "large_library.h"
#include "library/profile_document.h"
#include "platform/document/snapshot_file.h"
#include "platform/document/store.h"

extern char** environ;

namespace {

using namespace remote;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kProfiles = 10'000;

struct StoredLibrary {
    std::filesystem::path dir;
    std::size_t profiles = 0;
    std::size_t devices = 0;
    explicit StoredLibrary(std::size_t n) : profiles(n) {
        std::string tmpl = (std::filesystem::temp_directory_path() / "remote-startup-bench-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) std::abort();
        dir = tmpl;
        platform::StoreOptions o;
        o.location.database = db();
        o.warn = [](std::string_view) {};
        auto store = platform::DocumentStore::open(o);
        if (!store) std::abort();
        // One change per profile, as saving them one at a time makes.
        for (const auto& p : bench::large_library(n)) {
            devices += p.kind == doc::ConnectionKind::Velto ? 1 : 0;
            if (!library::write_profile((*store)->document(), p)) std::abort();
            if (!(*store)->document().commit()) std::abort();
        }
        store->reset();
        // A start without a snapshot replays every change (and writes the snapshot the next
        // ones read).
        std::filesystem::remove(platform::snapshot_path(db()));
        const auto t0 = Clock::now();
        store = platform::DocumentStore::open(o);
        if (!store) std::abort();
        replay_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    }
    double replay_ms = 0;
    ~StoredLibrary() {
        // A copy for profiling the binary by hand.
        if (const char* keep = std::getenv("REMOTE_STARTUP_KEEP_DB"); keep && *keep)
            std::filesystem::copy_file(db(), keep, std::filesystem::copy_options::overwrite_existing);
        std::filesystem::remove_all(dir);
    }
    std::filesystem::path db() const { return dir / "document.db"; }
};

const StoredLibrary& stored() {
    static const StoredLibrary lib(kProfiles);
    return lib;
}

const StoredLibrary& stored_empty() {
    static const StoredLibrary lib(0);
    return lib;
}

double process_cpu_ms() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

void BM_ReopenLibrary(benchmark::State& state) {
    const auto& lib = stored();
    double open_ms = 0, load_ms = 0, cpu_ms = 0;
    for (auto _ : state) {
        platform::StoreOptions o;
        o.location.database = lib.db();
        o.warn = [](std::string_view) {};
        const double cpu0 = process_cpu_ms();
        const auto t0 = Clock::now();
        auto store = platform::DocumentStore::open(std::move(o));
        const auto t1 = Clock::now();
        if (!store) state.SkipWithError("the store did not open");
        const auto profiles = library::load_profiles((*store)->document());
        load_ms += std::chrono::duration<double, std::milli>(Clock::now() - t1).count();
        cpu_ms += process_cpu_ms() - cpu0;
        open_ms += std::chrono::duration<double, std::milli>(t1 - t0).count();
        if (profiles.size() != kProfiles) state.SkipWithError("profiles missing");
        state.PauseTiming();  // closing the store is not part of a start
        store->reset();
        state.ResumeTiming();
    }
    state.counters["open_ms"] = open_ms / static_cast<double>(state.iterations());
    state.counters["load_ms"] = load_ms / static_cast<double>(state.iterations());
    state.counters["reopen_cpu_ms"] = cpu_ms / static_cast<double>(state.iterations());
    state.counters["devices"] = static_cast<double>(lib.devices);
    state.counters["first_replay_ms"] = lib.replay_ms;
    state.counters["snapshot_MB"] =
        std::filesystem::exists(platform::snapshot_path(lib.db()))
            ? static_cast<double>(std::filesystem::file_size(platform::snapshot_path(lib.db()))) / 1e6
            : 0.0;
    state.SetLabel("goal <= 100 ms");
}
BENCHMARK(BM_ReopenLibrary)->Unit(benchmark::kMillisecond)->Iterations(5);

// "<cpu microseconds> <monotonic nanoseconds>" as the probe wrote them.
struct FirstFrame {
    double cpu_ms = 0;
    Clock::time_point at;
};
std::optional<FirstFrame> read_probe(const std::string& path) {
    std::ifstream in(path);
    long long cpu_us = 0, mono_ns = 0;
    if (!(in >> cpu_us >> mono_ns)) return std::nullopt;
    return FirstFrame{static_cast<double>(cpu_us) / 1e3, Clock::time_point(std::chrono::nanoseconds(mono_ns))};
}

void BM_StartToFirstFrame(benchmark::State& state) {
    const auto& lib = state.range(0) == 0 ? stored_empty() : stored();
    const std::string png = (lib.dir / "first.png").string();
    const std::string probe = (lib.dir / "first-frame").string();
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    setenv("VELTO_REMOTE_DOCUMENT", lib.db().c_str(), 1);
    unsetenv("VELTO_REMOTE_SYNC_DIR");
    // Only the child runs with these: the bench process has started already.
    setenv("LD_PRELOAD", REMOTE_FIRST_FRAME_PROBE_LIB, 1);
    setenv("REMOTE_FIRST_FRAME_PROBE", probe.c_str(), 1);
    double cpu_ms = 0, wall_ms = 0, frame_cpu_ms = 0, frame_wall_ms = 0;
    int runs = 0;
    for (auto _ : state) {
        std::filesystem::remove(probe);
        const char* argv[] = {REMOTE_BINARY, "--screenshot", png.c_str(), "--size", "1280x800", nullptr};
        const auto t0 = Clock::now();
        pid_t pid = 0;
        if (posix_spawn(&pid, REMOTE_BINARY, nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
            state.SkipWithError("cannot start the binary");
            break;
        }
        int status = 0;
        rusage usage{};
        ::wait4(pid, &status, 0, &usage);
        wall_ms += std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("the binary failed");
        const auto frame = read_probe(probe);
        if (!frame) {
            state.SkipWithError("the probe saw no first frame");
            break;
        }
        frame_cpu_ms += frame->cpu_ms;
        frame_wall_ms += std::chrono::duration<double, std::milli>(frame->at - t0).count();
        auto ms = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) * 1e3 + tv.tv_usec / 1e3; };
        cpu_ms += ms(usage.ru_utime) + ms(usage.ru_stime);
        ++runs;
    }
    unsetenv("LD_PRELOAD");
    const double n = std::max(runs, 1);
    state.counters["first_frame_cpu_ms"] = frame_cpu_ms / n;
    state.counters["first_frame_wall_ms"] = frame_wall_ms / n;
    state.counters["process_cpu_ms"] = cpu_ms / n;
    state.counters["process_wall_ms"] = wall_ms / n;
    state.counters["profiles"] = static_cast<double>(lib.profiles);
    state.SetLabel(state.range(0) == 0 ? "reference: empty library" : "goal: first_frame_cpu_ms <= 300");
}
BENCHMARK(BM_StartToFirstFrame)->Arg(0)->Arg(kProfiles)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

// The heap is set up as the program sets up its own, so that a reopen here costs what it costs
// in the program.
int main(int argc, char** argv) {
    remote::app::prepare_heap();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
