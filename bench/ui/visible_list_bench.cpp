// The list's filter and sort over a large library, as every paint and key press runs it.
#include <benchmark/benchmark.h>

#include "doc/profile.h"
#include "ui/visible_list.h"

namespace {

// Builds n profiles in host order. For n = 10000, (i * 7919) % n visits each number 0..9999 once,
// since 7919 shares no factor with 10000, so names are unique but shuffled against the hosts (i =
// 1 gives "Machine 7919 Node"). Every third profile ends in " Build".
std::vector<remote::doc::ConnectionProfile> library(std::size_t n) {
    using namespace remote::doc;
    static const char* groups[] = {"lab", "prod", "home", "work", ""};
    std::vector<ConnectionProfile> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(ConnectionProfile{
            .id = Uuid::new_v4(),
            .name = "Machine " + std::to_string((i * 7919) % n) + (i % 3 == 0 ? " Build" : " Node"),
            .host = "host-" + std::to_string(i) + ".example.net",
            .port = 22,
            .user = i % 2 == 0 ? "admin" : "ops",
            .kind = static_cast<ConnectionKind>(i % 4),
            .group = groups[i % 5],
            .favorite = i % 50 == 0,
        });
    }
    return out;
}

void BM_VisibleListWithQuery(benchmark::State& state) {
    const auto profiles = library(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto list = remote::ui::visible_list(profiles, "  Build ");
        // Keeps the result alive so each iteration really builds the list.
        benchmark::DoNotOptimize(list.data());
    }
    // Counts profiles scanned, 10000 per iteration here, so the reported rate is profiles per
    // second.
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_VisibleListWithQuery)->Arg(10000)->Unit(benchmark::kMillisecond);

// Same library with an empty query, to compare against the filtered case.
void BM_VisibleListEmptyQuery(benchmark::State& state) {
    const auto profiles = library(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto list = remote::ui::visible_list(profiles, "");
        benchmark::DoNotOptimize(list.data());
    }
}
BENCHMARK(BM_VisibleListEmptyQuery)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
