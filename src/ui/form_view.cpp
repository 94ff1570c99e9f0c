/*
 * Paints the connection form from top to bottom in a centred column, registering each clickable
 * rectangle as a hit region that carries the intent it runs. `FormPainter` keeps a running y. Each
 * block, a label and its control, advances y by `kBlockPitch`, and the draft's kind decides which
 * blocks appear: the RDP note, the Velto device list, host with or without a port, and user and
 * group. Regions are added as the shapes are drawn, so their order follows the paint order.
 * `visible_problems` filters the draft's validation messages by the form's touched and submitted
 * flags and feeds the problems line above the buttons.
 */
#include "ui/form_view.h"

#include <algorithm>

#include "platform/button.h"
#include "platform/theme.h"
#include "ui/frame.h"
#include "ui/hit_regions.h"
#include "ui/list_view.h"

namespace remote::ui {

namespace {

using doc::AuthMethod;
using doc::ConnectionKind;
using platform::Canvas;
using platform::Color;
using platform::Colors;
using platform::Point;
using platform::Rect;
using platform::TextStyle;
using state::FormField;
using state::IntentCode;
using state::UiIntent;

constexpr double kLabelToInput = 22.0;
constexpr double kInputHeight = 40.0;
// 22 + 56 = 78: the 40-high input ends 62 below its label, which leaves 16 before the next label.
constexpr double kBlockPitch = kLabelToInput + 56.0;  // label top to the next label top
constexpr double kMaxColumn = 560.0;

constexpr TextStyle kLabelStyle{12.0, 2};
constexpr TextStyle kSegmentStyle{13.0, 1};
constexpr TextStyle kLineStyle{12.5, 0};

// RDP is not offered. A draft already set to RDP shows no selected segment and gets the migration
// note instead.
constexpr ConnectionKind kOfferedKinds[] = {ConnectionKind::Ssh, ConnectionKind::Vnc, ConnectionKind::Velto};

// The frame every form paint works in.
struct Column {
    double left;   // L, the content left edge
    double top;    // T
    double x;      // column left
    double width;  // Wc
    double right() const { return x + width; }
};

Column column_of(const state::AppState& app) {
    const double l = content_left(app);
    const double r = app.chrome.content_rect.x1;
    // The column is the content width less 24 on each side, capped at 560, and it is centred.
    // Content from l = 100 to r = 900 gives wc = min(752, 560) = 560 and x = 100 + (800 − 560) / 2
    // = 220.
    const double wc = std::min((r - l) - 48.0, kMaxColumn);
    return {l, app.chrome.content_rect.y0, l + ((r - l) - wc) / 2.0, wc};
}

class FormPainter {
public:
    FormPainter(state::AppState& app, Canvas& canvas)
        : app_(app), canvas_(canvas), colors_(Colors::dark()), col_(column_of(app)) {}

