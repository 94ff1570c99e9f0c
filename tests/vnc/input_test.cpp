/*
 * Checks the pure functions that turn window input into VNC messages. Key events map to keysyms
 * and then to down-then-up pairs. Pointer buttons map to mask bits. picture_rect places the
 * framebuffer inside the drawing surface, and map_pointer maps surface points back onto
 * framebuffer pixels. pointer_moved and pointer_button combine these with a PointerState that
 * holds the current button mask, so the mask carries over between calls in the last test.
 */
#include "vnc/input.h"

#include <gtest/gtest.h>

#include "vnc/picture.h"

namespace remote::vnc {
namespace {

using platform::KeyEvent;
using platform::LogicalKey;
using platform::NamedKey;
using platform::Point;
using platform::PointerButtonKind;
using platform::Rect;

// Builds a named-key event, with optional text, as a key press.
KeyEvent named(NamedKey key, std::optional<std::string> text = std::nullopt) {
    KeyEvent e;
    e.key = LogicalKey::named_key(key);
    e.text = std::move(text);
    return e;
}

// Builds a character-key event whose text is the same string as its key.
KeyEvent character(std::string c) {
    KeyEvent e;
    e.key = LogicalKey::character_key(c);
    e.text = std::move(c);
    return e;
}

// A named key with a mapping keeps it even when text is present (Enter with "\r" gives 0xFF0D). A
// character key maps to the code point of the first character of its text. With no text it gets no
// keysym, and unmapped named keys get none either.
TEST(VncInput, KeysymsOfNamedKeysAndText) {
    struct Case {
        const char* name;
        KeyEvent event;
        std::optional<std::uint32_t> keysym;
    };
    const Case cases[] = {
        {"a", character("a"), 0x61},
        {"shifted A", character("A"), 0x41},
        {"Enter (with text)", named(NamedKey::Enter, "\r"), 0xFF0D},
        {"Tab", named(NamedKey::Tab), 0xFF09},
        {"Space", named(NamedKey::Space, " "), 0x20},
        {"space as text", character(" "), 0x20},
        {"ArrowDown", named(NamedKey::ArrowDown), 0xFF54},
        {"ArrowLeft", named(NamedKey::ArrowLeft), 0xFF51},
        {"ArrowRight", named(NamedKey::ArrowRight), 0xFF53},
        {"ArrowUp", named(NamedKey::ArrowUp), 0xFF52},
        {"Backspace", named(NamedKey::Backspace, "\b"), 0xFF08},
        {"Delete", named(NamedKey::Delete), 0xFFFF},
        {"Escape", named(NamedKey::Escape), 0xFF1B},
        {"Home", named(NamedKey::Home), std::nullopt},
        {"F1", named(NamedKey::F1), std::nullopt},
        {"Shift alone", named(NamedKey::Shift), std::nullopt},
        {"e acute: its code point", character("\xC3\xA9"), 0xE9},
        {"only the first character",
         character("\xE2\x82\xAC"
                   "x"),
         0x20AC},
        {"a character key with no text", KeyEvent{LogicalKey::character_key("q"), "KeyQ", std::nullopt}, std::nullopt},
    };
    // SCOPED_TRACE labels any failure with the case name.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(keysym_for_key(c.event), c.keysym);
    }
}

// A press produces a complete down-then-up pair.
TEST(VncInput, PressesAndRepeatsSendDownThenUpReleasesNothing) {
    KeyEvent a = character("a");
    EXPECT_EQ(key_inputs(a), (std::array<KeyInput, 2>{KeyInput{true, 0x61}, KeyInput{false, 0x61}}));
    // A repeat is sent as another full down-and-up pair.
    a.repeat = true;
    EXPECT_EQ(key_inputs(a), (std::array<KeyInput, 2>{KeyInput{true, 0x61}, KeyInput{false, 0x61}}));
    // A release yields nothing, because the press already sent the up event.
    a.pressed = false;
    EXPECT_EQ(key_inputs(a), std::nullopt);
    // A key with no keysym yields nothing even when pressed.
    EXPECT_EQ(key_inputs(named(NamedKey::Home)), std::nullopt);
}

TEST(VncInput, ButtonBits) {
    EXPECT_EQ(button_bit(PointerButtonKind::Primary), 1);
    EXPECT_EQ(button_bit(PointerButtonKind::Middle), 2);
    EXPECT_EQ(button_bit(PointerButtonKind::Secondary), 4);
    // A button with no bit contributes nothing to the mask.
    EXPECT_EQ(button_bit(PointerButtonKind::Other), 0);
}

// Rects are {left, top, right, bottom}. Fit scales by the smaller ratio: 1920x1080 into 960x1080
// takes min(0.5, 1) = 0.5, giving 960x540 centred at top (1080-540)/2 = 270. 1:1 keeps the picture
// size but shrinks each side that overflows.
TEST(VncPicture, FitAndOneToOneAreCentredInTheSurface) {
    struct Case {
        const char* name;
        Rect surface;
        int w, h;
        bool fit;
        Rect expected;
    };
    // Small 1:1 case: 200x100 in the 400x300 surface starting at (100,50) gives left
    // 100+(400-200)/2 = 200 and top 50+(300-100)/2 = 150. Tall case: the width stays 640 and is
    // centred at (800-640)/2 = 80.
    const Case cases[] = {
        // 1920 x 1080 in 960 x 1080: halved, with black bands above and below.
        {"wide picture, fit", {0, 0, 960, 1080}, 1920, 1080, true, {0, 270, 960, 810}},
        // 1:1: compressed horizontally only.
        {"wide picture, 1:1", {0, 0, 960, 1080}, 1920, 1080, false, {0, 0, 960, 1080}},
        {"small picture, fit grows it", {100, 50, 500, 350}, 200, 100, true, {100, 100, 500, 300}},
        {"small picture, 1:1 centred", {100, 50, 500, 350}, 200, 100, false, {200, 150, 400, 250}},
        {"tall picture, 1:1 compresses height only", {0, 0, 800, 600}, 640, 1200, false, {80, 0, 720, 600}},
        {"empty picture taken as 1 x 1", {0, 0, 10, 20}, 0, 0, true, {0, 5, 10, 15}},
    };
    // The empty case scales a 1x1 picture by min(10, 20) = 10 to 10x10, centred at top (20-10)/2 =
    // 5.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(picture_rect(c.surface, c.w, c.h, c.fit), c.expected);
    }
}

