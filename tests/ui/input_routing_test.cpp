#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "app/intents.h"
#include "app/library_sync.h"
#include "app/startup.h"
#include "library/profile_document.h"
#include "platform/clipboard.h"
#include "platform/document/support.h"
#include "platform/recording_canvas.h"
#include "support/support.h"
#include "ui/fields.h"
#include "ui/form_view.h"
#include "ui/input_routing.h"
#include "ui/overlays.h"
#include "ui/visible_list.h"

namespace remote::ui {
namespace {

using doc::ConnectionKind;
using platform::Event;
using platform::KeyEvent;
using platform::LogicalKey;
using platform::Modifiers;
using platform::NamedKey;
using state::FormField;
using state::IntentCode;
using state::UiIntent;

KeyEvent named(NamedKey k, bool pressed = true) {
    return {LogicalKey::named_key(k), "", std::nullopt, pressed};
}
KeyEvent character(std::string c, bool pressed = true) {
    return {LogicalKey::character_key(c), "", c, pressed};
}
// With Control held the key produces no printable text, only its character.
KeyEvent chord(std::string c) {
    return {LogicalKey::character_key(c), "", std::nullopt, true};
}

const platform::PointerButton kPress{platform::PointerButtonKind::Primary, true};
const platform::PointerButton kRelease{platform::PointerButtonKind::Primary, false};

// The sample library at the window's size, driven through the record's event entry point.
class Routing : public ::testing::Test {
protected:
    void SetUp() override {
        env.unset("REMOTE_LIVE_SESSIONS");
        app = app::sample_app();
        library::register_remote_action(app->action_host.registry);
        app->document_changed(doc);
        app->document_changed(doc);
        resize(1280);
    }
    void resize(double width) {
        app->layout({0, 0, width, 800}, {0, 0});
        paint();
    }
    void paint() {
        platform::RecordingCanvas canvas;
        app->paint(canvas);
    }
    bool send(const Event& event, Modifiers mods = {}, double scale = 1.0) {
        return app->handle_event(event, mods, scale, doc);
    }
    bool press_at(platform::Point p) {
        send(platform::PointerMoved{p});
        return send(kPress);
    }
    void apply(const UiIntent& intent) { app::apply_intent(*app, intent, doc); }
    const doc::ConnectionProfile& profile(std::string_view name) const {
        return *std::find_if(app->profiles.begin(), app->profiles.end(), [&](const auto& p) { return p.name == name; });
    }
    std::vector<doc::Uuid> visible_ids() const {
        std::vector<doc::Uuid> out;
        for (const auto* p : visible_list(app->profiles, app->list.search)) out.push_back(p->id);
        return out;
    }
    // A row-like region under everything else, for screens whose own drawing is not the point.
    void add_region(platform::Rect r, UiIntent intent) { app->chrome.hit_regions.push_back({r, std::move(intent)}); }