    void paint() {
        const auto& draft = app_.form.draft;
        const auto* form = std::get_if<state::FormScreen>(&app_.screen);
        const bool editing = form != nullptr && form->editing.has_value();
        canvas_.draw_text({col_.x, col_.top + 18.0}, editing ? "Edit connection" : "New connection", TextStyle{22.0, 3},
                          colors_.text_primary);

        // The first block starts 72 below the content top, under the 22-point title.
        double y = col_.top + 72.0;
        label(y, "Protocol");
        segments(y + kLabelToInput, kOfferedKinds, [&](ConnectionKind k) {
            return Segment{doc::kind_stored_label(k), draft.kind == k, UiIntent::set_kind(k)};
        });
        y += kBlockPitch;

        if (draft.kind == ConnectionKind::Rdp) {
            rdp_note(y);
            // The note is 54 high; advancing by 66 leaves a gap of 12 before the next label.
            y += 66.0;
        }
        if (draft.kind == ConnectionKind::Velto) y = devices(y);

        label(y, "Name");
        field(FormField::Name, {col_.x, y + kLabelToInput, col_.right(), y + kLabelToInput + kInputHeight});
        y += kBlockPitch;

        // On Velto the host input spans the column and no port is drawn. Otherwise the port takes
        // the last 118 of the column, after a gap of 12.
        const double input_top = y + kLabelToInput;
        const double input_bottom = input_top + kInputHeight;
        if (draft.kind == ConnectionKind::Velto) {
            label(y, "Device node");
            field(FormField::Host, {col_.x, input_top, col_.right(), input_bottom});
        } else {
            label(y, "Host");
            const double host_right = col_.x + col_.width - 130.0;
            label_at(host_right + 12.0, y, "Port");
            field(FormField::Host, {col_.x, input_top, host_right, input_bottom});
            field(FormField::Port, {host_right + 12.0, input_top, col_.right(), input_bottom});
        }
        y += kBlockPitch;

        // VNC shows Group alone, SSH and RDP split the row into two halves 12 apart, and Velto
        // shows neither. With a width of 560, User spans x to x + 274 and Group spans x + 286 to x
        // + 560.
        switch (draft.kind) {
        case ConnectionKind::Vnc:
            label(y, "Group");
            field(FormField::Group, {col_.x, y + kLabelToInput, col_.right(), y + kLabelToInput + kInputHeight});
            y += kBlockPitch;
            break;
        case ConnectionKind::Ssh:
        case ConnectionKind::Rdp: {
            label(y, "User");
            label_at(col_.x + (col_.width + 12.0) / 2.0, y, "Group");
            const double top = y + kLabelToInput;
            field(FormField::User, {col_.x, top, col_.x + (col_.width - 12.0) / 2.0, top + kInputHeight});
            field(FormField::Group, {col_.x + (col_.width + 12.0) / 2.0, top, col_.right(), top + kInputHeight});
            y += kBlockPitch;
            break;
        }
        case ConnectionKind::Velto: break;
        }

        // The authentication block is the last one; the problems line takes the place the
        // next block would have.
        label(y, "Authentication");
        if (draft.kind == ConnectionKind::Velto) {
            identity_box(y + kLabelToInput);
        } else {
            const auto allowed = doc::allowed_auth(draft.kind);
            segments(y + kLabelToInput, allowed, [&](AuthMethod a) {
                return Segment{doc::auth_label(a), draft.auth == a, UiIntent::set_auth(a)};
            });
        }
        y += kBlockPitch;

        // Problems that wrap to more lines push the buttons down.
        const double buttons_top = std::max(y + 28.0, problems_line(y) + 12.0);
        // The profile id goes on only when the form edits an existing profile; a new connection
        // gets no Delete button.
        buttons(buttons_top, editing ? form->editing : std::nullopt);
    }

private:
    struct Segment {
        std::string_view text;
        bool selected;
        UiIntent intent;
    };

    // Hover is judged from the pointer position at paint time, so the highlight follows the frame
    // being painted.
    bool hovered(const Rect& r) const { return r.contains(app_.chrome.pointer); }
    void region(const Rect& r, const UiIntent& intent) { add_hit_region(app_, r, intent); }

    void label(double y, std::string_view text) { label_at(col_.x, y, text); }
    void label_at(double x, double y, std::string_view text) {
        canvas_.draw_text({x, y}, text, kLabelStyle, colors_.text_secondary);
    }

    void centred_text(const Rect& r, std::string_view text, const TextStyle& style, Color color) {
        const double w = canvas_.measure_text(text, style);
        const double h = canvas_.line_height(style);
        canvas_.draw_text({r.center().x - w / 2.0, r.center().y - h / 2.0}, text, style, color);
    }

    template <typename Items, typename Describe>
    void segments(double top, const Items& items, Describe describe) {
        // The column is split evenly, with no gaps: three items across 560 give segments about
        // 186.67 wide, the i-th starting at x + 186.67·i. The count is a double so the division
        // keeps its fraction.
        const double count = static_cast<double>(std::size(items));
        double i = 0.0;
        for (const auto& item : items) {
            const Segment s = describe(item);
            const Rect r{col_.x + col_.width * i / count, top, col_.x + col_.width * (i + 1.0) / count,
                         top + kInputHeight};
            i += 1.0;
            if (s.selected) {
                canvas_.fill_rounded_rect(r, 8.0, colors_.accent);
                centred_text(r, s.text, kSegmentStyle, Color{1.0F, 1.0F, 1.0F, 1.0F});
            } else {
                const Color fill = hovered(r) ? colors_.lift(colors_.surface_sunken, 0.72) : colors_.surface_sunken;
                canvas_.fill_rounded_rect(r, 8.0, fill);
                canvas_.stroke_rounded_rect(r, 8.0, 1.0, colors_.border);
                centred_text(r, s.text, kSegmentStyle, colors_.text_primary);
            }
            // The region is added after drawing, so it keeps the paint order of the segments.
            region(r, s.intent);
        }
    }

