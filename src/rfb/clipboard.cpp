/*
 * Builds and parses the clipboard messages of an RFB connection. The classic cut-text message
 * carries Latin-1 text; the extended form, marked by a negative length, exchanges capabilities,
 * requests, notifications and zlib-compressed text. read_server_cut_text is the entry for incoming
 * messages and hands extended ones to read_extended and read_provide, which record the converted
 * text, offer and request flags, the server's capabilities, or dropped_bytes for a text over
 * state.limit. Outgoing text gets CR LF line endings and a size field that counts a terminator.
 */
#include "rfb/clipboard.h"

#include <bit>

#include <zlib.h>

#include "platform/big_endian.h"
#include "platform/result.h"
#include "platform/utf8.h"

namespace remote::rfb {

using platform::invalid_data;
using platform::IoResult;
using platform::load_be;
using platform::store_be;
using platform::Stream;

namespace {

constexpr std::uint8_t kClientCutText = 6;
constexpr std::uint32_t kFormatMask = 0xFFFF;

// Bytes 1 to 3 stay zero as padding. The length covers the four flag bytes plus `rest`; an empty
// rest stores -4, which is 0xFFFFFFFC.
std::vector<std::uint8_t> extended_message(std::uint32_t flags, std::span<const std::uint8_t> rest = {}) {
    std::vector<std::uint8_t> message(12 + rest.size());
    message[0] = kClientCutText;
    // A negative length marks the extended form.
    store_be(message.data() + 4, static_cast<std::uint32_t>(-static_cast<std::int64_t>(4 + rest.size())));
    store_be(message.data() + 8, flags);
    std::copy(rest.begin(), rest.end(), message.begin() + 12);
    return message;
}

// Only a CR directly before an LF is dropped, so "a\r\nb" becomes "a\nb" while a lone CR is kept.
std::string without_carriage_returns(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        out.push_back(text[i]);
    }
    return out;
}

// The compressed size past which an extended text cannot be within `limit`: zlib's worst
// case for the text, its size field and its terminator.
std::uint64_t compressed_limit(std::uint32_t limit) {
    return compressBound(static_cast<uLong>(limit) + 5);
}

IoResult<void> read_provide(std::span<const std::uint8_t> compressed, std::uint32_t flags, ClipboardState& state) {
    // The buffer holds the size field, up to `limit` text bytes and one byte more, so output that
    // runs past a size equal to the limit still shows up as extra bytes.
    std::vector<std::uint8_t> out(4 + std::size_t{state.limit} + 1);
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return invalid_data(kZlibInvalidClipboardText);
    z.next_in = const_cast<Bytef*>(compressed.data());
    z.avail_in = static_cast<uInt>(compressed.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    const int result = inflate(&z, Z_FINISH);
    const std::size_t produced = out.size() - z.avail_out;
    inflateEnd(&z);
    // Z_BUF_ERROR and Z_OK mean inflation stopped early, because the buffer filled or the input
    // ran out before an end marker; both are accepted and judged by the bytes produced.
    if (result != Z_STREAM_END && result != Z_BUF_ERROR && result != Z_OK)
        return invalid_data(kZlibInvalidClipboardText);
    if (produced < 4) return invalid_data(kClipboardShortText);
    const std::uint32_t size = load_be<std::uint32_t>(out.data());
    // The declared size comes from the first four bytes even when the text did not fit, so an
    // oversized text is reported in dropped_bytes and the message still counts as read.
    if (size > state.limit) {
        state.dropped_bytes = size;
        return {};
    }
    if (produced < 4 + std::size_t{size}) return invalid_data(kClipboardShortText);
    // Other formats may follow the text only when the flags name them. Servers flush the
    // stream rather than end it, so its end is not required.
    if ((flags & kFormatMask) == kClipboardText && produced > 4 + std::size_t{size}) {
        return invalid_data(kClipboardPastText);
    }
    std::string_view text(reinterpret_cast<const char*>(out.data() + 4), size);
    while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
    state.text = platform::utf8::lossy(without_carriage_returns(text));
    return {};
}

IoResult<void> read_extended(Stream& stream, std::uint64_t length, ClipboardState& state) {
    if (length < 4) return invalid_data(kClipboardMessageShortText);
    REMOTE_TRY_ASSIGN(const std::uint32_t flags, platform::read_u32(stream));
    std::uint64_t rest = length - 4;
    const std::uint32_t formats = flags & kFormatMask;
    // A capabilities message carries one four-byte size per format bit; only the text size is read
    // and the rest are skipped. server_text_limit becomes 0 when text is not among the formats.
    if (flags & kClipboardCaps) {
        const auto sizes = static_cast<std::uint64_t>(std::popcount(formats)) * 4;
        if (rest < sizes) return invalid_data(kClipboardMessageShortText);
        state.server_text_limit = 0;
        if (formats & kClipboardText) {
            REMOTE_TRY_ASSIGN(state.server_text_limit, platform::read_u32(stream));
            rest -= 4;
        }
        state.extended = true;
        state.caps_received = true;
        state.server_flags = flags;
        return platform::skip_bytes(stream, rest);
    }
    if (flags & kClipboardProvide) {
        if (!(formats & kClipboardText)) return platform::skip_bytes(stream, rest);
        // Comparing the compressed size with zlib's bound for `limit` rejects an oversized text
        // before allocating or inflating it; dropped_bytes then holds the compressed size, not the
        // text size.
        if (rest > compressed_limit(state.limit)) {
            state.dropped_bytes = rest;
            return platform::skip_bytes(stream, rest);
        }
        std::vector<std::uint8_t> compressed(rest);
        REMOTE_TRY(stream.read_exact(compressed));
        return read_provide(compressed, flags, state);
    }
    if (formats & kClipboardText) {
        if (flags & kClipboardRequest) state.text_requested = true;
        if (flags & kClipboardNotify) state.text_offered = true;
    }
    return platform::skip_bytes(stream, rest);
}

}  // namespace

std::string latin1_to_utf8(std::string_view latin1) {
    std::string out;
    out.reserve(latin1.size());
    for (const char c : latin1) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80) {
            out.push_back(c);
        } else {
            out.push_back(static_cast<char>(0xC0 | (byte >> 6)));
            out.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
        }
    }
    return out;
}