    test::ScopedEnv env;
    platform::Document doc{platform::testing::fixed_actor(11)};
    std::unique_ptr<app::RemoteApp> app;
};

TEST_F(Routing, PressesGoToTheTopmostRegion) {
    const auto build = profile("Build Box").id;
    const auto nas = profile("Office NAS").id;
    app->chrome.hit_regions.clear();
    add_region({100, 100, 500, 200}, UiIntent::for_profile(IntentCode::Select, build));
    add_region({400, 150, 450, 180}, UiIntent::for_profile(IntentCode::Select, nas));
    EXPECT_TRUE(press_at({420, 160}));
    EXPECT_EQ(app->list.selected, std::optional<doc::Uuid>(nas));
    EXPECT_TRUE(press_at({100, 100}));  // left and top edges belong to the rectangle
    EXPECT_EQ(app->list.selected, std::optional<doc::Uuid>(build));
    app->list.selected = nas;
    EXPECT_FALSE(press_at({500, 150}));  // right edge does not
    EXPECT_EQ(app->list.selected, std::optional<doc::Uuid>(nas));
    // Only the primary button presses; a release is not a press.
    send(platform::PointerMoved{{200, 150}});
    EXPECT_FALSE(send(platform::PointerButton{platform::PointerButtonKind::Secondary, true}));
    EXPECT_FALSE(send(kRelease));
    EXPECT_EQ(app->list.selected, std::optional<doc::Uuid>(nas));
}

TEST_F(Routing, PressOnAFieldFocusesItAndPlacesTheCaret) {
    apply(UiIntent::for_profile(IntentCode::EditConnection, profile("Build Box").id));
    paint();
    const auto host = std::find_if(app->chrome.hit_regions.begin(), app->chrome.hit_regions.end(),
                                   [](const auto& r) { return r.intent == UiIntent::focus(FormField::Host); });
    ASSERT_NE(host, app->chrome.hit_regions.end());
    const auto rect = host->rect;
    // Just inside the left padding: the caret goes to the start, not the end.
    EXPECT_TRUE(press_at({rect.x0 + 13, rect.center().y}));
    EXPECT_EQ(app->chrome.focused_field, FormField::Host);
    EXPECT_TRUE(app->form.name_touched);
    EXPECT_EQ(app->inputs[2].cursor(), 0U);
    // A press on nothing blurs (marking Host touched) and is not consumed.
    EXPECT_FALSE(press_at({1270, 790}));
    EXPECT_FALSE(app->chrome.focused_field.has_value());
    EXPECT_TRUE(app->form.host_touched);
}

TEST_F(Routing, APressWithTheNarrowNavigationOpenOnlyClosesIt) {
    resize(600);
    app->chrome.flap.revealed = true;
    const auto nas = profile("Office NAS").id;
    app->chrome.hit_regions.clear();
    add_region({88, 120, 576, 236}, UiIntent::for_profile(IntentCode::Select, nas));  // a row
    add_region({12, 72, 52, 112}, UiIntent::plain(IntentCode::ShowList));             // rail item
    add_region({12, 12, 52, 52}, UiIntent::plain(IntentCode::ToggleNavigation));      // the button
    const auto before = app->list.selected;
    EXPECT_TRUE(press_at({300, 150}));
    EXPECT_EQ(app->chrome.flap.revealed, std::optional<bool>(false));
    EXPECT_EQ(app->list.selected, before);  // the row under the press is not selected

    // Presses on the rail and on the navigation button act normally.
    app->chrome.flap.revealed = true;
    app->screen = state::FormScreen{};
    EXPECT_TRUE(press_at({30, 90}));
    EXPECT_EQ(app->screen, state::Screen{state::ListScreen{}});
    app->chrome.flap.revealed = true;
    EXPECT_TRUE(press_at({30, 30}));
    EXPECT_EQ(app->chrome.flap.revealed, std::optional<bool>(false));  // toggled by the button
    // Closed, the row is pressed as usual.
    EXPECT_TRUE(press_at({300, 150}));
    EXPECT_EQ(app->list.selected, std::optional<doc::Uuid>(nas));
}

TEST_F(Routing, WhileAConfirmationIsOpenOnlyItsButtonsAndKeysAct) {
    const auto studio = profile("Studio Node").id;
    apply(UiIntent::focus(FormField::Search));
    apply(UiIntent::for_profile(IntentCode::RequestConnect, studio));
    ASSERT_TRUE(app->chrome.confirmation.has_value());
    apply(UiIntent::focus(FormField::Search));  // a field may still hold focus behind the dialog
    app->chrome.hit_regions.clear();
    add_region({0, 0, 1280, 800}, UiIntent::for_profile(IntentCode::Select, profile("Office NAS").id));
    add_region({800, 500, 900, 540}, UiIntent::plain(IntentCode::CancelConfirmation));
    add_region({920, 500, 1020, 540}, UiIntent::plain(IntentCode::Confirm));
    const auto selected = app->list.selected;

    const struct {
        const char* what;
        Event event;
        Modifiers mods;
        bool handled;
        bool still_open;
    } rows[] = {
        {"press elsewhere", kPress, {}, true, true},
        {"wheel", platform::Wheel{platform::Wheel::Unit::Lines, 0, -1}, {}, false, true},
        {"Control+N reaches only the input", chord("n"), {.control = true}, false, true},
        {"a letter reaches only the input", character("q"), {}, true, true},
        {"ArrowDown reaches only the input", named(NamedKey::ArrowDown), {}, false, true},
        {"Escape cancels", named(NamedKey::Escape), {}, true, false},
    };
    for (const auto& row : rows) {
        send(platform::PointerMoved{{100, 100}});
        EXPECT_EQ(send(row.event, row.mods), row.handled) << row.what;
        EXPECT_EQ(app->chrome.confirmation.has_value(), row.still_open) << row.what;
        EXPECT_EQ(app->list.selected, selected) << row.what;
        EXPECT_EQ(app->screen, state::Screen{state::ListScreen{}}) << row.what;
        EXPECT_EQ(app->chrome.focused_field, FormField::Search) << row.what;  // focus is not touched
    }
    EXPECT_EQ(app->list.search, "q");
    EXPECT_EQ(app->chrome.notice,
              std::optional<std::string>("Action cancelled. No connection or profile was changed."));

    // Enter confirms; so does a press on the confirm button.
    apply(UiIntent::for_profile(IntentCode::RequestConnect, studio));
    EXPECT_TRUE(send(named(NamedKey::Enter)));
    EXPECT_EQ(app->screen, state::Screen{state::SessionScreen{studio}});
    apply(UiIntent::plain(IntentCode::EndSession));
    apply(UiIntent::for_profile(IntentCode::RequestConnect, studio));
    app->chrome.hit_regions.push_back({{920, 500, 1020, 540}, UiIntent::plain(IntentCode::Confirm)});
    EXPECT_TRUE(press_at({950, 520}));
    EXPECT_EQ(app->screen, state::Screen{state::SessionScreen{studio}});
}

TEST_F(Routing, TabWalksTheKindsCycleAndWraps) {
    const struct {
        ConnectionKind kind;
        std::vector<FormField> walk;  // from no focus, one Tab each
    } rows[] = {
        {ConnectionKind::Ssh,
         {FormField::Name, FormField::Host, FormField::Port, FormField::User, FormField::Group, FormField::Name}},
        {ConnectionKind::Rdp,
         {FormField::Name, FormField::Host, FormField::Port, FormField::User, FormField::Group, FormField::Name}},
        {ConnectionKind::Vnc, {FormField::Name, FormField::Host, FormField::Port, FormField::Group, FormField::Name}},
        {ConnectionKind::Velto, {FormField::Name, FormField::Host, FormField::Name}},
    };
    for (const auto& row : rows) {
        apply(UiIntent::plain(IntentCode::NewConnection));
        app->form.draft.kind = row.kind;
        apply(UiIntent::plain(IntentCode::ShowList));  // leaves focus empty
        app->screen = state::FormScreen{};
        std::vector<FormField> walk;
        for (std::size_t i = 0; i < row.walk.size(); ++i) {
            // Shift is not read: Shift+Tab also moves forward.
            EXPECT_TRUE(send(named(NamedKey::Tab), {.shift = i % 2 == 1}));
            walk.push_back(*app->chrome.focused_field);
        }
        EXPECT_EQ(walk, row.walk) << doc::kind_stored_label(row.kind);
    }
    // A field the kind no longer has: Tab goes to Host. Leaving a field marks it touched.
    apply(UiIntent::plain(IntentCode::NewConnection));
    apply(UiIntent::focus(FormField::User));
    apply(UiIntent::set_kind(ConnectionKind::Velto));
    EXPECT_TRUE(send(named(NamedKey::Tab)));
    EXPECT_EQ(app->chrome.focused_field, FormField::Host);
    send(named(NamedKey::Tab));
    EXPECT_TRUE(app->form.host_touched);
    // On the list Tab is the focused input's business (it does not move focus).
    apply(UiIntent::plain(IntentCode::ShowList));
    apply(UiIntent::focus(FormField::Search));
    EXPECT_FALSE(send(named(NamedKey::Tab)));
    EXPECT_EQ(app->chrome.focused_field, FormField::Search);
}

TEST_F(Routing, ArrowsMoveTheSelectionThroughTheVisibleList) {
    const auto ids = visible_ids();
    ASSERT_GE(ids.size(), 3U);
    const struct {
        std::optional<doc::Uuid> from;
        NamedKey key;
        doc::Uuid to;
    } rows[] = {
        {std::nullopt, NamedKey::ArrowDown, ids[1]},
        {std::nullopt, NamedKey::ArrowUp, ids[0]},
        {doc::Uuid::new_v4(), NamedKey::ArrowDown, ids[1]},  // not listed counts as the first row
        {ids[1], NamedKey::ArrowDown, ids[2]},
        {ids[1], NamedKey::ArrowUp, ids[0]},
        {ids[0], NamedKey::ArrowUp, ids[0]},
        {ids.back(), NamedKey::ArrowDown, ids.back()},
    };
    for (const auto& row : rows) {
        app->list.selected = row.from;
        EXPECT_TRUE(send(named(row.key)));
        EXPECT_EQ(app->list.selected, std::optional<doc::Uuid>(row.to));
    }
    // An empty visible list changes nothing; the key is still handled.
    app->list.search = "no such machine";
    app->list.selected = ids[0];
    EXPECT_TRUE(send(named(NamedKey::ArrowDown)));
    EXPECT_EQ(app->list.selected, std::optional<doc::Uuid>(ids[0]));
    // With the search focused, arrows belong to the input.
    app->list.search.clear();
    apply(UiIntent::focus(FormField::Search));
    send(named(NamedKey::ArrowDown));
    EXPECT_EQ(app->list.selected, std::optional<doc::Uuid>(ids[0]));
}

TEST_F(Routing, ArrowSelectionScrollsTheRowIntoView) {
    resize(1280);
    app->layout({0, 0, 1280, 400}, {0, 0});  // viewport 280: three 72-high rows and a bit
    app->list.selected = visible_ids().back();
    send(named(NamedKey::ArrowDown));  // stays on the last (8th) row
    // 8 rows of pitch 82: the last spans 574..646; the viewport is 280 high.
    EXPECT_EQ(app->list.scroll, 646.0 - 280.0);
    EXPECT_EQ(app->list.scroll_max, 8 * 82.0 - 10 - 280);
    app->list.selected.reset();
    send(named(NamedKey::ArrowUp));
    EXPECT_EQ(app->list.scroll, 0.0);
}

TEST_F(Routing, EnterByScreen) {
    // List without a selection: nothing, but handled.
    app->list.selected.reset();
    EXPECT_TRUE(send(named(NamedKey::Enter)));
    EXPECT_FALSE(app->chrome.confirmation.has_value());
    EXPECT_EQ(app->screen, state::Screen{state::ListScreen{}});
    // List with a selection: the connect request (RDP shows why it cannot connect).
    const auto rdp = profile("Win Workstation").id;
    app->list.selected = rdp;
    EXPECT_TRUE(send(named(NamedKey::Enter)));
    EXPECT_EQ(app->screen, state::Screen{state::SessionScreen{rdp}});
    // Session card: Enter presses the button the keyboard is on, the first at the start
    // ("Edit profile" for a profile this build cannot open).
    EXPECT_TRUE(send(named(NamedKey::Enter)));
    EXPECT_EQ(app->screen, state::Screen{state::FormScreen{rdp}});
    // Form: save.
    apply(UiIntent::plain(IntentCode::NewConnection));
    app->form.draft.name = "Enter Box";
    app->form.draft.host = "enter.example";
    EXPECT_TRUE(send(named(NamedKey::Enter)));
    EXPECT_EQ(app->screen, state::Screen{state::ListScreen{}});
    EXPECT_EQ(app->profiles.back().name, "Enter Box");
}

// The session card's buttons are reachable without a pointer: Tab walks them (wrapping) with
// the focus drawn and told to assistive technology, Enter presses the focused one.
TEST_F(Routing, TabAndEnterReachTheSessionCardsButtons) {
    const auto rdp = profile("Win Workstation").id;
    app->list.selected = rdp;
    ASSERT_TRUE(send(named(NamedKey::Enter)));
    ASSERT_EQ(app->screen, state::Screen{state::SessionScreen{rdp}});
    const auto focused_label = [&]() -> std::string {
        const auto tree = app->accessibility_tree();
        std::string label;
        std::function<void(const platform::AccessNode&)> walk = [&](const platform::AccessNode& n) {
            if (n.actionable && n.states.focused) label = n.label;
            for (const auto& c : n.children) walk(c);
        };
        walk(*tree);
        return label;
    };
    EXPECT_EQ(focused_label(), "Edit connection");
    EXPECT_TRUE(send(named(NamedKey::Tab)));
    EXPECT_EQ(focused_label(), "Back to list");
    EXPECT_TRUE(send(named(NamedKey::Tab)));
    EXPECT_EQ(focused_label(), "Edit connection") << "Tab wraps";
    EXPECT_TRUE(send(named(NamedKey::Tab)));
    EXPECT_TRUE(send(named(NamedKey::Enter)));
    EXPECT_EQ(app->screen, state::Screen{state::ListScreen{}});
}

TEST_F(Routing, EscapeByScreen) {
    // The search: emptied and blurred; the selection stays.
    const auto selected = app->list.selected;
    apply(UiIntent::focus(FormField::Search));
    send(character("b"));
    EXPECT_EQ(app->list.search, "b");
    EXPECT_TRUE(send(named(NamedKey::Escape)));
    EXPECT_EQ(app->list.search, "");
    EXPECT_EQ(app->inputs[0].text(), "");
    EXPECT_FALSE(app->chrome.focused_field.has_value());
    EXPECT_EQ(app->list.selected, selected);
    // The list with nothing focused: nothing, handled.
    EXPECT_TRUE(send(named(NamedKey::Escape)));
    // The form: cancelled.
    apply(UiIntent::plain(IntentCode::NewConnection));
    EXPECT_TRUE(send(named(NamedKey::Escape)));
    EXPECT_EQ(app->screen, state::Screen{state::ListScreen{}});
    // A session that is not connected: back to the list, the session stays.
    const auto rdp = profile("Win Workstation").id;
    apply(UiIntent::for_profile(IntentCode::ConnectNow, rdp));
    EXPECT_TRUE(send(named(NamedKey::Escape)));
    EXPECT_EQ(app->screen, state::Screen{state::ListScreen{}});
    EXPECT_TRUE(app->live.session.has_value());
    // Full screen is left first.
    apply(UiIntent::for_profile(IntentCode::ConnectNow, rdp));
    app->live.fullscreen = true;
    EXPECT_TRUE(send(named(NamedKey::Escape)));
    EXPECT_FALSE(app->live.fullscreen);
    EXPECT_EQ(app->screen, state::Screen{state::SessionScreen{rdp}});
    // The narrow navigation closes before anything else.
    resize(600);
    app->chrome.flap.revealed = true;
    EXPECT_TRUE(send(named(NamedKey::Escape)));
    EXPECT_EQ(app->chrome.flap.revealed, std::optional<bool>(false));
    EXPECT_EQ(app->screen, state::Screen{state::SessionScreen{rdp}});
}

TEST_F(Routing, ControlAndSuperShortcuts) {
    const struct {
        const char* what;
        KeyEvent key;
        Modifiers mods;
        bool form;
    } new_connection[] = {
        {"Control+N", chord("n"), {.control = true}, true},
        {"Control+Shift+N", chord("N"), {.control = true, .shift = true}, true},
        {"Super+N", chord("n"), {.super = true}, true},
        {"N alone", character("n"), {}, false},
        {"Alt+N", chord("n"), {.alt = true}, false},
    };
    for (const auto& row : new_connection) {
        app->screen = state::ListScreen{};
        app->chrome.focused_field.reset();
        send(row.key, row.mods);
        EXPECT_EQ(std::holds_alternative<state::FormScreen>(app->screen), row.form) << row.what;
    }
    // Control+F on the form: the list with the search focused.
    apply(UiIntent::plain(IntentCode::NewConnection));
    EXPECT_TRUE(send(chord("f"), {.control = true}));
    EXPECT_EQ(app->screen, state::Screen{state::ListScreen{}});
    EXPECT_EQ(app->chrome.focused_field, FormField::Search);
    // Control+Shift+W leaves a session that is not live at once; elsewhere it is no shortcut.
    apply(UiIntent::plain(IntentCode::ShowList));
    EXPECT_FALSE(send(chord("w"), {.control = true}));
    apply(UiIntent::for_profile(IntentCode::ConnectNow, profile("Win Workstation").id));
    EXPECT_TRUE(send(chord("W"), {.control = true, .shift = true}));
    EXPECT_EQ(app->screen, state::Screen{state::ListScreen{}});
    EXPECT_FALSE(app->live.session.has_value());
    // Control+A is no shortcut: it reaches the focused input (select all).
    apply(UiIntent::focus(FormField::Search));
    app->list.search = "abc";
    app->inputs[0].set_text("abc");
    EXPECT_TRUE(send(chord("a"), {.control = true}));
    EXPECT_EQ(app->inputs[0].selected_text(), "abc");
}

// Which chords are the application's, with and without a terminal holding the keyboard.
TEST(ShortcutChords, ATerminalKeepsControlLettersAndLeavesControlShift) {
    const struct {
        const char* what;
        KeyEvent key;
        Modifiers mods;
        bool elsewhere, in_terminal;
    } rows[] = {
        {"Control+W", chord("w"), {.control = true}, true, false},
        {"Control+N", chord("n"), {.control = true}, true, false},
        {"Control+Shift+W", chord("W"), {.control = true, .shift = true}, true, true},
        {"Control+Alt+W", chord("w"), {.control = true, .alt = true}, true, false},
        {"Super+N", chord("n"), {.super = true}, true, true},
        {"W alone", character("w"), {}, false, false},
        {"Shift+W", character("W"), {.shift = true}, false, false},
        {"Control+Enter", named(NamedKey::Enter), {.control = true}, false, false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(shortcut_chord(row.key, row.mods, false), row.elsewhere) << row.what;
        EXPECT_EQ(shortcut_chord(row.key, row.mods, true), row.in_terminal) << row.what;
    }
}

TEST_F(Routing, SlashFocusesTheSearchOnlyOnTheList) {
    EXPECT_TRUE(send(character("/")));
    EXPECT_EQ(app->chrome.focused_field, FormField::Search);
    EXPECT_EQ(app->list.search, "");
    EXPECT_TRUE(send(character("/")));  // now typed into the search
    EXPECT_EQ(app->list.search, "/");
    apply(UiIntent::plain(IntentCode::NewConnection));
    send(character("/"));
    EXPECT_EQ(app->form.draft.name, "/");
}

TEST_F(Routing, KeyReleasesNeverReachTheInput) {
    apply(UiIntent::plain(IntentCode::NewConnection));
    EXPECT_FALSE(send(character("x", false)));
    EXPECT_EQ(app->form.draft.name, "");
    EXPECT_TRUE(send(character("x")));
    EXPECT_EQ(app->form.draft.name, "x");
    EXPECT_TRUE(send(platform::ImeCommit{"\u00e9"}));
    EXPECT_EQ(app->form.draft.name, "x\u00e9");
}

TEST_F(Routing, WheelScrollsTheListOnly) {
    app->list.scroll_max = 500;
    const struct {
        platform::Wheel wheel;
        double scale;
        double from;
        double want;
    } rows[] = {
        {{platform::Wheel::Unit::Lines, 0, -1}, 1.0, 0, 48},  // one notch down
        {{platform::Wheel::Unit::Lines, 0, 1}, 1.0, 100, 52},
        {{platform::Wheel::Unit::Lines, 5, 0}, 1.0, 100, 100},  // horizontal is not used
        {{platform::Wheel::Unit::Pixels, 0, -30}, 2.0, 0, 15},
        {{platform::Wheel::Unit::Lines, 0, -20}, 1.0, 0, 500},  // clamped
        {{platform::Wheel::Unit::Lines, 0, 3}, 1.0, 10, 0},
    };
    for (const auto& row : rows) {
        app->list.scroll = row.from;
        EXPECT_TRUE(send(row.wheel, {}, row.scale));
        EXPECT_EQ(app->list.scroll, row.want);
    }
    app->list.scroll = 0;
    apply(UiIntent::plain(IntentCode::NewConnection));
    EXPECT_FALSE(send(platform::Wheel{platform::Wheel::Unit::Lines, 0, -1}));
    EXPECT_EQ(app->list.scroll, 0.0);
}

TEST_F(Routing, PointerMovesAreScaledAndRaiseTooltips) {
    app->chrome.hit_regions.clear();
    add_region({100, 100, 200, 140}, UiIntent::plain(IntentCode::NewConnection));
    app->clear_dirty();
    EXPECT_FALSE(send(platform::PointerMoved{{300, 240}}, {}, 2.0));
    EXPECT_EQ(app->chrome.pointer, (platform::Point{150, 120}));
    EXPECT_TRUE(app->chrome.dirty);
    EXPECT_TRUE(app->chrome.tooltip.pending());
    EXPECT_TRUE(app->wants_frame());
    // Any other event dismisses it.
    send(named(NamedKey::Escape));
    EXPECT_FALSE(app->chrome.tooltip.pending());
}

// Every field refuses a paste or an automation write past its limit whole, with a notice; text
// up to the limit goes in.
TEST_F(Routing, FieldsRefuseTextPastTheirLimitWithANotice) {
    const struct {
        FormField field;
        const char* id;
        std::size_t limit;
    } rows[] = {
        {FormField::Name, "remote.field:name", 256},   {FormField::Host, "remote.field:host", 255},
        {FormField::Port, "remote.field:port", 5},     {FormField::User, "remote.field:user", 256},
        {FormField::Group, "remote.field:group", 256}, {FormField::Search, "remote.field:search", 256},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.id);
        EXPECT_EQ(max_chars(row.field), row.limit);
        if (row.field == FormField::Search)
            apply(UiIntent::plain(IntentCode::ShowList));
        else
            apply(UiIntent::plain(IntentCode::NewConnection));
        apply(UiIntent::focus(row.field));
        const std::string before = stored_text(*app, row.field);
        app->chrome.notice.reset();

        platform::clipboard().set_text(std::string(row.limit + 1, '7'));
        send(chord("a"), Modifiers{.control = true});
        send(chord("v"), Modifiers{.control = true});
        EXPECT_EQ(stored_text(*app, row.field), before);
        EXPECT_EQ(app->chrome.notice, refused_input_notice(row.field));

        app->chrome.notice.reset();
        EXPECT_EQ(app->semantic_action(row.id, std::string(row.limit + 1, '7'), doc), false);
        EXPECT_EQ(stored_text(*app, row.field), before);
        EXPECT_EQ(app->chrome.notice, refused_input_notice(row.field));

        app->chrome.notice.reset();
        platform::clipboard().set_text(std::string(row.limit, '7'));
        send(chord("a"), Modifiers{.control = true});
        send(chord("v"), Modifiers{.control = true});
        EXPECT_EQ(stored_text(*app, row.field), std::string(row.limit, '7'));
        EXPECT_FALSE(app->chrome.notice.has_value());
    }
    EXPECT_EQ(refused_input_notice(FormField::Name), "Name takes at most 256 characters; the text was not added.");
}

// A profile another replica named with 1 MiB: its list row shows the name cut with an
// ellipsis, and its edit form loads the whole name and names the problem at once.
TEST_F(Routing, AHugeNameIsElidedInTheListAndFlaggedInTheForm) {
    doc::ConnectionProfile huge = app->profiles.front();
    huge.id = doc::Uuid::new_v4();
    huge.name = std::string(1u << 20, 'x');
    app->profiles.insert(app->profiles.begin(), huge);
    platform::RecordingCanvas canvas;
    app->paint(canvas);
    const auto texts = canvas.texts();
    const auto row = std::find_if(texts.begin(), texts.end(), [](const auto* t) { return t->text.starts_with("xxx"); });
    ASSERT_NE(row, texts.end());
    EXPECT_TRUE((*row)->text.ends_with("\u2026"));
    EXPECT_LT((*row)->text.size(), 1024u);

    apply(UiIntent::for_profile(IntentCode::EditConnection, huge.id));
    EXPECT_EQ(app->form.draft.name, huge.name);
    EXPECT_EQ(visible_problems(*app), std::vector<std::string>{"Name is too long (at most 256 characters)"});
    // Deleting from it works; typing more is refused.
    send(named(NamedKey::Backspace));
    EXPECT_EQ(app->form.draft.name.size(), huge.name.size() - 1);
    send(character("y"));
    EXPECT_EQ(app->form.draft.name.size(), huge.name.size() - 1);
    EXPECT_EQ(app->chrome.notice, refused_input_notice(FormField::Name));
}

}  // namespace
}  // namespace remote::ui
