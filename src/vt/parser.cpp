#include "vt/parser.h"

#include <algorithm>
#include <cstring>

namespace remote::vt {

namespace {

constexpr std::uint8_t kEsc = 0x1B;
constexpr std::uint8_t kCan = 0x18;
constexpr std::uint8_t kSub = 0x1A;
constexpr std::uint8_t kBel = 0x07;
constexpr std::uint8_t kDel = 0x7F;

bool is_c0(std::uint8_t b) {
    return b < 0x20;
}
bool is_intermediate(std::uint8_t b) {
    return b >= 0x20 && b <= 0x2F;
}
bool is_param_byte(std::uint8_t b) {
    return b >= 0x30 && b <= 0x3B;
}  // digits, ':' and ';'
bool is_marker(std::uint8_t b) {
    return b >= 0x3C && b <= 0x3F;
}
bool is_final(std::uint8_t b) {
    return b >= 0x40 && b <= 0x7E;
}
bool is_printable_ascii(std::uint8_t b) {
    return b >= 0x20 && b < kDel;
}

// The end of the run of printable ASCII starting at `p`. Eight bytes are tested at once:
// a word passes when no byte is below 0x20 and none is 0x7F or above. The word test may
// reject a printable word (a carry between bytes), never accept a wrong one.
const std::uint8_t* printable_run_end(const std::uint8_t* p, const std::uint8_t* end) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHighBits = kOnes * 0x80;
    while (end - p >= 8) {
        std::uint64_t w;
        std::memcpy(&w, p, sizeof w);
        const std::uint64_t below_space = (w - kOnes * 0x20) & ~w & kHighBits;
        const std::uint64_t del_or_above = ((w + kOnes * 0x01) | w) & kHighBits;
        if ((below_space | del_or_above) != 0) {
            break;
        }
        p += 8;
    }
    while (p < end && is_printable_ascii(*p)) {
        ++p;
    }
    return p;
}

}  // namespace

// ---- CsiParams

std::span<const std::int32_t> CsiParams::sub_params(std::size_t i) const {
    if (i >= param_count_) {
        return {};
    }
    const std::size_t begin = param_start_[i];
    const std::size_t end = i + 1 < param_count_ ? param_start_[i + 1] : value_count_;
    return std::span(values_).subspan(begin, end - begin);
}

void CsiParams::clear() {
    value_count_ = 0;
    param_count_ = 0;
    intermediate_count_ = 0;
    marker_ = 0;
    started_ = false;
    current_kept_ = false;
}

void CsiParams::next_param() {
    started_ = true;
    current_kept_ = param_count_ < kMaxCsiParams && value_count_ < kMaxCsiValues;
    if (current_kept_) {
        param_start_[param_count_++] = value_count_;
        values_[value_count_++] = kMissing;
    }
}

void CsiParams::next_sub_param() {
    if (!started_) {
        next_param();
    }
    // A sub-parameter of a dropped parameter is dropped too.
    current_kept_ = current_kept_ && value_count_ < kMaxCsiValues;
    if (current_kept_) {
        values_[value_count_++] = kMissing;
    }
}

void CsiParams::add_digit(std::uint8_t digit) {
    if (!started_) {
        next_param();
    }
    if (!current_kept_) {
        return;
    }
    std::int32_t& v = values_[value_count_ - 1];
    v = std::min(kMaxParamValue, (v == kMissing ? 0 : v) * 10 + digit);
}

void CsiParams::set_number(std::int32_t value) {
    if (!started_) {
        next_param();
    }
    if (current_kept_) {
        values_[value_count_ - 1] = value;
    }
}

void CsiParams::collect_intermediate(std::uint8_t byte) {
    if (intermediate_count_ < kMaxIntermediates) {
        intermediates_[intermediate_count_++] = static_cast<char>(byte);
    }
}

// ---- ParserHandler

void ParserHandler::print_ascii(std::string_view run) {
    for (const char c : run) {
        print(static_cast<char32_t>(c));
    }
}

