/*
 * Provides the process-local clipboard and the switch that selects which clipboard clipboard()
 * returns: a board passed to install_clipboard while one is set, the local one otherwise.
 */
#include "platform/clipboard.h"

namespace remote::platform {

namespace {

class LocalClipboard final : public Clipboard {
public:
    std::string text() override { return text_; }
    void set_text(const std::string& text) override {
        text_ = text;
        // Only the clipboard text bumps the change count; setting the selection leaves it
        // unchanged.
        ++changes_;
    }
    std::string selection_text() override { return selection_; }
    void set_selection_text(const std::string& text) override { selection_ = text; }
    std::uint64_t change_count() override { return changes_; }

private:
    std::uint64_t changes_ = 0;
    std::string text_;
    std::string selection_;
};

LocalClipboard& local_clipboard() {
    // Created on first use and kept for the rest of the process.
    static LocalClipboard board;
    return board;
}

// Not owned; null selects the local board.
Clipboard* installed = nullptr;

}  // namespace

Clipboard& clipboard() {
    return installed != nullptr ? *installed : local_clipboard();
}

void install_clipboard(Clipboard* board) {
    installed = board;
}

}  // namespace remote::platform
