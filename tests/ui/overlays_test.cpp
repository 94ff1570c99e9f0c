/*
 * Checks the overlays a record paints over its screens: the bottom-right notice, the centred
 * confirmation dialog and hover tooltips. Each test builds a record with make_app, sets chrome
 * state such as notice, confirmation, pointer or tooltip, paints it on a recording canvas, then
 * inspects the draw calls and the hit regions that paint registered. Hit regions exist only after
 * a paint, so region_of and count_regions follow a paint. The notice tests also drive
 * handle_event, semantic_action, poll and the notice clock, showing each way a notice leaves and
 * that it leaves nothing clickable behind.
 */
#include <gtest/gtest.h>

#include <functional>

#include "platform/document/document.h"
#include "screen_support.h"
#include "session/session.h"
#include "support/support.h"
#include "ui/overlays.h"

namespace remote::ui::test {
namespace {

using namespace std::chrono_literals;
using Kind = state::PendingConfirmation::Kind;

// Fills drawn exactly on `box`, in order.
std::vector<platform::Color> fills_on(const platform::RecordingCanvas& canvas, Rect box) {
    std::vector<platform::Color> fills;
    for (const auto& c : canvas.calls()) {
        // Only exact-bounds matches count, so a larger background fill under the box, or a fill
        // one pixel off, is left out of the list.
        if (c.kind == DrawCall::Kind::FillRoundedRect && c.rect == box) fills.push_back(c.color);
    }
    return fills;
}

TEST(Notice, BoxInTheBottomRightCornerWithACloseButton) {
    auto a = make_app({}, 1280, 800);
    a->chrome.notice = "Could not save SSH host-key trust: the disk is full";
    auto canvas = paint(*a);
    // The box is 520 wide with a 16 margin: x0 = 1280 − 16 − 520 = 744 and x1 = 1264. It is 54
    // tall and ends at 784, 16 above the bottom of the 800-high window.
    const Rect box{1280 - 16 - 520, 730, 1264, 784};
    EXPECT_EQ(notice_rect(*a), box);
    // An opaque base, then the warning tint.
    EXPECT_EQ(fills_on(canvas, box),
              (std::vector<platform::Color>{colors().background, colors().warning.with_alpha(0.18)}));
    EXPECT_EQ(shape_at(canvas, DrawCall::Kind::StrokeRoundedRect, box)->color, colors().warning);
    // The review heading sits at the box's inner padding (+12, +9); the notice text is one line
    // further down, at +27.
    EXPECT_EQ(text_at(canvas, "Action needs review"), (platform::Point{box.x0 + 12, box.y0 + 9}));
    EXPECT_EQ(text_at(canvas, *a->chrome.notice), (platform::Point{box.x0 + 12, box.y0 + 27}));
    // The close button is the one region the notice adds, inside the box's top-right corner.
    EXPECT_EQ(count_regions(*a, IntentCode::DismissNotice), 1U);
    // Safe to dereference because the count just above was one.
    const Rect close = *region_of(*a, UiIntent::plain(IntentCode::DismissNotice));
    EXPECT_TRUE(close.x0 >= box.x0 && close.x1 <= box.x1 && close.y0 >= box.y0 && close.y1 <= box.y1);
    EXPECT_NE(canvas.find_text("\u00d7"), nullptr);

    // Plain information (a cancelled action) is drawn neutral, with no call for review.
    a->chrome.notice = "Action cancelled. No connection or profile was changed.";
    // The neutral style follows when neutral_notice holds the same text as notice; the tint, the
    // border and the heading all change with it.
    a->chrome.neutral_notice = a->chrome.notice;
    canvas = paint(*a);
    EXPECT_EQ(fills_on(canvas, box), (std::vector<platform::Color>{colors().background, colors().surface_hover}));
    EXPECT_EQ(shape_at(canvas, DrawCall::Kind::StrokeRoundedRect, box)->color, colors().border_strong);
    EXPECT_EQ(canvas.find_text("Action needs review"), nullptr);
    EXPECT_NE(canvas.find_text(*a->chrome.notice), nullptr);

    // A narrow window: the box is the content width less 32.
    a = make_app({}, 300, 800);
    // 300 − 32 = 268 is under 520, so the box spans the content width: x0 = 16 and x1 = 300 − 16 =
    // 284, with the same height as before.
    EXPECT_EQ(notice_rect(*a), (Rect{16, 730, 284, 784}));
}

// Every way a notice is taken away: Escape, its close button, its semantic id (offered only
// while it shows), and the next action.
TEST(Notice, DismissedByEachRoute) {
    const auto row = profile("Build box");
    auto a = make_app({row}, 1280, 800);
    // handle_event and semantic_action both take a document, so one is shared by every route.
    platform::Document doc{platform::random_actor_id()};
    // Each act returns whether its event or action was taken, which the loop below expects to be
    // true while a notice shows.
    const struct {
        const char* name;
        std::function<bool()> act;
    } routes[] = {
        {"Escape",
         [&] {
             return a->handle_event(platform::KeyEvent{platform::LogicalKey::named_key(platform::NamedKey::Escape),
                                                       "Escape", std::nullopt, true},
                                    {}, 1.0, doc);
         }},
        {"close button",
         [&] {
             const Rect close = *region_of(*a, UiIntent::plain(IntentCode::DismissNotice));
             // Moving the pointer first makes the press below land on the close region.
             a->handle_event(platform::PointerMoved{close.center()}, {}, 1.0, doc);
             const bool pressed =
                 a->handle_event(platform::PointerButton{platform::PointerButtonKind::Primary, true}, {}, 1.0, doc);
             // The release follows so the button is not left held for the next route; only the
             // press's result is returned.
             a->handle_event(platform::PointerButton{platform::PointerButtonKind::Primary, false}, {}, 1.0, doc);
             return pressed;
         }},
        {"semantic id",
         [&] { return a->semantic_action("remote.notice.dismiss", std::monostate{}, doc).value_or(false); }},
        {"next action",
         [&] { return a->semantic_action("remote.connection.new", std::monostate{}, doc).value_or(false); }},
    };
    for (const auto& route : routes) {
        SCOPED_TRACE(route.name);
        // Each route starts from the list screen with a fresh notice, so a screen change from an
        // earlier route does not carry over.
        a->screen = state::ListScreen{};
        a->chrome.notice = "Could not forget SSH host-key trust: permission denied";
        // The paint registers the close region that the close-button route looks up.
        paint(*a);
        EXPECT_TRUE(route.act());
        EXPECT_FALSE(a->chrome.notice.has_value());
        paint(*a);
        // A repaint after dismissal must register no close region at all.
        EXPECT_EQ(count_regions(*a, IntentCode::DismissNotice), 0U);
        // Once the notice is gone, its semantic id is refused.
        EXPECT_FALSE(a->semantic_action("remote.notice.dismiss", std::monostate{}, doc).value_or(false));
    }
}

// A notice clears itself a while after it was first shown, through the poll the launcher makes
// at the deadline `next_wake` gives; no frames are asked for while it waits.
TEST(Notice, ClearsItselfAfterItsLifetime) {
    auto a = make_app({}, 1280, 800);
    // With no notice there is nothing to wake for.
    EXPECT_FALSE(a->next_wake().has_value());
    a->chrome.notice = "first";
    const auto shown = std::chrono::steady_clock::now();
    time_notice(*a, shown);
    // The wait rests on next_wake alone; no frames are requested while the notice is shown.
    EXPECT_FALSE(a->wants_frame());
    const auto left = a->next_wake();
    ASSERT_TRUE(left.has_value());
    // The time left is just under the full lifetime, since a little time passed since `shown`; it
    // is over the lifetime less one second and at most the whole lifetime in milliseconds.
    EXPECT_GT(*left, kNoticeLifetime - 1s);
    EXPECT_LE(*left, std::chrono::duration_cast<std::chrono::milliseconds>(kNoticeLifetime));

    // One millisecond before the deadline, the notice stays.
    EXPECT_FALSE(expire_notice(*a, shown + kNoticeLifetime - 1ms));
    // A new text starts its own clock; painting the same text again does not.
    a->chrome.notice = "second";
    // The new text starts its clock at shown + 5 s; the second call at + 7 s has the same text, so
    // it keeps the + 5 s start.
    time_notice(*a, shown + 5s);
    time_notice(*a, shown + 7s);
    // At shown + lifetime only the first text's deadline has passed, so the second text stays.
    EXPECT_FALSE(expire_notice(*a, shown + kNoticeLifetime));
    // Dirty is cleared here so that the true value checked below can only come from the expiry.
    a->clear_dirty();
    EXPECT_TRUE(expire_notice(*a, shown + 5s + kNoticeLifetime));
    EXPECT_FALSE(a->chrome.notice.has_value());
    EXPECT_TRUE(a->chrome.dirty);
    EXPECT_FALSE(a->next_wake().has_value());

    // Through the record: shown by a paint, gone after a poll past the deadline.
    a->chrome.notice = "third";
    paint(*a);
    // A paint is what records when the notice was shown.
    ASSERT_TRUE(a->chrome.timed_notice.has_value());
    // The deadline is moved into the past so that poll can clear the notice without the test
    // waiting out the lifetime.
    a->chrome.notice_expires = std::chrono::steady_clock::now() - 1ms;
    a->poll();
    EXPECT_FALSE(a->chrome.notice.has_value());
}

// The list's rows end above the notice, so no row button lies under it at any width.
TEST(Notice, NeverCoversARowsButtons) {
    std::vector<doc::ConnectionProfile> rows;
    // Forty rows are more than fit in 800 pixels, so the list scrolls and rows pass under the
    // notice's place.
    for (int i = 0; i < 40; ++i) rows.push_back(profile("Machine " + std::to_string(i)));
    for (const double width : {420.0, 600.0, 1280.0, 2560.0}) {
        SCOPED_TRACE(width);
        auto a = make_app(rows, width, 800);
        a->chrome.notice = "Could not save SSH host-key trust: the disk is full";
        // 1e9 stands for scrolling far past the end; the last-row check after this loop relies on
        // the record being left scrolled to the end.
        for (const double scroll : {0.0, 1e9}) {
            a->list.scroll = scroll;
            paint(*a);
            const Rect box = notice_rect(*a);
            std::size_t row_regions = 0;
            for (const auto& region : a->chrome.hit_regions) {
                // Regions without a profile id, such as the notice's close button, are not row
                // buttons and are skipped.
                if (region.intent.profile_id() == nullptr) continue;
                ++row_regions;
                const Rect& r = region.rect;
                // The comparisons are strict, so a row whose edge only touches the box counts as
                // clear.
                const bool overlaps = r.x0 < box.x1 && box.x0 < r.x1 && r.y0 < box.y1 && box.y0 < r.y1;
                EXPECT_FALSE(overlaps) << static_cast<int>(region.intent.code) << " at " << r.y0 << ".." << r.y1;
            }
            // Without at least one row region the overlap check would pass without testing
            // anything.
            EXPECT_GT(row_regions, 0U);
        }
        // Scrolled to the end, the last row is reachable above the notice.
        const Rect last = *region_of(*a, UiIntent::for_profile(IntentCode::Select, rows.back().id));
        // The record still holds the 1e9 scroll from the last pass, so the last row must end at or
        // above the box's top.
        EXPECT_LE(last.y1, notice_rect(*a).y0);
    }
}

TEST(Notice, LongTextWrapsInsideTheBox) {
    auto a = make_app({}, 400, 800);
    a->chrome.notice =
        "This connection changed while confirmation was open. Review the current profile, then try again.";
    const auto canvas = paint(*a);
    const Rect box = notice_rect(*a);
    std::vector<const DrawCall*> lines;
    for (const auto* t : canvas.texts()) {
        // Body lines are drawn in the 12-point regular style at or below the body's first line at
        // +27; the heading does not pass this filter.
        if (t->style == platform::TextStyle{.size = 12, .weight = 0} && t->rect.y0 >= box.y0 + 27) lines.push_back(t);
    }
    ASSERT_GE(lines.size(), 2U);
    for (const auto* line : lines) EXPECT_LE(line->rect.x1, box.x1 - 12);
    // The first line is at +27 and the second at +27 + 12 = +39, which is one text size apart.
    EXPECT_EQ(lines[1]->rect.y0, box.y0 + 39);  // lines one text size apart, so two fit
    // The text is also clipped to the box, so a line that runs long cannot draw outside it.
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
        // TrustKey needs an observed key, since its body quotes the key type and fingerprint.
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
        // A full-window fill is the scrim that dims the screen under the dialog.
        EXPECT_EQ(shape_at(canvas, DrawCall::Kind::FillRect, {0, 0, 1280, 800}) != nullptr, true);
        // The title is at the panel's inner padding: 410 + 24 = 434 and 288 + 28 = 316.
        EXPECT_EQ(text_at(canvas, row.title), (platform::Point{434, 316}));
        // The row under the scrim draws the same target; the dialog's comes last.
        const DrawCall* target = canvas.texts().back();
        for (const auto* t : canvas.texts()) {
            if (t->text == "admin@host.example.net:22") target = t;
        }
        EXPECT_EQ(target->text, "admin@host.example.net:22");
        EXPECT_EQ(target->rect.x0, 434);
        // The target line is at panel + 58: 288 + 58 = 346.
        EXPECT_EQ(target->rect.y0, 346);
        // The body may wrap: its first line starts at (+24, +92).
        const DrawCall* first_body_line = nullptr;
        for (const auto* t : canvas.texts()) {
            // The body's first line is at 288 + 92 = 380 and 410 + 24 = 434.
            if (t->rect.y0 == 380 && t->rect.x0 == 434) first_body_line = t;
        }
        ASSERT_NE(first_body_line, nullptr);
        // An rfind at position 0 that returns 0 means the body begins with this line.
        EXPECT_EQ(std::string(row.body).rfind(first_body_line->text, 0), 0U);

        // Cancel is 112 wide (626..738) and confirm 102 wide (750..852), with a 12 gap and an 18
        // right margin; both are 40 tall and end 18 above the panel's bottom at 512.
        const Rect cancel{870 - 244, 454, 870 - 132, 494};
        const Rect confirm{870 - 120, 454, 870 - 18, 494};
        // The dialog registers its two buttons last, cancel before confirm.
        EXPECT_EQ(a->chrome.hit_regions[a->chrome.hit_regions.size() - 2].rect, cancel);
        EXPECT_EQ(a->chrome.hit_regions[a->chrome.hit_regions.size() - 2].intent.code, IntentCode::CancelConfirmation);
        EXPECT_EQ(a->chrome.hit_regions.back().rect, confirm);
        EXPECT_EQ(a->chrome.hit_regions.back().intent.code, IntentCode::Confirm);
        EXPECT_NE(canvas.find_text("Cancel"), nullptr);
        EXPECT_NE(canvas.find_text(row.confirm), nullptr);
        const platform::Color fill = shape_at(canvas, DrawCall::Kind::FillRoundedRect, confirm)->color;
        // Only Delete is destructive and gets the danger colour at 0.85; the other variants use
        // the accent colour.
        EXPECT_EQ(fill, row.destructive ? colors().danger.with_alpha(0.85) : colors().accent);
    }
}

TEST(Confirmation, LongFingerprintWrapsInsideThePanelAndLosesNothing) {
    // At 300 wide the panel shrinks to its 280 minimum, so the 43-character fingerprint has to
    // wrap.
    auto a = make_app({profile("Box")}, 300, 700);
    a->chrome.confirmation = state::PendingConfirmation{.kind = Kind::TrustKey, .id = a->profiles[0].id};
    a->chrome.confirmation->observed =
        ssh::HostKeyIdentity{"ssh-ed25519", "SHA256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU"};
    const auto canvas = paint(*a);
    const Rect cancel = a->chrome.hit_regions[a->chrome.hit_regions.size() - 2].rect;
    // 280 wide with a 10 margin on each side; its bottom is taken as the cancel button's bottom
    // plus 18.
    const Rect panel{10, 0, 290, cancel.y1 + 18};  // only the bottom edge is read below
    double body_bottom = 0;
    std::string drawn;
    bool in_dialog = false;  // the texts after the scrim
    for (const auto& call : canvas.calls()) {
        // The scrim's fill is the marker that separates the list's texts from the dialog's.
        if (call.kind == DrawCall::Kind::FillRect && call.color == colors().scrim.with_alpha(0.62)) in_dialog = true;
        const DrawCall* t = &call;
        if (!in_dialog || t->kind != DrawCall::Kind::Text) continue;
        // Only the 13-point regular body text that lies within the panel is gathered.
        if (t->style != platform::TextStyle{.size = 13, .weight = 0} || t->rect.y0 > panel.y1) continue;
        if (t->text == "Cancel" || t->text == "Trust key") continue;
        EXPECT_GE(t->rect.x0, panel.x0 + 24);
        // The 1e-9 allows for rounding in the measured text widths.
        EXPECT_LE(t->rect.x1, panel.x1 - 24 + 1e-9) << t->text;
        drawn += t->text;
        body_bottom = std::max(body_bottom, t->rect.y1);
    }
    // The panel grew so that the body ends above the buttons.
    EXPECT_LE(body_bottom, cancel.y0);
    EXPECT_GT(cancel.y1 - cancel.y0, 0);
    std::string body = confirmation_body(*a->chrome.confirmation);
    // Spaces are dropped on both sides because wrapping breaks at spaces; the joined lines must
    // then equal the body, so no character is lost.
    std::erase(body, ' ');
    std::erase(drawn, ' ');
    EXPECT_EQ(drawn, body);
}

TEST(Confirmation, DeletedProfileIsNamedGenerically) {
    auto a = make_app({profile("Gone")}, 1280, 800);
    // A fresh id matches no profile, which is the deleted case.
    a->chrome.confirmation = state::PendingConfirmation{.kind = Kind::Connect, .id = doc::Uuid::new_v4()};
    const auto canvas = paint(*a);
    EXPECT_NE(canvas.find_text("Connect to this saved connection?"), nullptr);
    // 346 is where the target line sits for a panel at 288 in an 800-high window, so no text there
    // means no target line.
    for (const auto* t : canvas.texts()) EXPECT_NE(t->rect.y0, 346) << t->text;  // no target line
}

TEST(Confirmation, PanelWidthBetween280And460AndDeleteHover) {
    auto a = make_app({profile("Box")}, 300, 600);
    a->chrome.confirmation = state::PendingConfirmation{.kind = Kind::Delete, .id = a->profiles[0].id};
    // The width is clamped to 280, giving x 10..290; the height of 224 is centred on 300, giving y
    // 188..412.
    EXPECT_EQ(confirmation_panel_rect(*a), (Rect{10, 188, 290, 412}));
    // The pointer at (240, 382) lies inside the Delete button at x 170..272 and y 354..394.
    a->chrome.pointer = {290 - 50, 412 - 30};  // inside the Delete button
    const auto canvas = paint(*a);
    // Hovered, the Delete button is filled with the full danger colour, not the 0.85 alpha of the
    // resting state.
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
    // Unknown profiles, row selection and confirm have no tooltip, so those rows expect nullopt.
    for (const auto& row : rows) {
        EXPECT_EQ(tooltip_text(*a, row.intent), row.text) << static_cast<int>(row.intent.code);
    }
    // With the flap revealed, the same button offers to close the navigation.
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
    // On the row body the topmost region is the row's own, which has no tooltip.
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
    // Dirty is cleared so that the true value checked below must come from this paint making the
    // tooltip due.
    a->chrome.dirty = false;
    canvas = paint(*a);
    EXPECT_NE(canvas.find_text("Remove from favourites"), nullptr);
    EXPECT_TRUE(a->chrome.dirty);
    EXPECT_FALSE(a->chrome.tooltip.pending());
}

// The "Needs access" pill is no hit region (a click on it selects the row), yet hovering it
// says what grants live sessions; a region registered above it takes the hover instead.
TEST(Tooltips, NeedsAccessPillSaysWhatGrantsAccess) {
    remote::test::ScopedEnv env;
    // With the variable unset, no live sessions are granted and the row shows the Needs access
    // pill.
    env.unset("REMOTE_LIVE_SESSIONS");
    const auto row = profile("Build box");
    auto a = make_app({row}, 1280, 800);
    auto canvas = paint(*a);
    const auto* label = canvas.find_text("Needs access");
    ASSERT_NE(label, nullptr);
    a->chrome.pointer = label->rect.center();
    const auto target = hover_target(*a);
    ASSERT_TRUE(target.has_value());
    EXPECT_EQ(target->text, session::kLiveSessionsHint);
    EXPECT_TRUE(target->anchor.contains(a->chrome.pointer));
    // The pill is not itself a region, so the topmost region under it is the row's Select.
    EXPECT_EQ(topmost_region_at(*a, a->chrome.pointer)->intent, UiIntent::for_profile(IntentCode::Select, row.id));
    // A region pushed last is topmost, so it takes the hover from the pill.
    a->chrome.hit_regions.push_back({target->anchor, UiIntent::plain(IntentCode::NewConnection)});
    EXPECT_EQ(hover_target(*a)->text, "Add connection (Ctrl+N)");

    // Shown 600 ms back, the hint is already due on this paint.
    a->chrome.tooltip.on_pointer(target, std::chrono::steady_clock::now() - 600ms);
    canvas = paint(*a);
    EXPECT_NE(canvas.find_text(session::kLiveSessionsHint), nullptr);

    env.set("REMOTE_LIVE_SESSIONS", "1");  // granted: a Connect button, whose region has no tooltip
    a->chrome.tooltip.dismiss();
    paint(*a);
    // Once access is granted, the pill and its tooltip area are gone.
    EXPECT_TRUE(a->chrome.tooltip_areas.empty());
    EXPECT_FALSE(hover_target(*a).has_value());
}

}  // namespace
}  // namespace remote::ui::test