// ---- Parser

void Parser::feed(std::span<const std::uint8_t> bytes, ParserHandler& handler) {
    const std::uint8_t* p = bytes.data();
    const std::uint8_t* const end = p + bytes.size();
    while (p < end) {
        if (state_ == State::Ground && utf8_remaining_ == 0) {
            // Most output is plain text: hand it over a run at a time.
            const std::uint8_t* run = p;
            p = printable_run_end(p, end);
            if (p != run) {
                handler.print_ascii({reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run)});
                continue;
            }
            // And most of the rest are whole, plain control sequences (colours, cursor moves).
            if (*p == kEsc) {
                if (const std::uint8_t* after = plain_csi(p, end, handler)) {
                    p = after;
                    continue;
                }
            }
        }
        step(*p++, handler);
    }
}

// A CSI sequence that lies whole in [p, end) and has only an optional private marker,
// parameter bytes and a final byte is parsed here in one pass and dispatched; the result is
// what the state machine would do with the same bytes. Anything else (an intermediate, a
// control byte inside, the end of the input) returns nullptr before any action, and the
// state machine takes the sequence from its ESC: no byte is looked at more than twice.
const std::uint8_t* Parser::plain_csi(const std::uint8_t* p, const std::uint8_t* end, ParserHandler& handler) {
    if (end - p < 3 || p[1] != '[') {
        return nullptr;
    }
    const std::uint8_t* q = p + 2;
    csi_.clear();
    if (is_marker(*q)) {
        csi_.marker_ = static_cast<char>(*q);
        ++q;
    }
    for (; q < end; ++q) {
        const std::uint8_t byte = *q;
        if (byte >= '0' && byte <= '9') {
            // A whole number at once; it saturates as digit by digit would.
            std::int32_t value = 0;
            do {
                value = std::min(kMaxParamValue, value * 10 + (*q - '0'));
                ++q;
            } while (q < end && *q >= '0' && *q <= '9');
            --q;
            csi_.set_number(value);
        } else if (byte == ';') {
            if (!csi_.started_) {
                csi_.next_param();
            }
            csi_.next_param();
        } else if (byte == ':') {
            csi_.next_sub_param();
        } else if (is_final(byte)) {
            dispatch_csi(byte, handler);
            return q + 1;
        } else {
            return nullptr;
        }
    }
    return nullptr;
}

void Parser::enter(State state) {
    state_ = state;
    if (state == State::CsiEntry || state == State::Escape || state == State::DcsEntry) {
        csi_.clear();
    }
}

void Parser::step(std::uint8_t byte, ParserHandler& handler) {
    if (utf8_remaining_ != 0 && (byte < utf8_low_ || byte > utf8_high_)) {
        // The character was cut short; what arrived of it is one invalid sequence and
        // the byte that interrupted it is processed on its own.
        utf8_remaining_ = 0;
        handler.print(kReplacementCharacter);
    }
    // Transitions from anywhere. ESC ends an OSC string (as the first byte of ST).
    if (byte == kEsc) {
        if (state_ == State::OscString) {
            finish_osc(handler);
        }
        enter(State::Escape);
        return;
    }
    if (byte == kCan || byte == kSub) {
        handler.execute(byte);
        enter(State::Ground);
        return;
    }
    switch (state_) {
    case State::Ground: ground(byte, handler); return;
    case State::Escape: escape(byte, handler); return;
    case State::EscapeIntermediate: escape_intermediate(byte, handler); return;
    case State::CsiEntry: csi_entry(byte, handler); return;
    case State::CsiParam: csi_param(byte, handler); return;
    case State::CsiIntermediate: csi_intermediate(byte, handler); return;
    case State::CsiIgnore: csi_ignore(byte, handler); return;
    case State::DcsEntry: dcs_entry(byte); return;
    case State::DcsParam: dcs_param(byte); return;
    case State::DcsIntermediate: dcs_intermediate(byte); return;
    // Payloads of DCS and of SOS, PM and APC strings are skipped up to the string
    // terminator (ESC \), which arrives through the escape state, or CAN/SUB.
    case State::DcsPassthrough:
    case State::DcsIgnore:
    case State::SosPmApcString: return;
    case State::OscString: osc_string(byte, handler); return;
    }
}

