// paint_terminal of a full 80 x 24 screen into an offscreen image (goal: 1 ms or less), and of
// a 250 x 80 screen filled by a flood of plain text, as a `cat` of a large file leaves it: the
// paint each frame of that flood costs the UI thread (goal for the whole frame: 4 ms).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "platform/qt/image_canvas.h"
#include "streams.h"
#include "vt/terminal_paint.h"
#include "vt/terminal_screen.h"

namespace {

using namespace remote;

// A screen as the redraw stream leaves it: every row full, several colour runs a row.
vt::TerminalScreen full_screen() {
    vt::TerminalScreen screen(80, 24);
    screen.feed(vt::bench::redraw_stream(64 * 1024));
    screen.feed("\x1b[H");
    for (int row = 0; row < 24; ++row) {
        for (int word = 0; word < 8; ++word) {
            screen.feed("\x1b[" + std::to_string(word % 2 == 0 ? 1 : 22) + ";" + std::to_string(31 + word % 7) +
                        "mcolumn" + std::to_string(word) + "  ");
        }
    }
    return screen;
}

void BM_PaintTerminalFullScreen(benchmark::State& state) {
    const vt::TerminalScreen screen = full_screen();
    const platform::Rect surface = platform::Rect::from_xywh(0, 0, 720, 540);
    platform::qt::ImageCanvas image(720, 540);
    // The first paint loads the fonts; measure the steady state.
    vt::paint_terminal(image.canvas(), surface, screen);
    for (auto _ : state) {
        vt::paint_terminal(image.canvas(), surface, screen);
        image.finish();  // ends the painter, so all drawing has reached the image
    }
    // REMOTE_VT_PAINT_PNG=file.png keeps the painted screen for a look at the grid.
    if (const char* path = std::getenv("REMOTE_VT_PAINT_PNG"); path != nullptr && *path != '\0') {
        image.save_png(path);
    }
}
BENCHMARK(BM_PaintTerminalFullScreen)->Unit(benchmark::kMicrosecond);

void BM_PaintTerminalFlood250x80(benchmark::State& state) {
    vt::TerminalScreen screen(250, 80);
    // base64 lines of 76 columns, as the SSH bench's flood sends them.
    std::string text;
    for (int line = 0; line < 200; ++line) {
        for (int c = 0; c < 76; ++c) text += static_cast<char>("AAAAQUFB"[(line + c) % 8]);
        text += "\r\n";
    }
    screen.feed(text);
    const int width = static_cast<int>(2 * vt::kTerminalInset + 250 * vt::kCellAdvance) + 1;
    const int height = static_cast<int>(2 * vt::kTerminalInset + 80 * vt::kLinePitch) + 1;
    const platform::Rect surface = platform::Rect::from_xywh(0, 0, width, height);
    platform::qt::ImageCanvas image(width, height);
    vt::paint_terminal(image.canvas(), surface, screen);
    for (auto _ : state) {
        vt::paint_terminal(image.canvas(), surface, screen);
        image.finish();
    }
}
BENCHMARK(BM_PaintTerminalFlood250x80)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
