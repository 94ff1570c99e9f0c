#pragma once
// The system clipboard as the widgets see it. The window layer installs the real one;
// until then (and in tests) a process-local clipboard serves.
#include <string>

namespace remote::platform {

class Clipboard {
public:
    virtual ~Clipboard() = default;
    virtual std::string text() = 0;
    virtual void set_text(const std::string& text) = 0;
};

// The clipboard in use. Never null.
Clipboard& clipboard();
// Installs `board` (not owned; must outlive its use). Null restores the process-local one.
void install_clipboard(Clipboard* board);

}  // namespace remote::platform
