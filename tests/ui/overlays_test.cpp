#include <gtest/gtest.h>

#include "screen_support.h"
#include "ui/overlays.h"

namespace remote::ui::test {
namespace {

using namespace std::chrono_literals;
using Kind = state::PendingConfirmation::Kind;

TEST(Notice, BoxInTheBottomRightCornerWithoutRegions) {
    auto a = make_app({}, 1280, 800);
    paint(*a);
    const std::size_t regions_without = a->chrome.hit_regions.size();
    a->chrome.notice = "Action cancelled. No connection or profile was changed.";
    const auto canvas = paint(*a);
    const Rect box{1280 - 16 - 520, 730, 1264, 784};
    EXPECT_EQ(notice_rect(*a), box);
    // An opaque base, then the warning tint.
    std::vector<platform::Color> fills;
    for (const auto& c : canvas.calls()) {
        if (c.kind == DrawCall::Kind::FillRoundedRect && c.rect == box) fills.push_back(c.color);
    }
    EXPECT_EQ(fills, (std::vector<platform::Color>{colors().background, colors().warning.with_alpha(0.18)}));
    EXPECT_EQ(shape_at(canvas, DrawCall::Kind::StrokeRoundedRect, box)->color, colors().warning);
    EXPECT_EQ(text_at(canvas, "Action needs review"), (platform::Point{box.x0 + 12, box.y0 + 9}));
    EXPECT_EQ(text_at(canvas, *a->chrome.notice), (platform::Point{box.x0 + 12, box.y0 + 27}));
    EXPECT_EQ(a->chrome.hit_regions.size(), regions_without);

    // A narrow window: the box is the content width less 32.
    a = make_app({}, 300, 800);
    EXPECT_EQ(notice_rect(*a), (Rect{16, 730, 284, 784}));
}

TEST(Notice, LongTextWrapsInsideTheBox) {
    auto a = make_app({}, 400, 800);
    a->chrome.notice =
        "This connection changed while confirmation was open. Review the current profile, then try again.";
    const auto canvas = paint(*a);
    const Rect box = notice_rect(*a);
    std::vector<const DrawCall*> lines;
    for (const auto* t : canvas.texts()) {
        if (t->style == platform::TextStyle{.size = 12, .weight = 0} && t->rect.y0 >= box.y0 + 27) lines.push_back(t);
    }
    ASSERT_GE(lines.size(), 2U);
    for (const auto* line : lines) EXPECT_LE(line->rect.x1, box.x1 - 12);
    EXPECT_EQ(lines[1]->rect.y0, box.y0 + 39);  // lines one text size apart, so two fit
    EXPECT_NE(shape_at(canvas, DrawCall::Kind::PushClip, box), nullptr);
}

TEST(Confirmation, TextsAndButtonsByVariant) {
    const struct {
        Kind kind;
        const char* title;
        const char* body;
        const char* confirm;
        bool destructive;
    } rows[] = {
        {Kind::Connect, "Connect to Build Box?",
         "This opens a live remote session. Remote will recheck the saved target and access before anything is sent.",
         "Connect", false},
        {Kind::Delete, "Delete Build Box?",
         "This removes the shared saved profile from Remote. It does not modify the remote machine.", "Delete", true},
        {Kind::TrustKey, "Trust SSH key for Build Box?",
         "Verify this out of band before trusting: ssh-ed25519 SHA256:abc. This pin is private to this device.",
         "Trust key", false},
        {Kind::ForgetKey, "Forget SSH key for Build Box?",
         "This removes only this device's saved host-key pin. Reconnect to inspect and explicitly trust a replacement "
         "key.",
         "Forget key", false},
    };
    auto p = profile("Build Box");
    p.user = "admin";
    for (const auto& row : rows) {
        auto a = make_app({p}, 1280, 800);
        a->chrome.confirmation = state::PendingConfirmation{.kind = row.kind, .id = p.id};
        if (row.kind == Kind::TrustKey)
            a->chrome.confirmation->observed = ssh::HostKeyIdentity{"ssh-ed25519", "SHA256:abc"};
        SCOPED_TRACE(row.confirm);
        EXPECT_EQ(confirmation_title(*a, *a->chrome.confirmation), row.title);
        EXPECT_EQ(confirmation_body(*a->chrome.confirmation), row.body);
        const auto canvas = paint(*a);

        // Panel 460 x 224 centred on (640, 400).
        const Rect panel{410, 288, 870, 512};
        EXPECT_EQ(confirmation_panel_rect(*a), panel);
        EXPECT_EQ(shape_at(canvas, DrawCall::Kind::StrokeRoundedRect, panel)->color, colors().border_strong);
        EXPECT_EQ(shape_at(canvas, DrawCall::Kind::FillRect, {0, 0, 1280, 800}) != nullptr, true);
        EXPECT_EQ(text_at(canvas, row.title), (platform::Point{434, 316}));
        // The row under the scrim draws the same target; the dialog's comes last.
        const DrawCall* target = canvas.texts().back();
        for (const auto* t : canvas.texts()) {
            if (t->text == "admin@host.example.net:22") target = t;
        }
        EXPECT_EQ(target->text, "admin@host.example.net:22");
        EXPECT_EQ(target->rect.x0, 434);
        EXPECT_EQ(target->rect.y0, 346);
        // The body may wrap: its first line starts at (+24, +92).
        const DrawCall* first_body_line = nullptr;
        for (const auto* t : canvas.texts()) {
            if (t->rect.y0 == 380 && t->rect.x0 == 434) first_body_line = t;
        }
        ASSERT_NE(first_body_line, nullptr);
        EXPECT_EQ(std::string(row.body).rfind(first_body_line->text, 0), 0U);

        const Rect cancel{870 - 244, 454, 870 - 132, 494};
        const Rect confirm{870 - 120, 454, 870 - 18, 494};
        EXPECT_EQ(a->chrome.hit_regions[a->chrome.hit_regions.size() - 2].rect, cancel);
        EXPECT_EQ(a->chrome.hit_regions[a->chrome.hit_regions.size() - 2].intent.code, IntentCode::CancelConfirmation);
        EXPECT_EQ(a->chrome.hit_regions.back().rect, confirm);
        EXPECT_EQ(a->chrome.hit_regions.back().intent.code, IntentCode::Confirm);
        EXPECT_NE(canvas.find_text("Cancel"), nullptr);
        EXPECT_NE(canvas.find_text(row.confirm), nullptr);
        const platform::Color fill = shape_at(canvas, DrawCall::Kind::FillRoundedRect, confirm)->color;
        EXPECT_EQ(fill, row.destructive ? colors().danger.with_alpha(0.85) : colors().accent);
    }
}

TEST(Confirmation, LongFingerprintWrapsInsideThePanelAndLosesNothing) {
    auto a = make_app({profile("Box")}, 300, 700);
    a->chrome.confirmation = state::PendingConfirmation{.kind = Kind::TrustKey, .id = a->profiles[0].id};
    a->chrome.confirmation->observed =
        ssh::HostKeyIdentity{"ssh-ed25519", "SHA256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU"};
    const auto canvas = paint(*a);
    const Rect cancel = a->chrome.hit_regions[a->chrome.hit_regions.size() - 2].rect;
    const Rect panel{10, 0, 290, cancel.y1 + 18};  // only the bottom edge is read below
    double body_bottom = 0;
    std::string drawn;
    bool in_dialog = false;  // the texts after the scrim
    for (const auto& call : canvas.calls()) {
        if (call.kind == DrawCall::Kind::FillRect && call.color == colors().scrim.with_alpha(0.62)) in_dialog = true;
        const DrawCall* t = &call;
        if (!in_dialog || t->kind != DrawCall::Kind::Text) continue;
        if (t->style != platform::TextStyle{.size = 13, .weight = 0} || t->rect.y0 > panel.y1) continue;
        if (t->text == "Cancel" || t->text == "Trust key") continue;
        EXPECT_GE(t->rect.x0, panel.x0 + 24);
        EXPECT_LE(t->rect.x1, panel.x1 - 24 + 1e-9) << t->text;
        drawn += t->text;
        body_bottom = std::max(body_bottom, t->rect.y1);
    }
    // The panel grew so that the body ends above the buttons.
    EXPECT_LE(body_bottom, cancel.y0);
    EXPECT_GT(cancel.y1 - cancel.y0, 0);
    std::string body = confirmation_body(*a->chrome.confirmation);
    std::erase(body, ' ');
    std::erase(drawn, ' ');
    EXPECT_EQ(drawn, body);
}

TEST(Confirmation, DeletedProfileIsNamedGenerically) {
    auto a = make_app({profile("Gone")}, 1280, 800);
    a->chrome.confirmation = state::PendingConfirmation{.kind = Kind::Connect, .id = doc::Uuid::new_v4()};
    const auto canvas = paint(*a);
    EXPECT_NE(canvas.find_text("Connect to this saved connection?"), nullptr);
    for (const auto* t : canvas.texts()) EXPECT_NE(t->rect.y0, 346) << t->text;  // no target line
}

TEST(Confirmation, PanelWidthBetween280And460AndDeleteHover) {
    auto a = make_app({profile("Box")}, 300, 600);
    a->chrome.confirmation = state::PendingConfirmation{.kind = Kind::Delete, .id = a->profiles[0].id};
    EXPECT_EQ(confirmation_panel_rect(*a), (Rect{10, 188, 290, 412}));
    a->chrome.pointer = {290 - 50, 412 - 30};  // inside the Delete button
    const auto canvas = paint(*a);
    EXPECT_EQ(shape_at(canvas, DrawCall::Kind::FillRoundedRect, {290 - 120, 354, 290 - 18, 394})->color,
              colors().danger);
}

TEST(Tooltips, TextByRegion) {
    auto fav = profile("Fav");
    fav.favorite = true;
    auto plain = profile("Plain");
    auto a = make_app({fav, plain}, 600, 800);
    const struct {
        UiIntent intent;
        std::optional<std::string> text;
    } rows[] = {
        {UiIntent::plain(IntentCode::ToggleNavigation), "Open navigation"},
        {UiIntent::plain(IntentCode::NewConnection), "Add connection (Ctrl+N)"},
        {UiIntent::plain(IntentCode::ShowList), "Connections"},
        {UiIntent::for_profile(IntentCode::ToggleFavorite, fav.id), "Remove from favourites"},
        {UiIntent::for_profile(IntentCode::ToggleFavorite, plain.id), "Add to favourites"},
        {UiIntent::for_profile(IntentCode::ToggleFavorite, doc::Uuid::new_v4()), std::nullopt},
        {UiIntent::for_profile(IntentCode::Select, fav.id), std::nullopt},
        {UiIntent::plain(IntentCode::Confirm), std::nullopt},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(tooltip_text(*a, row.intent), row.text) << static_cast<int>(row.intent.code);
    }
    a->chrome.flap.revealed = true;
    EXPECT_EQ(tooltip_text(*a, UiIntent::plain(IntentCode::ToggleNavigation)), "Close navigation");
}

TEST(Tooltips, HoverTargetIsTheTopmostRegionAndShowsAfterTheDelay) {
    auto fav = profile("Fav");
    fav.favorite = true;
    auto a = make_app({fav}, 1280, 800);
    paint(*a);
    const Rect star = *region_of(*a, UiIntent::for_profile(IntentCode::ToggleFavorite, fav.id));
    a->chrome.pointer = star.center();
    const auto target = hover_target(*a);
    ASSERT_TRUE(target.has_value());
    EXPECT_EQ(target->text, "Remove from favourites");
    EXPECT_EQ(target->anchor, star);
    a->chrome.pointer = {400, 150};  // on the row itself: no tooltip
    EXPECT_FALSE(hover_target(*a).has_value());

    // Pending: not drawn, and frames are requested until it is due.
    a->chrome.tooltip.on_pointer(target, std::chrono::steady_clock::now());
    auto canvas = paint(*a);
    EXPECT_EQ(canvas.find_text("Remove from favourites"), nullptr);
    EXPECT_TRUE(a->wants_frame());
    // Due: drawn, and the paint that made it due marks the record dirty.
    a->chrome.tooltip.on_pointer(std::nullopt, std::chrono::steady_clock::now());
    a->chrome.tooltip.on_pointer(target, std::chrono::steady_clock::now() - 600ms);
    a->chrome.dirty = false;
    canvas = paint(*a);
    EXPECT_NE(canvas.find_text("Remove from favourites"), nullptr);
    EXPECT_TRUE(a->chrome.dirty);
    EXPECT_FALSE(a->chrome.tooltip.pending());
}

}  // namespace
}  // namespace remote::ui::test
