#pragma once
// A record laid out at a given size and painted on a recording canvas, and small queries
// over what was drawn and which regions were registered.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/remote_app.h"
#include "platform/recording_canvas.h"
#include "platform/theme.h"
#include "ui/frame.h"

namespace remote::ui::test {

using platform::DrawCall;
using platform::Rect;
using state::IntentCode;
using state::UiIntent;

inline const platform::Colors& colors() {
    return platform::Colors::dark();
}

inline doc::ConnectionProfile profile(std::string name, doc::ConnectionKind kind = doc::ConnectionKind::Ssh,
                                      std::string host = "host.example.net") {
    doc::ConnectionProfile p{.id = doc::Uuid::new_v4(),
                             .name = std::move(name),
                             .host = std::move(host),
                             .port = doc::default_port(kind),
                             .kind = kind};
    if (kind == doc::ConnectionKind::Velto) p.auth = doc::AuthMethod::DeviceIdentity;
    return p;
}

// A record whose flap has settled (reduce motion), laid out at width x height.
inline std::unique_ptr<app::RemoteApp> make_app(std::vector<doc::ConnectionProfile> profiles, double width,
                                                double height, std::optional<bool> navigation = std::nullopt) {
    auto a = std::make_unique<app::RemoteApp>(std::move(profiles), std::vector<doc::DiscoveredDevice>{});
    a->chrome.layout_override = navigation;
    a->set_reduce_motion(true);
    a->layout({0, 0, width, height}, {0, 0});
    return a;
}

inline platform::RecordingCanvas paint(app::RemoteApp& a) {
    platform::RecordingCanvas canvas;
    a.paint(canvas);
    return canvas;
}

inline std::optional<Rect> region_of(const app::RemoteApp& a, const UiIntent& intent) {
    for (const auto& r : a.chrome.hit_regions) {
        if (r.intent == intent) return r.rect;
    }
    return std::nullopt;
}

inline std::size_t count_regions(const app::RemoteApp& a, IntentCode code) {
    std::size_t n = 0;
    for (const auto& r : a.chrome.hit_regions) n += r.intent.code == code ? 1 : 0;
    return n;
}

inline platform::Point text_at(const platform::RecordingCanvas& canvas, std::string_view text) {
    const DrawCall* call = canvas.find_text(text);
    EXPECT_NE(call, nullptr) << "no text \"" << text << "\"";
    return call != nullptr ? platform::Point{call->rect.x0, call->rect.y0} : platform::Point{-1, -1};
}

// The first shape call of `kind` whose bounds are exactly `rect`.
inline const DrawCall* shape_at(const platform::RecordingCanvas& canvas, DrawCall::Kind kind, Rect rect) {
    for (const auto& call : canvas.calls()) {
        if (call.kind == kind && call.rect == rect) return &call;
    }
    return nullptr;
}

}  // namespace remote::ui::test