// Ground: C0 controls are executed, ASCII printed, everything from 0x80 up is UTF-8.
void Parser::ground(std::uint8_t byte, ParserHandler& handler) {
    if (utf8_remaining_ != 0) {  // a continuation byte in the expected range
        utf8_code_ = (utf8_code_ << 6) | (byte & 0x3F);
        utf8_low_ = 0x80;
        utf8_high_ = 0xBF;
        if (--utf8_remaining_ == 0 && utf8_code_ >= 0xA0) {
            // U+0080..U+009F are C1 controls in UTF-8 form; nothing here acts on them.
            handler.print(utf8_code_);
        }
        return;
    }
    if (is_c0(byte)) {
        handler.execute(byte);
    } else if (byte < kDel) {
        handler.print(byte);
    } else if (byte > kDel) {
        utf8_lead(byte, handler);
    }
}

// The lead byte fixes the length and, to refuse overlong forms, surrogates and values
// above U+10FFFF, the range of the second byte.
void Parser::utf8_lead(std::uint8_t byte, ParserHandler& handler) {
    utf8_low_ = 0x80;
    utf8_high_ = 0xBF;
    if (byte >= 0xC2 && byte <= 0xDF) {
        utf8_remaining_ = 1;
        utf8_code_ = byte & 0x1F;
    } else if (byte >= 0xE0 && byte <= 0xEF) {
        utf8_remaining_ = 2;
        utf8_code_ = byte & 0x0F;
        if (byte == 0xE0) {
            utf8_low_ = 0xA0;
        } else if (byte == 0xED) {
            utf8_high_ = 0x9F;
        }
    } else if (byte >= 0xF0 && byte <= 0xF4) {
        utf8_remaining_ = 3;
        utf8_code_ = byte & 0x07;
        if (byte == 0xF0) {
            utf8_low_ = 0x90;
        } else if (byte == 0xF4) {
            utf8_high_ = 0x8F;
        }
    } else {  // a stray continuation byte, C0, C1 or F5..FF
        handler.print(kReplacementCharacter);
    }
}

// Escape: ESC was seen. '[' starts CSI, ']' OSC, 'P' DCS, 'X' '^' '_' the other strings;
// any other final byte completes an ESC sequence, which is consumed.
void Parser::escape(std::uint8_t byte, ParserHandler& handler) {
    if (is_c0(byte)) {
        handler.execute(byte);
    } else if (is_intermediate(byte)) {
        csi_.collect_intermediate(byte);
        state_ = State::EscapeIntermediate;
    } else if (byte == '[') {
        enter(State::CsiEntry);
    } else if (byte == ']') {
        osc_.clear();
        osc_overflow_ = false;
        enter(State::OscString);
    } else if (byte == 'P') {
        enter(State::DcsEntry);
    } else if (byte == 'X' || byte == '^' || byte == '_') {
        enter(State::SosPmApcString);
    } else if (byte >= 0x30 && byte <= 0x7E) {
        enter(State::Ground);
        handler.esc_dispatch({}, byte);
    }
    // DEL and bytes from 0x80 are ignored inside a sequence.
}

void Parser::escape_intermediate(std::uint8_t byte, ParserHandler& handler) {
    if (is_c0(byte)) {
        handler.execute(byte);
    } else if (is_intermediate(byte)) {
        csi_.collect_intermediate(byte);
    } else if (byte >= 0x30 && byte <= 0x7E) {
        state_ = State::Ground;
        handler.esc_dispatch(csi_.intermediates(), byte);
    }
}

