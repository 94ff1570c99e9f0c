// Linked against `ui` alone (every object of it): building this proves the screens call
// nothing compiled into `app`, and that the state they draw needs nothing of it either.
#include "ui/frame.h"

int main(int argc, char** argv) {
    // Never true; it only makes the paint entry point a reachable symbol.
    if (argc > 1000) {
        auto* app = reinterpret_cast<remote::state::AppState*>(argv);
        remote::ui::paint_frame(*app, *reinterpret_cast<remote::platform::Canvas*>(argv));
    }
    return 0;
}
