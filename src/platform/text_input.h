#pragma once
// A single-line text field: the text, a caret and a selection, edited by keys, input-method
// commits, the clipboard and pointer presses. The owner decides which field has focus and
// hands it the events; the field draws itself through the canvas.
#include <cstddef>
#include <string>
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

    // Handles a key, input-method commit or pointer press for a focused field.
    // `pointer` is the pointer position in logical units (used by presses).
    // Returns whether the event was consumed.
    bool handle_event(const Event& event, const Modifiers& mods, Point pointer);

    // Draws the field into `rect`; `focused` shows the caret and the focus outline.
    void draw(Canvas& canvas, Rect rect, bool focused, const Colors& colors);

    static constexpr double kTextSize = 14.0;
    static constexpr double kPadding = 12.0;

private:
    bool handle_key(const KeyEvent& key, const Modifiers& mods);
    void insert(std::string_view s);
    void erase_selection();
    void move_to(std::size_t pos, bool extend);
    std::size_t previous_boundary(std::size_t pos) const;
    std::size_t next_boundary(std::size_t pos) const;

    std::size_t index_ = 0;
    std::string text_;
    std::string placeholder_;
    std::size_t cursor_ = 0;
    std::size_t anchor_ = 0;
    // Where the last draw put the text, for placing the caret from a pointer press.
    Rect last_rect_{};
    double scroll_x_ = 0.0;
    std::vector<double> caret_x_;  // x of each character boundary in the last draw
    std::vector<std::size_t> boundary_;
};

}  // namespace remote::platform
