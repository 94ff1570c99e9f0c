// One frame of a focused text field holding a long text, painted into an offscreen image with
// the real fonts: the field's text as the document or a paste left it, after a change (the
// first frame of a new text) and while unchanged (every later frame), a 1 MiB paste, and
// deleting at the end of a 1 MiB text. Goal: 8 ms or less per frame at any length.
#include <benchmark/benchmark.h>

#include <string>

#include "platform/clipboard.h"
#include "platform/qt/image_canvas.h"
#include "platform/text_input.h"
#include "platform/theme.h"

namespace {

using namespace remote;
using platform::Rect;

constexpr Rect kField{100.0, 200.0, 636.0, 240.0};  // the form's name input at 1280 x 800

// A name-like text of `n` characters: words of mixed widths, some of them not ASCII.
std::string long_text(std::size_t n) {
    static constexpr std::string_view kWords[] = {"build ", "Box ", "caf\xC3\xA9 ", "lab-7 ", "\xC3\x84rger "};
    std::string out;
    std::size_t chars = 0;
    for (std::size_t i = 0; chars < n; ++i) {
        const std::string_view word = kWords[i % std::size(kWords)];
        for (std::size_t b = 0; b < word.size() && chars < n; ++b) {
            out += word[b];
            if ((static_cast<unsigned char>(word[b]) & 0xC0) != 0xC0) ++chars;  // a lead byte counts at its end
        }
    }
    return out;
}

// Every frame after the text changed: the field has to lay the new text out.
void BM_FirstFrameOfNewText(benchmark::State& state) {
    const std::string text = long_text(static_cast<std::size_t>(state.range(0)));
    platform::qt::ImageCanvas image(1280, 800);
    auto input = platform::TextInput::local(1);
    input.draw(image.canvas(), kField, true, platform::Colors::dark());  // loads the fonts
    image.finish();
    for (auto _ : state) {
        input.set_text(text);
        input.draw(image.canvas(), kField, true, platform::Colors::dark());
        image.finish();
    }
    state.counters["chars"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_FirstFrameOfNewText)->Arg(1000)->Arg(8000)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->MinTime(0.2);

// The same text painted again, as every frame of an open form repaints it.
void BM_FrameOfUnchangedText(benchmark::State& state) {
    platform::qt::ImageCanvas image(1280, 800);
    auto input = platform::TextInput::local(1);
    input.set_text(long_text(static_cast<std::size_t>(state.range(0))));
    input.draw(image.canvas(), kField, true, platform::Colors::dark());
    image.finish();
    for (auto _ : state) {
        input.draw(image.canvas(), kField, true, platform::Colors::dark());
        image.finish();
    }
}
BENCHMARK(BM_FrameOfUnchangedText)->Arg(1000)->Arg(8000)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->MinTime(0.2);

// 1 MiB pasted into a field without a limit (every field of the program has one; this is the
// layout's own cost), and the frame painted.
void BM_PasteIntoUnlimitedField(benchmark::State& state) {
    platform::clipboard().set_text(long_text(1 << 20));
    platform::qt::ImageCanvas image(1280, 800);
    auto input = platform::TextInput::local(1);
    input.draw(image.canvas(), kField, true, platform::Colors::dark());
    image.finish();
    const platform::KeyEvent paste{platform::LogicalKey::character_key("v"), "", std::nullopt, true};
    for (auto _ : state) {
        input.set_text("");
        input.handle_event(paste, platform::Modifiers{.control = true}, {});
        input.draw(image.canvas(), kField, true, platform::Colors::dark());
        image.finish();
    }
    if (input.text().size() < (1u << 20)) state.SkipWithError("the paste did not arrive");
}
BENCHMARK(BM_PasteIntoUnlimitedField)->Unit(benchmark::kMillisecond)->MinTime(0.2);

// Backspace at the end of a 1 MiB text, and the frame painted: every frame a change.
void BM_BackspaceInHugeText(benchmark::State& state) {
    platform::qt::ImageCanvas image(1280, 800);
    auto input = platform::TextInput::local(1);
    input.set_text(long_text(1 << 20));
    const platform::KeyEvent backspace{platform::LogicalKey::named_key(platform::NamedKey::Backspace), "", std::nullopt,
                                       true};
    for (auto _ : state) {
        input.handle_event(backspace, {}, {});
        input.draw(image.canvas(), kField, true, platform::Colors::dark());
        image.finish();
    }
}
BENCHMARK(BM_BackspaceInHugeText)->Unit(benchmark::kMillisecond)->MinTime(0.2);

}  // namespace

BENCHMARK_MAIN();
