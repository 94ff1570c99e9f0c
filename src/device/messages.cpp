/*
 * Turns the channel messages between client and target into bytes and back. A target message is
 * one tag byte and a body whose size depends on the tag; frames and end texts take the rest of the
 * message. A client message is a tag, an input kind and a fixed body, padded with zeros to
 * client_message_size so every one has the same length. Decoding checks each size, range and flag
 * and refuses nonzero padding. Client messages travel in batches: encode_batch packs them back to
 * back and fills the rest with zero records, which decode_client_batch reads as the end of the
 * records.
 */
#include "device/messages.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include <fmt/format.h>

#include "platform/result.h"

namespace remote::device {
namespace {

// The first byte of every message: target tags run from 1 to 4 and client tags are 16 and 17, so
// the two directions never share a tag.
enum Tag : std::uint8_t {
    tag_waiting = 1,
    tag_surface = 2,
    tag_frame = 3,
    tag_ended = 4,
    tag_input = 16,
    tag_close = 17,
};
// The second byte of an input message; it picks the record and, through input_body_size, its body
// length.
enum InputKind : std::uint8_t { kind_move = 0, kind_button = 1, kind_key = 2, kind_marker = 3 };
// The byte after tag_ended that marks a text of the target's own; fixed EndReason values start at
// 1, so 0 is free for it.
constexpr std::uint8_t custom_reason = 0;

// Merges several lambdas into one visitor, so std::visit calls the lambda whose parameter matches
// the held alternative.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

// Every size or field check returns this; malformed("surface") gives the error "malformed surface
// message".
[[nodiscard]] std::unexpected<std::string> malformed(std::string_view what) {
    return std::unexpected(fmt::format("malformed {} message", what));
}

}  // namespace

// Each enumerator has its sentence; the return after the switch covers any value outside the four
// enumerators.
std::string_view end_reason_text(EndReason reason) {
    switch (reason) {
    case EndReason::TargetRevoked: return "Target revoked workspace control";
    case EndReason::TargetDisconnected: return "Target disconnected";
    case EndReason::RelayDisconnected: return "Encrypted relay disconnected";
    case EndReason::Closed: return "Workspace control closed";
    }
    return "Workspace control closed";
}

std::string Ended::text() const {
    return std::visit(
        Overloaded{[](EndReason r) { return std::string(end_reason_text(r)); }, [](const std::string& t) { return t; }},
        reason);
}

// Sizes: waiting is 1 byte, surface is 9 (tag and two big-endian 32-bit sides), frame is 1 plus
// its bytes, ended is 2 for a fixed reason or 2 plus the text for a custom one.
Bytes encode(const TargetMessage& message) {
    Bytes out;
    std::visit(Overloaded{
                   [&](const WaitingForConsent&) { out.push_back(tag_waiting); },
                   [&](const SurfaceShared& s) {
                       out.push_back(tag_surface);
                       platform::append_be<std::uint32_t>(out, s.width);
                       platform::append_be<std::uint32_t>(out, s.height);
                   },
                   [&](const EncodedFrame& f) {
                       out.reserve(1 + f.bytes.size());
                       out.push_back(tag_frame);
                       put_bytes(out, f.bytes);
                   },
                   [&](const Ended& e) {
                       out.push_back(tag_ended);
                       std::visit(Overloaded{[&](EndReason r) { out.push_back(static_cast<std::uint8_t>(r)); },
                                             [&](const std::string& t) {
                                                 out.push_back(custom_reason);
                                                 // A text longer than max_end_text is cut to it,
                                                 // because decoding refuses a longer one: a 600-byte
                                                 // text goes out as its first 512 bytes.
                                                 const auto kept = std::string_view(t).substr(0, max_end_text);
                                                 for (char c : kept) out.push_back(static_cast<std::uint8_t>(c));
                                             }},
                                  e.reason);
                   },
               },
               message);
    return out;
}

Bytes encode(const ClientMessage& message) {
    Bytes out;
    std::visit(Overloaded{
                   [&](const DeviceInput& input) {
                       out.push_back(tag_input);
                       std::visit(Overloaded{
                                      [&](const PointerMove& m) {
                                          out.push_back(kind_move);
                                          // Each double goes out as its bit pattern, big-endian,
                                          // and decoding applies the reverse bit_cast to the same
                                          // 8 bytes.
                                          platform::append_be<std::uint64_t>(out, std::bit_cast<std::uint64_t>(m.x));
                                          platform::append_be<std::uint64_t>(out, std::bit_cast<std::uint64_t>(m.y));
                                      },
                                      [&](const ButtonInput& b) {
                                          out.push_back(kind_button);
                                          platform::append_be<std::uint32_t>(out, b.code);
                                          out.push_back(b.pressed ? 1 : 0);
                                      },
                                      [&](const KeyInput& k) {
                                          out.push_back(kind_key);
                                          platform::append_be<std::uint32_t>(out, k.code);
                                          out.push_back(k.pressed ? 1 : 0);
                                      },
                                      [&](const PressMarker& p) {
                                          out.push_back(kind_marker);
                                          platform::append_be<std::uint32_t>(out, p.value);
                                      },
                                  },
                                  input);
                   },
                   [&](const CloseControl&) { out.push_back(tag_close); },
               },
               message);
    // Pads every client message to 18 bytes: a pointer move fills it exactly (1 + 1 + 8 + 8), a
    // key uses 7 and gets 11 zeros, a close uses 1 and gets 17.
    out.resize(client_message_size, 0);
    return out;
}

std::expected<TargetMessage, std::string> decode_target_message(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return malformed("empty");
    // For a one-byte message this is empty, which is just what a waiting message must have.
    const auto body = bytes.subspan(1);
    switch (bytes[0]) {
    case tag_waiting:
        if (!body.empty()) return malformed("waiting");
        return WaitingForConsent{};
    case tag_surface: {
        if (body.size() != 8) return malformed("surface");
        SurfaceShared s{platform::load_be<std::uint32_t>(body.data()),
                        platform::load_be<std::uint32_t>(body.data() + 4)};
        // Zero sides and sides over max_surface_side are refused, so neither a 0x100 nor a
        // 9000-wide surface is returned.
        if (s.width == 0 || s.height == 0 || s.width > max_surface_side || s.height > max_surface_side)
            return std::unexpected("shared surface size is out of range");
        return s;
    }
    case tag_frame:
        if (body.empty()) return malformed("frame");
        // The frame bytes are copied out, so the message outlives the input span.
        return EncodedFrame{Bytes(body.begin(), body.end())};
    case tag_ended: {
        if (body.empty()) return malformed("ended");
        if (body[0] == custom_reason) {
            const auto text = body.subspan(1);
            // A custom text must hold 1 to max_end_text bytes after the marker.
            if (text.empty() || text.size() > max_end_text) return malformed("ended");
            std::string reason;
            // Only printable text reaches the user: control bytes become spaces.
            for (auto c : text) reason.push_back(c < 0x20 || c == 0x7f ? ' ' : static_cast<char>(c));
            return Ended{std::move(reason)};
        }
        // A fixed reason is exactly one byte from 1 to 4: 5, or any byte after the reason, fails.
        if (body.size() != 1 || body[0] > static_cast<std::uint8_t>(EndReason::Closed)) return malformed("ended");
        return Ended{static_cast<EndReason>(body[0])};
    }
    default: return std::unexpected(fmt::format("unknown target message {}", bytes[0]));
    }
}

namespace {

// The client message `bytes` holds `used` bytes of; the padding after them must be zero.
bool padded_after(std::span<const std::uint8_t> bytes, std::size_t used) {
    // `used` must not exceed the record's size; callers pass at most 2 + 16 = 18 for an 18-byte
    // record.
    return std::all_of(bytes.begin() + static_cast<std::ptrdiff_t>(used), bytes.end(),
                       [](std::uint8_t b) { return b == 0; });
}

// The body length of each input kind; 0 for an unknown kind.
std::size_t input_body_size(std::uint8_t kind) {
    switch (kind) {
    // 16 is two doubles; 5 is a 32-bit code and a pressed byte; 4 is the marker value.
    case kind_move: return 16;
    case kind_button:
    case kind_key: return 5;
    case kind_marker: return 4;
    default: return 0;
    }
}

}  // namespace

std::expected<ClientMessage, std::string> decode_client_message(std::span<const std::uint8_t> bytes) {
    // Checked before the size so an empty message gets its own error text.
    if (bytes.empty()) return malformed("empty");
    if (bytes.size() != client_message_size) return malformed("client");
    if (bytes[0] == tag_close) {
        if (!padded_after(bytes, 1)) return malformed("close");
        return CloseControl{};
    }
    if (bytes[0] != tag_input) return std::unexpected(fmt::format("unknown client message {}", bytes[0]));
    // An unknown kind gives 0 and is refused before any body byte is read.
    const std::size_t body_size = input_body_size(bytes[1]);
    if (body_size == 0) return malformed("input");
    // A key uses 2 + 5 = 7 bytes, so bytes 7 to 17 must all be zero.
    if (!padded_after(bytes, 2 + body_size)) return malformed("input");
    const auto body = bytes.subspan(2, body_size);
    // A pressed flag is exactly 0 or 1; any other byte fails the record rather than counting as
    // pressed.
    const auto flag = [](std::uint8_t b) -> std::optional<bool> {
        if (b > 1) return std::nullopt;
        return b == 1;
    };
    switch (bytes[1]) {
    case kind_move: {
        if (body.size() != 16) return malformed("pointer");
        const double x = std::bit_cast<double>(platform::load_be<std::uint64_t>(body.data()));
        const double y = std::bit_cast<double>(platform::load_be<std::uint64_t>(body.data() + 8));
        // NaN and infinities are refused, so every decoded move has finite coordinates.
        if (!std::isfinite(x) || !std::isfinite(y)) return malformed("pointer");
        return DeviceInput{PointerMove{x, y}};
    }
    case kind_button: {
        if (body.size() != 5) return malformed("button");
        const auto code = platform::load_be<std::uint32_t>(body.data());
        const auto pressed = flag(body[4]);
        // Only left, right and middle, 0x110 to 0x112, pass.
        if (!pressed || code < button_left || code > button_middle) return malformed("button");
        return DeviceInput{ButtonInput{code, *pressed}};
    }
    case kind_key: {
        if (body.size() != 5) return malformed("key");
        const auto code = platform::load_be<std::uint32_t>(body.data());
        const auto pressed = flag(body[4]);
        // Code 0 and codes above max_key_code (0x2ff) fail.
        if (!pressed || code == 0 || code > max_key_code) return malformed("key");
        return DeviceInput{KeyInput{code, *pressed}};
    }
    case kind_marker:
        if (body.size() != 4) return malformed("marker");
        // Any 32-bit marker value is accepted.
        return DeviceInput{PressMarker{platform::load_be<std::uint32_t>(body.data())}};
    default: return malformed("input");
    }
}

Bytes encode_batch(std::span<const ClientMessage> messages) {
    Bytes out;
    out.reserve(client_batch_size);
    // Only the first input_batch_records messages go in: of 40 messages, the batch holds the first
    // 32.
    for (const auto& message : messages.first(std::min(messages.size(), input_batch_records))) {
        put_bytes(out, encode(message));
    }
    // Every batch is 32 × 18 = 576 bytes; with 3 messages, 54 bytes of records are followed by 522
    // zero bytes, that is 29 filler records.
    out.resize(client_batch_size, 0);
    return out;
}

std::expected<std::vector<ClientMessage>, std::string> decode_client_batch(std::span<const std::uint8_t> bytes) {
    if (bytes.size() != client_batch_size) return malformed("input batch");
    std::vector<ClientMessage> messages;
    bool filler = false;
    // Steps through the batch one 18-byte record at a time.
    for (std::size_t at = 0; at < bytes.size(); at += client_message_size) {
        const auto record = bytes.subspan(at, client_message_size);
        // No client message encodes as all zeros, since its tag is 16 or 17, so a zero record can
        // only be filler.
        if (padded_after(record, 0)) {
            filler = true;
            continue;
        }
        // A record after filler has begun fails the batch, so the records always form a prefix
        // followed only by zeros.
        if (filler) return malformed("input batch");
        // Each record goes through decode_client_message with its size, padding and field checks.
        REMOTE_TRY_ASSIGN(auto message, decode_client_message(record));
        messages.push_back(std::move(message));
    }
    // A batch of filler only gives an empty list, not an error.
    return messages;
}

std::string describe(const DeviceInput& input) {
    return std::visit(
        Overloaded{
            [](const PointerMove& m) { return fmt::format("pointer move {} {}", m.x, m.y); },
            [](const ButtonInput& b) {
                // Button codes print in hex, as in "button 0x110 pressed"; key codes print in
                // decimal.
                return fmt::format("button {:#x} {}", b.code, b.pressed ? "pressed" : "released");
            },
            [](const KeyInput& k) { return fmt::format("key {} {}", k.code, k.pressed ? "pressed" : "released"); },
            [](const PressMarker& p) { return fmt::format("press marker {}", p.value); },
        },
        input);
}

}  // namespace remote::device
