/*
 * Turns window events into application actions. route_event is the single entry point: it scales
 * pointer positions to logical units and sends each event kind to its router. Each router offers
 * the event, in a fixed order, to the remote session, the terminal, the confirmation dialog,
 * shortcuts and application keys, and finally the focused text input or the session's secret
 * field. Commands leave through the IntentSink, and the handler may rebuild screen state before
 * the router continues. Pointer presses are resolved against the hit regions built by the last
 * paint, so routing relies on a frame having been painted first.
 */
#include "ui/input_routing.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>

#include "session/session.h"
#include "ui/fields.h"
#include "ui/frame.h"
#include "ui/hit_regions.h"
#include "ui/list_view.h"
#include "ui/overlays.h"
#include "ui/session_view.h"
#include "ui/terminal_view.h"
#include "ui/visible_list.h"

namespace remote::ui {

namespace {

using platform::NamedKey;
using state::FormField;
using state::IntentCode;
using state::UiIntent;

// Logical units scrolled per wheel line when the wheel reports lines rather than pixels.
constexpr double kLineScroll = 48.0;

// RDP profiles share this cycle (see tab_cycle); VNC has no user field and Velto only a name and a
// host.
constexpr FormField kSshCycle[] = {FormField::Name, FormField::Host, FormField::Port, FormField::User,
                                   FormField::Group};
constexpr FormField kVncCycle[] = {FormField::Name, FormField::Host, FormField::Port, FormField::Group};
constexpr FormField kVeltoCycle[] = {FormField::Name, FormField::Host};

bool on_list(const state::AppState& app) {
    return std::holds_alternative<state::ListScreen>(app.screen);
}
bool on_form(const state::AppState& app) {
    return std::holds_alternative<state::FormScreen>(app.screen);
}
bool on_session(const state::AppState& app) {
    return std::holds_alternative<state::SessionScreen>(app.screen);
}

// The session card's secret field takes typing while it is shown and nothing is in front of it.
bool secret_has_keyboard(const state::AppState& app) {
    return on_session(app) && !app.chrome.confirmation && state::secret_prompt(app).has_value();
}

// The navigation the user opened in a narrow layout (not the wide layout's default).
bool narrow_navigation_open(const state::AppState& app) {
    // Only an explicit true counts, so the default state of a wide layout never reads as opened
    // here.
    return app.chrome.narrow && app.chrome.flap.revealed == true;
}

std::string ascii_lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

void update_tooltip(state::AppState& app) {
    // on_pointer reports whether the tooltip changed, and only then is a repaint needed.
    if (app.chrome.tooltip.on_pointer(hover_target(app), std::chrono::steady_clock::now())) app.chrome.dirty = true;
}

bool route_pointer_moved(state::AppState& app, const platform::PointerMoved& moved, const platform::Modifiers& mods,
                         double scale) {
    // Converts physical pixels to logical units. With scale 2, a move to (400, 300) is stored as
    // (200, 150).
    const platform::Point p{moved.position.x / scale, moved.position.y / scale};
    if (p != app.chrome.pointer) {
        const platform::Point before = app.chrome.pointer;
        app.chrome.pointer = p;
        app.chrome.dirty = true;
        // The session and the terminal only see moves while no confirmation dialog is in front,
        // and only when the position actually changed.
        if (!app.chrome.confirmation && app.live.session) {
            app.live.session->pointer_moved(before, p, app.live.frame_rect);
            terminal_pointer_moved(app, mods);
        }
    }
    update_tooltip(app);
    // A focused input still gets every move, for example to extend a drag selection. The result is
    // false, so moves are never treated as consumed.
    if (app.chrome.focused_field) deliver_to_focused_input(app, platform::PointerMoved{p}, mods);
    return false;
}

bool route_wheel(state::AppState& app, const platform::Wheel& wheel, const platform::Modifiers& mods, double scale) {
    // A terminal on screen takes the wheel first. After that, only the list scrolls, and only
    // while no dialog is open.
    if (terminal_wheel(app, wheel, mods, scale)) return true;
    if (!on_list(app) || app.chrome.confirmation) return false;
    // The wheel delta is negated so that wheeling down scrolls forwards. For example, a Lines
    // wheel with dy = -2 gives d = 96, a pixel wheel with dy = -60 at scale 2 gives d = 30.
    const double d = wheel.unit == platform::Wheel::Unit::Pixels ? -wheel.dy / scale : -wheel.dy * kLineScroll;
    // Clamping against max(scroll_max, 0) keeps the range at [0, 0] when the content is shorter
    // than the view.
    const double next = std::clamp(app.list.scroll + d, 0.0, std::max(app.list.scroll_max, 0.0));
    // A change below 2^-52 counts as none, so wheeling against an end leaves the frame clean; the
    // wheel is still reported as consumed.
    if (std::abs(next - app.list.scroll) > 0x1p-52) {
        app.list.scroll = next;
        app.chrome.dirty = true;
    }
    return true;
}

bool in_rail_or_navigation_button(const state::AppState& app, platform::Point p) {
    const auto& c = app.chrome.content_rect;
    // The rail is 64 wide down the content's left edge, and the navigation button is the 40×40
    // square inset 12 from the corner. A press inside either leaves an opened narrow navigation
    // alone.
    const platform::Rect rail{c.x0, c.y0, c.x0 + 64.0, c.y1};
    const platform::Rect button{c.x0 + 12.0, c.y0 + 12.0, c.x0 + 52.0, c.y0 + 52.0};
    return rail.contains(p) || button.contains(p);
}

bool route_button(state::AppState& app, const platform::PointerButton& button, const platform::Modifiers& mods,
                  const IntentSink& apply) {
    // A press or release on the connected remote picture goes to the remote machine.
    if (!app.chrome.confirmation && app.live.session &&
        app.live.session->pointer_button(button.button, button.pressed, app.chrome.pointer, app.live.frame_rect)) {
        app.chrome.dirty = true;
        return true;
    }
    // The terminal sees presses and releases before the hit regions do.
    if (terminal_button(app, button, mods)) return true;
    if (!button.pressed) {
        // Releases only matter to a focused input, which may be ending a drag; they never trigger
        // intents.
        if (app.chrome.focused_field) deliver_to_focused_input(app, button, mods);
        return false;
    }
    if (button.button != platform::PointerButtonKind::Primary) return false;
    const auto* region = topmost_region_at(app, app.chrome.pointer);
    // While a confirmation is shown, the dialog is modal: only its Confirm and Cancel regions
    // respond, and every other primary press is swallowed.
    if (app.chrome.confirmation) {
        if (region != nullptr &&
            (region->intent.code == IntentCode::Confirm || region->intent.code == IntentCode::CancelConfirmation)) {
            apply(UiIntent(region->intent));
        }
        return true;
    }
    // A press outside the rail while the narrow navigation is open only closes the navigation; it
    // is consumed and does not reach the region under it.
    if (narrow_navigation_open(app) && !in_rail_or_navigation_button(app, app.chrome.pointer)) {
        app.chrome.flap.revealed = false;
        app.chrome.dirty = true;
        return true;
    }
    if (region == nullptr) {
        // A press on empty space drops keyboard focus and is not consumed.
        blur(app);
        return false;
    }
    const UiIntent intent = region->intent;  // the handler may change what the region points into
    apply(intent);
    // After focusing a field, the same press goes to the input as well, so that it can place the
    // caret at the pointer.
    if (intent.code == IntentCode::FocusField) deliver_to_focused_input(app, button, mods);
    return true;
}

void cycle_focus(state::AppState& app, const IntentSink& apply) {
    // With no field focused, Tab starts at the cycle's first field. From the last field it wraps
    // back to the first.
    const auto cycle = tab_cycle(app.form.draft.kind);
    FormField next = cycle.front();
    if (app.chrome.focused_field) {
        const auto it = std::find(cycle.begin(), cycle.end(), *app.chrome.focused_field);
        if (it == cycle.end()) {
            next = cycle[1];
        } else {
            next = std::next(it) == cycle.end() ? cycle.front() : *std::next(it);
        }
    }
    apply(UiIntent::focus(next));
}

bool escape(state::AppState& app, const IntentSink& apply) {
    // The notice is the topmost thing Escape closes.
    if (app.chrome.notice) {
        apply(UiIntent::plain(IntentCode::DismissNotice));
        return true;
    }
    if (narrow_navigation_open(app)) {
        app.chrome.flap.revealed = false;
        app.chrome.dirty = true;
        return true;
    }
    if (on_list(app)) {
        // On the list, Escape clears the search only while the search box has focus. Otherwise it
        // does nothing, but it is still consumed.
        if (app.chrome.focused_field == FormField::Search) {
            app.list.search.clear();
            blur(app);
            // The search text was cleared in state, so the unfocused input must be refreshed to
            // show it empty.
            refresh_inputs(app);
        }
    } else if (on_form(app)) {
        apply(UiIntent::plain(IntentCode::CancelForm));
    } else if (app.live.fullscreen) {
        app.live.fullscreen = false;
        app.chrome.dirty = true;
    } else {
        // Any other screen, such as the session screen outside fullscreen, is left with
        // CancelForm.
        apply(UiIntent::plain(IntentCode::CancelForm));
    }
    return true;
}

// The keys the application itself answers; nullopt passes the key on to the focused input.
[[nodiscard]] std::optional<bool> application_key(state::AppState& app, const platform::KeyEvent& key,
                                                  const IntentSink& apply) {
    const auto& k = key.key;
    // "/" focuses the search only when nothing has focus, so a slash can still be typed into a
    // focused field.
    if (k.kind == platform::LogicalKey::Kind::Character && key.text == "/" && on_list(app) &&
        !app.chrome.focused_field) {
        apply(UiIntent::focus(FormField::Search));
        return true;
    }
    // A login waiting on a secret: Enter sends what the field holds, Escape cancels the login.
    if (on_session(app) && state::secret_prompt(app)) {
        // Enter submits the secret only while the card's keyboard focus is on its first button. On
        // any other button, Enter falls through to press that button below.
        if (k.is(NamedKey::Enter) && focused_card_button(app, shown_card_buttons(app).size()) == 0) {
            apply(UiIntent::plain(IntentCode::SubmitSecret));
            return true;
        }
        if (k.is(NamedKey::Escape)) {
            apply(UiIntent::plain(IntentCode::CancelSecret));
            return true;
        }
    }
    // The session card: Tab walks its buttons, Enter presses the one the keyboard is on.
    if (const auto buttons = shown_card_buttons(app); !buttons.empty()) {
        if (k.is(NamedKey::Tab)) {
            // The index wraps around: with 3 buttons and focus on index 2, Tab moves to 0.
            app.chrome.card_focus = (focused_card_button(app, buttons.size()) + 1) % buttons.size();
            app.chrome.dirty = true;
            return true;
        }
        if (k.is(NamedKey::Enter)) {
            apply(buttons[focused_card_button(app, buttons.size())].intent);
            return true;
        }
    }
    // Enter is consumed on every screen, even on the list with no selection or on a screen where
    // it does nothing.
    if (k.is(NamedKey::Enter)) {
        if (on_list(app)) {
            if (app.list.selected) apply(UiIntent::for_profile(IntentCode::RequestConnect, *app.list.selected));
        } else if (on_form(app)) {
            apply(UiIntent::plain(IntentCode::SaveForm));
        }
        return true;
    }
    if (k.is(NamedKey::Tab) && on_form(app)) {
        cycle_focus(app, apply);
        return true;
    }
    // Arrow keys move the selection only while no field has focus, so a focused input keeps its
    // own arrow handling.
    if ((k.is(NamedKey::ArrowDown) || k.is(NamedKey::ArrowUp)) && on_list(app) && !app.chrome.focused_field) {
        move_selection(app, k.is(NamedKey::ArrowDown));
        return true;
    }
    if (k.is(NamedKey::Escape)) return escape(app, apply);
    return std::nullopt;
}

// Control or Super with a character key. While a terminal has the keyboard, Control with a
// letter is the shell's (delete-word, history, interrupt...) and the shortcuts take Shift too,
// as desktop terminals do.
[[nodiscard]] std::optional<bool> shortcut(state::AppState& app, const platform::KeyEvent& key,
                                           const platform::Modifiers& mods, const IntentSink& apply) {
    if (!shortcut_chord(key, mods, terminal_has_keyboard(app))) return std::nullopt;
    // The character is lowercased so that Control+Shift+N, needed while a terminal has the
    // keyboard, matches "n" as well.
    const std::string c = ascii_lower(key.key.character);
    if (c == "n") {
        apply(UiIntent::plain(IntentCode::NewConnection));
        return true;
    }
    if (c == "f") {
        // When not on the list, the focus intent is applied again after ShowList.
        apply(UiIntent::focus(FormField::Search));
        if (!on_list(app)) {
            apply(UiIntent::plain(IntentCode::ShowList));
            apply(UiIntent::focus(FormField::Search));
        }
        return true;
    }
    // Control+W ends a session only on the session screen. Elsewhere it is not a shortcut and
    // falls through.
    if (c == "w" && on_session(app)) {
        apply(UiIntent::plain(IntentCode::RequestEndSession));
        return true;
    }
    return std::nullopt;
}

// A key for the connected remote session on the session screen; Escape in fullscreen stays
// here (it leaves fullscreen).
[[nodiscard]] std::optional<bool> session_key(state::AppState& app, const platform::KeyEvent& key,
                                              const platform::Modifiers& mods) {
    if (!on_session(app) || !app.live.session) return std::nullopt;
    // Returning nullopt lets Escape reach escape(), which leaves fullscreen.
    if (app.live.fullscreen && key.key.is(NamedKey::Escape)) return std::nullopt;
    if (app.live.session->status().state != session::Status::State::Connected) return std::nullopt;
    // Keys the session does not send fall through to the application keys.
    if (!app.live.session->send_key(key, mods)) return std::nullopt;
    app.chrome.dirty = true;
    return true;
}

bool route_key(state::AppState& app, const platform::KeyEvent& key, const platform::Modifiers& mods,
               const IntentSink& apply) {
    // While a device shares its surface, every key goes to it (identified ones are sent,
    // the rest dropped), whatever the screen; Escape in fullscreen still leaves fullscreen.
    if (!app.chrome.confirmation && app.live.session && app.live.session->takes_every_key()) {
        const bool leaves_fullscreen = app.live.fullscreen && key.key.is(NamedKey::Escape);
        if (!leaves_fullscreen) {
            (void)app.live.session->send_key(key, mods);
            return true;
        }
    }
    // From here on, releases are never consumed.
    if (!key.pressed) return false;
    std::optional<bool> handled;
    // With a confirmation open, only Escape and Enter are answered. Other keys leave handled empty
    // and go on to the fallbacks below.
    if (app.chrome.confirmation) {
        if (key.key.is(NamedKey::Escape)) {
            apply(UiIntent::plain(IntentCode::CancelConfirmation));
            return true;
        }
        if (key.key.is(NamedKey::Enter)) {
            apply(UiIntent::plain(IntentCode::Confirm));
            return true;
        }
    } else {
        // The order matters: the terminal comes first, so it keeps Control with a letter.
        // Shortcuts beat the remote session, and the application keys come last before the text
        // inputs.
        handled = terminal_key(app, key, mods);
        if (!handled) handled = shortcut(app, key, mods, apply);
        if (!handled) handled = session_key(app, key, mods);
        if (!handled) handled = application_key(app, key, apply);
    }
    if (handled) return *handled;
    if (app.chrome.focused_field) return deliver_to_focused_input(app, key, mods);
    // The session's secret field only gets keys when no form field has focus.
    if (secret_has_keyboard(app)) {
        app.chrome.dirty = true;
        return app.live.secret_input.handle_event(key, mods, app.chrome.pointer);
    }
    return false;
}

}  // namespace

bool terminal_has_keyboard(const state::AppState& app) {
    return on_session(app) && app.live.session && app.live.session->takes_text();
}

bool shortcut_chord(const platform::KeyEvent& key, const platform::Modifiers& mods, bool terminal_keyboard) {
    if (key.key.kind != platform::LogicalKey::Kind::Character) return false;
    // Super with a character key is always a shortcut. Control is a shortcut unless a terminal has
    // the keyboard, in which case it also needs Shift: Control+W goes to the shell, but
    // Control+Shift+W is a shortcut.
    if (mods.super) return true;
    if (!mods.control) return false;
    return !terminal_keyboard || mods.shift;
}

std::span<const FormField> tab_cycle(doc::ConnectionKind kind) {
    switch (kind) {
    case doc::ConnectionKind::Ssh:
    case doc::ConnectionKind::Rdp: return kSshCycle;
    case doc::ConnectionKind::Vnc: return kVncCycle;
    case doc::ConnectionKind::Velto: return kVeltoCycle;
    }
    // Reached only for a kind value outside the listed ones.
    return kSshCycle;
}

void move_selection(state::AppState& app, bool down) {
    const auto visible = visible_list(app.profiles, app.list.search);
    // An empty visible list leaves the selection as it is.
    if (visible.empty()) return;
    const std::size_t n = visible.size();
    std::size_t i = 0;
    if (app.list.selected) {
        const auto it =
            std::find_if(visible.begin(), visible.end(), [&](const auto* p) { return p->id == *app.list.selected; });
        // A selection that the search hides is treated as index 0.
        if (it != visible.end()) i = static_cast<std::size_t>(it - visible.begin());
    }
    // The move stops at both ends: with 5 rows, Down from index 4 stays at 4, and Up from 0 stays
    // at 0.
    const std::size_t j = down ? std::min(i + 1, n - 1) : (i == 0 ? 0 : i - 1);
    app.list.selected = visible[j]->id;
    // Scrolls the list so that row j of n is shown.
    scroll_into_view(app, j, n);
    app.chrome.dirty = true;
}

bool route_event(state::AppState& app, const platform::Event& event, const platform::Modifiers& mods, double scale,
                 const IntentSink& apply) {
    // A scale of zero or below is treated as 1, so positions are never divided by zero or flipped
    // in sign.
    const double s = scale > 0.0 ? scale : 1.0;
    if (const auto* moved = std::get_if<platform::PointerMoved>(&event))
        return route_pointer_moved(app, *moved, mods, s);
    // Every event other than a pointer move hides the tooltip, which then has to wait for the
    // pointer again.
    if (app.chrome.tooltip.dismiss()) app.chrome.dirty = true;
    return std::visit(
        [&](const auto& e) -> bool {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, platform::KeyEvent>) {
                return route_key(app, e, mods, apply);
            } else if constexpr (std::is_same_v<E, platform::Wheel>) {
                return route_wheel(app, e, mods, s);
            } else if constexpr (std::is_same_v<E, platform::PointerButton>) {
                return route_button(app, e, mods, apply);
            } else if constexpr (std::is_same_v<E, platform::WindowFocus>) {
                // Focus changes are recorded and passed to the terminal, but never consumed.
                app.live.window_focused = e.focused;
                terminal_focus(app, e.focused);
                return false;
            } else if constexpr (std::is_same_v<E, platform::ImeCommit>) {
                // Committed input-method text is typing: it belongs to the focused input.
                if (!app.chrome.focused_field && secret_has_keyboard(app)) {
                    app.chrome.dirty = true;
                    return app.live.secret_input.handle_event(e, mods, app.chrome.pointer);
                }
                return deliver_to_focused_input(app, e, mods);
            } else {
                return false;
            }
        },
        event);
}

}  // namespace remote::ui
