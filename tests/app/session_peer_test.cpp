// A session started through the application against a real sshd on 127.0.0.1: the connect
// operation finishes, typed keys reach the shell and its output shows in the terminal.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "app/confirmations.h"
#include "app/intents.h"
#include "app/session_supervisor.h"
#include "platform/clipboard.h"
#include "platform/document/support.h"
#include "platform/recording_canvas.h"
#include "ssh/known_hosts.h"
#include "ssh/sshd_server.h"
#include "ui/session_view.h"
#include "vt/screen_text.h"
#include "vt/terminal_paint.h"

namespace remote::app {
namespace {

using namespace std::chrono_literals;

class SessionPeer : public ::testing::Test {
protected:
    void SetUp() override {
        if (!server.error().empty()) GTEST_SKIP() << server.error();
        env.set("REMOTE_LIVE_SESSIONS", "");
        env.set("REMOTE_SSH_KNOWN_HOSTS", server.known_hosts().string());
        env.set("REMOTE_SSH_KEY", server.key_plain().string());
        env.unset("REMOTE_SSH_KEY_PASSPHRASE");
        doc::ConnectionProfile p;
        p.id = doc::Uuid::new_v4();
        p.name = "Local shell";
        p.kind = doc::ConnectionKind::Ssh;
        p.auth = doc::AuthMethod::PublicKey;
        p.host = "127.0.0.1";
        p.port = server.port();
        p.user = server.user();
        app = std::make_unique<RemoteApp>(std::vector{p}, std::vector<doc::DiscoveredDevice>{});
        app->layout({0, 0, 1280, 800}, {0, 0});
        id = p.id;
    }

    // Paints frames as the window would until `done` holds or `limit` passes.
    bool frames_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            platform::RecordingCanvas canvas;
            app->poll();
            app->layout({0, 0, 1280, 800}, {0, 0});
            app->paint(canvas);
            if (done()) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    std::string screen_text() {
        const auto* terminal = app->live.session ? app->live.session->terminal() : nullptr;
        if (terminal == nullptr) return {};
        std::string text;
        for (std::size_t r = 0; r < terminal->rows(); ++r) text += vt::testing::row_text(*terminal, r) + "\n";
        return text;
    }

