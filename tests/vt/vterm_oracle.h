/*
 * Wraps a libvterm instance in Vterm, converts each of its cells and each TerminalScreen cell into
 * one shared Compared record, and reports the first mismatch as readable text. Both terminals must
 * be the same size and fed the same bytes before first_difference runs. It walks rows top to
 * bottom and columns left to right, converting our side with ours and libvterm's with theirs, and
 * only then compares cursor positions. Colors pass through color_of, so libvterm's default-colour
 * flags become TerminalColor defaults.
 */
#pragma once
// libvterm as a reference terminal: the same bytes go to it and to TerminalScreen, and
// every visible cell and the cursor are compared. Used by the differential test and the
// differential fuzz target; never linked into the program.
#include <vterm.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vt/terminal_screen.h"

namespace remote::vt::oracle {

class Vterm {
public:
    // vterm_new takes rows before columns, the reverse of this constructor's order. UTF-8 input
    // and the alternate screen are switched on, and the screen is reset with its hard flag before
    // any bytes arrive.
    Vterm(std::size_t columns, std::size_t rows) : vt_(vterm_new(static_cast<int>(rows), static_cast<int>(columns))) {
        vterm_set_utf8(vt_, 1);
        screen_ = vterm_obtain_screen(vt_);
        vterm_screen_enable_altscreen(screen_, 1);
        vterm_screen_reset(screen_, 1);
    }
    ~Vterm() { vterm_free(vt_); }
    // Copying is deleted because the destructor frees vt_, so each VTerm has exactly one owner.
    Vterm(const Vterm&) = delete;
    Vterm& operator=(const Vterm&) = delete;

    void feed(std::string_view bytes) { vterm_input_write(vt_, bytes.data(), bytes.size()); }
    // VTermPos lists row before column, and both sizes are narrowed to int for libvterm.
    VTermScreenCell cell(std::size_t row, std::size_t column) const {
        VTermScreenCell cell{};
        vterm_screen_get_cell(screen_, {static_cast<int>(row), static_cast<int>(column)}, &cell);
        return cell;
    }
    // The cursor position comes from libvterm's state layer rather than from the screen object.
    VTermPos cursor() const {
        VTermPos pos{};
        vterm_state_get_cursorpos(vterm_obtain_state(vt_), &pos);
        return pos;
    }

private:
    VTerm* vt_;
    VTermScreen* screen_;
};

// Produces text only for failure messages. The final "?" covers a kind value outside the three
// listed cases.
inline std::string describe(TerminalColor c) {
    switch (c.kind) {
    case TerminalColor::Kind::Default: return "default";
    case TerminalColor::Kind::Indexed: return "index " + std::to_string(c.index);
    case TerminalColor::Kind::Rgb:
        return "rgb " + std::to_string(c.red()) + "," + std::to_string(c.green) + "," + std::to_string(c.blue);
    }
    return "?";
}

// libvterm marks default foreground and default background separately, so the caller says which
// test applies. Any colour that is not default and not indexed is read as RGB.
inline TerminalColor color_of(const VTermColor& c, bool foreground) {
    if (foreground ? VTERM_COLOR_IS_DEFAULT_FG(&c) : VTERM_COLOR_IS_DEFAULT_BG(&c)) {
        return TerminalColor::default_color();
    }
    if (VTERM_COLOR_IS_INDEXED(&c)) {
        return TerminalColor::indexed(c.indexed.idx);
    }
    return TerminalColor::rgb(c.rgb.red, c.rgb.green, c.rgb.blue);
}

// What of a cell both terminals record: libvterm has no dim or hidden rendition.
struct Compared {
    char32_t character;
    char32_t combining;
    int width;  // 0 for the continuation of a wide character
    TerminalColor foreground;
    TerminalColor background;
    bool bold, italic, underline, blink, inverse, strike;
    bool operator==(const Compared&) const = default;

