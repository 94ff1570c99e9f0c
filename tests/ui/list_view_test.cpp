/*
 * Checks the connection list screen, first through its text helpers (target text, shortened
 * endpoint ids, fit_text truncation) and then through painted output. Each test builds an app with
 * make_app from the given profiles and window size and paints it. It then reads back draw calls
 * from the RecordingCanvas and the hit regions recorded in chrome, so every expectation is a
 * coordinate or colour the painter produced. Several tests set or unset REMOTE_LIVE_SESSIONS
 * through ScopedEnv, which decides whether SSH and VNC rows can connect. The geometry numbers come
 * from a 64 rail, a 24 margin and a list starting at y 120, with rows 72 high (116 when tall) and
 * 10 apart.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "doc/sample_library.h"
#include "screen_support.h"
#include "support/support.h"
#include "ui/list_view.h"
#include "ui/style.h"

namespace remote::ui::test {
namespace {

// The Connect button and the availability pill share one width: the widest pill label ("Not
// supported", 13 characters at 11.5) with 10 on either side, rounded up.
constexpr double kPillWidth = 103.0;

using doc::ConnectionKind;

TEST(ListTexts, ConnectionTargetText) {
    const std::string twelve = "0123456789ab";
    // SSH shows user@host:port, or host:port without a user. VNC and RDP leave the user out, and a
    // zero port drops the ":port". A Velto host becomes a device label cut to twelve characters
    // plus an ellipsis, and an empty host gives an empty text.
    const struct {
        ConnectionKind kind;
        std::string host;
        std::uint16_t port;
        std::string user;
        std::string expected;
    } rows[] = {
        {ConnectionKind::Ssh, "edge", 2222, "root", "root@edge:2222"},
        {ConnectionKind::Ssh, "edge", 22, "", "edge:22"},
        {ConnectionKind::Vnc, "nas", 5900, "media", "nas:5900"},  // the user belongs to SSH only
        {ConnectionKind::Vnc, "nas", 0, "", "nas"},
        {ConnectionKind::Rdp, "10.0.0.31", 3389, "deskuser", "10.0.0.31:3389"},
        {ConnectionKind::Velto, twelve, 0, "", "Velto device 0123456789ab"},
        {ConnectionKind::Velto, twelve + "c", 0, "", "Velto device 0123456789ab\u2026"},
        {ConnectionKind::Ssh, "", 0, "", ""},
    };
    for (const auto& row : rows) {
        // Only the fields the text reads are set; the rest keep their defaults.
        doc::ConnectionProfile p{.host = row.host, .port = row.port, .user = row.user, .kind = row.kind};
        EXPECT_EQ(connection_target_text(p), row.expected) << row.host;
    }
}

// Counting is by characters: twelve two-byte é (24 bytes) stay whole, and a thirteenth character
// leaves the first twelve plus an ellipsis.
TEST(ListTexts, ShortEndpointIdCountsCharactersNotBytes) {
    EXPECT_EQ(short_endpoint_id(""), "");
    EXPECT_EQ(short_endpoint_id("abc"), "abc");
    EXPECT_EQ(short_endpoint_id("\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"),
              "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9");
    EXPECT_EQ(short_endpoint_id("\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9x"),
              "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u2026");
}

TEST(ListTexts, FitTextCutsWholeCharactersAndAddsAnEllipsis) {
    platform::RecordingCanvas canvas;  // 5.5 per character at size 10
    const auto style = text_style(10, 0);
    // The ellipsis takes one character's 5.5. At 32.9, all six need 33, and so do five plus the
    // ellipsis, so four plus the ellipsis (27.5) are kept. At 17, two é and the ellipsis take
    // 16.5, while three would take 22. At 5.5 only the ellipsis fits, and below that nothing does.
    const struct {
        const char* text;
        double width;
        std::string expected;
    } rows[] = {
        {"abcdef", 33, "abcdef"},        // fits exactly
        {"abcdef", 32.9, "abcd\u2026"},  // four characters and the ellipsis
        {"\u00e9\u00e9\u00e9\u00e9", 17, "\u00e9\u00e9\u2026"},
        {"abc", 5.5, "\u2026"},
        {"abc", 5, ""},  // not even the ellipsis
        {"", 0, ""},
    };
    for (const auto& row : rows) EXPECT_EQ(fit_text(canvas, row.text, style, row.width), row.expected) << row.width;
}

// In a narrow layout the list starts 64 in, so the list width is the window width - 64.
TEST(ListScreen, HeadingButtonAndRowHeightFollowTheListWidth) {
    // The list width is the window width minus 64. Below 520 (window 583) the heading and button
    // take their short forms with an 88-wide button, and from 520 the full texts and a 150-wide
    // button appear. Rows are 116 high until the list reaches 620 (window 684), and 72 from there.
    const struct {
        double window_width;
        const char* heading;
        const char* button;
        double button_width;
        double row_height;
    } rows[] = {
        {583, "Remote", "+ New", 88, 116},
        {584, "Remote Machines", "+ New connection", 150, 116},
        {683, "Remote Machines", "+ New connection", 150, 116},
        {684, "Remote Machines", "+ New connection", 150, 72},
        {1280, "Remote Machines", "+ New connection", 150, 72},  // wide: the rail takes 64
    };
    for (const auto& row : rows) {
        auto a = make_app({profile("One")}, row.window_width, 800);
        const auto canvas = paint(*a);
        SCOPED_TRACE(row.window_width);
        EXPECT_EQ(text_at(canvas, row.heading), (platform::Point{88, 14}));
        EXPECT_NE(canvas.find_text(row.button), nullptr);
        // The new-connection button keeps a 24 right margin from y 16 to 48, so its left edge
        // moves with its width. The search field spans from x 88 to the same margin, y 68 to 104,
        // and the first row starts at 120.
        EXPECT_EQ(region_of(*a, UiIntent::plain(IntentCode::NewConnection)),
                  (Rect{row.window_width - 24 - row.button_width, 16, row.window_width - 24, 48}));
        EXPECT_EQ(region_of(*a, UiIntent::focus(state::FormField::Search)), (Rect{88, 68, row.window_width - 24, 104}));
        const auto select = region_of(*a, UiIntent::for_profile(IntentCode::Select, a->profiles[0].id));
        ASSERT_TRUE(select.has_value());
        EXPECT_EQ(*select, (Rect{88, 120, row.window_width - 24, 120 + row.row_height}));
    }
}

TEST(ListScreen, SubtitleCountsSavedOnlineAndConnectable) {
    remote::test::ScopedEnv env;
    // An empty value still counts as set, so SSH and VNC can connect. All three rows are then
    // connectable, and the subtitle leaves the connectable count out.
    env.set("REMOTE_LIVE_SESSIONS", "");
    std::vector<doc::ConnectionProfile> three = {profile("a"), profile("b", ConnectionKind::Vnc), profile("c")};
    three[1].presence = doc::Presence::Online;
    auto a = make_app(three, 1280, 800);
    EXPECT_NE(paint(*a).find_text("3 saved \u00B7 1 online"), nullptr);

    // With RDP in place of the third profile, only two are connectable and the count appears.
    three[2] = profile("rdp", ConnectionKind::Rdp);
    a = make_app(three, 1280, 800);
    EXPECT_NE(paint(*a).find_text("3 saved \u00B7 1 online \u00B7 2 connectable here"), nullptr);

    env.unset("REMOTE_LIVE_SESSIONS");  // SSH and VNC now need access
    a = make_app(three, 1280, 800);
    // The RDP row is unsupported either way, so none is connectable.
    EXPECT_NE(paint(*a).find_text("3 saved \u00B7 1 online \u00B7 0 connectable here"), nullptr);
}

TEST(ListScreen, NormalRowGeometry) {
    remote::test::ScopedEnv env;
    env.set("REMOTE_LIVE_SESSIONS", "1");
    auto p = profile("Edge Gateway", ConnectionKind::Ssh, "edge");
    p.user = "root";
    p.port = 2222;
    p.group = "prod";
    p.last_used = "3d ago";
    auto a = make_app({p}, 1280, 800);
    const auto canvas = paint(*a);
    const auto& id = a->profiles[0].id;
    // Row from x 88 to 1256, y 120 to 192; centre y 156.
    EXPECT_EQ(text_at(canvas, "Edge Gateway"), (platform::Point{132, 133}));
    const double name_end = 132 + canvas.find_text("Edge Gateway")->rect.width();
    // The star's 22-square region is centred 16 past the name's measured end at y 141, so it moves
    // with the name's width.
    EXPECT_EQ(region_of(*a, UiIntent::for_profile(IntentCode::ToggleFavorite, id)),
              (Rect{name_end + 16 - 11, 141 - 11, name_end + 16 + 11, 141 + 11}));
    // Connect ends 16 inside the row's right edge of 1256 and is as wide as the pill. Edit is 76
    // wide and 10 to its left, and both run from y 140 to 172.
    const Rect connect{1256 - 16 - kPillWidth, 140, 1256 - 16, 172};
    EXPECT_EQ(region_of(*a, UiIntent::for_profile(IntentCode::RequestConnect, id)), connect);
    const Rect edit{connect.x0 - 86, 140, connect.x0 - 10, 172};
    EXPECT_EQ(region_of(*a, UiIntent::for_profile(IntentCode::EditConnection, id)), edit);
    // Last used ends 20 before Edit, at centre - 7.
    const DrawCall* last = canvas.find_text("3d ago");
    ASSERT_NE(last, nullptr);
    EXPECT_DOUBLE_EQ(last->rect.x1, edit.x0 - 20);
    EXPECT_DOUBLE_EQ(last->rect.y0, 149);
    // Badge 18 high at (132, 158), the target 12 right of it, the group 14 after the target.
    const double badge_width = canvas.find_text("SSH")->rect.width() + 16;
    EXPECT_NE(shape_at(canvas, DrawCall::Kind::FillRoundedRect, {132, 158, 132 + badge_width, 176}), nullptr);
    const DrawCall* target = canvas.find_text("root@edge:2222");
    ASSERT_NE(target, nullptr);
    EXPECT_DOUBLE_EQ(target->rect.x0, 132 + badge_width + 12);
    EXPECT_DOUBLE_EQ(canvas.find_text("\u00B7 prod")->rect.x0, target->rect.x1 + 14);
    // The row comes first, the parts on top of it in drawing order.
    const std::vector<IntentCode> order = {IntentCode::Select, IntentCode::ToggleFavorite, IntentCode::RequestConnect,
                                           IntentCode::EditConnection};
    // Only regions tied to a profile are collected, which leaves out the header, search and rail
    // regions.
    std::vector<IntentCode> seen;
    for (const auto& r : a->chrome.hit_regions) {
        if (r.intent.profile_id() != nullptr) seen.push_back(r.intent.code);
    }
    EXPECT_EQ(seen, order);
}

// A list width of 619 is below 620, so the row is 116 high (120 to 236). The buttons sit on a
// bottom band from 192 to 224, 12 in from the right edge of 659 instead of 16.
TEST(ListScreen, TallRowPutsButtonsOnTheirOwnBand) {
    remote::test::ScopedEnv env;
    env.set("REMOTE_LIVE_SESSIONS", "1");
    auto a = make_app({profile("Box")}, 683, 800);  // narrow: list width 619
    const auto canvas = paint(*a);
    const auto& id = a->profiles[0].id;
    const double right = 683 - 24;
    const Rect connect{right - 12 - kPillWidth, 192, right - 12, 224};
    EXPECT_EQ(region_of(*a, UiIntent::for_profile(IntentCode::RequestConnect, id)), connect);
    EXPECT_EQ(region_of(*a, UiIntent::for_profile(IntentCode::EditConnection, id)),
              (Rect{connect.x0 - 86, 192, connect.x0 - 10, 224}));
    // The default last-used text, Never, sits on that lower band: its top is the band centre 208
    // less 7.
    EXPECT_EQ(text_at(canvas, "Never"), (platform::Point{64 + 24 + 44, 201}));
}

TEST(ListScreen, LongTextsStopShortOfTheButtons) {
    auto p = profile(std::string(120, 'N'), ConnectionKind::Ssh, std::string(120, 'h') + ".example.net");
    p.user = "someone";
    p.group = std::string(60, 'g');
    p.last_used = std::string(100, 'L');  // whatever another device wrote
    for (const double width : {1280.0, 683.0}) {
        SCOPED_TRACE(width);
        auto a = make_app({p}, width, 800);
        const auto canvas = paint(*a);
        const Rect row = *region_of(*a, UiIntent::for_profile(IntentCode::Select, a->profiles[0].id));
        const Rect edit = *region_of(*a, UiIntent::for_profile(IntentCode::EditConnection, a->profiles[0].id));
        // Rows taller than 72 change the gaps checked below. The last-used text ends 12 before
        // Edit instead of 20. The left texts are bounded by the row's right edge less 16, instead
        // of 12 before the last-used text.
        const bool tall = row.height() > 72;
        const DrawCall* last = nullptr;
        std::vector<const DrawCall*> left_texts;
        for (const auto* t : canvas.texts()) {
            // Texts are kept by where their top falls in the row. The last-used text is the only
            // one that starts with L (the name starts with N, the target with s and the group with
            // ·), and the SSH badge is kept out of the left texts.
            if (t->rect.y0 < row.y0 || t->rect.y0 > row.y1) continue;
            if (t->text.starts_with("L"))
                last = t;
            else if (t->rect.x0 >= row.x0 && t->rect.x0 < edit.x0 && t->text != "SSH")
                left_texts.push_back(t);
        }
        ASSERT_NE(last, nullptr);
        EXPECT_TRUE(last->text.ends_with("\u2026"));
        // The 1e-9 absorbs rounding in the computed edges.
        EXPECT_LE(last->rect.x1, edit.x0 - (tall ? 12 : 20) + 1e-9);
        ASSERT_GE(left_texts.size(), 2U);  // name, target, and the group when there is room
        for (const auto* t : left_texts) {
            EXPECT_TRUE(t->text.ends_with("\u2026")) << t->text;
            EXPECT_LE(t->rect.x1, tall ? row.x1 - 16 : last->rect.x0 - 12 + 1e-9) << t->text;
        }
        // The star follows the shortened name.
        const Rect star = *region_of(*a, UiIntent::for_profile(IntentCode::ToggleFavorite, a->profiles[0].id));
        // The first left text found is taken as the name, and the star is centred 16 past its
        // shortened end.
        EXPECT_DOUBLE_EQ(star.center().x, left_texts[0]->rect.x1 + 16);
    }
    // The counts stop short of the new-connection button.
    auto a = make_app({p}, 400, 800);
    const auto canvas = paint(*a);
    const DrawCall* counts = nullptr;
    for (const auto* t : canvas.texts()) {
        if (t->text.starts_with("1 saved")) counts = t;
    }
    ASSERT_NE(counts, nullptr);
    EXPECT_LE(counts->rect.x1, 400 - 24 - 88 - 12);
}

TEST(ListScreen, AvailabilityDecidesBetweenConnectAndAPill) {
    const std::string endpoint = doc::demo_endpoint(0);
    // If the variable is unset, SSH and VNC show Needs access in the warning colour; any set
    // value, even empty, lets them connect. RDP is Not supported in the muted colour. A Velto row
    // connects with a valid demo endpoint whatever the variable, and shows Fix profile otherwise,
    // as does an empty host.
    const struct {
        const char* live;  // REMOTE_LIVE_SESSIONS, null: unset
        ConnectionKind kind;
        std::string host;
        const char* pill;  // null: a Connect button
        bool warning;      // pill colour: warning, else text_muted
    } rows[] = {
        {nullptr, ConnectionKind::Ssh, "h", "Needs access", true},
        {nullptr, ConnectionKind::Vnc, "h", "Needs access", true},
        {"", ConnectionKind::Ssh, "h", nullptr, false},
        {"1", ConnectionKind::Vnc, "h", nullptr, false},
        {"1", ConnectionKind::Rdp, "h", "Not supported", false},
        {nullptr, ConnectionKind::Velto, endpoint, nullptr, false},
        {nullptr, ConnectionKind::Velto, "not-an-endpoint", "Fix profile", true},
        {"1", ConnectionKind::Ssh, "", "Fix profile", true},
    };
    for (const auto& row : rows) {
        remote::test::ScopedEnv env;
        if (row.live != nullptr)
            env.set("REMOTE_LIVE_SESSIONS", row.live);
        else
            env.unset("REMOTE_LIVE_SESSIONS");
        auto a = make_app({profile("P", row.kind, row.host)}, 1280, 800);
        const auto canvas = paint(*a);
        SCOPED_TRACE(std::string(doc::kind_stored_label(row.kind)) + " " + row.host);
        const auto connect = UiIntent::for_profile(IntentCode::RequestConnect, a->profiles[0].id);
        if (row.pill == nullptr) {
            EXPECT_TRUE(region_of(*a, connect).has_value());
            EXPECT_NE(canvas.find_text("Connect"), nullptr);
            continue;
        }
        EXPECT_FALSE(region_of(*a, connect).has_value());  // a pill is not a hit region
        const DrawCall* label = canvas.find_text(row.pill);
        ASSERT_NE(label, nullptr);
        EXPECT_EQ(label->color, row.warning ? colors().warning : colors().text_muted);
        // The pill takes Connect's place: 16 inside the right edge, the same width, and y 140 to
        // 172.
        const Rect area{1256 - 16 - kPillWidth, 140, 1256 - 16, 172};
        // The label keeps its padding inside the pill.
        EXPECT_GE(label->rect.x0 - area.x0, 10.0);
        EXPECT_GE(area.x1 - label->rect.x1, 10.0);
        const DrawCall* outline = shape_at(canvas, DrawCall::Kind::StrokeRoundedRect, area);
        ASSERT_NE(outline, nullptr);
        // The outline is the label colour at 0.75 alpha, so warning and muted pills differ in both
        // the outline and the label.
        EXPECT_EQ(outline->color, label->color.with_alpha(0.75));
    }
}

TEST(ListScreen, RowBackgroundPresenceAndStar) {
    auto selected = profile("Selected");
    auto hovered = profile("Hovered");
    hovered.presence = doc::Presence::Online;
    hovered.favorite = true;  // sorts first: row 0
    auto plain = profile("Plain");
    plain.presence = doc::Presence::Offline;
    auto a = make_app({selected, hovered, plain}, 1280, 800);
    a->list.selected = selected.id;
    a->chrome.pointer = {300, 130};  // inside row 0 (y 120..192)
    const auto canvas = paint(*a);
    // Rows: Hovered (favourite) at 120, Plain at 202, Selected at 284.
    const auto fill = [&](double top) {
        return shape_at(canvas, DrawCall::Kind::FillRoundedRect, {88, top, 1256, top + 72});
    };
    const auto outline = [&](double top) {
        return shape_at(canvas, DrawCall::Kind::StrokeRoundedRect, {88, top, 1256, top + 72});
    };
    // The hovered row takes surface_hover and the plain row surface. The selected row gets an
    // accent tint with a 1.5 accent outline, against the plain row's 1.0.
    EXPECT_EQ(fill(120)->color, colors().surface_hover);
    EXPECT_EQ(fill(202)->color, colors().surface);
    EXPECT_EQ(fill(284)->color, colors().accent.with_alpha(0.14));
    EXPECT_EQ(outline(284)->width, 1.5);
    EXPECT_EQ(outline(284)->color, colors().accent);
    EXPECT_EQ(outline(202)->width, 1.0);
    // Dots at (110, centre): online with its halo, offline, unknown.
    EXPECT_EQ(shape_at(canvas, DrawCall::Kind::FillCircle, {101, 147, 119, 165})->color,
              colors().success.with_alpha(0.25));
    // Dot centres are the row top plus 36 (156, 238, 320), with a dot radius of 5 and an online
    // halo radius of 9.
    EXPECT_EQ(shape_at(canvas, DrawCall::Kind::FillCircle, {105, 151, 115, 161})->color, colors().success);
    EXPECT_EQ(shape_at(canvas, DrawCall::Kind::FillCircle, {105, 233, 115, 243})->color, colors().danger);
    // Selected keeps its default presence, which is drawn neutral.
    EXPECT_EQ(shape_at(canvas, DrawCall::Kind::FillCircle, {105, 315, 115, 325})->color, colors().neutral);
    EXPECT_EQ(shape_at(canvas, DrawCall::Kind::FillCircle, {101, 229, 119, 247}), nullptr);  // no halo offline
    // One filled star (the favourite) and two outlined ones; the first point is straight up.
    std::vector<const DrawCall*> filled;
    std::vector<const DrawCall*> stroked;
    // Every path call on this screen is expected to be a star, so the two lists count the filled
    // and the outlined stars.
    for (const auto& call : canvas.calls()) {
        if (call.kind == DrawCall::Kind::FillPath) filled.push_back(&call);
        if (call.kind == DrawCall::Kind::StrokePath) stroked.push_back(&call);
    }
    ASSERT_EQ(filled.size(), 1U);
    ASSERT_EQ(stroked.size(), 2U);
    EXPECT_EQ(filled[0]->color, colors().warning);
    EXPECT_EQ(stroked[0]->color, colors().neutral);
    EXPECT_EQ(stroked[0]->width, 1.2);
    ASSERT_EQ(filled[0]->path.size(), 11U);  // ten points and the close
    const double star_x = 132 + canvas.find_text("Hovered")->rect.width() + 16;
    EXPECT_NEAR(filled[0]->path[0].point.x, star_x, 1e-9);
    // The first point is the outer tip, 7 above the star centre at y 141.
    EXPECT_NEAR(filled[0]->path[0].point.y, 141 - 7, 1e-9);
    // The second point is an inner vertex at radius 2.94, pi/5 from vertical, so it rises by 2.94
    // cos(pi/5).
    EXPECT_NEAR(filled[0]->path[1].point.y, 141 - 2.94 * std::cos(3.14159265358979 / 5), 1e-9);
}

TEST(ListScreen, ScrollingClampsSkipsAndClipsRows) {
    std::vector<doc::ConnectionProfile> many;
    for (int i = 0; i < 20; ++i) many.push_back(profile("Machine " + std::to_string(100 + i)));
    auto a = make_app(many, 1280, 800);
    a->list.scroll = 5000;
    auto canvas = paint(*a);
    // 20 rows of pitch 82 less the last gap, in a viewport of 680.
    EXPECT_EQ(a->list.scroll_max, 20 * 82 - 10 - 680);
    EXPECT_EQ(a->list.scroll, a->list.scroll_max);
    // Rows are clipped to the area below y 120 across the full window width.
    EXPECT_NE(shape_at(canvas, DrawCall::Kind::PushClip, {0, 120, 1280, 800}), nullptr);
    EXPECT_EQ(canvas.find_text("Machine 100"), nullptr);  // scrolled out, not drawn
    EXPECT_NE(canvas.find_text("Machine 119"), nullptr);

    // Half a row scrolled out at the top: drawn, but its region stops at the list's top.
    a->list.scroll = 41;
    canvas = paint(*a);
    EXPECT_NE(canvas.find_text("Machine 100"), nullptr);
    // At scroll 41, row 0 spans y 79 to 151, and its region is cut to 120 to 151.
    EXPECT_EQ(region_of(*a, UiIntent::for_profile(IntentCode::Select, a->profiles[0].id)),
              (Rect{88, 120, 1256, 120 + 72 - 41}));
    // Nine rows reach into the 680-high viewport.
    EXPECT_EQ(count_regions(*a, IntentCode::Select), 9U);
}

TEST(ListScreen, ScrollIntoView) {
    // Row 8 ends at 8 × 82 + 72 = 728, past 680, so the scroll becomes 48. Row 2 starts at 164,
    // above a scroll of 500, so the scroll becomes 164. Row 3 spans 246 to 318, inside the visible
    // 100 to 780, so nothing moves. Row 19 needs the maximum of 950.
    const struct {
        double scroll_before;
        std::size_t index;
        double scroll_after;
    } rows[] = {
        {0, 0, 0},
        {0, 8, 8 * 82 + 72 - 680},    // below the viewport: its bottom edge comes into view
        {500, 2, 164},                // above: its top edge at the list's top
        {100, 3, 100},                // already fully shown
        {0, 19, 20 * 82 - 10 - 680},  // the last row: the limit
    };
    std::vector<doc::ConnectionProfile> many(20, profile("x"));
    for (const auto& row : rows) {
        auto a = make_app(many, 1280, 800);
        a->list.scroll = row.scroll_before;
        // The call takes the row count along with the index and also sets scroll_max, as the
        // following check shows.
        scroll_into_view(*a, row.index, 20);
        EXPECT_EQ(a->list.scroll, row.scroll_after) << row.index;
        EXPECT_EQ(a->list.scroll_max, 20 * 82 - 10 - 680);
    }
}

TEST(ListScreen, EmptyLibraryInvitesTheFirstConnection) {
    auto a = make_app({}, 1280, 800);
    a->list.scroll = 30;
    const auto canvas = paint(*a);
    // An empty list resets a leftover scroll to 0.
    EXPECT_EQ(a->list.scroll, 0.0);
    // The content is centred in the area right of the 64 rail, at (64 + 1280) / 2 = 672. The
    // illustration starts 30% down the 680 viewport, at 324.
    const double cx = (64 + 1280) / 2.0;
    const double top = 120 + 0.3 * 680;  // A
    const DrawCall* heading = canvas.find_text("No machines yet");
    ASSERT_NE(heading, nullptr);
    EXPECT_DOUBLE_EQ(heading->rect.y0, top + 96);
    EXPECT_DOUBLE_EQ(heading->rect.center().x, cx);
    EXPECT_EQ(heading->style, (platform::TextStyle{.size = 19, .weight = 3}));
    const DrawCall* line = canvas.find_text("Add one to reach it over SSH, VNC, or the Velto relay.");
    ASSERT_NE(line, nullptr);
    EXPECT_DOUBLE_EQ(line->rect.y0, top + 126);
    EXPECT_NE(shape_at(canvas, DrawCall::Kind::StrokeCircle, {cx - 36, top, cx + 36, top + 72}), nullptr);
    EXPECT_EQ(count_regions(*a, IntentCode::NewConnection), 3U);  // header, illustration button, rail
    // The illustration button is the third region recorded. It is 168 by 40, centred, and 160
    // below the illustration's top.
    EXPECT_EQ(a->chrome.hit_regions[2].rect, (Rect{cx - 84, top + 160, cx + 84, top + 200}));
    EXPECT_EQ(canvas.find_text("No machines match your search."), nullptr);

    // A small window wraps the line inside the list and moves the button down by the extra line.
    a = make_app({}, 360, 640);
    const auto small = paint(*a);
    // A 520 viewport (640 - 120) puts the illustration's top at 276.
    const double small_top = 120 + 0.3 * 520;
    std::vector<const DrawCall*> lines;
    for (const auto* t : small.texts()) {
        // The body lines are picked out by their 13.5 regular style.
        if (t->style == platform::TextStyle{.size = 13.5, .weight = 0}) lines.push_back(t);
    }
    ASSERT_EQ(lines.size(), 2U);
    for (const auto* line : lines) {
        EXPECT_GE(line->rect.x0, 64 + 24);
        EXPECT_LE(line->rect.x1, 360 - 24);
    }
    const double cx_small = (64 + 360) / 2.0;
    // The one extra wrapped line adds 13.5 × 1.25 = 16.875 to the button's position.
    EXPECT_EQ(a->chrome.hit_regions[2].rect,
              (Rect{cx_small - 84, small_top + 160 + 13.5 * 1.25, cx_small + 84, small_top + 200 + 13.5 * 1.25}));
}

TEST(ListScreen, SearchWithoutMatches) {
    auto a = make_app({profile("Alpha")}, 1280, 800);
    a->list.search = "zzz";
    const auto canvas = paint(*a);
    const DrawCall* text = canvas.find_text("No machines match your search.");
    ASSERT_NE(text, nullptr);
    // The message sits at y 168, centred in the list area, and no row is drawn or registered.
    EXPECT_DOUBLE_EQ(text->rect.y0, 168);
    EXPECT_DOUBLE_EQ(text->rect.center().x, (64 + 1280) / 2.0);
    EXPECT_EQ(canvas.find_text("No machines yet"), nullptr);
    EXPECT_EQ(count_regions(*a, IntentCode::Select), 0U);
    // The search box shows the stored search text.
    EXPECT_EQ(a->inputs[0].text(), "zzz");
    EXPECT_NE(canvas.find_text("zzz"), nullptr);
}

}  // namespace
}  // namespace remote::ui::test
