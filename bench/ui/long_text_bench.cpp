// Frames with text far past every field's limit, at 1280 x 800: the list and the edit form of a
// profile another replica named with 1 MiB, and 1 MiB pasted into the form's name field (goal
// for every frame: 8 ms or less).
#include <benchmark/benchmark.h>

#include <string>

#include "app/intents.h"
#include "app/remote_app.h"
#include "doc/sample_library.h"
#include "platform/clipboard.h"
#include "platform/document/document.h"
#include "platform/qt/image_canvas.h"

namespace {

using namespace remote;

constexpr std::size_t kHuge = 1u << 20;

struct Screen {
    app::RemoteApp record;
    platform::Document doc{platform::random_actor_id()};
    platform::qt::ImageCanvas image{1280, 800};
    doc::Uuid huge_id;

    Screen() : record(doc::sample_profiles(), doc::sample_devices()) {
        doc::ConnectionProfile huge = record.profiles.front();
        huge.id = doc::Uuid::new_v4();
        huge.name = std::string(kHuge, 'x');
        huge_id = huge.id;
        record.profiles.insert(record.profiles.begin(), std::move(huge));
        record.library_loaded = true;
        record.set_reduce_motion(true);
        record.layout({0, 0, 1280, 800}, {0, 0});
        frame();  // fonts load on the first paint
    }
    void frame() {
        record.paint(image.canvas());
        image.finish();
    }
    void edit_huge() {
        app::apply_intent(record, state::UiIntent::for_profile(state::IntentCode::EditConnection, huge_id), doc);
    }
};

// The list with the profile among the others: its name is shown cut with an ellipsis.
void BM_ListWithHugeName(benchmark::State& state) {
    Screen s;
    for (auto _ : state) s.frame();
}
BENCHMARK(BM_ListWithHugeName)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

// Opening its edit form: the name is copied into the draft and the field, and the first frame
// lays it out.
void BM_OpenFormOfHugeName(benchmark::State& state) {
    Screen s;
    for (auto _ : state) {
        state.PauseTiming();
        app::apply_intent(s.record, state::UiIntent::plain(state::IntentCode::ShowList), s.doc);
        state.ResumeTiming();
        s.edit_huge();
        s.frame();
    }
    if (s.record.form.draft.name.size() != kHuge) state.SkipWithError("the form did not load the name");
}
BENCHMARK(BM_OpenFormOfHugeName)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

// Every later frame of that form (the problems line names the long name).
void BM_FormOfHugeName(benchmark::State& state) {
    Screen s;
    s.edit_huge();
    s.frame();
    for (auto _ : state) s.frame();
}
BENCHMARK(BM_FormOfHugeName)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

// Ctrl+V with 1 MiB on the clipboard into the focused name field of a new form: refused whole,
// with a notice, and the frame painted.
void BM_PasteHugeTextIntoName(benchmark::State& state) {
    Screen s;
    app::apply_intent(s.record, state::UiIntent::plain(state::IntentCode::NewConnection), s.doc);
    platform::clipboard().set_text(std::string(kHuge, 'y'));
    const platform::KeyEvent paste{platform::LogicalKey::character_key("v"), "", std::nullopt, true};
    const platform::Modifiers control{.control = true};
    for (auto _ : state) {
        s.record.handle_event(paste, control, 1.0, s.doc);
        s.frame();
    }
    if (!s.record.form.draft.name.empty() || !s.record.chrome.notice) state.SkipWithError("the paste was not refused");
}
BENCHMARK(BM_PasteHugeTextIntoName)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
