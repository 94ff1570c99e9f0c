#include "platform/text_input.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "platform/clipboard.h"

namespace remote::platform {

namespace {

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

TextInput TextInput::local(std::size_t index) {
    TextInput input;
    input.index_ = index;
    return input;
}

TextInput TextInput::with_placeholder(std::string placeholder) && {
    placeholder_ = std::move(placeholder);
    return std::move(*this);
}

std::string TextInput::selected_text() const {
    const auto [lo, hi] = std::minmax(anchor_, cursor_);
    return text_.substr(lo, hi - lo);
}

void TextInput::set_placeholder(std::string placeholder) { placeholder_ = std::move(placeholder); }

void TextInput::set_text(std::string text) {
    text_ = std::move(text);
    cursor_ = anchor_ = text_.size();
}

void TextInput::set_cursor_pos(std::size_t pos) {
    pos = std::min(pos, text_.size());
    while (pos > 0 && pos < text_.size() && is_continuation(static_cast<unsigned char>(text_[pos]))) --pos;
    cursor_ = anchor_ = pos;
}

std::size_t TextInput::previous_boundary(std::size_t pos) const {
    if (pos == 0) return 0;
    --pos;
    while (pos > 0 && is_continuation(static_cast<unsigned char>(text_[pos]))) --pos;
    return pos;
}

std::size_t TextInput::next_boundary(std::size_t pos) const {
    if (pos >= text_.size()) return text_.size();
    ++pos;
    while (pos < text_.size() && is_continuation(static_cast<unsigned char>(text_[pos]))) ++pos;
    return pos;
}

void TextInput::erase_selection() {
    const auto [lo, hi] = std::minmax(anchor_, cursor_);
    text_.erase(lo, hi - lo);
    cursor_ = anchor_ = lo;
}

void TextInput::insert(std::string_view s) {
    erase_selection();
    // A single-line field: line breaks in pasted or committed text become spaces.
    std::string clean(s);
    std::replace(clean.begin(), clean.end(), '\n', ' ');
    std::replace(clean.begin(), clean.end(), '\r', ' ');
    text_.insert(cursor_, clean);
    cursor_ += clean.size();
    anchor_ = cursor_;
}

void TextInput::move_to(std::size_t pos, bool extend) {
    cursor_ = pos;
    if (!extend) anchor_ = pos;
}

bool TextInput::handle_key(const KeyEvent& key, const Modifiers& mods) {
    if (!key.pressed) return false;
    const bool command = mods.control || mods.super;
    if (command && key.key.kind == LogicalKey::Kind::Character) {
        std::string c = key.key.character;
        std::transform(c.begin(), c.end(), c.begin(), [](unsigned char ch) { return std::tolower(ch); });
        if (c == "a") {
            anchor_ = 0;
            cursor_ = text_.size();
            return true;
        }
        if (c == "c" || c == "x") {
            if (has_selection()) {
                clipboard().set_text(selected_text());
                if (c == "x") erase_selection();
            }
            return true;
        }
        if (c == "v") {
            insert(clipboard().text());
            return true;
        }
        return false;
    }
    if (key.key.kind == LogicalKey::Kind::Named) {
        switch (key.key.named) {
            case NamedKey::Backspace:
                if (!has_selection()) anchor_ = previous_boundary(cursor_);
                erase_selection();
                return true;
            case NamedKey::Delete:
                if (!has_selection()) anchor_ = next_boundary(cursor_);
                erase_selection();
                return true;
            case NamedKey::ArrowLeft:
                if (has_selection() && !mods.shift) {
                    move_to(std::min(anchor_, cursor_), false);
                } else {
                    move_to(previous_boundary(cursor_), mods.shift);
                }
                return true;
            case NamedKey::ArrowRight:
                if (has_selection() && !mods.shift) {
                    move_to(std::max(anchor_, cursor_), false);
                } else {
                    move_to(next_boundary(cursor_), mods.shift);
                }
                return true;
            case NamedKey::Home:
                move_to(0, mods.shift);
                return true;
            case NamedKey::End:
                move_to(text_.size(), mods.shift);
                return true;
            case NamedKey::Space:
                insert(" ");
                return true;
            default:
                return false;
        }
    }
    if (key.key.kind == LogicalKey::Kind::Character && !command) {
        const std::string& produced = key.text.has_value() ? *key.text : key.key.character;
        if (produced.empty() || static_cast<unsigned char>(produced[0]) < 0x20 || produced == "\x7f") return false;
        insert(produced);
        return true;
    }
    return false;
}

bool TextInput::handle_event(const Event& event, const Modifiers& mods, Point pointer) {
    if (const auto* key = std::get_if<KeyEvent>(&event)) return handle_key(*key, mods);
    if (const auto* ime = std::get_if<ImeCommit>(&event)) {
        if (ime->text.empty()) return false;
        insert(ime->text);
        return true;
    }
    if (const auto* button = std::get_if<PointerButton>(&event)) {
        if (!button->pressed || button->button != PointerButtonKind::Primary || caret_x_.empty()) return false;
        // Nearest character boundary to the pointer, as last drawn.
        std::size_t best = 0;
        for (std::size_t i = 1; i < caret_x_.size(); ++i) {
            if (std::abs(caret_x_[i] - pointer.x) < std::abs(caret_x_[best] - pointer.x)) best = i;
        }
        move_to(std::min(boundary_[best], text_.size()), mods.shift);
        return true;
    }
    return false;
}

void TextInput::draw(Canvas& canvas, Rect rect, bool focused, const Colors& colors) {
    const TextStyle style{.size = kTextSize};
    canvas.fill_rounded_rect(rect, 8.0, colors.surface_sunken);
    canvas.stroke_rounded_rect(rect, 8.0, focused ? 1.5 : 1.0, focused ? colors.accent : colors.border);

    const double line = canvas.line_height(style);
    const double text_y = rect.y0 + (rect.height() - line) / 2.0;
    const double left = rect.x0 + kPadding;
    const double visible = std::max(0.0, rect.width() - 2.0 * kPadding);

    // Caret positions of every character boundary; keeps the caret in view when the text is
    // wider than the field.
    boundary_.clear();
    caret_x_.clear();
    for (std::size_t pos = 0;; pos = next_boundary(pos)) {
        boundary_.push_back(pos);
        caret_x_.push_back(canvas.measure_text(std::string_view(text_).substr(0, pos), style));
        if (pos >= text_.size()) break;
    }
    const double caret = canvas.measure_text(std::string_view(text_).substr(0, cursor_), style);
    if (caret - scroll_x_ > visible) scroll_x_ = caret - visible;
    if (caret < scroll_x_) scroll_x_ = caret;
    if (caret_x_.back() - scroll_x_ < visible) scroll_x_ = std::max(0.0, caret_x_.back() - visible);
    for (auto& x : caret_x_) x = left + x - scroll_x_;
    last_rect_ = rect;

    canvas.push_clip({rect.x0 + 2.0, rect.y0, rect.x1 - 2.0, rect.y1});
    if (text_.empty()) {
        canvas.draw_text({left, text_y}, placeholder_, style, colors.text_muted);
    } else {
        if (focused && has_selection()) {
            const auto [lo, hi] = std::minmax(anchor_, cursor_);
            const double x0 = left + canvas.measure_text(std::string_view(text_).substr(0, lo), style) - scroll_x_;
            const double x1 = left + canvas.measure_text(std::string_view(text_).substr(0, hi), style) - scroll_x_;
            canvas.fill_rect({x0, text_y, x1, text_y + line}, colors.accent.with_alpha(0.35));
        }
        canvas.draw_text({left - scroll_x_, text_y}, text_, style, colors.text_primary);
    }
    if (focused) {
        const double x = left + caret - scroll_x_;
        canvas.fill_rect({x, text_y + 1.0, x + 1.5, text_y + line - 1.0}, colors.accent);
    }
    canvas.pop_clip();
}

}  // namespace remote::platform
