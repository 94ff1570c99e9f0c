#pragma once
// A single-line text field: the text, a caret and a selection, edited by keys, input-method
// commits, the clipboard and pointer presses. The owner decides which field has focus and
// hands it the events; the field draws itself through the canvas.
//
// Long text costs no more than short text: the field lays out only the characters around the
// caret that fit its width (at most kLayoutChars), once per change of text, caret or width, and
// every other frame draws that window again. Input that would take the text past the field's
// limit is refused whole (the text stays as it was) and reported to the owner.
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/canvas.h"
#include "platform/event.h"
#include "platform/theme.h"

namespace remote::platform {

class TextInput {
public:
    // A field whose local editing state belongs to the owner's slot `index`.
    static TextInput local(std::size_t index);
    TextInput with_placeholder(std::string placeholder) &&;

    std::size_t index() const { return index_; }
    // The most characters (Unicode scalar values) typing, pasting and input-method commits may
    // leave in the field; set_text() is not limited, so that a longer stored text still shows.
    std::size_t max_chars() const { return max_chars_; }
    void set_max_chars(std::size_t max_chars) { max_chars_ = max_chars; }
    // Whether input was refused for the limit since the last call; clears the flag.
    bool take_refusal() { return std::exchange(refused_, false); }
    const std::string& text() const { return text_; }
    const std::string& placeholder() const { return placeholder_; }
    // Byte offsets into the text, always on character boundaries.
    std::size_t cursor() const { return cursor_; }
    std::size_t anchor() const { return anchor_; }
    bool has_selection() const { return anchor_ != cursor_; }
    std::string selected_text() const;

    void set_placeholder(std::string placeholder);
    // Replaces the text; the caret moves to the end, the selection is dropped.
    void set_text(std::string text);
    // Moves the caret (clamped to the text, snapped back to a character boundary).
    void set_cursor_pos(std::size_t pos);

    // A masked field (a password or passphrase) draws a bullet for each character, never
    // hands its text to the clipboard, and keeps room for its whole limit so that typing does
    // not leave copies behind in freed memory. Set it before any text is entered.
    void set_masked(bool masked);
    bool masked() const { return masked_; }
    // Overwrites the text's bytes (its whole buffer) and empties the field.
    void wipe();

    // Handles a key, input-method commit or pointer press for a focused field.
    // `pointer` is the pointer position in logical units (used by presses).
    // Returns whether the event was consumed.
    bool handle_event(const Event& event, const Modifiers& mods, Point pointer);

    // Draws the field into `rect`; `focused` shows the caret and the focus outline.
    void draw(Canvas& canvas, Rect rect, bool focused, const Colors& colors);

    static constexpr double kTextSize = 14.0;
    static constexpr double kPadding = 12.0;
    // The most characters the field lays out at once: more than any field shows, and a bound on
    // the work when the characters draw with no width at all.
    static constexpr std::size_t kLayoutChars = 256;

private:
    bool handle_key(const KeyEvent& key, const Modifiers& mods);
    void insert(std::string_view s);
    void erase_selection();
    void move_to(std::size_t pos, bool extend);
    void changed() { ++revision_; }
    std::size_t previous_boundary(std::size_t pos) const;
    std::size_t next_boundary(std::size_t pos) const;
    // The masked field's drawing: bullets up to the width, the caret after those before it.
    void draw_masked(Canvas& canvas, const TextStyle& style, Point at, double width, bool focused,
                     const Colors& colors);
    // Lays out the window of text shown in `width` that keeps the caret in view.
    void lay_out(Canvas& canvas, const TextStyle& style, double width);
    // The first boundary from which the text up to `end` fits in `width`.
    std::size_t fit_before(Canvas& canvas, const TextStyle& style, std::size_t end, double width) const;
    // The x of a boundary inside the window, clamped to its ends.
    double x_of(std::size_t pos) const;

    std::size_t index_ = 0;
    std::string text_;
    std::string placeholder_;
    std::size_t cursor_ = 0;
    std::size_t anchor_ = 0;
    std::size_t max_chars_ = SIZE_MAX;
    bool refused_ = false;
    bool masked_ = false;
    std::uint64_t revision_ = 0;  // counts every change of the text

    // The laid-out window: boundaries from `first_` on and their x from the window's start.
    struct Layout {
        std::uint64_t revision = UINT64_MAX;
        std::size_t cursor = 0;
        double width = -1.0;
        double em = 0.0;  // the width of "M": a change of font or scale lays out again
    } laid_out_;
    std::size_t first_ = 0;
    std::vector<std::size_t> boundary_;
    std::vector<double> offset_x_;
    // Where the last draw put the text's left edge, for placing the caret from a pointer press.
    double left_ = 0.0;
};

}  // namespace remote::platform