    remote::test::ScopedEnv env;
    ssh::test::SshdServer server;
    std::unique_ptr<RemoteApp> app;
    doc::Uuid id;
};

TEST_F(SessionPeer, ConnectTypeAndSeeTheShellsOutput) {
    ASSERT_TRUE(ssh::trust_host_key(server.known_hosts(), "127.0.0.1", server.port(), server.host_key()));
    const session::OperationHandle op{9};
    ASSERT_TRUE(std::holds_alternative<OperationPending>(begin_connect(*app, op, id)));
    std::optional<session::OperationOutcome> outcome;
    ASSERT_TRUE(frames_until([&] { return (outcome = poll_workers(*app, op, false)).has_value(); }));
    ASSERT_EQ(*outcome, session::OperationOutcome::completed()) << outcome->message;
    EXPECT_EQ(state::shown_last_used(*app, app->profiles[0]), "just now");
    EXPECT_FALSE(app->wants_frame()) << "a live session wakes the window when it has news; it asks for no frames";

    // Keys typed on the session screen go to the shell as terminal bytes.
    platform::Document doc{platform::testing::fixed_actor(7)};
    for (const char c : std::string("echo sum=$((40+2))")) {
        platform::KeyEvent key;
        key.pressed = true;
        key.key.kind = platform::LogicalKey::Kind::Character;
        key.key.character = std::string(1, c);
        key.text = std::string(1, c);
        EXPECT_TRUE(app->handle_event(platform::Event{key}, {}, 1.0, doc)) << c;
    }
    platform::KeyEvent enter;
    enter.pressed = true;
    enter.key.kind = platform::LogicalKey::Kind::Named;
    enter.key.named = platform::NamedKey::Enter;
    EXPECT_TRUE(app->handle_event(platform::Event{enter}, {}, 1.0, doc));
    EXPECT_TRUE(frames_until([&] { return screen_text().find("sum=42") != std::string::npos; })) << screen_text();

    // Text sent as an operation is acknowledged once written.
    const session::OperationHandle send{10};
    ASSERT_TRUE(std::holds_alternative<OperationPending>(begin_send_text(*app, send, id, "echo again=$((5*5))\r")));
    ASSERT_TRUE(frames_until([&] { return (outcome = poll_workers(*app, send, false)).has_value(); }));
    EXPECT_EQ(*outcome, session::OperationOutcome::completed()) << outcome->message;
    EXPECT_TRUE(frames_until([&] { return screen_text().find("again=25") != std::string::npos; })) << screen_text();

    end_session(*app);
    EXPECT_FALSE(app->wants_frame());
}

// Control with a letter belongs to the shell: Control+W erases the last word before Enter.
// Control+Shift+W is the application's, and a live session is only ended once confirmed.
TEST_F(SessionPeer, ControlKeysReachTheShellAndLeavingAsksFirst) {
    ASSERT_TRUE(ssh::trust_host_key(server.known_hosts(), "127.0.0.1", server.port(), server.host_key()));
    start_session(*app, id);
    ASSERT_TRUE(frames_until([&] { return app->live.session->status().state == session::Status::State::Connected; }))
        << app->live.session->status().message;
    platform::Document doc{platform::testing::fixed_actor(7)};
    const auto key = [&](std::string c, platform::Modifiers mods) {
        platform::KeyEvent k;
        k.pressed = true;
        k.key.kind = platform::LogicalKey::Kind::Character;
        k.key.character = c;
        if (!mods.control) k.text = c;
        return app->handle_event(platform::Event{k}, mods, 1.0, doc);
    };
    for (const char c : std::string("echo abc def")) EXPECT_TRUE(key(std::string(1, c), {})) << c;
    EXPECT_TRUE(key("w", {.control = true}));
    platform::KeyEvent enter;
    enter.pressed = true;
    enter.key.kind = platform::LogicalKey::Kind::Named;
    enter.key.named = platform::NamedKey::Enter;
    EXPECT_TRUE(app->handle_event(platform::Event{enter}, {}, 1.0, doc));
    // The command line and the shell's answer (the prompt may land before either).
    const auto echoed_twice = [&] {
        const std::string text = screen_text();
        const auto first = text.find("abc");
        return first != std::string::npos && text.find("abc", first + 3) != std::string::npos;
    };
    EXPECT_TRUE(frames_until(echoed_twice)) << screen_text();
    EXPECT_EQ(screen_text().find("def"), std::string::npos) << screen_text();
    ASSERT_EQ(app->screen, state::Screen{state::SessionScreen{id}});

    // The application's chord asks first; cancelling keeps the shell, confirming ends it.
    EXPECT_TRUE(key("W", {.control = true, .shift = true}));
    ASSERT_TRUE(app->chrome.confirmation);
    EXPECT_EQ(app->chrome.confirmation->kind, PendingConfirmation::Kind::EndSession);
    EXPECT_TRUE(
        app->handle_event(platform::Event{platform::KeyEvent{
                              platform::LogicalKey::named_key(platform::NamedKey::Escape), "", std::nullopt, true}},
                          {}, 1.0, doc));
    EXPECT_FALSE(app->chrome.confirmation);
    ASSERT_TRUE(app->live.session);
    EXPECT_EQ(app->live.session->status().state, session::Status::State::Connected);
    EXPECT_TRUE(key("W", {.control = true, .shift = true}));
    ASSERT_EQ(app->semantic_action("remote.confirmation.confirm", {}, doc), true);
    EXPECT_FALSE(app->live.session);
    EXPECT_EQ(app->screen, state::Screen{state::ListScreen{}});
}

// The terminal as the user meets it: sized to the window and to the chosen font, scrolled
// back and snapped forward, selected and copied, pasted through bracketed paste, its title
// in the toolbar, mouse presses reported to a program that asked, and read back through the
// automation call and the accessibility tree.
TEST_F(SessionPeer, TerminalSizeScrollbackSelectionPasteAndReadBack) {
    ASSERT_TRUE(ssh::trust_host_key(server.known_hosts(), "127.0.0.1", server.port(), server.host_key()));
    start_session(*app, id);
    ASSERT_TRUE(frames_until([&] { return app->live.session->status().state == session::Status::State::Connected; }))
        << app->live.session->status().message;
    platform::Document doc{platform::testing::fixed_actor(7)};
    const auto send = [&](const platform::Event& event, platform::Modifiers mods = {}) {
        return app->handle_event(event, mods, 1.0, doc);
    };
    const auto type = [&](std::string_view text) {
        for (const char c : text) {
            platform::KeyEvent k;
            k.key = platform::LogicalKey::character_key(std::string(1, c));
            k.text = std::string(1, c);
            EXPECT_TRUE(send(k)) << c;
        }
        EXPECT_TRUE(send(platform::KeyEvent{platform::LogicalKey::named_key(platform::NamedKey::Enter), "Enter",
                                            std::nullopt, true}));
    };
    const auto shows = [&](const std::string& needle) {
        return frames_until([&] { return screen_text().find(needle) != std::string::npos; });
    };
    const auto* screen = app->live.session->terminal();
    const auto surface = ui::session_surface_rect(*app);
    const auto metrics = vt::TerminalMetrics::for_size(14.0);

    // The grid fills the surface, and the shell hears of it.
    EXPECT_EQ(screen->columns(), metrics.columns_in(surface));
    EXPECT_EQ(screen->rows(), metrics.rows_in(surface));
    EXPECT_GT(screen->columns(), 80u);
    type("echo size=$(stty size)");
    EXPECT_TRUE(shows("size=" + std::to_string(screen->rows()) + " " + std::to_string(screen->columns())))
        << screen_text();

    // Control+Shift+Plus makes the font larger and the grid smaller.
    platform::KeyEvent plus{platform::LogicalKey::character_key("+"), "Equal", "+", true};
    EXPECT_TRUE(send(plus, {.control = true, .shift = true}));
    ASSERT_TRUE(frames_until([&] { return screen->columns() < metrics.columns_in(surface); }));
    const auto larger = vt::TerminalMetrics::for_size(15.0);
    EXPECT_EQ(screen->columns(), larger.columns_in(surface));
    type("clear; echo size=$(stty size)");
    EXPECT_TRUE(shows("size=" + std::to_string(screen->rows()) + " " + std::to_string(screen->columns())))
        << screen_text();

    // Output that scrolls fills the scrollback; the wheel scrolls the view back, typing snaps it.
    type("seq 1 300");
    ASSERT_TRUE(shows("\n300\n"));
    EXPECT_GE(screen->scrollback().size(), 250u);
    app->chrome.pointer = {surface.x0 + 100, surface.y0 + 100};
    EXPECT_TRUE(send(platform::Wheel{platform::Wheel::Unit::Lines, 0, 2}));
    EXPECT_EQ(screen->view_offset(), 6u);
    platform::KeyEvent page_up{platform::LogicalKey::named_key(platform::NamedKey::PageUp), "PageUp", std::nullopt,
                               true};
    EXPECT_TRUE(send(page_up, {.shift = true}));
    EXPECT_EQ(screen->view_offset(), 6u + screen->rows() - 1);
    type("clear; echo c=$((1+1))");
    EXPECT_EQ(screen->view_offset(), 0u);
    ASSERT_TRUE(shows("c=2"));

    // A double click selects a word, a triple click the line; Control+Shift+C copies it.
    type("echo word-one two");
    ASSERT_TRUE(shows("\nword-one two")) << screen_text();
    std::size_t row = 0;
    while (row + 1 < screen->rows() && screen->line_text(screen->view_top_line() + row) != "word-one two") ++row;
    const platform::Point on_word{surface.x0 + vt::kTerminalInset + larger.advance * 3.5,
                                  surface.y0 + vt::kTerminalInset + larger.pitch * (static_cast<double>(row) + 0.5)};
    const auto click = [&](platform::PointerButtonKind button, int times) {
        for (int i = 0; i < times; ++i) {
            send(platform::PointerMoved{on_word});
            EXPECT_TRUE(send(platform::PointerButton{button, true}));
            send(platform::PointerButton{button, false});
        }
    };
    platform::KeyEvent copy{platform::LogicalKey::character_key("C"), "KeyC", "C", true};
    click(platform::PointerButtonKind::Primary, 2);
    EXPECT_TRUE(send(copy, {.control = true, .shift = true}));
    EXPECT_EQ(platform::clipboard().text(), "word-one");
    EXPECT_EQ(platform::clipboard().selection_text(), "word-one");
    std::this_thread::sleep_for(500ms);  // the next press starts a new count
    click(platform::PointerButtonKind::Primary, 3);
    EXPECT_TRUE(send(copy, {.control = true, .shift = true}));
    EXPECT_EQ(platform::clipboard().text(), "word-one two");

    // Control+Shift+V pastes the clipboard; the shell asked for bracketed paste, so the pasted
    // line waits for Enter; the middle button pastes the primary selection.
    platform::clipboard().set_text("echo pasted=$((3*3))");
    platform::KeyEvent paste{platform::LogicalKey::character_key("V"), "KeyV", "V", true};
    EXPECT_TRUE(send(paste, {.control = true, .shift = true}));
    type("");
    EXPECT_TRUE(shows("pasted=9")) << screen_text();
    platform::clipboard().set_selection_text("echo middle=$((4*4))");
    click(platform::PointerButtonKind::Middle, 1);
    type("");
    EXPECT_TRUE(shows("middle=16")) << screen_text();

    // The title the program sets shows in the toolbar.
    type("printf '\\033]2;%s\\007' build-title");
    ASSERT_TRUE(frames_until([&] { return screen->title() == "build-title"; }));
    platform::RecordingCanvas canvas;
    app->paint(canvas);
    bool titled = false;
    for (const auto* text : canvas.texts()) titled |= text->text.find("build-title") != std::string::npos;
    EXPECT_TRUE(titled);

    // A clipboard write (OSC 52) is ignored until the toolbar's toggle allows it.
    platform::clipboard().set_text("before");
    type("printf '\\033]52;c;%s\\007' $(printf first | base64); echo w=$((2*3))");
    ASSERT_TRUE(shows("w=6"));
    frames_until([] { return false; }, 200ms);
    EXPECT_EQ(platform::clipboard().text(), "before");
    apply_intent(*app, state::UiIntent::plain(state::IntentCode::ToggleClipboardWrite), doc);
    type("printf '\\033]52;c;%s\\007' $(printf second | base64)");
    EXPECT_TRUE(frames_until([] { return platform::clipboard().text() == "second"; }));

    // Focus changes are reported to a program that asked for them.
    type(
        "clear; stty raw -echo; printf '\\033[?1004h'; r=$(dd bs=1 count=3 2>/dev/null | od -An -c | tr -d ' '); "
        "printf '\\033[?1004l'; stty sane; echo \"F=$r\"");
    ASSERT_TRUE(frames_until([&] { return screen->modes().focus_events; }));
    send(platform::WindowFocus{false});
    EXPECT_TRUE(shows("F=033[O")) << screen_text();

    // A program that asks for SGR mouse reports gets the press, at the cell clicked.
    type(
        "clear; stty raw -echo; printf '\\033[?1000h\\033[?1006h'; r=$(dd bs=1 count=9 2>/dev/null | od -An -c | "
        "tr -d ' '); printf '\\033[?1000l\\033[?1006l'; stty sane; echo \"M=$r\"");
    ASSERT_TRUE(
        frames_until([&] { return screen->modes().mouse == vt::MouseTracking::Clicks && screen->modes().sgr_mouse; }));
    const platform::Point cell{surface.x0 + vt::kTerminalInset + larger.advance * 4.5,
                               surface.y0 + vt::kTerminalInset + larger.pitch * 2.5};
    send(platform::PointerMoved{cell});
    EXPECT_TRUE(send(platform::PointerButton{platform::PointerButtonKind::Primary, true}));
    EXPECT_TRUE(shows("M=033[<0;5;3M")) << screen_text();
    EXPECT_TRUE(send(platform::PointerButton{platform::PointerButtonKind::Primary, false}));

    // The automation call and the accessibility tree read what the screen shows.
    type("clear; echo read=back");
    ASSERT_TRUE(shows("read=back\n$")) << screen_text();
    auto contents = app->terminal_contents();
    ASSERT_TRUE(contents) << contents.error();
    EXPECT_EQ((*contents)["screen"], "main");
    EXPECT_EQ((*contents)["rows"], screen->rows());
    EXPECT_EQ((*contents)["cursor"]["row"], screen->cursor_row());
    EXPECT_EQ((*contents)["lines"][0], "read=back");
    const auto tree = app->accessibility_tree();
    ASSERT_TRUE(tree);
    const auto* node = platform::find_access_node(*tree, "remote.session.surface");
    ASSERT_NE(node, nullptr);
    ASSERT_TRUE(node->value);
    EXPECT_TRUE(node->value->starts_with("read=back\n$")) << *node->value;
    ASSERT_TRUE(node->caret);
    EXPECT_EQ(node->value->substr(0, *node->caret).find("read=back"), node->value->find("read=back"));
    type("printf '\\033[?1049h'");
    ASSERT_TRUE(frames_until([&] { return screen->alternate_screen(); }));
    EXPECT_EQ((*app->terminal_contents())["screen"], "alternate");
}

// An unknown host key stops the session with "Trust key" offered, to the pointer and to
// assistive technology alike; confirming pins the key and connects again, now through.
TEST_F(SessionPeer, TrustingTheObservedKeyReconnects) {
    start_session(*app, id);
    ASSERT_TRUE(frames_until([&] { return session_host_key_problem(*app, id).has_value(); }));
    ASSERT_TRUE(frames_until([&] { return !app->live.session->status().is_live(); }));
    platform::RecordingCanvas canvas;
    app->paint(canvas);
    EXPECT_NE(canvas.find_text("Trust key"), nullptr);
    EXPECT_EQ(canvas.find_text("Retry"), nullptr);

    // The tree offers what the card draws, and the key's id runs through the same confirmation.
    const auto tree = app->accessibility_tree();
    ASSERT_TRUE(tree);
    const std::string trust_id = "remote.connection:" + id.to_string() + ":trust-key";
    const auto* trust = platform::find_access_node(*tree, trust_id);
    ASSERT_NE(trust, nullptr);
    EXPECT_EQ(trust->label, "Trust key");
    EXPECT_EQ(platform::find_access_node(*tree, "remote.connection:" + id.to_string() + ":connect"), nullptr);
    ASSERT_TRUE(platform::find_access_node(*tree, "remote.session.disconnect"));

    platform::Document doc{platform::testing::fixed_actor(7)};
    ASSERT_EQ(app->semantic_action(trust_id, {}, doc), true);
    ASSERT_TRUE(app->chrome.confirmation);
    EXPECT_EQ(app->chrome.confirmation->kind, PendingConfirmation::Kind::TrustKey);
    EXPECT_EQ(app->chrome.confirmation->observed, server.host_key());
    ASSERT_EQ(app->semantic_action("remote.confirmation.confirm", {}, doc), true);
    EXPECT_FALSE(app->chrome.notice) << *app->chrome.notice;
    const auto store = ssh::load_known_hosts(server.known_hosts());
    ASSERT_TRUE(store) << store.error();
    EXPECT_FALSE(ssh::check_host_key(*store, "127.0.0.1", server.port(), server.host_key()).has_value());
    EXPECT_TRUE(frames_until([&] { return app->live.session->status().state == session::Status::State::Connected; }))
        << app->live.session->status().message;
}

}  // namespace
}  // namespace remote::app
