/*
 * Tests the connection form at a 1280×800 window by sending intents to a sample app, painting onto
 * a recording canvas and checking drawn texts, fills and hit regions against exact coordinates.
 * The fixture builds the app, registers the library's remote action, hands it the document and
 * lays it out. Its helpers keep only the form's hit regions (x ≥ 64) and find fills by exact
 * rectangle. The tests cover each kind's field set, the legacy RDP note and Delete, hover tints,
 * when problems are shown, and key, paste and input-method delivery. They also check that painting
 * copies stored draft texts only into unfocused inputs.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "app/intents.h"
#include "app/library_sync.h"
#include "app/startup.h"
#include "library/profile_document.h"
#include "platform/clipboard.h"
#include "platform/document/support.h"
#include "platform/recording_canvas.h"
#include "platform/theme.h"
#include "ui/fields.h"
#include "ui/form_view.h"

namespace remote::platform {
// gtest looks this overload up by argument-dependent lookup, so it must sit in Rect's namespace;
// failures then print the four edges instead of raw bytes.
void PrintTo(const Rect& r, std::ostream* os) {
    *os << "(" << r.x0 << ", " << r.y0 << ", " << r.x1 << ", " << r.y1 << ")";
}
}  // namespace remote::platform
namespace remote::app {
// Prints the intent's code as a number and its payload's index, enough to tell two mismatched
// intents apart in a failure message.
void PrintTo(const UiIntent& i, std::ostream* os) {
    *os << "intent " << static_cast<int>(i.code) << "/" << i.payload.index();
}
}  // namespace remote::app

namespace remote::ui {
namespace {

using doc::AuthMethod;
using doc::ConnectionKind;
using platform::DrawCall;
using platform::Rect;
using state::FormField;
using state::IntentCode;
using state::UiIntent;

// Every colour expectation below is read from the dark palette.
const platform::Colors& colors() {
    return platform::Colors::dark();
}

// A sample-library record at the window's size (wide: the column is 560 wide at x 392).
class FormView : public ::testing::Test {
protected:
    // All geometry in these tests depends on the layout call's 1280×800 window; any other size
    // moves the column and every expected rectangle.
    void SetUp() override {
        app = app::sample_app();
        library::register_remote_action(app->action_host.registry);
        app->document_changed(doc);
        app->document_changed(doc);
        app->layout({0, 0, 1280, 800}, {0, 0});
    }
    // Intents go through apply_intent with the fixture's document, so edits and saves land in doc.
    void apply(const UiIntent& intent) { app::apply_intent(*app, intent, doc); }
    void paint() {
        // Clearing first means text and fill lookups see only the latest frame, never a call left
        // over from an earlier paint.
        canvas.clear();
        app->paint(canvas);
    }
    const doc::ConnectionProfile& named(std::string_view name) const {
        // The find_if result is dereferenced unchecked, so the name must exist in the sample
        // library.
        return *std::find_if(app->profiles.begin(), app->profiles.end(), [&](const auto& p) { return p.name == name; });
    }
    // The form's regions, in order (the navigation rail's come after them, left of x 64).
    std::vector<std::pair<Rect, UiIntent>> regions() const {
        std::vector<std::pair<Rect, UiIntent>> out;
        for (const auto& r : app->chrome.hit_regions) {
            // The rail's items sit at x 12–52, so this threshold drops exactly them and keeps the
            // form's regions in paint order.
            if (r.rect.x0 >= 64.0) out.emplace_back(r.rect, r.intent);
        }
        return out;
    }
    // The fill drawn exactly at `r`, if any.
    const DrawCall* fill_at(const Rect& r) const {
        for (const auto& c : canvas.calls()) {
            // Only a FillRoundedRect with an identical rect matches; a plain FillRect or a rect
            // off by any amount returns null.
            if (c.kind == DrawCall::Kind::FillRoundedRect && c.rect == r) return &c;
        }
        return nullptr;
    }
    // Returns null when the string was not drawn, which the tests use to assert absence.
    const DrawCall* text(std::string_view t) const { return canvas.find_text(t); }

    platform::Document doc{platform::testing::fixed_actor(9)};
    std::unique_ptr<app::RemoteApp> app;
    platform::RecordingCanvas canvas;
};

constexpr double X = 392.0;  // column left: 64 + (1216 - 560) / 2
// The column's right edge: 392 + 560 = 952.
constexpr double XR = 952.0;

UiIntent focus(FormField f) {
    return UiIntent::focus(f);
}

TEST_F(FormView, SshFormGeometryTextsAndRegions) {
    apply(UiIntent::plain(IntentCode::NewConnection));
    paint();
    const auto* heading = text("New connection");
    ASSERT_NE(heading, nullptr);
    EXPECT_EQ(heading->rect.x0, X);  // aligned with the column
    EXPECT_EQ(heading->rect.y0, 18.0);
    EXPECT_EQ(heading->style, (platform::TextStyle{22.0, 3}));
    // Labels step by 78: each field box starts 22 below its label and is 40 tall, e.g. Name label
    // 150, box 172–212.
    for (const auto& [label, y] : std::vector<std::pair<std::string, double>>{
             {"Protocol", 72}, {"Name", 150}, {"Host", 228}, {"User", 306}, {"Authentication", 384}}) {
        const auto* t = text(label);
        ASSERT_NE(t, nullptr) << label;
        EXPECT_EQ(t->rect.x0, X) << label;
        EXPECT_EQ(t->rect.y0, y) << label;
        EXPECT_EQ(t->color, colors().text_secondary) << label;
    }
    // The fields beside Host and User carry labels of their own.
    ASSERT_NE(text("Port"), nullptr);
    // The Port label starts where the Port box does, XR − 118 = 834; the Host box ends at XR − 130
    // = 822, leaving a 12 gap.
    EXPECT_EQ(text("Port")->rect.x0, XR - 118);
    EXPECT_EQ(text("Port")->rect.y0, 228);
    ASSERT_NE(text("Group"), nullptr);
    // X + 286 = 678 is the Group box's left edge; the User box ends at X + 274 = 666, again 12
    // apart.
    EXPECT_EQ(text("Group")->rect.x0, X + 286);
    EXPECT_EQ(text("Group")->rect.y0, 306);
    // Three segments of 560 / 3 ≈ 186.67 each, two auth halves split at X + 280, then Save before
    // Cancel, both 40 tall and 12 apart.
    const std::vector<std::pair<Rect, UiIntent>> want = {
        {{X, 94, X + 560.0 / 3, 134}, UiIntent::set_kind(ConnectionKind::Ssh)},
        {{X + 560.0 / 3, 94, X + 560.0 * 2 / 3, 134}, UiIntent::set_kind(ConnectionKind::Vnc)},
        {{X + 560.0 * 2 / 3, 94, XR, 134}, UiIntent::set_kind(ConnectionKind::Velto)},
        {{X, 172, XR, 212}, focus(FormField::Name)},
        {{X, 250, XR - 130, 290}, focus(FormField::Host)},
        {{XR - 118, 250, XR, 290}, focus(FormField::Port)},
        {{X, 328, X + 274, 368}, focus(FormField::User)},
        {{X + 286, 328, XR, 368}, focus(FormField::Group)},
        {{X, 406, X + 280, 446}, UiIntent::set_auth(AuthMethod::Password)},
        {{X + 280, 406, XR, 446}, UiIntent::set_auth(AuthMethod::PublicKey)},
        {{XR - 120, 490, XR, 530}, UiIntent::plain(IntentCode::SaveForm)},
        {{XR - 230, 490, XR - 132, 530}, UiIntent::plain(IntentCode::CancelForm)},
    };
    // Vector equality checks order as well as rects, so drawing the regions in a different order
    // fails here.
    EXPECT_EQ(regions(), want);
    // The selected protocol and method are accent-filled with white labels; the others sunken.
    EXPECT_EQ(fill_at(want[0].first)->color, colors().accent);
    EXPECT_EQ(fill_at(want[1].first)->color, colors().surface_sunken);
    EXPECT_EQ(text("SSH")->color, (platform::Color{1, 1, 1, 1}));
    EXPECT_EQ(text("VNC")->color, colors().text_primary);
    EXPECT_EQ(fill_at(want[8].first)->color, colors().accent);
    // No Delete on a new form; the hint stands where the problems would.
    EXPECT_EQ(text("Delete"), nullptr);
    const auto* hint = text("Enter a name and target to save this connection.");
    ASSERT_NE(hint, nullptr);
    // 446 + 16: just below the auth band's bottom edge.
    EXPECT_EQ(hint->rect.y0, 462.0);
    EXPECT_EQ(hint->color, colors().text_secondary);
    EXPECT_EQ(text("Legacy RDP profile"), nullptr);
    EXPECT_EQ(text("Discovered Velto devices"), nullptr);
}

TEST_F(FormView, VncFormHasOneGroupFieldAndOnlyPassword) {
    apply(UiIntent::plain(IntentCode::NewConnection));
    apply(UiIntent::set_kind(ConnectionKind::Vnc));
    paint();
    EXPECT_NE(text("Group"), nullptr);
    EXPECT_EQ(text("User"), nullptr);
    EXPECT_EQ(text("Public key"), nullptr);
    const auto r = regions();
    // Three segments, Name, Host, Port, Group, one auth segment, Save and Cancel make ten.
    ASSERT_EQ(r.size(), 10U);
    // With no User field, Group takes the full column width.
    EXPECT_EQ(r[6], (std::pair<Rect, UiIntent>{{X, 328, XR, 368}, focus(FormField::Group)}));
    EXPECT_EQ(r[7], (std::pair<Rect, UiIntent>{{X, 406, XR, 446}, UiIntent::set_auth(AuthMethod::Password)}));
}

TEST_F(FormView, VeltoFormListsDevicesAndHasNoPortUserOrGroup) {
    apply(UiIntent::plain(IntentCode::NewConnection));
    apply(UiIntent::set_kind(ConnectionKind::Velto));
    // Setting the draft host to a device's endpoint is what marks that device row as chosen.
    app->form.draft.host = app->devices[0].endpoint;  // the first device is the chosen one
    paint();
    EXPECT_NE(text("Device node"), nullptr);
    EXPECT_EQ(text("Host"), nullptr);
    // The third input is the host input; for Velto its placeholder asks for an endpoint id.
    EXPECT_EQ(app->inputs[2].placeholder(), "certified Velto endpoint id");
    std::vector<std::pair<Rect, UiIntent>> want = {
        {{X, 94, X + 560.0 / 3, 134}, UiIntent::set_kind(ConnectionKind::Ssh)},
        {{X + 560.0 / 3, 94, X + 560.0 * 2 / 3, 134}, UiIntent::set_kind(ConnectionKind::Vnc)},
        {{X + 560.0 * 2 / 3, 94, XR, 134}, UiIntent::set_kind(ConnectionKind::Velto)},
    };
    for (std::size_t i = 0; i < 4; ++i) {
        // Rows are 36 tall at a 44 pitch: tops 172, 216, 260 and 304.
        const double top = 172.0 + 44.0 * static_cast<double>(i);
        want.push_back({{X, top, XR, top + 36}, UiIntent::use_device(i)});
    }
    // After n rows the list ends at 172 + 44n; 4 more and a 22 label give 172 + 176 + 26 = 374.
    want.push_back({{X, 374, XR, 414}, focus(FormField::Name)});
    want.push_back({{X, 452, XR, 492}, focus(FormField::Host)});
    // Save and Cancel sit 44 below the identity note box, which ends at 570.
    want.push_back({{XR - 120, 614, XR, 654}, UiIntent::plain(IntentCode::SaveForm)});
    want.push_back({{XR - 230, 614, XR - 132, 654}, UiIntent::plain(IntentCode::CancelForm)});
    EXPECT_EQ(regions(), want);

    // The chosen device is highlighted, the others sunken; dots say online or offline.
    EXPECT_EQ(fill_at(want[3].first)->color, colors().accent.with_alpha(0.16));
    EXPECT_EQ(fill_at(want[4].first)->color, colors().surface_sunken);
    const auto* garage = text("Garage Pi");
    ASSERT_NE(garage, nullptr);
    EXPECT_EQ(garage->rect.x0, X + 30);
    // Garage Pi is in the fourth row (top 304): half the row height, 18, less 8.
    EXPECT_EQ(garage->rect.y0, 304 + 18 - 8);
    std::vector<platform::Color> dots;
    for (const auto& c : canvas.calls()) {
        if (c.kind == DrawCall::Kind::FillCircle) dots.push_back(c.color);
    }
    // One dot per row, in row order; only the fourth device shows the neutral colour.
    EXPECT_EQ(dots,
              (std::vector<platform::Color>{colors().success, colors().success, colors().success, colors().neutral}));
    // The short endpoint id: 12 characters and an ellipsis, 160 left of the column's edge.
    const auto* id = text(app->devices[0].endpoint.substr(0, 12) + "\u2026");
    ASSERT_NE(id, nullptr);
    EXPECT_EQ(id->rect.x0, XR - 160);
    // The identity note wraps inside its box: 12 in, one line 7 above the centre, several
    // lines centred on it so that the last one stays inside the box.
    const auto texts = canvas.texts();
    const auto note = std::find_if(texts.begin(), texts.end(), [](const auto* t) {
        // rfind with position 0 is a prefix test, so the note matches however it wraps.
        return t->text.rfind("Authenticated by Velto device identity", 0) == 0;
    });
    ASSERT_NE(note, texts.end());
    const auto lines = static_cast<double>(std::count_if(texts.begin(), texts.end(), [&](const auto* t) {
        // Counts the wrapped lines: texts at the note's indent whose tops lie in the box's 530–570
        // band.
        return t->rect.x0 == X + 12 && t->rect.y0 >= 530 && t->rect.y0 < 570;
    }));
    EXPECT_EQ((*note)->rect.x0, X + 12);
    // The box's centre is 550, so two lines of height h start at 550 − h.
    if (lines == 1)
        EXPECT_EQ((*note)->rect.y0, 550 - 7);
    else
        EXPECT_EQ((*note)->rect.y0, 550 - lines * canvas.line_height({12.5, 0}) / 2);
    // The last line's bottom must not pass the box's lower edge at 570.
    EXPECT_LE((*note)->rect.y0 + lines * canvas.line_height({12.5, 0}), 570);
    EXPECT_EQ((*note)->style, (platform::TextStyle{12.5, 0}));
    EXPECT_EQ(fill_at({X, 530, XR, 570})->color, colors().accent.with_alpha(0.10));

    // In normal mode there are no devices: the list is empty and the fields move up.
    auto empty = app::fresh_app();
    empty->layout({0, 0, 1280, 800}, {0, 0});
    app::open_new_form(*empty);
    app::set_draft_kind(*empty, ConnectionKind::Velto);
    canvas.clear();
    empty->paint(canvas);
    EXPECT_NE(canvas.find_text("Discovered Velto devices"), nullptr);
    ASSERT_GT(empty->chrome.hit_regions.size(), 3U);
    // With no device rows, the region after the three segments is already the Name field.
    EXPECT_EQ(empty->chrome.hit_regions[3].intent, focus(FormField::Name));
    EXPECT_EQ(empty->chrome.hit_regions[3].rect.y0, 150.0 + 22 + 4 + 22);  // label, no rows, 4, label
}

TEST_F(FormView, EditingALegacyRdpProfileShowsTheNoteAndDelete) {
    const auto& rdp = named("Win Workstation");
    apply(UiIntent::for_profile(IntentCode::EditConnection, rdp.id));
    paint();
    EXPECT_NE(text("Edit connection"), nullptr);
    // No protocol segment is selected.
    for (auto label : {"SSH", "VNC", "Velto"}) EXPECT_EQ(text(label)->color, colors().text_primary) << label;
    const auto* note = text("Legacy RDP profile");
    ASSERT_NE(note, nullptr);
    EXPECT_EQ(note->rect.x0, X + 12);
    // 9 inside the note box's top; the box spans 150–204.
    EXPECT_EQ(note->rect.y0, 150 + 9);
    EXPECT_EQ(note->color, colors().warning);
    EXPECT_EQ(fill_at({X, 150, XR, 204})->color, colors().warning.with_alpha(0.12));
    // Fields follow 66 below the note; RDP has user and group like SSH.
    EXPECT_EQ(text("Name")->rect.y0, 216.0);
    EXPECT_NE(text("User"), nullptr);
    const auto [rect, intent] = regions().back();
    EXPECT_EQ(intent, UiIntent::for_profile(IntentCode::RequestDelete, rdp.id));
    // Delete is 120 wide at the column's left edge, with its top wherever the form's last block
    // puts it.
    EXPECT_EQ(rect, (Rect{X, rect.y0, X + 120, rect.y0 + 40}));
    EXPECT_EQ(text("Delete")->color, colors().danger);

    // Choosing SSH drops the note and keeps the port.
    apply(UiIntent::set_kind(ConnectionKind::Ssh));
    paint();
    EXPECT_EQ(text("Legacy RDP profile"), nullptr);
    // The RDP port 3389 survives the change of kind.
    EXPECT_EQ(app->form.draft.port, "3389");
}

TEST_F(FormView, HoverLiftsSegmentsAndTheDeleteButton) {
    apply(UiIntent::for_profile(IntentCode::EditConnection, named("Office NAS").id));
    paint();
    const Rect ssh = regions().front().first;
    // Delete, then "Forget saved secret" beside it for a connection that logs in with one.
    const auto r = regions();
    ASSERT_GE(r.size(), 2U);
    const auto id = named("Office NAS").id;
    ASSERT_EQ(r[r.size() - 2].second, UiIntent::for_profile(IntentCode::RequestDelete, id));
    EXPECT_EQ(r.back().second, UiIntent::for_profile(IntentCode::ForgetSecret, id));
    const Rect del = r[r.size() - 2].first;
    // Forget saved secret starts 12 right of Delete.
    EXPECT_EQ(r.back().first.x0, del.x1 + 12.0);
    EXPECT_EQ(fill_at(del), nullptr);  // not filled until hovered
    app->chrome.pointer = ssh.center();
    paint();
    // The hovered segment's sunken fill is lifted by 0.72.
    EXPECT_EQ(fill_at(ssh)->color, colors().lift(colors().surface_sunken, 0.72));
    app->chrome.pointer = del.center();
    paint();
    // Hovering Delete fills it with a faint danger tint.
    EXPECT_EQ(fill_at(del)->color, colors().danger.with_alpha(0.15));
}

TEST_F(FormView, ProblemsLineFollowsTheVisibilityRules) {
    const struct {
        // Each row sets the draft, the three touched flags and the submitted flag, then lists the
        // problems that should show.
        doc::ProfileDraft draft;
        bool name, host, port, submitted;
        std::vector<std::string> want;
    } rows[] = {
        {{}, false, false, false, false, {}},
        {{}, true, false, false, false, {"Name is required"}},
        {{}, true, true, false, false, {"Name is required", "Host is required"}},
        {{.port = ""}, false, false, true, false, {"Port must be 1\u201365535"}},
        {{.name = "n", .host = "nope", .port = "", .auth = AuthMethod::DeviceIdentity, .kind = ConnectionKind::Velto},
         false,
         true,
         false,
         false,
         {"Velto device node must be an exact certified endpoint id."}},
        // Kind and auth disagree: shown only after a save attempt.
        {{.name = "n", .host = "h", .port = "5900", .auth = AuthMethod::PublicKey, .kind = ConnectionKind::Vnc},
         true,
         true,
         true,
         false,
         {}},
        {{.name = "n", .host = "h", .port = "5900", .auth = AuthMethod::PublicKey, .kind = ConnectionKind::Vnc},
         false,
         false,
         false,
         true,
         {"VNC profiles support password authentication only."}},
        {{}, false, false, false, true, {"Name is required", "Host is required"}},
    };
    for (const auto& row : rows) {
        app->form.draft = row.draft;
        app->form.name_touched = row.name;
        app->form.host_touched = row.host;
        app->form.port_touched = row.port;
        app->form.submitted = row.submitted;
        // Only problems for touched fields or a submitted form are expected; in the Velto row only
        // the touched host reports, though the port is empty.
        EXPECT_EQ(visible_problems(*app), row.want);
    }
    apply(UiIntent::plain(IntentCode::NewConnection));
    // Saving an empty new form sets submitted, so both required-field problems appear, joined by a
    // middle dot.
    apply(UiIntent::plain(IntentCode::SaveForm));
    paint();
    const auto* line = text("Name is required \u00b7 Host is required");
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->color, colors().danger);
    EXPECT_EQ(line->style, (platform::TextStyle{12.5, 0}));
    // The problems line takes the hint's place, so the hint must be gone.
    EXPECT_EQ(text("Enter a name and target to save this connection."), nullptr);
}

TEST_F(FormView, FocusingNameThenHostShowsOnlyTheNameProblem) {
    apply(UiIntent::plain(IntentCode::NewConnection));
    // Moving focus from Name to Host makes Name touched; Host is not touched while it still has
    // focus.
    apply(focus(FormField::Host));
    paint();
    EXPECT_NE(text("Name is required"), nullptr);
    EXPECT_EQ(text("Host is required"), nullptr);
}

TEST_F(FormView, TypingReachesTheStoredTextAndThePortKeepsDigits) {
    apply(UiIntent::plain(IntentCode::NewConnection));
    const auto type = [&](std::string text) {
        platform::KeyEvent key{platform::LogicalKey::character_key(text), "", text, true};
        // Returns whether a focused input took the event.
        return deliver_to_focused_input(*app, key, {});
    };
    EXPECT_TRUE(type("B"));
    EXPECT_EQ(app->form.draft.name, "B");
    apply(focus(FormField::Port));
    // The letter is consumed (true) but rejected by the digit filter, so the port keeps the new
    // form's "22" and the caret stays at its end, 2.
    EXPECT_TRUE(type("a"));
    EXPECT_EQ(app->form.draft.port, "22");
    EXPECT_EQ(app->inputs[3].text(), "22");
    EXPECT_EQ(app->inputs[3].cursor(), 2U);
    // A paste with letters and digits keeps the digits.
    platform::clipboard().set_text("x3y");
    // Control+V with code KeyV and no text pastes the clipboard; of "x3y" only 3 is kept and
    // appended, giving "223".
    platform::KeyEvent paste{platform::LogicalKey::character_key("v"), "KeyV", std::nullopt, true};
    EXPECT_TRUE(deliver_to_focused_input(*app, paste, {.control = true}));
    EXPECT_EQ(app->form.draft.port, "223");
    // An input-method commit into the host.
    apply(focus(FormField::Host));
    // An input-method commit inserts its text like typing.
    EXPECT_TRUE(deliver_to_focused_input(*app, platform::ImeCommit{"h\u00f6st"}, {}));
    EXPECT_EQ(app->form.draft.host, "h\u00f6st");
    // Without focus nothing is delivered.
    blur(*app);
    // After blur there is no focused input, so false is returned and the host is unchanged.
    EXPECT_FALSE(type("z"));
    EXPECT_EQ(app->form.draft.host, "h\u00f6st");
}

TEST_F(FormView, PaintCopiesStoredTextsIntoUnfocusedInputsOnly) {
    apply(UiIntent::plain(IntentCode::NewConnection));  // Name has focus
    app->form.draft.name = "changed elsewhere";
    app->form.draft.host = "new-host";
    paint();
    // Name has focus, so its input keeps its own empty text while the draft's name changes.
    EXPECT_EQ(app->inputs[1].text(), "");
    // Host has no focus, so painting copies the draft's host into its input.
    EXPECT_EQ(app->inputs[2].text(), "new-host");
}

}  // namespace
}  // namespace remote::ui
