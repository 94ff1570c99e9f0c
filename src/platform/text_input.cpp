/*
 * Implements a single-line text field over a UTF-8 string. A cursor and an anchor, both byte
 * offsets on character boundaries, mark the caret and the selection, and key, IME and pointer
 * events edit or move them. Drawing lays out only a window of at most kLayoutChars characters
 * starting at first_, recording each boundary's x offset so clicks and the caret map between bytes
 * and pixels; the layout is cached on revision, cursor, width and em size. A masked field draws
 * bullets, keeps its text off the clipboard and wipes the copies it makes.
 */
#include "platform/text_input.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "platform/clipboard.h"
#include "platform/secret.h"

namespace remote::platform {

namespace {

// UTF-8 continuation bytes have the form 10xxxxxx; any other byte starts a character.
bool is_continuation(unsigned char c) {
    return (c & 0xC0) == 0x80;
}

// Characters as the field steps over them: every byte that does not continue a sequence.
std::size_t count_chars(std::string_view s) {
    // A two-byte character counts once, because only its first byte is counted.
    return static_cast<std::size_t>(
        std::count_if(s.begin(), s.end(), [](char c) { return !is_continuation(static_cast<unsigned char>(c)); }));
}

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
    // anchor_ and cursor_ may lie either way round; minmax yields the selected range in byte
    // order.
    const auto [lo, hi] = std::minmax(anchor_, cursor_);
    return text_.substr(lo, hi - lo);
}

void TextInput::set_placeholder(std::string placeholder) {
    placeholder_ = std::move(placeholder);
}

void TextInput::set_text(std::string text) {
    text_ = std::move(text);
    // Both ends go to the end of the new text, so nothing is selected and the caret follows the
    // last character.
    cursor_ = anchor_ = text_.size();
    changed();
}

void TextInput::set_cursor_pos(std::size_t pos) {
    pos = std::min(pos, text_.size());
    while (pos > 0 && pos < text_.size() && is_continuation(static_cast<unsigned char>(text_[pos]))) --pos;
    cursor_ = anchor_ = pos;
}

std::size_t TextInput::previous_boundary(std::size_t pos) const {
    if (pos == 0) return 0;
    // Steps back over continuation bytes to the first byte of the previous character.
    --pos;
    while (pos > 0 && is_continuation(static_cast<unsigned char>(text_[pos]))) --pos;
    return pos;
}

std::size_t TextInput::next_boundary(std::size_t pos) const {
    // Positions at or past the end clamp to the end.
    if (pos >= text_.size()) return text_.size();
    ++pos;
    while (pos < text_.size() && is_continuation(static_cast<unsigned char>(text_[pos]))) ++pos;
    return pos;
}

void TextInput::erase_selection() {
    const auto [lo, hi] = std::minmax(anchor_, cursor_);
    // changed() runs only when bytes are actually removed.
    if (hi > lo) changed();
    text_.erase(lo, hi - lo);
    cursor_ = anchor_ = lo;
}

void TextInput::insert(std::string_view s) {
    // The limit counts characters, not bytes, and the selection about to be replaced does not
    // count against it. A refused insert leaves the text untouched and only sets refused_.
    if (max_chars_ != SIZE_MAX && !s.empty()) {
        const auto [lo, hi] = std::minmax(anchor_, cursor_);
        const std::size_t kept = count_chars(text_) - count_chars(std::string_view(text_).substr(lo, hi - lo));
        const std::size_t added = count_chars(s);
        // Written as kept > max - added so no sum can overflow. Example: limit 10, a 9-character
        // text with 2 selected, inserting 4: kept is 7, and 7 > 10 - 4 = 6, so the insert is
        // refused.
        if (added > max_chars_ || kept > max_chars_ - added) {
            refused_ = true;
            return;
        }
    }
    // The inserted text replaces any selection.
    erase_selection();
    changed();
    // A single-line field: line breaks in pasted or committed text become spaces.
    std::string clean(s);
    std::replace(clean.begin(), clean.end(), '\n', ' ');
    std::replace(clean.begin(), clean.end(), '\r', ' ');
    text_.insert(cursor_, clean);
    cursor_ += clean.size();
    anchor_ = cursor_;
    // The temporary copy of typed or pasted secret text is zeroed before it is freed.
    if (masked_) platform::wipe(clean.data(), clean.size());
}

void TextInput::set_masked(bool masked) {
    masked_ = masked;
    // Four bytes a character at most: typing up to the limit never moves the buffer.
    if (masked_ && max_chars_ != SIZE_MAX) text_.reserve(max_chars_ * 4 + 4);
    changed();
}

void TextInput::wipe() {
    // Growing to the full capacity first lets the wipe reach bytes beyond the current length that
    // longer earlier contents left behind.
    text_.resize(text_.capacity());
    platform::wipe(text_.data(), text_.size());
    text_.clear();
    cursor_ = anchor_ = 0;
    // first_ resets so the next layout starts at the beginning.
    first_ = 0;
    changed();
}

void TextInput::move_to(std::size_t pos, bool extend) {
    // With extend, anchor_ stays put and the selection grows or shrinks; without it, the selection
    // collapses onto pos.
    cursor_ = pos;
    if (!extend) anchor_ = pos;
}

bool TextInput::handle_key(const KeyEvent& key, const Modifiers& mods) {
    if (!key.pressed) return false;
    // Control and Super both act as the command modifier.
    const bool command = mods.control || mods.super;
    if (command && key.key.kind == LogicalKey::Kind::Character) {
        std::string c = key.key.character;
        // Lower-casing lets the shortcuts work with Shift or Caps Lock held.
        std::transform(c.begin(), c.end(), c.begin(), [](unsigned char ch) { return std::tolower(ch); });
        if (c == "a") {
            anchor_ = 0;
            cursor_ = text_.size();
            return true;
        }
        if (c == "c" || c == "x") {
            // A masked field never copies or cuts, yet the key is still reported as handled.
            if (has_selection() && !masked_) {
                clipboard().set_text(selected_text());
                if (c == "x") erase_selection();
            }
            return true;
        }
        if (c == "v") {
            insert(clipboard().text());
            return true;
        }
        // Other command combinations are reported as unhandled.
        return false;
    }
    if (key.key.kind == LogicalKey::Kind::Named) {
        switch (key.key.named) {
        case NamedKey::Backspace:
            // With nothing selected, Backspace selects the character before the caret and erases
            // it through the same path as a selection.
            if (!has_selection()) anchor_ = previous_boundary(cursor_);
            erase_selection();
            return true;
        case NamedKey::Delete:
            if (!has_selection()) anchor_ = next_boundary(cursor_);
            erase_selection();
            return true;
        case NamedKey::ArrowLeft:
            // Left without Shift collapses a selection to its start instead of moving the caret.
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
        case NamedKey::Home: move_to(0, mods.shift); return true;
        case NamedKey::End: move_to(text_.size(), mods.shift); return true;
        // Space arrives as a named key, so it is inserted here.
        case NamedKey::Space: insert(" "); return true;
        default: return false;
        }
    }
    if (key.key.kind == LogicalKey::Kind::Character && !command) {
        // The key's own text, when present, takes precedence over its logical character.
        const std::string& produced = key.text.has_value() ? *key.text : key.key.character;
        // Control characters and DEL produce no text, so the key is left unhandled.
        if (produced.empty() || static_cast<unsigned char>(produced[0]) < 0x20 || produced == "\x7f") return false;
        insert(produced);
        return true;
    }
    return false;
}

bool TextInput::handle_event(const Event& event, const Modifiers& mods, Point pointer) {
    if (const auto* key = std::get_if<KeyEvent>(&event)) return handle_key(*key, mods);
    if (const auto* ime = std::get_if<ImeCommit>(&event)) {
        // An empty commit is ignored and reported as unhandled.
        if (ime->text.empty()) return false;
        insert(ime->text);
        return true;
    }
    if (const auto* button = std::get_if<PointerButton>(&event)) {
        if (masked_) {
            // Bullets say nothing about where a character is: a press puts the caret at the end.
            if (!button->pressed || button->button != PointerButtonKind::Primary) return false;
            move_to(text_.size(), false);
            return true;
        }
        // boundary_ is empty until the first unmasked draw; before that there is nothing to map a
        // click onto.
        if (!button->pressed || button->button != PointerButtonKind::Primary || boundary_.empty()) return false;
        // Nearest character boundary to the pointer, as last drawn.
        const double x = pointer.x - left_;
        std::size_t best = 0;
        // Linear search for the nearest recorded offset, where ties keep the earlier boundary.
        // Example: offsets 0, 7 and 14 with x at 10 give distances 10, 3 and 4, so index 1 wins.
        for (std::size_t i = 1; i < offset_x_.size(); ++i) {
            if (std::abs(offset_x_[i] - x) < std::abs(offset_x_[best] - x)) best = i;
        }
        // The text may have changed since that draw: stay on a character boundary of this one.
        std::size_t pos = std::min(boundary_[best], text_.size());
        while (pos > 0 && pos < text_.size() && is_continuation(static_cast<unsigned char>(text_[pos]))) --pos;
        move_to(pos, mods.shift);
        return true;
    }
    return false;
}

std::size_t TextInput::fit_before(Canvas& canvas, const TextStyle& style, std::size_t end, double width) const {
    // Boundaries back from `end`, one character apart, then the furthest one whose text fits.
    std::vector<std::size_t> back{end};
    while (back.back() > 0 && back.size() <= kLayoutChars) back.push_back(previous_boundary(back.back()));
    std::size_t lo = 0;  // known to fit: no text at all
    // back holds at most kLayoutChars + 1 boundaries, so a long text is never measured whole.
    // Index 0 is `end` itself, with empty text.
    std::size_t hi = back.size() - 1;
    const std::string_view text(text_);
    while (lo < hi) {
        // Binary search over back, whose text grows with the index. This relies on longer text
        // never measuring narrower. mid rounds up so that lo = mid always makes progress, and the
        // result is the longest tail ending at `end` that fits in width.
        const std::size_t mid = (lo + hi + 1) / 2;
        if (canvas.measure_text(text.substr(back[mid], end - back[mid]), style) <= width)
            lo = mid;
        else
            hi = mid - 1;
    }
    return back[lo];
}

void TextInput::lay_out(Canvas& canvas, const TextStyle& style, double width) {
    // The em width is part of the cache key, so a change in how the canvas measures text forces a
    // new layout even when nothing else changed.
    const double em = canvas.measure_text("M", style);
    if (laid_out_.revision == revision_ && laid_out_.cursor == cursor_ && laid_out_.width == width &&
        laid_out_.em == em)
        return;
    laid_out_ = Layout{revision_, cursor_, width, em};
    const std::string_view text(text_);

    // first_ may lie past the end of a text that has changed, or inside one of its characters; it
    // is clamped and moved back to a boundary.
    first_ = std::min(first_, text_.size());
    while (first_ > 0 && first_ < text_.size() && is_continuation(static_cast<unsigned char>(text_[first_]))) --first_;
    // When the caret is left of the window, the window starts at the caret.
    if (cursor_ < first_) first_ = cursor_;
    // The caret stays in the window: within kLayoutChars characters of its start and in view.
    std::size_t chars = 0;
    // Counts the characters from first_ to the caret, stopping once the count exceeds
    // kLayoutChars.
    for (std::size_t pos = cursor_; pos > first_ && chars <= kLayoutChars; ++chars) pos = previous_boundary(pos);
    // When the caret is too many characters away or the text before it does not fit, the window
    // moves so that the caret is its right end.
    if (chars > kLayoutChars || canvas.measure_text(text.substr(first_, cursor_ - first_), style) > width)
        first_ = fit_before(canvas, style, cursor_, width);
    // When the end of the text is in view, as much as fits before it shows too.
    if (first_ > 0) {
        chars = 0;
        for (std::size_t pos = first_; pos < text_.size() && chars <= kLayoutChars; ++chars) pos = next_boundary(pos);
        // Example: a long text scrolled right whose tail measures narrower than width after a
        // deletion. The window slides back so the field is filled up to the end of the text.
        if (chars <= kLayoutChars && canvas.measure_text(text.substr(first_), style) < width)
            first_ = fit_before(canvas, style, text_.size(), width);
    }

    boundary_.clear();
    offset_x_.clear();
    // Records each boundary from first_ with its x offset. The loop stops at the end of the text,
    // at the first boundary past width, or after kLayoutChars + 1 boundaries, so the last entry
    // may lie beyond the visible edge.
    for (std::size_t pos = first_;; pos = next_boundary(pos)) {
        const double x = canvas.measure_text(text.substr(first_, pos - first_), style);
        boundary_.push_back(pos);
        offset_x_.push_back(x);
        if (pos >= text_.size() || x > width || boundary_.size() > kLayoutChars) break;
    }
}

double TextInput::x_of(std::size_t pos) const {
    // A position before the window is placed one padding to the left, outside the clip; first_
    // itself is at 0.
    if (pos <= first_) return pos == first_ ? 0.0 : -kPadding;
    // A position after the last laid-out boundary goes one padding past its offset.
    if (pos > boundary_.back()) return offset_x_.back() + kPadding;
    // lower_bound finds pos among the recorded boundaries, or the next one to its right.
    const auto it = std::lower_bound(boundary_.begin(), boundary_.end(), pos);
    return offset_x_[static_cast<std::size_t>(it - boundary_.begin())];
}

void TextInput::draw(Canvas& canvas, Rect rect, bool focused, const Colors& colors) {
    const TextStyle style{.size = kTextSize};
    canvas.fill_rounded_rect(rect, 8.0, colors.surface_sunken);
    canvas.stroke_rounded_rect(rect, 8.0, focused ? 1.5 : 1.0, focused ? colors.accent : colors.border);

    const double line = canvas.line_height(style);
    const double text_y = rect.y0 + (rect.height() - line) / 2.0;
    const double left = rect.x0 + kPadding;
    // Clamped so that a rectangle narrower than the padding gives zero width, not a negative one.
    const double visible = std::max(0.0, rect.width() - 2.0 * kPadding);
    if (masked_) {
        canvas.push_clip({rect.x0 + 2.0, rect.y0, rect.x1 - 2.0, rect.y1});
        draw_masked(canvas, style, {left, text_y}, visible, focused, colors);
        canvas.pop_clip();
        return;
    }
    lay_out(canvas, style, visible);
    // Kept for handle_event, which maps a click back through offset_x_.
    left_ = left;

    canvas.push_clip({rect.x0 + 2.0, rect.y0, rect.x1 - 2.0, rect.y1});
    if (text_.empty()) {
        canvas.draw_text({left, text_y}, placeholder_, style, colors.text_muted);
    } else {
        if (focused && has_selection()) {
            const auto [lo, hi] = std::minmax(anchor_, cursor_);
            // Both ends come from x_of, so an end outside the window reaches past the clip and is
            // cut there.
            canvas.fill_rect({left + x_of(lo), text_y, left + x_of(hi), text_y + line}, colors.accent.with_alpha(0.35));
        }
        // Only the laid-out window: the rest of a long text is never shaped.
        const std::string_view shown = std::string_view(text_).substr(first_, boundary_.back() - first_);
        // boundary_.back() may lie just beyond the width, and the clip hides that overflow.
        canvas.draw_text({left, text_y}, shown, style, colors.text_primary);
    }
    if (focused) {
        // The caret's x comes from the same layout as the text, so it lands on a drawn character
        // boundary.
        const double x = left + x_of(cursor_);
        canvas.fill_rect({x, text_y + 1.0, x + 1.5, text_y + line - 1.0}, colors.accent);
    }
    canvas.pop_clip();
}

void TextInput::draw_masked(Canvas& canvas, const TextStyle& style, Point at, double width, bool focused,
                            const Colors& colors) {
    const double line = canvas.line_height(style);
    if (text_.empty()) {
        canvas.draw_text(at, placeholder_, style, colors.text_muted);
    } else {
        constexpr std::string_view bullet = "\u2022";
        // step is at least 1, so the division below stays finite even if the bullet measures zero
        // wide.
        const double step = std::max(canvas.measure_text(bullet, style), 1.0);
        const std::size_t fit = static_cast<std::size_t>(width / step);
        // At most one bullet per character, and never more than fit or kLayoutChars.
        const std::size_t count = std::min({count_chars(text_), fit, kLayoutChars});
        std::string bullets;
        for (std::size_t i = 0; i < count; ++i) bullets += bullet;
        canvas.draw_text(at, bullets, style, colors.text_primary);
    }
    if (focused) {
        // The caret sits after one bullet for each character before the cursor, capped at the
        // field's width.
        const std::size_t before = count_chars(std::string_view(text_).substr(0, cursor_));
        const double x = at.x + std::min(canvas.measure_text("\u2022", style) * static_cast<double>(before), width);
        canvas.fill_rect({x, at.y + 1.0, x + 1.5, at.y + line - 1.0}, colors.accent);
    }
}

}  // namespace remote::platform
