// Feed throughput of TerminalScreen on five 64 MiB streams, and libvterm's on the same
// bytes in the same run; the cost of scrolling a region against the screen's size and the
// rows a region scroll touches; the memory of a full scrollback. Prints the ratios at the end.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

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
        bench::plain_ascii_stream(bench::kStreamBytes),   bench::coloured_listing_stream(bench::kStreamBytes),
        bench::redraw_stream(bench::kStreamBytes),        bench::region_scroll_stream(bench::kStreamBytes),
        bench::editor_scroll_stream(bench::kStreamBytes),
    };
    return streams[which];
}

const char* const kStreamNames[] = {"plain_ascii", "coloured", "redraw", "region_scroll", "editor_scroll"};
constexpr int kStreamCount = 5;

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

// A screen of `columns` x `rows` with every cell written.
TerminalScreen filled_screen(std::size_t columns, std::size_t rows) {
    TerminalScreen screen(columns, rows);
    std::string text;
    for (std::size_t r = 0; r < rows; ++r) {
        text += "\x1b[" + std::to_string(r + 1) + ";1H";
        for (std::size_t c = 0; c < columns; ++c) {
            text += static_cast<char>('a' + (r + c) % 26);
        }
    }
    screen.feed(text);
    return screen;
}

// Scrolling a ten-row region, one line at a time with a short line written into each new
// row, on screens of one width and growing heights: the cost per scroll must not grow
// with the rows outside the region. Arguments: columns, rows.
void BM_RegionScroll(benchmark::State& state) {
    const auto columns = static_cast<std::size_t>(state.range(0));
    const auto rows = static_cast<std::size_t>(state.range(1));
    TerminalScreen screen = filled_screen(columns, rows);
    const std::size_t top = rows / 2 - 5;  // 0-based; the region is rows top..top + 9
    screen.feed(fmt::format("\x1b[{};{}r\x1b[{};1H", top + 1, top + 10, top + 10));
    std::string scrolls;
    constexpr int kScrolls = 1000;
    for (int i = 0; i < kScrolls; ++i) {
        scrolls += "\nnew line\r";
    }
    for (auto _ : state) {
        screen.feed(scrolls);
        benchmark::DoNotOptimize(screen.cell(top, 0));
    }
    state.SetItemsProcessed(state.iterations() * kScrolls);  // items: scrolls
}
BENCHMARK(BM_RegionScroll)->Args({200, 24})->Args({200, 80})->Args({200, 1000})->Unit(benchmark::kMicrosecond);

// The rows one scroll of a region touches, seen from outside: every row's storage address
// and cells before and after a line feed at the bottom of rows 31..50 of a full 250 x 80
// screen. Inside the region only row indices move and one row of cells is blanked; outside
// it nothing may change.
void BM_RegionScrollRowsTouched(benchmark::State& state) {
    constexpr std::size_t kColumns = 250;
    constexpr std::size_t kRows = 80;
    constexpr std::size_t kTop = 30;
    constexpr std::size_t kBottom = 49;
    std::size_t rewritten = 0;
    std::size_t moved = 0;
    std::size_t outside = 0;
    for (auto _ : state) {
        TerminalScreen screen = filled_screen(kColumns, kRows);
        screen.feed(fmt::format("\x1b[{};{}r\x1b[{};1H", kTop + 1, kBottom + 1, kBottom + 1));
        std::map<const TerminalCell*, std::vector<TerminalCell>> storage;  // row storage -> cells
        std::vector<const TerminalCell*> address(kRows);
        for (std::size_t r = 0; r < kRows; ++r) {
            address[r] = &screen.cell(r, 0);
            storage[address[r]].assign(address[r], address[r] + kColumns);
        }
        screen.feed("\n");
        rewritten = moved = outside = 0;
        for (const auto& [at, cells] : storage) {
            rewritten += std::memcmp(at, cells.data(), kColumns * sizeof(TerminalCell)) != 0 ? 1 : 0;
        }
        for (std::size_t r = 0; r < kRows; ++r) {
            const bool inside = r >= kTop && r <= kBottom;
            const bool changed = &screen.cell(r, 0) != address[r] || std::memcmp(address[r], storage[address[r]].data(),
                                                                                 kColumns * sizeof(TerminalCell)) != 0;
            (inside ? moved : outside) += changed ? 1 : 0;
        }
    }
    state.counters["rows_rewritten"] = static_cast<double>(rewritten);
    state.counters["rows_moved"] = static_cast<double>(moved);
    state.counters["outside_changed"] = static_cast<double>(outside);
    std::printf(
        "region scroll of rows %zu..%zu on %zu x %zu: rows of cells rewritten %zu, region rows re-indexed %zu, "
        "rows outside the region changed %zu (goal: 0)\n",
        kTop + 1, kBottom + 1, kColumns, kRows, rewritten, moved, outside);
}
BENCHMARK(BM_RegionScrollRowsTouched)->Iterations(1);

// Bytes allocated and not freed, the large blocks malloc maps on their own included.
std::size_t heap_in_use() {
    const auto info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
}

// The heap a screen of 200 x 50 holds after 10,050 lines of 200 columns scrolled through it
// (10,000 of them kept as scrollback, when the screen keeps one). Lines alternate between
// plain text and text with a few colour runs, as a build log does.
template <typename Screen>
void measure_scrollback(benchmark::State& state) {
    if constexpr (requires(const Screen& s) { s.scrollback().size(); }) {
        constexpr std::size_t kColumns = 200;
        constexpr std::size_t kLines = 10'050;
        std::string text;
        for (std::size_t line = 0; line < kLines; ++line) {
            std::string body(kColumns, ' ');
            for (std::size_t c = 0; c < kColumns; ++c) {
                body[c] = static_cast<char>(0x21 + (line * 7 + c * 13) % 94);
            }
            if (line % 2 == 0) {
                text += body;
            } else {
                text += "\x1b[1;31m" + body.substr(0, 40) + "\x1b[m" + body.substr(40, 100) + "\x1b[38;5;244m" +
                        body.substr(140) + "\x1b[m";
            }
            text += "\r\n";
        }
        double megabytes = 0;
        std::size_t kept = 0;
        for (auto _ : state) {
            const std::size_t before = heap_in_use();
            auto screen = std::make_unique<Screen>(kColumns, 50);
            feed_in_chunks(text, [&](std::string_view chunk) { screen->feed(chunk); });
            megabytes = static_cast<double>(heap_in_use() - before) / 1e6;
            kept = screen->scrollback().size();
        }
        state.counters["heap_MB"] = megabytes;
        state.counters["lines_kept"] = static_cast<double>(kept);
        std::printf(
            "scrollback: %zu lines of %zu columns kept, screen and scrollback %.1f MB on the heap (goal <= 40)\n", kept,
            kColumns, megabytes);
    } else {
        state.SkipWithError("this screen keeps no scrollback: there is nothing to measure yet");
    }
}

void BM_Scrollback10k(benchmark::State& state) {
    measure_scrollback<TerminalScreen>(state);
}
BENCHMARK(BM_Scrollback10k)->Iterations(1)->Unit(benchmark::kMillisecond);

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
    std::printf(
        "\nthroughput in MB/s (goal: plain >= 400; coloured, redraw, region_scroll and editor_scroll >= 3x "
        "libvterm)\n");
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
