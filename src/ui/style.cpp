#include "ui/style.h"

#include <vector>

#include "platform/utf8.h"

namespace remote::ui {

std::string fit_text(platform::Canvas& canvas, std::string_view text, const platform::TextStyle& style,
                     double max_width) {
    // No line shows more characters than this: a longer text (a name another replica made huge)
    // is cut before it is measured, so fitting it costs what fitting a short one does.
    constexpr std::size_t kMaxShownChars = 512;
    bool cut = false;
    for (std::size_t pos = 0, n = 0; pos < text.size(); ++n) {
        if (n == kMaxShownChars) {
            text = text.substr(0, pos);
            cut = true;
            break;
        }
        platform::utf8::next(text, pos);
    }
    if (!cut && canvas.measure_text(text, style) <= max_width) return std::string(text);
    constexpr std::string_view kEllipsis = "\u2026";
    const double room = max_width - canvas.measure_text(kEllipsis, style);
    if (room < 0.0) return {};
    // Character boundaries, then the longest prefix that fits, by bisection.
    std::vector<std::size_t> ends;
    for (std::size_t pos = 0; pos < text.size();) {
        platform::utf8::next(text, pos);
        ends.push_back(pos);
    }
    std::size_t lo = 0;  // number of characters known to fit
    std::size_t hi = ends.size();
    while (lo < hi) {
        const std::size_t mid = (lo + hi + 1) / 2;
        if (canvas.measure_text(text.substr(0, ends[mid - 1]), style) <= room) {
            lo = mid;
        } else {
            hi = mid - 1;
        }
    }
    std::string out(text.substr(0, lo == 0 ? 0 : ends[lo - 1]));
    out += kEllipsis;
    return out;
}

std::vector<std::string> wrap_lines(platform::Canvas& canvas, std::string_view text, const platform::TextStyle& style,
                                    double max_width) {
    std::vector<std::string> out;
    for (auto& line : canvas.wrap_text(text, style, max_width)) {
        if (canvas.measure_text(line, style) <= max_width) {
            out.push_back(std::move(line));
            continue;
        }
        // Break between characters: as many as fit on each line, at least one.
        std::string_view rest = line;
        while (!rest.empty()) {
            std::size_t end = 0;
            std::size_t pos = 0;
            while (pos < rest.size()) {
                std::size_t next = pos;
                platform::utf8::next(rest, next);
                if (end > 0 && canvas.measure_text(rest.substr(0, next), style) > max_width) break;
                end = pos = next;
            }
            out.emplace_back(rest.substr(0, end));
            rest.remove_prefix(end);
            while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
        }
    }
    return out;
}

double draw_wrapped(platform::Canvas& canvas, platform::Point top_left, std::string_view text,
                    const platform::TextStyle& style, platform::Color color, double max_width, double pitch) {
    const double step = pitch > 0.0 ? pitch : canvas.line_height(style);
    double y = top_left.y;
    for (const auto& line : wrap_lines(canvas, text, style, max_width)) {
        canvas.draw_text({top_left.x, y}, line, style, color);
        y += step;
    }
    return y - top_left.y;
}

}  // namespace remote::ui