// The scale is framebuffer over rect: 1920/960 = 2. For example, (100.6, 300.3) becomes (100.6*2,
// (300.3-270)*2) = (201.2, 60.6), truncated to (201, 60). Left and top edges are inside; right and
// bottom edges are outside.
TEST(VncPointer, MappingOntoTheFramebuffer) {
    // The 960x1080 surface with a 1920x1080 picture leaves the same bands as the first
    // picture_rect case.
    const Rect frame = picture_rect({0, 0, 960, 1080}, 1920, 1080, true);  // {0, 270, 960, 810}
    struct Case {
        Point point;
        std::optional<FramePoint> expected;
    };
    const Case cases[] = {
        {{0, 270}, FramePoint{0, 0}},
        {{480, 540}, FramePoint{960, 540}},
        {{959.9, 809.9}, FramePoint{1919, 1079}},
        {{100.6, 300.3}, FramePoint{201, 60}},  // truncated toward zero
        {{480, 269.9}, std::nullopt},           // band above
        {{480, 810}, std::nullopt},             // band below: the bottom edge is outside
        {{960, 540}, std::nullopt},
        {{-1, 540}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.point.x << "," << c.point.y);
        EXPECT_EQ(map_pointer(c.point, frame, 1920, 1080), c.expected);
    }
    // A zero-width rect maps nothing, so no scale is computed from it.
    EXPECT_EQ(map_pointer({5, 5}, {0, 0, 0, 10}, 100, 100), std::nullopt);
    // A zero framebuffer width maps nothing either.
    EXPECT_EQ(map_pointer({5, 5}, {0, 0, 10, 10}, 0, 100), std::nullopt);
}

// Each call returns a message only when something is sent. A button press in a band leaves the
// mask unchanged.
TEST(VncPointer, ClicksInTheBlackBandsAreNotSentAndChangeNoButtons) {
    const PictureGeometry picture{picture_rect({0, 0, 960, 1080}, 1920, 1080, true), 1920, 1080};
    PointerState state;
    // A move in the band above the picture sends nothing, and so does a press there.
    EXPECT_EQ(pointer_moved(state, {480, 100}, picture), std::nullopt);
    // The press in the band is dropped entirely, not remembered for later.
    EXPECT_EQ(pointer_button(state, PointerButtonKind::Primary, true, picture), std::nullopt);
    EXPECT_EQ(state.buttons, 0);

    // On the picture: the move, then a press and a release carry the mask.
    EXPECT_EQ(pointer_moved(state, {480, 540}, picture), (PointerInput{0, 960, 540}));
    // A move to the position already sent produces no duplicate message.
    EXPECT_EQ(pointer_moved(state, {480, 540}, picture), std::nullopt) << "same position: nothing new";
    // Bits accumulate: Secondary alone gives 4, then adding Primary gives 4|1 = 5.
    EXPECT_EQ(pointer_button(state, PointerButtonKind::Secondary, true, picture), (PointerInput{4, 960, 540}));
    EXPECT_EQ(pointer_button(state, PointerButtonKind::Primary, true, picture), (PointerInput{5, 960, 540}));
    // A move carries the held buttons, and the surface point (0,270) is framebuffer (0,0).
    EXPECT_EQ(pointer_moved(state, {0, 270}, picture), (PointerInput{5, 0, 0}));
    // Releasing Secondary clears only its bit: 5 & ~4 = 1.
    EXPECT_EQ(pointer_button(state, PointerButtonKind::Secondary, false, picture), (PointerInput{1, 0, 0}));
    // Other has bit 0, so the mask stays 1, yet a message is still sent at the last position.
    EXPECT_EQ(pointer_button(state, PointerButtonKind::Other, true, picture), (PointerInput{1, 0, 0}));

    // Without a picture nothing maps.
    EXPECT_EQ(pointer_moved(state, {10, 300}, std::nullopt), std::nullopt);
    // Without a picture even a release is dropped, so the mask keeps the Primary bit.
    EXPECT_EQ(pointer_button(state, PointerButtonKind::Primary, false, std::nullopt), std::nullopt);
    EXPECT_EQ(state.buttons, 1);
}

}  // namespace
}  // namespace remote::vnc