void Parser::csi_entry(std::uint8_t byte, ParserHandler& handler) {
    if (is_c0(byte)) {
        handler.execute(byte);
    } else if (is_marker(byte)) {
        csi_.marker_ = static_cast<char>(byte);
        state_ = State::CsiParam;
    } else if (is_param_byte(byte)) {
        state_ = State::CsiParam;
        csi_param(byte, handler);
    } else if (is_intermediate(byte)) {
        csi_.collect_intermediate(byte);
        state_ = State::CsiIntermediate;
    } else if (is_final(byte)) {
        dispatch_csi(byte, handler);
    }
}

void Parser::csi_param(std::uint8_t byte, ParserHandler& handler) {
    if (byte >= '0' && byte <= '9') {
        csi_.add_digit(byte - '0');
    } else if (byte == ';') {
        if (!csi_.started_) {
            csi_.next_param();  // the empty parameter before the ';'
        }
        csi_.next_param();
    } else if (byte == ':') {
        csi_.next_sub_param();
    } else if (is_c0(byte)) {
        handler.execute(byte);
    } else if (is_marker(byte)) {
        state_ = State::CsiIgnore;
    } else if (is_intermediate(byte)) {
        csi_.collect_intermediate(byte);
        state_ = State::CsiIntermediate;
    } else if (is_final(byte)) {
        dispatch_csi(byte, handler);
    }
}

void Parser::csi_intermediate(std::uint8_t byte, ParserHandler& handler) {
    if (is_c0(byte)) {
        handler.execute(byte);
    } else if (is_intermediate(byte)) {
        csi_.collect_intermediate(byte);
    } else if (byte >= 0x30 && byte <= 0x3F) {
        state_ = State::CsiIgnore;
    } else if (is_final(byte)) {
        dispatch_csi(byte, handler);
    }
}

// A malformed sequence: consumed up to its final byte without effect.
void Parser::csi_ignore(std::uint8_t byte, ParserHandler& handler) {
    if (is_c0(byte)) {
        handler.execute(byte);
    } else if (is_final(byte)) {
        enter(State::Ground);
    }
}

void Parser::dispatch_csi(std::uint8_t final_byte, ParserHandler& handler) {
    state_ = State::Ground;
    handler.csi_dispatch(csi_, final_byte);
}

// DCS parameters and intermediates only decide where the string starts; they are not
// kept because the string itself is skipped.
void Parser::dcs_entry(std::uint8_t byte) {
    if (is_intermediate(byte)) {
        state_ = State::DcsIntermediate;
    } else if (is_param_byte(byte) || is_marker(byte)) {
        state_ = byte == ':' ? State::DcsIgnore : State::DcsParam;
    } else if (is_final(byte)) {
        state_ = State::DcsPassthrough;
    }
}

void Parser::dcs_param(std::uint8_t byte) {
    if (byte == ':' || is_marker(byte)) {
        state_ = State::DcsIgnore;
    } else if (is_intermediate(byte)) {
        state_ = State::DcsIntermediate;
    } else if (is_final(byte)) {
        state_ = State::DcsPassthrough;
    }
}

void Parser::dcs_intermediate(std::uint8_t byte) {
    if (byte >= 0x30 && byte <= 0x3F) {
        state_ = State::DcsIgnore;
    } else if (is_final(byte)) {
        state_ = State::DcsPassthrough;
    }
}

// OSC strings (window titles and the like) end at BEL or at ST through the escape state.
// Other C0 controls inside are dropped; a string over the limit is dropped whole.
void Parser::osc_string(std::uint8_t byte, ParserHandler& handler) {
    if (byte == kBel) {
        finish_osc(handler);
        state_ = State::Ground;
    } else if (!is_c0(byte) && !osc_overflow_) {
        if (osc_.size() < kMaxOscBytes) {
            osc_.push_back(static_cast<char>(byte));
        } else {
            osc_overflow_ = true;
        }
    }
}

void Parser::finish_osc(ParserHandler& handler) {
    if (!osc_overflow_) {
        handler.osc_dispatch(osc_);
    }
    osc_.clear();
    osc_overflow_ = false;
}

}  // namespace remote::vt