    std::string describe() const {
        std::string s = "U+" + std::to_string(static_cast<std::uint32_t>(character));
        if (combining != 0) {
            s += "+U+" + std::to_string(static_cast<std::uint32_t>(combining));
        }
        s += " w" + std::to_string(width) + " fg " + oracle::describe(foreground) + " bg " +
             oracle::describe(background);
        for (const auto& [on, name] : {std::pair{bold, "bold"},
                                       {italic, "italic"},
                                       {underline, "underline"},
                                       {blink, "blink"},
                                       {inverse, "inverse"},
                                       {strike, "strike"}}) {
            if (on) {
                s += std::string(" ") + name;
            }
        }
        return s;
    }
};

// Bold comes from its own field, while the other five flags are bits tested in the attributes
// mask.
inline Compared ours(const TerminalCell& c) {
    return {c.character,
            c.combining,
            c.width,
            c.foreground,
            c.background,
            c.bold,
            (c.attributes & attr::kItalic) != 0,
            (c.attributes & attr::kUnderline) != 0,
            (c.attributes & attr::kBlink) != 0,
            (c.attributes & attr::kInverse) != 0,
            (c.attributes & attr::kStrike) != 0};
}

inline Compared theirs(const VTermScreenCell& c) {
    // A continuation cell and a cell with no character both become a space with no combining
    // character. A continuation's width is forced to 0, matching Compared's convention.
    const bool continuation = c.chars[0] == 0xFFFFFFFFU;
    const char32_t character = continuation || c.chars[0] == 0 ? U' ' : static_cast<char32_t>(c.chars[0]);
    const char32_t combining = continuation || c.chars[0] == 0 ? 0 : static_cast<char32_t>(c.chars[1]);
    return {character,
            combining,
            continuation ? 0 : c.width,
            color_of(c.fg, true),
            color_of(c.bg, false),
            c.attrs.bold != 0,
            c.attrs.italic != 0,
            c.attrs.underline != 0,
            c.attrs.blink != 0,
            c.attrs.reverse != 0,
            c.attrs.strike != 0};
}

// The first difference between the two screens, or nothing when every cell and the cursor
// agree. A blank cell's renditions other than its background are not compared when
// `blank_renditions` is false (see the differential test's exceptions).
inline std::optional<std::string> first_difference(const TerminalScreen& screen, const Vterm& reference,
                                                   bool blank_renditions = true) {
    for (std::size_t r = 0; r < screen.rows(); ++r) {
        for (std::size_t c = 0; c < screen.columns(); ++c) {
            Compared a = ours(screen.cell(r, c));
            Compared b = theirs(reference.cell(r, c));
            // This applies only when both cells are spaces of the same width. Foreground and all
            // flags are reset on both sides, while background and combining are kept, so a blank
            // cell that differs only in colour or flags still passes.
            if (!blank_renditions && a.character == U' ' && b.character == U' ' && a.width == b.width) {
                a = {U' ', a.combining, a.width, {}, a.background, false, false, false, false, false, false};
                b = {U' ', b.combining, b.width, {}, b.background, false, false, false, false, false, false};
            }
            // Uses the defaulted member-wise equality, so all twelve fields must match.
            if (!(a == b)) {
                return "cell " + std::to_string(r) + "," + std::to_string(c) + ": ours " + a.describe() +
                       ", libvterm " + b.describe();
            }
        }
    }
    const VTermPos pos = reference.cursor();
    // Clamps the column, so a cursor at 80 on an 80-column screen is compared as column 79.
    const std::size_t column = std::min(screen.cursor_column(), screen.columns() - 1);
    if (static_cast<int>(screen.cursor_row()) != pos.row || static_cast<int>(column) != pos.col) {
        return "cursor: ours " + std::to_string(screen.cursor_row()) + "," + std::to_string(column) + ", libvterm " +
               std::to_string(pos.row) + "," + std::to_string(pos.col);
    }
    return std::nullopt;
}

}  // namespace remote::vt::oracle
