#pragma once
// The system clipboard as the widgets see it, and the primary selection (the text last
// selected, pasted with the middle button where the window system has one). The window layer
// installs the real ones; until then (and in tests) process-local ones serve.
#include <cstdint>
#include <string>

namespace remote::platform {

class Clipboard {
public:
    virtual ~Clipboard() = default;
    virtual std::string text() = 0;
    virtual void set_text(const std::string& text) = 0;
    virtual std::string selection_text() = 0;
    virtual void set_selection_text(const std::string& text) = 0;
    // Grows whenever the clipboard's text changes, from this program or another: cheap to
    // poll, so callers compare it at frame time and read `text` only when it moved.
    virtual std::uint64_t change_count() = 0;
};

// The clipboard in use. Never null.
Clipboard& clipboard();
// Installs `board` (not owned; must outlive its use). Null restores the process-local one.
void install_clipboard(Clipboard* board);

}  // namespace remote::platform
