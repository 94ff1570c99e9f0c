/*
 * Checks three widget pieces against recorded drawing and plain data: Button paints its fill
 * first, in a colour chosen by style and hover, and centres its label; FlapState maps its position
 * to reveal and slide fractions; and the access tree yields its actionable nodes in document order
 * and finds nodes by id.
 */
#include <gtest/gtest.h>

#include "platform/access.h"
#include "platform/button.h"
#include "platform/flap.h"
#include "platform/recording_canvas.h"

namespace remote::platform {
namespace {

TEST(Button, StylesAndCentredLabel) {
    const auto& colors = Colors::dark();
    const Rect rect{100, 10, 250, 42};
    const struct {
        ButtonStyle style;
        bool hovered;
        Color fill;
    } rows[] = {
        {ButtonStyle::Primary, false, colors.accent},
        {ButtonStyle::Normal, false, colors.surface},
        {ButtonStyle::Normal, true, colors.surface_hover},
        {ButtonStyle::Destructive, true, colors.danger},
    };
    for (const auto& row : rows) {
        RecordingCanvas canvas;
        Button{.label = "Connect", .style = row.style, .hovered = row.hovered}.paint(canvas, rect, colors);
        // The fill must be the first recorded call and use the button's own rect; the label is
        // then searched for anywhere in the calls.
        ASSERT_EQ(canvas.calls()[0].kind, DrawCall::Kind::FillRoundedRect);
        EXPECT_EQ(canvas.calls()[0].rect, rect);
        EXPECT_EQ(canvas.calls()[0].color, row.fill) << static_cast<int>(row.style);
        const auto* label = canvas.find_text("Connect");
        ASSERT_NE(label, nullptr);
        // Centring is checked only horizontally, by averaging the label's left and right edges.
        EXPECT_NEAR((label->rect.x0 + label->rect.x1) / 2.0, rect.center().x, 1e-9);
        EXPECT_EQ(label->style.size, 13.0);
    }
}

TEST(Flap, FractionsMapTheEndsToTheEnds) {
    FlapState flap;
    for (double p : {0.0, 1.0}) {
        flap.position = p;
        EXPECT_EQ(flap.reveal(), p);
        EXPECT_EQ(flap.slide(), p);
    }
    flap.position = 0.5;
    // Halfway through, reveal runs ahead of position while slide stays linear; both still equal
    // position exactly at 0 and 1.
    EXPECT_GT(flap.reveal(), 0.5);  // eases out
    EXPECT_EQ(flap.slide(), 0.5);
}

TEST(Access, BindingsAreTheActionableNodesInDocumentOrder) {
    AccessNode save{.role = AccessRole::Button,
                    .label = "Save connection",
                    .id = "remote.form.save",
                    .actionable = true,
                    .bounds = Rect{1, 2, 3, 4}};
    AccessNode heading{.role = AccessRole::Heading, .label = "New connection", .id = "remote.form.heading"};
    AccessNode cancel{.role = AccessRole::Button, .label = "Cancel", .id = "remote.form.cancel", .actionable = true};
    // The children are listed cancel then save, so document order puts cancel first even though
    // save was declared first. The heading is left out because it is not actionable.
    AccessNode actions = AccessNode{.role = AccessRole::Group, .label = "Form actions"}.with_children({cancel, save});
    const AccessNode root =
        AccessNode{.role = AccessRole::Application, .label = "Remote"}.with_children({heading, actions});

    const auto bindings = semantic_action_bindings(root);
    ASSERT_EQ(bindings.size(), 2U);
    EXPECT_EQ(bindings[0].id, "remote.form.cancel");
    EXPECT_EQ(bindings[1],
              (SemanticBinding{"remote.form.save", AccessRole::Button, "Save connection", Rect{1, 2, 3, 4}}));
    ASSERT_NE(find_access_node(root, "remote.form.heading"), nullptr);
    EXPECT_EQ(find_access_node(root, "remote.form.heading")->label, "New connection");
    // An id that appears nowhere in the tree yields null rather than some default node.
    EXPECT_EQ(find_access_node(root, "remote.nav.toggle"), nullptr);
}

}  // namespace
}  // namespace remote::platform
