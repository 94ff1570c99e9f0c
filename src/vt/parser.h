#pragma once
// The escape-sequence parser: splits the byte stream a remote shell sends into printable
// characters, control bytes and control sequences. It follows the DEC/ANSI state diagram
// (ground, escape, CSI, DCS, OSC and SOS/PM/APC string states) with UTF-8 decoding in the
// ground state. Five actions leave the parser: `print`, `execute`, `csi_dispatch`,
// `esc_dispatch` and `osc_dispatch`; DCS, SOS, PM and APC strings are consumed here.
//
// Whatever arrives, the parser's state stays bounded: parameters beyond the limits below
// are dropped, parameter values saturate, an OSC string longer than kMaxOscBytes is
// dropped whole, and the other string payloads are skipped, never stored.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace remote::vt {

// Parameters kept per control sequence; real sequences use a handful, extras are dropped.
inline constexpr std::size_t kMaxCsiParams = 16;
// Numbers kept per sequence, sub-parameters included.
inline constexpr std::size_t kMaxCsiValues = 32;
// Intermediate bytes kept per sequence; no standard sequence has more than two.
inline constexpr std::size_t kMaxIntermediates = 2;
// Larger numbers saturate here; no screen coordinate or rendition code comes near it.
inline constexpr std::int32_t kMaxParamValue = 65535;
// The longest OSC string kept (a clipboard write carries its text in base64).
inline constexpr std::size_t kMaxOscBytes = std::size_t{1} << 20;
// Substituted for every maximal invalid UTF-8 subsequence.
inline constexpr char32_t kReplacementCharacter = U'\uFFFD';

// The parameters, private marker and intermediates of one CSI sequence.
class CsiParams {
public:
    static constexpr std::int32_t kMissing = -1;

    // Number of parameters (0 for "ESC [ m", 2 for "ESC [ ; m").
    std::size_t size() const { return param_count_; }
    // The value of parameter `i` (its first sub-parameter), or `fallback` when the
    // parameter is absent or empty.
    std::int32_t param(std::size_t i, std::int32_t fallback) const {
        if (i >= param_count_) {
            return fallback;
        }
        const std::int32_t v = values_[param_start_[i]];
        return v == kMissing ? fallback : v;
    }
    // Every number of parameter `i`, sub-parameters included; empty ones are kMissing.
    std::span<const std::int32_t> sub_params(std::size_t i) const;
    // '<', '=', '>' or '?' when the sequence starts with one, else 0.
    char private_marker() const { return marker_; }
    std::string_view intermediates() const { return {intermediates_.data(), intermediate_count_}; }

private:
    friend class Parser;

    void clear();
    void add_digit(std::uint8_t digit);
    // A whole number for the current parameter, which has no digits yet.
    void set_number(std::int32_t value);
    void next_param();
    void next_sub_param();
    void collect_intermediate(std::uint8_t byte);

    std::array<std::int32_t, kMaxCsiValues> values_{};
    std::array<std::uint8_t, kMaxCsiParams> param_start_{};
    std::array<char, kMaxIntermediates> intermediates_{};
    std::uint8_t value_count_ = 0;
    std::uint8_t param_count_ = 0;
    std::uint8_t intermediate_count_ = 0;
    char marker_ = 0;
    bool started_ = false;       // a parameter byte has been seen
    bool current_kept_ = false;  // digits go to values_[value_count_ - 1]
};

// What the parser reports. `print_ascii` lets a run of printable ASCII pass in one call;
// by default it prints the characters one by one.
class ParserHandler {
public:
    virtual ~ParserHandler() = default;
    virtual void print(char32_t character) = 0;
    virtual void print_ascii(std::string_view run);
    virtual void execute(std::uint8_t control) = 0;
    virtual void csi_dispatch(const CsiParams& params, std::uint8_t final_byte) = 0;
    // An ESC sequence other than the string and CSI introducers, e.g. "ESC 7", "ESC ( 0".
    virtual void esc_dispatch(std::string_view /*intermediates*/, std::uint8_t /*final_byte*/) {}
    // A complete OSC string, without its introducer and terminator ("0;title").
    virtual void osc_dispatch(std::string_view /*payload*/) {}
};

class Parser {
public:
    // Runs `bytes` through the state machine, calling `handler` in order. Sequences and
    // UTF-8 characters may be split across calls anywhere.
    void feed(std::span<const std::uint8_t> bytes, ParserHandler& handler);
    void feed(std::string_view bytes, ParserHandler& handler) {
        feed(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), handler);
    }

private:
    enum class State : std::uint8_t {
        Ground,
        Escape,
        EscapeIntermediate,
        CsiEntry,
        CsiParam,
        CsiIntermediate,
        CsiIgnore,
        DcsEntry,
        DcsParam,
        DcsIntermediate,
        DcsPassthrough,
        DcsIgnore,
        OscString,
        SosPmApcString,
    };

    void step(std::uint8_t byte, ParserHandler& handler);
    const std::uint8_t* plain_csi(const std::uint8_t* p, const std::uint8_t* end, ParserHandler& handler);
    void ground(std::uint8_t byte, ParserHandler& handler);
    void escape(std::uint8_t byte, ParserHandler& handler);
    void escape_intermediate(std::uint8_t byte, ParserHandler& handler);
    void csi_entry(std::uint8_t byte, ParserHandler& handler);
    void csi_param(std::uint8_t byte, ParserHandler& handler);
    void csi_intermediate(std::uint8_t byte, ParserHandler& handler);
    void csi_ignore(std::uint8_t byte, ParserHandler& handler);
    void dcs_entry(std::uint8_t byte);
    void dcs_param(std::uint8_t byte);
    void dcs_intermediate(std::uint8_t byte);
    void osc_string(std::uint8_t byte, ParserHandler& handler);
    void finish_osc(ParserHandler& handler);

    void utf8_lead(std::uint8_t byte, ParserHandler& handler);
    void enter(State state);
    void dispatch_csi(std::uint8_t final_byte, ParserHandler& handler);

    State state_ = State::Ground;
    CsiParams csi_;
    // The UTF-8 character being decoded: bytes still expected, the bits so far, and the
    // range the next byte must fall in.
    std::uint8_t utf8_remaining_ = 0;
    std::uint8_t utf8_low_ = 0x80;
    std::uint8_t utf8_high_ = 0xBF;
    char32_t utf8_code_ = 0;
    // The OSC string being collected; its capacity is kept between strings.
    std::string osc_;
    bool osc_overflow_ = false;
};

}  // namespace remote::vt
