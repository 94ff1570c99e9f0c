// A full paint of the connection list into an offscreen image at 1280 x 800: the sample
// library, and a library of 5,000 profiles of which only the visible rows are drawn
// (goal for both: 3 ms median or less).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "app/remote_app.h"
#include "doc/sample_library.h"
#include "large_library.h"
#include "platform/qt/image_canvas.h"

namespace {

using namespace remote;

void paint_list(benchmark::State& state, std::vector<doc::ConnectionProfile> profiles) {
    app::RemoteApp record(std::move(profiles), doc::sample_devices());
    record.library_loaded = true;
    record.set_reduce_motion(true);
    record.layout({0, 0, 1280, 800}, {0, 0});
    platform::qt::ImageCanvas image(1280, 800);
    // The first paint loads the fonts; measure the steady state.
    record.paint(image.canvas());
    image.finish();
    for (auto _ : state) {
        record.paint(image.canvas());
        image.finish();  // ends the painter, so all drawing has reached the image
    }
    if (const char* path = std::getenv("REMOTE_UI_PAINT_PNG"); path != nullptr && *path != '\0') {
        image.save_png(path + std::to_string(record.profiles.size()) + ".png");
    }
}

void BM_PaintSampleList(benchmark::State& state) {
    paint_list(state, doc::sample_profiles());
}
BENCHMARK(BM_PaintSampleList)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_PaintLargeList(benchmark::State& state) {
    paint_list(state, bench::large_library(static_cast<std::size_t>(state.range(0))));
}
BENCHMARK(BM_PaintLargeList)->Arg(5000)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
