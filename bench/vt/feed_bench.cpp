// Feed throughput of TerminalScreen on four 64 MiB streams, and libvterm's on the same
// bytes in the same run. Prints the ratios at the end.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>

#include "streams.h"
#include "vt/terminal_screen.h"

#ifdef REMOTE_BENCH_VTERM
#include <vterm.h>
#endif

namespace {

using namespace remote::vt;

// Output arrives from the SSH worker in chunks of about this size.
constexpr std::size_t kChunk = 16 * 1024;

const std::string& stream(int which) {
    static const std::string streams[] = {
        bench::plain_ascii_stream(bench::kStreamBytes),
        bench::coloured_listing_stream(bench::kStreamBytes),
        bench::redraw_stream(bench::kStreamBytes),
        bench::region_scroll_stream(bench::kStreamBytes),
    };
    return streams[which];
}

const char* const kStreamNames[] = {"plain_ascii", "coloured", "redraw", "region_scroll"};
constexpr int kStreamCount = 4;

template <typename Feed>
void feed_in_chunks(std::string_view data, Feed&& feed) {
    for (std::size_t at = 0; at < data.size(); at += kChunk) {
        feed(data.substr(at, std::min(kChunk, data.size() - at)));
    }
}

void BM_TerminalScreen(benchmark::State& state) {
    const std::string& data = stream(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        TerminalScreen screen(80, 24);
        feed_in_chunks(data, [&](std::string_view chunk) { screen.feed(chunk); });
        benchmark::DoNotOptimize(screen.cell(screen.cursor_row(), 0));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
    state.SetLabel(kStreamNames[state.range(0)]);
}

#ifdef REMOTE_BENCH_VTERM
void BM_Libvterm(benchmark::State& state) {
    const std::string& data = stream(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        VTerm* vt = vterm_new(24, 80);
        vterm_set_utf8(vt, 1);
        VTermScreen* screen = vterm_obtain_screen(vt);
        vterm_screen_reset(screen, 1);
        feed_in_chunks(data, [&](std::string_view chunk) { vterm_input_write(vt, chunk.data(), chunk.size()); });
        VTermPos pos;
        vterm_state_get_cursorpos(vterm_obtain_state(vt), &pos);
        benchmark::DoNotOptimize(pos);
        vterm_free(vt);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
    state.SetLabel(kStreamNames[state.range(0)]);
}
BENCHMARK(BM_Libvterm)->DenseRange(0, kStreamCount - 1)->Unit(benchmark::kMillisecond)->MinTime(1.0);
#endif
BENCHMARK(BM_TerminalScreen)->DenseRange(0, kStreamCount - 1)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// Clearing floods against plain text on the same grid: a screen that is already blank, or
// cleared again before anything was printed, must cost about what printing costs.
// Arguments: columns, rows, stream (0 plain text, 1 "ESC [ 2 J" repeated, 2 home and clear
// after each short line).
const std::string& clear_stream(int which) {
    static const std::string streams[] = {
        bench::plain_ascii_stream(std::size_t{4} << 20),
        [] {
            std::string s;
            while (s.size() < (std::size_t{4} << 20)) s += "\x1b[2J";
            return s;
        }(),
        [] {
            std::string s;
            while (s.size() < (std::size_t{4} << 20)) s += "\x1b[H\x1b[2Jprompt $ \x1b[2J\x1b[2J";
            return s;
        }(),
    };
    return streams[which];
}

void BM_Clear(benchmark::State& state) {
    const auto columns = static_cast<std::size_t>(state.range(0));
    const auto rows = static_cast<std::size_t>(state.range(1));
    const std::string& data = clear_stream(static_cast<int>(state.range(2)));
    TerminalScreen screen(columns, rows);
    for (auto _ : state) {
        feed_in_chunks(data, [&](std::string_view chunk) { screen.feed(chunk); });
        benchmark::DoNotOptimize(screen.cell(0, 0));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
    const char* names[] = {"plain", "clear_flood", "clear_after_line"};
    state.SetLabel(names[state.range(2)]);
}
BENCHMARK(BM_Clear)
    ->ArgsProduct({{80}, {24}, {0, 1, 2}})
    ->Args({500, 200, 0})
    ->Args({500, 200, 1})
    ->Args({500, 200, 2})
    ->Unit(benchmark::kMillisecond);

// Remembers each run's throughput so the ratios can be printed after the table.
class RatioReporter final : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> mb_per_s;

    // The run whose name starts with `prefix` (names carry options such as "/min_time:1.000").
    std::map<std::string, double>::const_iterator find(const std::string& prefix) const {
        const auto it = mb_per_s.lower_bound(prefix);
        return it != mb_per_s.end() && it->first.starts_with(prefix) ? it : mb_per_s.end();
    }

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            const auto it = run.counters.find("bytes_per_second");
            if (it != run.counters.end() && run.run_type == Run::RT_Iteration) {
                mb_per_s[run.benchmark_name()] = it->second.value / 1e6;
            }
        }
    }
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nthroughput in MB/s (goal: plain >= 400; coloured, redraw and region_scroll >= 3x libvterm)\n");
    for (int i = 0; i < kStreamCount; ++i) {
        const auto ours = reporter.find("BM_TerminalScreen/" + std::to_string(i));
        const auto theirs = reporter.find("BM_Libvterm/" + std::to_string(i));
        if (ours == reporter.mb_per_s.end()) {
            continue;
        }
        if (theirs != reporter.mb_per_s.end()) {
            std::printf("%-12s ours %8.1f   libvterm %7.1f   ratio %5.2fx\n", kStreamNames[i], ours->second,
                        theirs->second, ours->second / theirs->second);
        } else {
            std::printf("%-12s ours %8.1f\n", kStreamNames[i], ours->second);
        }
    }
    benchmark::Shutdown();
    return 0;
}
