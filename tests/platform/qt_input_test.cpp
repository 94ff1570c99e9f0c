// Window-system input and drawing, translated by the Qt layer.
#include <gtest/gtest.h>

#include <cstring>

#include <QFontInfo>
#include <QKeyEvent>

#include "platform/qt/image_canvas.h"
#include "platform/qt/input.h"

namespace remote::platform::qt {
namespace {

QKeyEvent key(int qt_key, Qt::KeyboardModifiers mods, const QString& text, quint32 scan) {
    return QKeyEvent(QEvent::KeyPress, qt_key, mods, scan, 0, 0, text);
}

TEST(QtInput, PhysicalCodeComesFromTheScanCode) {
    EXPECT_EQ(code_for_native_scan_code(0), "");           // unidentified
    EXPECT_EQ(code_for_native_scan_code(30 + 8), "KeyA");  // X11: evdev + 8
    EXPECT_EQ(code_for_native_scan_code(1 + 8), "Escape");
    EXPECT_EQ(code_for_native_scan_code(103 + 8), "ArrowUp");
    EXPECT_EQ(code_for_native_scan_code(7), "");
    EXPECT_EQ(code_for_evdev(57), "Space");
    EXPECT_EQ(code_for_evdev(9999), "");
}

TEST(QtInput, LogicalKeysAndText) {
    const auto a = translate_key(key(Qt::Key_A, Qt::NoModifier, "a", 38), true);
    EXPECT_EQ(a.key, LogicalKey::character_key("a"));
    EXPECT_EQ(a.text, std::optional<std::string>("a"));
    EXPECT_EQ(a.code, "KeyA");  // 38 - 8 = 30
    EXPECT_TRUE(a.pressed);

    // Control turns the produced text into a control character; the key stays "n".
    const auto ctrl_n = translate_key(key(Qt::Key_N, Qt::ControlModifier, "\x0e", 0), true);
    EXPECT_EQ(ctrl_n.key, LogicalKey::character_key("n"));
    EXPECT_EQ(ctrl_n.code, "");
    const auto ctrl_shift_n = translate_key(key(Qt::Key_N, Qt::ControlModifier | Qt::ShiftModifier, "\x0e", 0), true);
    EXPECT_EQ(ctrl_shift_n.key, LogicalKey::character_key("N"));

    const struct {
        int qt;
        NamedKey named;
    } rows[] = {{Qt::Key_Return, NamedKey::Enter},
                {Qt::Key_Enter, NamedKey::Enter},
                {Qt::Key_Tab, NamedKey::Tab},
                {Qt::Key_Backtab, NamedKey::Tab},
                {Qt::Key_Escape, NamedKey::Escape},
                {Qt::Key_Down, NamedKey::ArrowDown},
                {Qt::Key_Home, NamedKey::Home},
                {Qt::Key_F5, NamedKey::F5},
                {Qt::Key_Backspace, NamedKey::Backspace}};
    for (const auto& row : rows) {
        EXPECT_EQ(translate_key(key(row.qt, Qt::NoModifier, "", 0), false).key, LogicalKey::named_key(row.named))
            << named_key_value(row.named);
    }
    const auto e_acute = translate_key(key(0xC9, Qt::NoModifier, QString::fromUtf8("\xC3\xA9"), 0), true);
    EXPECT_EQ(e_acute.key, LogicalKey::character_key("\xC3\xA9"));
    const auto dead = translate_key(key(Qt::Key_Dead_Acute, Qt::NoModifier, "", 0), true);
    EXPECT_EQ(dead.key.kind, LogicalKey::Kind::Dead);
}

TEST(QtInput, Modifiers) {
    EXPECT_EQ(translate_modifiers(Qt::ControlModifier | Qt::MetaModifier), (Modifiers{.control = true, .super = true}));
    EXPECT_EQ(translate_modifiers(Qt::ShiftModifier), (Modifiers{.shift = true}));
}

TEST(ImageCanvas, DrawsTextAndShapesWithTheProjectFonts) {
    ImageCanvas image(200, 60);
    Canvas& canvas = image.canvas();
    canvas.fill_rect({0, 0, 200, 60}, Color::rgb8(0, 0, 0));
    canvas.fill_rounded_rect({150, 10, 190, 50}, 8, Color::rgb8(255, 0, 0));
    const TextStyle mono{.size = 14, .family = FontFamily::Mono};
    // DejaVu Sans Mono has a 0.6 em advance: ten characters at 14 are about 84 wide.
    EXPECT_NEAR(canvas.measure_text("0123456789", mono), 84.0, 1.0);
    const TextStyle fixed{.size = 14, .family = FontFamily::Mono, .advance = 8.4};
    EXPECT_NEAR(canvas.measure_text(std::string(80, 'x'), fixed), 80 * 8.4, 1.0);
    canvas.draw_text({4, 4}, "WWWW", {.size = 20, .weight = 3}, Color::rgb8(255, 255, 255));
    image.finish();
    EXPECT_EQ(image.pixel(170, 30), 0xFFFF0000U);
    // Some pixel of the heavy text is lit.
    bool lit = false;
    for (int x = 4; x < 60 && !lit; ++x) {
        for (int y = 4; y < 28 && !lit; ++y) lit = (image.pixel(x, y) & 0xFF) > 0x80;
    }
    EXPECT_TRUE(lit);
}

// Both pixel layouts a picture may come in show the same colours: RGBA bytes, and native
// 0xAARRGGBB words; all-zero pixels stay transparent over what is below.
TEST(ImageCanvas, DrawsPicturesInBothLayouts) {
    const std::uint32_t words[2] = {0xffc86407u, 0};
    const std::uint8_t* w = reinterpret_cast<const std::uint8_t*>(words);
    struct Case {
        std::vector<std::uint8_t> bytes;
        bool argb_words;
    };
    for (const Case& c : {Case{{200, 100, 7, 255, 0, 0, 0, 0}, false}, Case{{w, w + 8}, true}}) {
        ImageCanvas image(2, 1);
        image.canvas().fill_rect({0, 0, 2, 1}, Color::rgb8(10, 20, 30));
        image.canvas().draw_image(
            ImageRgba{2, 1, std::make_shared<const std::vector<std::uint8_t>>(c.bytes), true, c.argb_words},
            {0, 0, 2, 1});
        image.finish();
        EXPECT_EQ(image.pixel(0, 0), 0xffc86407u) << c.argb_words;
        EXPECT_EQ(image.pixel(1, 0), 0xff0a141eu) << c.argb_words;
    }
}

// A picture drawn scaled is scaled once per content: drawn again under the same id it shows
// the same, even though its bytes changed since; under a new id it shows the new bytes.
TEST(ImageCanvas, ScaledPictureIsScaledOncePerContent) {
    auto bytes = std::make_shared<std::vector<std::uint8_t>>(std::size_t{4} * 4 * 4);
    const auto fill = [&](std::uint32_t word) {
        for (std::size_t i = 0; i < bytes->size(); i += 4) std::memcpy(bytes->data() + i, &word, 4);
    };
    ImageCanvas image(8, 8);
    const auto draw = [&](std::uint64_t id) {
        image.canvas().draw_image(ImageRgba{4, 4, bytes, true, true, id}, {0, 0, 8, 8});
        image.finish();
        return image.pixel(4, 4);
    };
    fill(0xff102030u);
    EXPECT_EQ(draw(0), 0xff102030u);
    EXPECT_EQ(draw(7), 0xff102030u);
    fill(0xff405060u);
    EXPECT_EQ(draw(7), 0xff102030u) << "the scaled copy of content 7 is kept";
    EXPECT_EQ(draw(8), 0xff405060u);
    EXPECT_EQ(draw(0), 0xff405060u);
}

}  // namespace
}  // namespace remote::platform::qt
