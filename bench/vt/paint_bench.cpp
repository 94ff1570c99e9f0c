// paint_terminal of a full 80 x 24 screen into an offscreen image (goal: 1 ms or less).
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

}  // namespace

BENCHMARK_MAIN();
