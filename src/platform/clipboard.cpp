#include "platform/clipboard.h"

namespace remote::platform {

namespace {

class LocalClipboard final : public Clipboard {
public:
    std::string text() override { return text_; }
    void set_text(const std::string& text) override { text_ = text; }

private:
    std::string text_;
};

LocalClipboard& local_clipboard() {
    static LocalClipboard board;
    return board;
}

Clipboard* installed = nullptr;

}  // namespace

Clipboard& clipboard() {
    return installed != nullptr ? *installed : local_clipboard();
}

void install_clipboard(Clipboard* board) {
    installed = board;
}

}  // namespace remote::platform