    void rdp_note(double top) {
        const Rect r{col_.x, top, col_.right(), top + 54.0};
        canvas_.fill_rounded_rect(r, 8.0, colors_.warning.with_alpha(0.12));
        canvas_.stroke_rounded_rect(r, 8.0, 1.0, colors_.warning.with_alpha(0.75));
        canvas_.draw_text({r.x0 + 12.0, r.y0 + 9.0}, "Legacy RDP profile", kLabelStyle, colors_.warning);
        canvas_.draw_text_wrapped({r.x0 + 12.0, r.y0 + 29.0},
                                  "RDP has no client backend here. Select SSH, VNC, or Velto to migrate this profile.",
                                  TextStyle{11.5, 0}, colors_.text_secondary, col_.width - 24.0);
    }

    // Returns the top of the next block.
    double devices(double y) {
        label(y, "Discovered Velto devices");
        double top = y + kLabelToInput;
        // A device row is highlighted when its endpoint equals the draft's host exactly.
        const std::string host = app_.form.draft.host;
        for (std::size_t i = 0; i < app_.devices.size(); ++i) {
            const auto& device = app_.devices[i];
            const Rect r{col_.x, top, col_.right(), top + 36.0};
            if (device.endpoint == host) {
                canvas_.fill_rounded_rect(r, 8.0, colors_.accent.with_alpha(0.16));
                canvas_.stroke_rounded_rect(r, 8.0, 1.0, colors_.accent);
            } else {
                canvas_.fill_rounded_rect(
                    r, 8.0, hovered(r) ? colors_.lift(colors_.surface_sunken, 0.72) : colors_.surface_sunken);
                canvas_.stroke_rounded_rect(r, 8.0, 1.0, colors_.border);
            }
            const double cy = r.center().y;
            canvas_.fill_circle({r.x0 + 16.0, cy}, 4.0, device.online ? colors_.success : colors_.neutral);
            canvas_.draw_text({r.x0 + 30.0, cy - 8.0}, device.name, TextStyle{13.0, 1}, colors_.text_primary);
            canvas_.draw_text({r.x1 - 160.0, cy - 7.0}, short_endpoint_id(device.endpoint), TextStyle{12.0, 0},
                              colors_.text_secondary);
            // The intent carries the device's index into `app.devices`, so it refers to the list
            // as painted.
            region(r, UiIntent::use_device(i));
            top += 44.0;
        }
        // Rows are 36 high on a pitch of 44. After the last row top lies 8 below it, and the extra
        // 4 leaves 12 before the Name label. With no devices the label alone is drawn and Name
        // starts 26 below it.
        return top + 4.0;
    }

    void field(FormField f, const Rect& r) {
        // The input draws its focused look when it is the focused field; a click on it runs the
        // focus intent.
        app_.inputs[static_cast<std::size_t>(f)].draw(canvas_, r, app_.chrome.focused_field == f, colors_);
        region(r, UiIntent::focus(f));
    }

    void identity_box(double top) {
        const Rect r{col_.x, top, col_.right(), top + kInputHeight};
        canvas_.fill_rounded_rect(r, 8.0, colors_.accent.with_alpha(0.10));
        // One line sits at centre − 7; when the font wraps it to more lines, the block is
        // centred instead so that it stays inside the box.
        constexpr std::string_view text =
            "Authenticated by Velto device identity over the P2P fabric \u2014 no password needed.";
        const std::size_t lines = canvas_.wrap_text(text, kLineStyle, r.width() - 24.0).size();
        // Two wrapped lines of height h start at centre − h, which puts the block's middle on the
        // centre of the box.
        const double y = lines <= 1 ? r.center().y - 7.0
                                    : r.center().y - static_cast<double>(lines) * canvas_.line_height(kLineStyle) / 2.0;
        canvas_.draw_text_wrapped({r.x0 + 12.0, y}, text, kLineStyle, colors_.text_secondary, r.width() - 24.0);
    }

