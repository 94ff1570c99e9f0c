#include "ui/style.h"

#include <vector>

#include "platform/utf8.h"

namespace remote::ui {

std::string fit_text(platform::Canvas& canvas, std::string_view text, const platform::TextStyle& style,
                     double max_width) {
    if (canvas.measure_text(text, style) <= max_width) return std::string(text);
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

}  // namespace remote::ui