std::string utf8_to_latin1(std::string_view utf8) {
    // lossy turns invalid bytes into U+FFFD first, so decode does not fail here. Any scalar above
    // 0xFF, the replacement included, becomes '?'.
    const auto decoded = platform::utf8::decode(platform::utf8::lossy(utf8));
    std::string out;
    if (!decoded) return out;
    out.reserve(decoded->size());
    for (const char32_t c : *decoded) out.push_back(c <= 0xFF ? static_cast<char>(c) : '?');
    return out;
}

std::vector<std::uint8_t> client_cut_text_message(std::string_view utf8) {
    const std::string latin1 = utf8_to_latin1(utf8);
    std::vector<std::uint8_t> message(8 + latin1.size());
    message[0] = kClientCutText;
    // The length field is the byte count of the converted Latin-1 text; no limit is applied here.
    store_be(message.data() + 4, static_cast<std::uint32_t>(latin1.size()));
    std::copy(latin1.begin(), latin1.end(), message.begin() + 8);
    return message;
}

std::vector<std::uint8_t> clipboard_caps_message(std::uint32_t limit) {
    std::uint8_t size[4];
    store_be(size, limit);
    return extended_message(
        kClipboardCaps | kClipboardRequest | kClipboardPeek | kClipboardNotify | kClipboardProvide | kClipboardText,
        size);
}

std::vector<std::uint8_t> clipboard_request_message() {
    return extended_message(kClipboardRequest | kClipboardText);
}

std::vector<std::uint8_t> clipboard_notify_message() {
    return extended_message(kClipboardNotify | kClipboardText);
}

std::vector<std::uint8_t> clipboard_provide_message(std::string_view utf8) {
    std::vector<std::uint8_t> plain(4);
    for (const char c : utf8) {
        // Each LF becomes CR LF, and the zero terminator appended below is counted in the size
        // stored in the first four bytes.
        if (c == '\n') plain.push_back('\r');
        plain.push_back(static_cast<std::uint8_t>(c));
    }
    plain.push_back(0);
    store_be(plain.data(), static_cast<std::uint32_t>(plain.size() - 4));
    std::vector<std::uint8_t> compressed(compressBound(static_cast<uLong>(plain.size())));
    uLongf length = compressed.size();
    if (compress(compressed.data(), &length, plain.data(), static_cast<uLong>(plain.size())) != Z_OK) length = 0;
    compressed.resize(length);
    return extended_message(kClipboardProvide | kClipboardText, compressed);
}

IoResult<void> read_server_cut_text(Stream& stream, ClipboardState& state) {
    REMOTE_TRY_ASSIGN(auto header, stream.read_view(7));
    const auto length = static_cast<std::int32_t>(load_be<std::uint32_t>(header.data() + 3));
    // The signed length sits after three padding bytes; a negative value marks the extended form,
    // and its magnitude is the payload length.
    if (length < 0) return read_extended(stream, static_cast<std::uint64_t>(-static_cast<std::int64_t>(length)), state);
    const auto size = static_cast<std::uint32_t>(length);
    if (size > state.limit) {
        state.dropped_bytes = size;
        return platform::skip_bytes(stream, size);
    }
    std::string latin1(size, '\0');
    REMOTE_TRY(stream.read_exact(std::span(reinterpret_cast<std::uint8_t*>(latin1.data()), latin1.size())));
    state.text = latin1_to_utf8(without_carriage_returns(latin1));
    return {};
}

}  // namespace remote::rfb
