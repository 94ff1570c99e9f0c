/*
 * Builds paths for the canvas and word-wraps text on top of the backend's measure_text and
 * draw_text. Path records move, line and close steps in order, and each call returns the path so
 * steps can be chained. draw_text_wrapped asks wrap_text for the lines, then draws them one line
 * height apart.
 */
#include "platform/canvas.h"

namespace remote::platform {

Path& Path::move_to(Point p) {
    elements_.push_back({PathElement::Kind::MoveTo, p});
    return *this;
}

Path& Path::line_to(Point p) {
    elements_.push_back({PathElement::Kind::LineTo, p});
    return *this;
}

Path& Path::close() {
    // Close carries no point of its own; a default point fills the element.
    elements_.push_back({PathElement::Kind::Close, {}});
    return *this;
}

// Breaks only at single spaces, so runs of spaces collapse: "a  b" becomes the words "a" and "b".
// A word wider than max_width is kept whole on its own line, because a line is only broken when it
// already holds a word.
std::vector<std::string> Canvas::wrap_text(std::string_view text, const TextStyle& style, double max_width) {
    std::vector<std::string> lines;
    std::string line;
    std::size_t pos = 0;
    // The loop runs while pos <= size so the last word, which ends at the text's end and not at a
    // space, is still read; pos becomes size + 1 after it.
    while (pos <= text.size()) {
        std::size_t end = text.find(' ', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view word = text.substr(pos, end - pos);
        if (!word.empty()) {
            std::string candidate = line.empty() ? std::string(word) : line + " " + std::string(word);
            if (!line.empty() && measure_text(candidate, style) > max_width) {
                lines.push_back(std::move(line));
                line = std::string(word);
            } else {
                line = std::move(candidate);
            }
        }
        pos = end + 1;
    }
    // Empty or all-space text still yields one empty line, so draw_text_wrapped reports the height
    // of one line for it.
    if (!line.empty() || lines.empty()) lines.push_back(std::move(line));
    return lines;
}

double Canvas::draw_text_wrapped(Point top_left, std::string_view text, const TextStyle& style, Color c,
                                 double max_width) {
    const double pitch = line_height(style);
    double y = top_left.y;
    for (const auto& line : wrap_text(text, style, max_width)) {
        draw_text({top_left.x, y}, line, style, c);
        y += pitch;
    }
    // The height used is the line count times the line height; for example, 3 lines at a pitch of
    // 16 give 48.
    return y - top_left.y;
}

}  // namespace remote::platform
