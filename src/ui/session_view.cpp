/*
 * Paints the session screen and decides what it offers. paint_session looks up the screen's
 * profile, then draws one of two things: the connected session (a toolbar above the terminal or
 * picture, or the bare surface in fullscreen), or a centred status card whose title, tone and
 * lines come from card_for. Every button and field registers its hit region in the app state as it
 * is painted, so each paint also rebuilds what clicks can reach. card_buttons supplies the row to
 * both the card painter and shown_card_buttons, so the painted row and other readers of it agree,
 * and focused_card_button maps the stored keyboard focus onto that row. The card's content and
 * buttons follow from the live session's status, its host-key problem and any pending secret
 * prompt.
 */
#include "ui/session_view.h"

#include <algorithm>

#include "platform/button.h"
#include "platform/theme.h"
#include "session/session.h"
#include "ui/frame.h"
#include "ui/hit_regions.h"
#include "ui/list_view.h"
#include "ui/style.h"
#include "ui/terminal_view.h"
#include "vt/terminal_paint.h"

namespace remote::ui {

namespace {

using state::IntentCode;
using state::UiIntent;
using State = session::Status::State;

// Height of the connected toolbar. session_surface_rect starts the surface this far below the
// content top, so the toolbar and the surface below it must use the same value.
constexpr double kToolbarHeight = 48.0;
// Both heights are added into the card's total height in paint_card while a secret is asked: the
// field always, the remember row only when the prompt allows remembering.
constexpr double kSecretFieldHeight = 38.0;
constexpr double kRememberRowHeight = 34.0;

// The kind the wording follows: the live session's, or the profile's for a session that
// holds no transport (a preview).
doc::ConnectionKind session_kind(const session::LiveSession& s, const doc::ConnectionProfile& profile) {
    // The live transport wins; the profile's kind is used only when transport() holds no value.
    return s.transport().value_or(profile.kind);
}

// Maps StatusCard::tone to a colour: 1 gives warning and 2 gives danger. Any other value, 0
// included, gives neutral.
platform::Color tone_color(int tone, const platform::Colors& colors) {
    switch (tone) {
    case 1: return colors.warning;
    case 2: return colors.danger;
    default: return colors.neutral;
    }
}

// With no session the card text is fixed. Otherwise the status state picks the title, tone and
// lines. Connected falls through to a default card (tone 0, no lines, no edit offer), because
// paint_session draws the surface instead of the card then.
StatusCard card_for(const state::AppState& app, const doc::ConnectionProfile& profile) {
    if (!app.live.session) {
        return {"Not connected",
                0,
                {"This transport is unavailable in this build.", "Your saved connection is unchanged."},
                false};
    }
    const auto status = app.live.session->status();
    const bool device = session_kind(*app.live.session, profile) == doc::ConnectionKind::Velto;
    switch (status.state) {
    case State::Connecting:
        // A pending prompt takes precedence over the waiting texts while connecting. For example,
        // retry "Wrong password" gives the lines "Wrong password. Try again." and then the prompt
        // itself.
        if (status.prompt) {
            // The question as the server or the login words it; why it is asked again first.
            std::vector<std::string> lines;
            if (!status.prompt->retry.empty()) lines.push_back(status.prompt->retry + ". Try again.");
            lines.push_back(status.prompt->prompt);
            return {"Sign-in needed", 1, std::move(lines), false};
        }
        if (device) {
            return {"Waiting for consent…",
                    1,
                    {"Opening an authenticated route to the exact target, then waiting for it to share a workspace "
                     "surface…"},
                    false};
        }
        return {"Connecting…", 1, {"Negotiating the transport and authenticating…"}, false};
    case State::Closed: return {"Session ended", 0, {"The remote closed the session."}, false};
    // The second line follows the saved profile's kind, not session_kind. This is the only case
    // that sets offer_edit, which makes card_buttons add "Edit profile".
    case State::Unavailable: {
        std::string second;
        switch (profile.kind) {
        case doc::ConnectionKind::Ssh:
        case doc::ConnectionKind::Vnc: second = std::string(session::kLiveSessionsHint); break;
        case doc::ConnectionKind::Rdp:
            second = "Edit this saved profile to use SSH, VNC, or Velto device control.";
            break;
        case doc::ConnectionKind::Velto: second = "No connection was attempted."; break;
        }
        return {"Connection not available", 0, {status.message, second}, true};
    }
    // Tone 2 is what makes card_buttons offer Retry, unless a key button is shown instead.
    case State::Failed:
        return {"Connection failed", 2, {status.message, "This is the real error — nothing is simulated."}, false};
    case State::Connected: break;
    }
    // Reached only from Connected; every other state returns inside the switch.
    return {};
}

// The key button the card offers for an SSH profile, if its session stopped at a host key.
[[nodiscard]] std::optional<std::pair<std::string_view, IntentCode>> key_button(const state::AppState& app,
                                                                                const doc::ConnectionProfile& profile) {
    // Only an SSH profile with a session can get a key button. The variant held in the problem's
    // reason picks the label and the intent, and any other reason gives none.
    if (profile.kind != doc::ConnectionKind::Ssh || !app.live.session) return std::nullopt;
    const auto problem = app.live.session->host_key_problem();
    if (!problem) return std::nullopt;
    if (std::holds_alternative<ssh::HostKeyProblem::Unpinned>(problem->reason)) {
        return std::pair{std::string_view("Trust key"), IntentCode::RequestTrustKey};
    }
    if (std::holds_alternative<ssh::HostKeyProblem::Changed>(problem->reason)) {
        return std::pair{std::string_view("Forget key"), IntentCode::RequestForgetKey};
    }
    return std::nullopt;
}

void centred_text(platform::Canvas& canvas, double cx, double y, std::string_view text,
                  const platform::TextStyle& style, platform::Color color) {
    // Shifts the text left by half its measured width, so that cx is its horizontal centre.
    canvas.draw_text({cx - canvas.measure_text(text, style) / 2.0, y}, text, style, color);
}

void paint_button(state::AppState& app, platform::Canvas& canvas, platform::Rect rect, std::string_view label,
                  platform::ButtonStyle style, const UiIntent& intent) {
    // Hover is judged from the pointer position at paint time. The hit region is then added with
    // the same rect, so the drawn button and its clickable area coincide.
    platform::Button{.label = label, .style = style, .hovered = rect.contains(app.chrome.pointer)}.paint(
        canvas, rect, platform::Colors::dark());
    add_hit_region(app, rect, intent);
}

void paint_card(state::AppState& app, platform::Canvas& canvas, const StatusCard& card,
                const doc::ConnectionProfile& profile, platform::Rect area) {
    // Computes the whole layout first (wrapped lines, field and remember heights) so that the
    // card's height is known before anything is drawn. It then stacks emblem, name, target, pill,
    // lines, field and buttons downward from the top.
    const auto& colors = platform::Colors::dark();
    canvas.fill_rect(area, colors.background);
    const double aw = area.x1 - area.x0;
    const double ah = area.y1 - area.y0;
    // The card is 460 wide, narrower when the area is less than 500 wide, so at least 20 is left
    // on each side.
    const double w = std::min(aw - 40.0, 460.0);
    // A detail line wider than the card (a long error text) wraps, and the card grows by the
    // wrapped lines, so that no part of a message is cut off.
    const auto line_style = text_style(13.0, 0);
    std::vector<std::string> lines;
    for (const auto& line : card.lines) {
        for (auto& piece : wrap_lines(canvas, line, line_style, w - 32.0)) lines.push_back(std::move(piece));
    }
    const auto prompt = state::secret_prompt(app);
    const bool asks = prompt.has_value();
    const bool offers_remember = asks && prompt->can_remember;
    const double remember_height = offers_remember ? kRememberRowHeight : 0.0;
    const double field_height = asks ? kSecretFieldHeight + 14.0 + remember_height : 0.0;
    // A base of 336 plus 22 per wrapped line plus the field block. For example, two lines with no
    // prompt give 380; with a rememberable prompt the field block adds 38 + 14 + 34 = 86, giving
    // 466.
    const double h = 336.0 + 22.0 * static_cast<double>(lines.size()) + field_height;
    const double cx = area.x0 + aw / 2.0;
    // Centred vertically but never closer than 16 to the top, so a card taller than the area runs
    // off the bottom rather than the top.
    const double top = area.y0 + std::max((ah - h) / 2.0, 16.0);
    const platform::Rect rect{cx - w / 2.0, top, cx + w / 2.0, top + h};
    canvas.fill_rounded_rect(rect, 16.0, colors.surface_hover);
    canvas.stroke_rounded_rect(rect, 16.0, 1.0, colors.hairline_on(colors.surface_hover));

    const auto tone = tone_color(card.tone, colors);
    // The emblem is a 34-radius ring 68 below the card top, with the profile kind's stored label
    // centred inside it.
    const platform::Point emblem{cx, top + 68.0};
    canvas.fill_circle(emblem, 34.0, tone.with_alpha(0.14));
    canvas.stroke_circle(emblem, 34.0, 2.0, tone.with_alpha(0.9));
    const auto kind_style = text_style(15.0, 3);
    const auto kind_label = doc::kind_stored_label(profile.kind);
    centred_text(canvas, cx, emblem.y - canvas.line_height(kind_style) / 2.0, kind_label, kind_style,
                 colors.text_primary);

    // Fixed 30 steps: the name, then the kind and target line cut by fit_text to the card width
    // less 32.
    double y = top + 124.0;
    centred_text(canvas, cx, y, profile.name, text_style(20.0, 3), colors.text_primary);
    y += 30.0;
    const std::string target =
        std::string(doc::kind_display_label(profile.kind)) + " · " + connection_target_text(profile);
    centred_text(canvas, cx, y, fit_text(canvas, target, text_style(13.0, 0), w - 32.0), text_style(13.0, 0),
                 colors.text_secondary);
    y += 30.0;

    const auto pill_style = text_style(13.0, 2);
    // 44 of padding: the text starts 28 in, after the tone dot at 16, and 16 is left on the right.
    const double pill_w = canvas.measure_text(card.title, pill_style) + 44.0;
    const platform::Rect pill{cx - pill_w / 2.0, y, cx + pill_w / 2.0, y + 30.0};
    canvas.fill_rounded_rect(pill, 15.0, tone.with_alpha(0.16));
    canvas.fill_circle({pill.x0 + 16.0, y + 15.0}, 4.0, tone);
    canvas.draw_text({pill.x0 + 28.0, y + 15.0 - canvas.line_height(pill_style) / 2.0}, card.title, pill_style,
                     colors.text_primary);
    // Moves past the 30-high pill plus an 18 gap before the detail lines.
    y += 30.0 + 18.0;

    for (const auto& line : lines) {
        centred_text(canvas, cx, y, line, line_style, colors.text_secondary);
        y += 22.0;
    }

    // The masked field the answer is typed into; it has the keyboard while it is shown.
    if (asks) {
        // This 6 and the later field_height − 6 together advance y by exactly field_height, which
        // is what the card's height reserved for this block.
        y += 6.0;
        const platform::Rect field{cx - w / 2.0 + 24.0, y, cx + w / 2.0 - 24.0, y + kSecretFieldHeight};
        app.live.secret_input.draw(canvas, field, !app.chrome.confirmation, colors);
        add_hit_region(app, field, UiIntent::plain(IntentCode::FocusSecret));
        if (offers_remember) {
            // "Remember on this device": a box and its label, the whole row one target.
            const double row_top = field.y1 + 10.0;
            // An 18-square box 3 below the row top. When remembering is on, it is filled with an
            // accent square inset by 4.
            const platform::Rect box{field.x0, row_top + 3.0, field.x0 + 18.0, row_top + 21.0};
            canvas.stroke_rounded_rect(box, 4.0, 1.5, colors.text_secondary);
            if (app.live.remember_secret)
                canvas.fill_rounded_rect(platform::Rect{box.x0 + 4.0, box.y0 + 4.0, box.x1 - 4.0, box.y1 - 4.0}, 2.0,
                                         colors.accent);
            const auto label_style = text_style(13.0, 0);
            canvas.draw_text({box.x1 + 10.0, row_top + 12.0 - canvas.line_height(label_style) / 2.0},
                             "Remember on this device", label_style, colors.text_primary);
            // The target covers the whole field width and 24 of height, so the label is clickable
            // as well as the box.
            add_hit_region(app, platform::Rect{field.x0, row_top, field.x1, row_top + 24.0},
                           UiIntent::plain(IntentCode::ToggleRememberSecret));
        }
        y += field_height - 6.0;
    }

    // The button row, centred.
    const auto row = card_buttons(app, profile);
    // A 14 gap, then the row's width: each button plus 12 between neighbours (n − 1 gaps, none for
    // an empty row). For example, Connect 104, Cancel 104 and Back to list 132 give 340 + 24 =
    // 364, so the row starts at cx − 182.
    y += 14.0;
    double row_width = 0.0;
    for (const auto& entry : row) row_width += entry.width;
    row_width += 12.0 * static_cast<double>(row.size() > 0 ? row.size() - 1 : 0);
    double x = cx - row_width / 2.0;
    // The focus ring is drawn 3 outside the focused button. The index wraps through
    // focused_card_button, so it is always inside the row.
    const std::size_t focused = focused_card_button(app, row.size());
    for (std::size_t i = 0; i < row.size(); ++i) {
        const auto& entry = row[i];
        const platform::Rect r{x, y, x + entry.width, y + 38.0};
        paint_button(app, canvas, r, entry.label, entry.style, entry.intent);
        if (i == focused) {
            canvas.stroke_rounded_rect({r.x0 - 3.0, r.y0 - 3.0, r.x1 + 3.0, r.y1 + 3.0}, 11.0, 2.0, colors.accent);
        }
        x += entry.width + 12.0;
    }
}

// The server's pointer shape at the local pointer, scaled like the picture and kept inside it,
// so the pointer follows the hand without waiting for the server.
void paint_remote_pointer(const state::AppState& app, platform::Canvas& canvas, platform::Rect surface,
                          platform::Rect dest, const platform::ImageRgba& picture) {
    // Scales the shape by the picture's scale (dest size over picture size) and offsets it by the
    // scaled hotspot, so the hotspot lands on the pointer. For example, a 1920-wide picture drawn
    // 960 wide gives sx 0.5, and a hotspot x of 4 starts the image 2 left of the pointer.
    const auto shape = app.live.session->pointer_shape();
    const platform::Point at = app.chrome.pointer;
    // Skips drawing when there is no shape, when the picture has no size (which would otherwise
    // divide by zero), or when the pointer lies outside the picture or the surface.
    if (!shape || picture.width <= 0 || picture.height <= 0 || !dest.contains(at) || !surface.contains(at)) return;
    const double sx = dest.width() / picture.width;
    const double sy = dest.height() / picture.height;
    const double x0 = at.x - shape->hotspot.x * sx;
    const double y0 = at.y - shape->hotspot.y * sy;
    // Clips to the intersection of the picture and the surface, so a shape near an edge never
    // spills over the black border or the toolbar.
    canvas.push_clip({std::max(dest.x0, surface.x0), std::max(dest.y0, surface.y0), std::min(dest.x1, surface.x1),
                      std::min(dest.y1, surface.y1)});
    canvas.draw_image(*shape->image, {x0, y0, x0 + shape->image->width * sx, y0 + shape->image->height * sy});
    canvas.pop_clip();
}

// The remote surface of a connected session.
void paint_surface(const state::AppState& app, platform::Canvas& canvas, platform::Rect surface) {
    const auto& colors = platform::Colors::dark();
    // A terminal session takes precedence and is painted with the current text metrics and
    // selection highlight. Any other session gets a black background behind its picture.
    if (const auto* terminal = app.live.session->terminal()) {
        vt::paint_terminal(canvas, surface, *terminal, terminal_metrics(app), terminal_highlight(app));
        return;
    }
    canvas.fill_rect(surface, platform::Color{0, 0, 0, 1});
    if (const auto* image = app.live.session->picture()) {
        const auto dest = *app.live.session->picture_rect(surface, app.live.scale_fit);
        canvas.push_clip(surface);
        canvas.draw_image(*image, dest);
        canvas.pop_clip();
        // Drawn after the picture, so the pointer shape sits on top of it.
        paint_remote_pointer(app, canvas, surface, dest, *image);
    } else {
        canvas.draw_text({surface.x0 + 24.0, surface.y0 + 24.0},
                         "Connected — waiting for the first framebuffer update…", text_style(13.0, 0),
                         colors.text_secondary);
    }
}

void paint_toolbar(state::AppState& app, platform::Canvas& canvas, const doc::ConnectionProfile& profile,
                   platform::Rect area) {
    // The buttons are placed from the right edge leftward, with `right` tracking the free edge.
    // The name and detail texts are then fitted into the space left of the last button.
    const auto& colors = platform::Colors::dark();
    const platform::Rect bar{area.x0, area.y0, area.x1, area.y0 + kToolbarHeight};
    canvas.fill_rect(bar, colors.surface);
    canvas.fill_rect({bar.x0, bar.y1 - 1.0, bar.x1, bar.y1}, colors.border);
    const double mid = bar.y0 + kToolbarHeight / 2.0;
    const auto kind = session_kind(*app.live.session, profile);

    // The buttons first, from the right; the texts then fit in what is left of them.
    const platform::Rect disconnect{area.x1 - 12.0 - 110.0, mid - 16.0, area.x1 - 12.0, mid + 16.0};
    paint_button(app, canvas, disconnect, "Disconnect", platform::ButtonStyle::Destructive,
                 UiIntent::plain(IntentCode::EndSession));
    // Leaves a gap of 10 between the Disconnect button and the next button to its left.
    double right = disconnect.x0 - 10.0;
    const auto label_style = text_style(12.5, 0);
    // Each small button is its label's width plus 24. It moves `right` to its own left edge less
    // 8, so the next button sits to its left.
    const auto small_button = [&](std::string_view label, IntentCode code) {
        const double width = canvas.measure_text(label, label_style) + 24.0;
        const platform::Rect r{right - width, mid - 16.0, right, mid + 16.0};
        const bool hover = r.contains(app.chrome.pointer);
        canvas.fill_rounded_rect(r, 8.0, hover ? colors.lift(colors.surface_sunken, 0.06) : colors.surface_sunken);
        canvas.stroke_rounded_rect(r, 8.0, 1.0, colors.border);
        canvas.draw_text({r.x0 + 12.0, mid - canvas.line_height(label_style) / 2.0}, label, label_style,
                         colors.text_primary);
        add_hit_region(app, r, UiIntent::plain(code));
        right = r.x0 - 8.0;
    };
    // Non-SSH sessions get Fullscreen as the rightmost button and Scale to its left. SSH sessions
    // with a terminal get the clipboard toggle. Anything else gets only Disconnect.
    if (kind != doc::ConnectionKind::Ssh) {
        small_button("Fullscreen", IntentCode::ToggleFullscreen);
        small_button(app.live.scale_fit ? "Scale: Fit" : "Scale: 1:1", IntentCode::ToggleScale);
    } else if (app.live.session->terminal() != nullptr) {
        // Whether the remote program may set the clipboard; off until the user allows it.
        small_button(app.live.clipboard_writes ? "Remote copy: On" : "Remote copy: Off",
                     IntentCode::ToggleClipboardWrite);
    }
    // The texts stop 12 short of the leftmost button.
    const double text_end = right - 12.0;

    canvas.fill_circle({area.x0 + 18.0, mid}, 5.0, colors.success);
    const auto name_style = text_style(14.0, 2);
    // The name starts at 32, just right of the status dot. When fit_text returns nothing (no room
    // even for the ellipsis, or an empty name), the detail is skipped too.
    const std::string name = fit_text(canvas, profile.name, name_style, text_end - (area.x0 + 32.0));
    if (name.empty()) return;
    canvas.draw_text({area.x0 + 32.0, mid - 9.0}, name, name_style, colors.text_primary);
    const double detail_x = area.x0 + 32.0 + canvas.measure_text(name, name_style) + 8.0;
    std::string detail = "· " + connection_target_text(profile);
    const auto* terminal = app.live.session->terminal();
    // The third part of the detail is the program-set terminal title for SSH, else "shell". A
    // device connection gets "workspace stream". Others get the session's picture detail, or
    // "framebuffer" when it has none.
    if (kind == doc::ConnectionKind::Ssh && terminal != nullptr && !terminal->title().empty())
        detail += " · " + terminal->title();  // the title the program set
    else if (kind == doc::ConnectionKind::Ssh)
        detail += " · shell";
    else if (kind == doc::ConnectionKind::Velto)
        detail += " · workspace stream";
    else if (const auto picture = app.live.session->picture_detail())
        detail += " · " + *picture;
    else
        detail += " · framebuffer";
    // The status detail of a live session: for a device, the path it runs on.
    if (const auto status = app.live.session->status(); !status.message.empty()) detail += " · " + status.message;
    // The detail starts 8 after the drawn name and is fitted to the space left before the buttons.
    const auto detail_style = text_style(12.0, 0);
    detail = fit_text(canvas, detail, detail_style, text_end - detail_x);
    if (!detail.empty()) canvas.draw_text({detail_x, mid - 8.0}, detail, detail_style, colors.text_secondary);
}

}  // namespace

std::vector<CardButton> card_buttons(const state::AppState& app, const doc::ConnectionProfile& profile) {
    // While a secret is asked, the row is fixed (Connect, Cancel, Back to list) and returned
    // early, ignoring key, retry and edit. Otherwise the row is an optional key button; Retry only
    // on tone 2 with no key button; Edit profile when offer_edit is set; and Back to list always
    // last. Every button is 104 wide except Back to list, which is 132.
    const StatusCard card = card_for(app, profile);
    std::vector<CardButton> row;
    if (state::secret_prompt(app)) {
        row.push_back({"Connect", platform::ButtonStyle::Primary, UiIntent::plain(IntentCode::SubmitSecret), 104.0});
        row.push_back({"Cancel", platform::ButtonStyle::Normal, UiIntent::plain(IntentCode::CancelSecret), 104.0});
        row.push_back({"Back to list", platform::ButtonStyle::Normal, UiIntent::plain(IntentCode::EndSession), 132.0});
        return row;
    }
    const auto key = key_button(app, profile);
    if (key) {
        row.push_back(
            {key->first, platform::ButtonStyle::Normal, UiIntent::for_profile(key->second, profile.id), 104.0});
    }
    if (card.tone == 2 && !key) {
        row.push_back({"Retry", platform::ButtonStyle::Primary,
                       UiIntent::for_profile(IntentCode::RequestConnect, profile.id), 104.0});
    }
    if (card.offer_edit) {
        row.push_back({"Edit profile", platform::ButtonStyle::Normal,
                       UiIntent::for_profile(IntentCode::EditConnection, profile.id), 104.0});
    }
    row.push_back({"Back to list", platform::ButtonStyle::Normal, UiIntent::plain(IntentCode::EndSession), 132.0});
    return row;
}

std::size_t focused_card_button(const state::AppState& app, std::size_t count) {
    // The modulo lets card_focus grow or wrap freely and still land on a button. For example, a
    // focus of 5 among 3 buttons gives index 2. A count of 0 returns 0 without dividing.
    return count == 0 ? 0 : app.chrome.card_focus % count;
}

std::vector<CardButton> shown_card_buttons(const state::AppState& app) {
    // Uses the same conditions under which paint_session shows the card: the session screen, a
    // profile that still exists, and a session that is missing or not connected.
    const auto* screen = std::get_if<state::SessionScreen>(&app.screen);
    if (screen == nullptr) return {};
    const auto* profile = state::find_profile(app, screen->connection);
    if (profile == nullptr) return {};
    if (app.live.session && app.live.session->status().state == State::Connected) return {};
    return card_buttons(app, *profile);
}

platform::Rect session_surface_rect(const state::AppState& app) {
    // In fullscreen the surface takes the whole content rect. Otherwise it runs from content_left
    // to the right edge, below the toolbar.
    if (app.live.fullscreen) return app.chrome.content_rect;
    return {content_left(app), app.chrome.content_rect.y0 + kToolbarHeight, app.chrome.content_rect.x1,
            app.chrome.content_rect.y1};
}

std::optional<platform::Rect> picture_frame_rect(const state::AppState& app) {
    // Empty unless the screen is the session screen and the session is connected. It then asks
    // picture_rect with the same surface and scale_fit that paint_surface uses, so pointer input
    // maps through the rect the picture was drawn into.
    if (!std::holds_alternative<state::SessionScreen>(app.screen) || !app.live.session) return std::nullopt;
    if (app.live.session->status().state != State::Connected) return std::nullopt;
    return app.live.session->picture_rect(session_surface_rect(app), app.live.scale_fit);
}

void paint_session(state::AppState& app, platform::Canvas& canvas) {
    // The order is: a message when the profile is gone; for a connected session, either the
    // fullscreen surface with its exit hint, or the toolbar and then the surface; otherwise the
    // status card.
    const auto& colors = platform::Colors::dark();
    const auto* screen = std::get_if<state::SessionScreen>(&app.screen);
    if (screen == nullptr) return;
    const platform::Rect area{content_left(app), app.chrome.content_rect.y0, app.chrome.content_rect.x1,
                              app.chrome.content_rect.y1};
    const auto it = std::find_if(app.profiles.begin(), app.profiles.end(),
                                 [&](const auto& p) { return p.id == screen->connection; });
    if (it == app.profiles.end()) {
        canvas.draw_text({area.x0 + 24.0, area.y0 + 24.0}, "Connection no longer exists.", text_style(14.0, 0),
                         colors.text_secondary);
        return;
    }
    const auto& profile = *it;
    if (app.live.session && app.live.session->status().state == State::Connected) {
        if (app.live.fullscreen) {
            paint_surface(app, canvas, session_surface_rect(app));
            // The hint is placed 170 from the content's right edge and 12 below its top, over the
            // surface.
            canvas.draw_text({app.chrome.content_rect.x1 - 170.0, app.chrome.content_rect.y0 + 12.0},
                             "Esc to exit fullscreen", text_style(12.0, 0), colors.text_secondary);
            return;
        }
        paint_toolbar(app, canvas, profile, area);
        paint_surface(app, canvas, session_surface_rect(app));
        return;
    }
    paint_card(app, canvas, card_for(app, profile), profile, area);
}

}  // namespace remote::ui
