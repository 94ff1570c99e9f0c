#pragma once
// The connection list screen: heading with counts, the new-connection button, the search box
// and one card per visible profile; plus the texts and scrolling other screens reuse.
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/canvas.h"
#include "state/app_state.h"

namespace remote::ui {

// "user@host:port" for SSH, "host:port" for VNC and RDP (no ":0"), "Velto device " and the
// short endpoint id for devices.
std::string connection_target_text(const doc::ConnectionProfile& profile);

// The first 12 characters, followed by "…" when the text is longer.
std::string short_endpoint_id(std::string_view text);

// The list's vertical metrics for the current layout.
struct ListMetrics {
    double top = 0.0;         // where rows start (clip top)
    double bottom = 0.0;      // content bottom (clip bottom)
    double row_height = 0.0;  // 116 for tall rows, 72 otherwise
    double pitch() const { return row_height + 10.0; }
};
ListMetrics list_metrics(const state::AppState& app);

// Adjusts `list_scroll` (and its limit) so that row `index` of `count` rows is fully shown.
void scroll_into_view(state::AppState& app, std::size_t index, std::size_t count);

void paint_list(state::AppState& app, platform::Canvas& canvas);

}  // namespace remote::ui
