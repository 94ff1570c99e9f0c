// One character typed into the search box with 10,000 saved connections, from the key event
// to the painted frame at 1280 x 800 (goal: 8 ms or less).
#include <benchmark/benchmark.h>

#include <string>

#include "app/remote_app.h"
#include "doc/sample_library.h"
#include "large_library.h"
#include "platform/document/document.h"
#include "platform/qt/image_canvas.h"

namespace {

using namespace remote;

// Types `typed` into a search box that holds `before`, then paints the frame.
void type_into_search(benchmark::State& state, const std::string& before, const std::string& typed) {
    app::RemoteApp record(bench::large_library(10'000), doc::sample_devices());
    record.library_loaded = true;
    record.set_reduce_motion(true);
    record.layout({0, 0, 1280, 800}, {0, 0});
    platform::Document doc(platform::random_actor_id());
    platform::qt::ImageCanvas image(1280, 800);
    const platform::KeyEvent key{platform::LogicalKey::character_key(typed), "", typed, true};
    const platform::Modifiers none;

    const auto reset = [&] {
        record.list.search = before;
        record.inputs[0].set_text(before);
        record.chrome.focused_field = state::FormField::Search;
    };
    reset();
    record.paint(image.canvas());  // fonts load on the first paint
    image.finish();
    for (auto _ : state) {
        state.PauseTiming();
        reset();
        state.ResumeTiming();
        record.handle_event(key, none, 1.0, doc);
        record.paint(image.canvas());
        image.finish();
    }
    if (record.list.search != before + typed) state.SkipWithError("the key did not reach the search box");
}

// The first character: nearly every profile still matches and the whole list is sorted.
void BM_TypeFirstCharacter(benchmark::State& state) {
    type_into_search(state, "", "h");
}
BENCHMARK(BM_TypeFirstCharacter)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

// A character that narrows an existing query.
void BM_TypeNarrowingCharacter(benchmark::State& state) {
    type_into_search(state, "host-12", "3");
}
BENCHMARK(BM_TypeNarrowingCharacter)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
