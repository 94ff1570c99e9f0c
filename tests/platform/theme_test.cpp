/*
 * Checks the dark colour set and terminal palette against contrast rules: every text colour must
 * reach 4.5:1 on every surface, contrast_ratio must give known reference values, lift and hairline
 * colours must stay faintly visible, with_alpha must clamp, and the ANSI colours must all differ.
 */
#include <gtest/gtest.h>

#include "platform/theme.h"

namespace remote::platform {
namespace {

TEST(Theme, TextTokensReadOnEverySurface) {
    const auto& c = Colors::dark();
    const struct {
        const char* name;
        Color color;
    } texts[] = {{"text_primary", c.text_primary}, {"text_secondary", c.text_secondary}, {"text_muted", c.text_muted}};
    const struct {
        const char* name;
        Color color;
    } surfaces[] = {{"background", c.background}, {"surface", c.surface}, {"surface_hover", c.surface_hover}};
    for (const auto& t : texts) {
        for (const auto& s : surfaces) {
            // The streamed names say which pair failed, since the nested loops cover all nine
            // text-on-surface pairs.
            EXPECT_GE(contrast_ratio(t.color, s.color), 4.5) << t.name << " on " << s.name;
        }
    }
}

TEST(Theme, ContrastRatioMatchesKnownValues) {
    // Black on white is the largest possible ratio, (1 + 0.05) / (0 + 0.05) = 21, so any slip in
    // the luminance formula shows here.
    EXPECT_NEAR(contrast_ratio(Color::rgb8(0, 0, 0), Color::rgb8(255, 255, 255)), 21.0, 1e-9);
    // Grey 0x77 on white lands just under 4.5, which pins the formula near the threshold the first
    // test relies on.
    EXPECT_NEAR(contrast_ratio(Color::rgb8(0x77, 0x77, 0x77), Color::rgb8(255, 255, 255)), 4.48, 0.01);
}

TEST(Theme, LiftAndHairlineAreVisibleButNotTextLike) {
    const auto& c = Colors::dark();
    const Color lifted = c.lift(c.surface, 0.72);
    EXPECT_NE(lifted, c.surface);
    EXPECT_GT(relative_luminance(lifted), relative_luminance(c.surface));
    EXPECT_LT(contrast_ratio(lifted, c.surface), contrast_ratio(c.text_primary, c.surface));
    // An amount of zero must give back exactly the same colour, not one merely close to it.
    EXPECT_EQ(c.lift(c.surface, 0.0), c.surface);
    const Color hairline = c.hairline_on(c.surface_hover);
    EXPECT_GT(contrast_ratio(hairline, c.surface_hover), 1.2);
}

TEST(Theme, WithAlphaClamps) {
    const Color c = Color::rgb8(10, 20, 30);
    EXPECT_FLOAT_EQ(c.with_alpha(0.25).a, 0.25F);
    // Alphas outside 0 to 1 are clamped into that range rather than stored as given.
    EXPECT_FLOAT_EQ(c.with_alpha(-1.0).a, 0.0F);
    EXPECT_FLOAT_EQ(c.with_alpha(7.0).a, 1.0F);
    EXPECT_EQ(c.with_alpha(0.5).red8(), 10);
}

TEST(Theme, TerminalPaletteHasSixteenDistinctColours) {
    const auto& p = TerminalPalette::dark();
    for (std::size_t i = 0; i < p.ansi.size(); ++i) {
        // Each unordered pair is compared once, and the indices in the message name the clashing
        // slots.
        for (std::size_t j = i + 1; j < p.ansi.size(); ++j) EXPECT_NE(p.ansi[i], p.ansi[j]) << i << " " << j;
    }
    EXPECT_GE(contrast_ratio(p.foreground, p.background), 7.0);
}

}  // namespace
}  // namespace remote::platform