    // Draws the problems or the hint at `top`; returns the bottom of its last line.
    double problems_line(double top) {
        const auto problems = visible_problems(app_);
        // With no problems to show, the neutral hint takes the line, drawn in the secondary
        // colour.
        if (problems.empty()) {
            return top + canvas_.draw_text_wrapped({col_.x, top}, "Enter a name and target to save this connection.",
                                                   kLineStyle, colors_.text_secondary, col_.width);
        }
        std::string joined;
        for (const auto& p : problems) {
            // The messages are joined into one string with a middle-dot separator and wrapped as a
            // single paragraph in the danger colour.
            if (!joined.empty()) joined += " \u00b7 ";
            joined += p;
        }
        return top + canvas_.draw_text_wrapped({col_.x, top}, joined, kLineStyle, colors_.danger, col_.width);
    }

    void buttons(double top, const std::optional<doc::Uuid>& editing) {
        const double bottom = top + 40.0;
        // Save is 120 wide at the right edge, and Cancel is 98 wide, 12 to its left. Delete and
        // Forget start at the left edge and appear only when an existing profile is being edited.
        const Rect save{col_.right() - 120.0, top, col_.right(), bottom};
        platform::Button{.label = "Save", .style = platform::ButtonStyle::Primary, .hovered = hovered(save)}.paint(
            canvas_, save, colors_);
        region(save, UiIntent::plain(IntentCode::SaveForm));

        const Rect cancel{save.x0 - 110.0, top, save.x0 - 12.0, bottom};
        platform::Button{.label = "Cancel", .style = platform::ButtonStyle::Normal, .hovered = hovered(cancel)}.paint(
            canvas_, cancel, colors_);
        region(cancel, UiIntent::plain(IntentCode::CancelForm));

        if (!editing) return;
        const Rect del{col_.x, top, col_.x + 120.0, bottom};
        if (hovered(del)) canvas_.fill_rounded_rect(del, 8.0, colors_.danger.with_alpha(0.15));
        canvas_.stroke_rounded_rect(del, 8.0, 1.0, colors_.danger);
        centred_text(del, "Delete", TextStyle{13.0, 2}, colors_.danger);
        region(del, UiIntent::for_profile(IntentCode::RequestDelete, *editing));

        // The Forget button appears only while the state reports a kept secret for this profile;
        // it is 170 wide and sits 12 after Delete.
        if (!state::keeps_secrets(app_, *editing)) return;
        const Rect forget{del.x1 + 12.0, top, del.x1 + 12.0 + 170.0, bottom};
        platform::Button{
            .label = "Forget saved secret", .style = platform::ButtonStyle::Normal, .hovered = hovered(forget)}
            .paint(canvas_, forget, colors_);
        region(forget, UiIntent::for_profile(IntentCode::ForgetSecret, *editing));
    }

    state::AppState& app_;
    Canvas& canvas_;
    const Colors& colors_;
    Column col_;
};

}  // namespace

std::vector<std::string> visible_problems(const state::AppState& app) {
    // A problem waits until its field was edited or the form submitted; one past a field's
    // limit shows at once.
    const auto shown = [&](const doc::DraftProblem& p) {
        // A message past a field's limit shows even on an untouched field. Auth, User and Group
        // messages show only after a save attempt.
        if (app.form.submitted || p.kind == doc::DraftProblem::Kind::TooLong) return true;
        switch (p.field) {
        case doc::DraftField::Name: return app.form.name_touched;
        case doc::DraftField::Host: return app.form.host_touched;
        case doc::DraftField::Port: return app.form.port_touched;
        case doc::DraftField::Auth:
        case doc::DraftField::User:
        case doc::DraftField::Group: return false;
        }
        return false;
    };
    std::vector<std::string> problems;
    // Iterates by reference so that each message can be moved out of the list `draft_problems`
    // returns.
    for (auto& p : doc::draft_problems(app.form.draft))
        if (shown(p)) problems.push_back(std::move(p.message));
    return problems;
}

void paint_form(state::AppState& app, platform::Canvas& canvas) {
    // A painter is built on every paint, so the column follows the current content rect and rail
    // reveal.
    FormPainter(app, canvas).paint();
}

}  // namespace remote::ui
