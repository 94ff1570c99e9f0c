// The form drawn by the real raster painter, one kind after another. With REMOTE_FORM_PNG_DIR
// set, each frame is also written there as a PNG for review.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "app/intents.h"
#include "app/startup.h"
#include "platform/document/document.h"
#include "platform/qt/image_canvas.h"
#include "platform/theme.h"

namespace remote::ui {
namespace {

std::uint32_t argb(platform::Color c) {
    return 0xFF000000U | (std::uint32_t{c.red8()} << 16) | (std::uint32_t{c.green8()} << 8) | c.blue8();
}

TEST(FormRender, EachKindPaintsItsSelectedSegmentAndItsOwnBlocks) {
    const auto& colors = platform::Colors::dark();
    platform::Document doc(platform::random_actor_id());
    const struct {
        const char* name;
        void (*open)(app::RemoteApp&, platform::Document&);
        int selected_segment;   // -1: none (legacy RDP)
        platform::Point probe;  // a point that only this kind fills
        platform::Color probe_color;
    } rows[] = {
        {"ssh",
         [](app::RemoteApp& a, platform::Document&) { app::open_new_form(a); },
         0,
         {540, 426},
         colors.accent},  // Password selected, left half of the auth band
        {"vnc",
         [](app::RemoteApp& a, platform::Document&) {
             app::open_new_form(a);
             app::set_draft_kind(a, doc::ConnectionKind::Vnc);
         },
         1,
         {900, 426},
         colors.accent},  // the one auth segment spans the column
        {"velto",
         [](app::RemoteApp& a, platform::Document&) {
             app::open_new_form(a);
             app::set_draft_kind(a, doc::ConnectionKind::Velto);
         },
         2,
         {700, 200},
         colors.surface_sunken},  // a device row
        {"rdp",
         [](app::RemoteApp& a, platform::Document& d) {
             const auto it = std::find_if(a.profiles.begin(), a.profiles.end(),
                                          [](const auto& p) { return p.kind == doc::ConnectionKind::Rdp; });
             app::apply_intent(a, state::UiIntent::for_profile(state::IntentCode::EditConnection, it->id), d);
         },
         -1,
         {400, 152},
         blend_over(colors.warning.with_alpha(0.12), colors.background)},  // the note
    };
    const char* dir = std::getenv("REMOTE_FORM_PNG_DIR");
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto a = app::sample_app();
        a->set_reduce_motion(true);
        a->layout({0, 0, 1280, 800}, {0, 0});
        row.open(*a, doc);
        platform::qt::ImageCanvas image(1280, 800);
        a->paint(image.canvas());
        image.finish();
        for (int i = 0; i < 3; ++i) {
            const int x = 392 + 93 + 187 * i;  // segment centres, clear of the label
            const std::uint32_t want = i == row.selected_segment ? argb(colors.accent) : argb(colors.surface_sunken);
            EXPECT_EQ(image.pixel(x, 100), want) << "segment " << i;
        }
        const auto got = image.pixel(static_cast<int>(row.probe.x), static_cast<int>(row.probe.y));
        EXPECT_NEAR(static_cast<int>(got & 0xFF), static_cast<int>(argb(row.probe_color) & 0xFF), 2);
        EXPECT_NEAR(static_cast<int>((got >> 8) & 0xFF), static_cast<int>((argb(row.probe_color) >> 8) & 0xFF), 2);
        EXPECT_NEAR(static_cast<int>((got >> 16) & 0xFF), static_cast<int>((argb(row.probe_color) >> 16) & 0xFF), 2);
        if (dir != nullptr && *dir != '\0') image.save_png(std::string(dir) + "/form-" + row.name + ".png");
    }
}

}  // namespace
}  // namespace remote::ui
