#pragma once
// The clipboard over RFB: ServerCutText and ClientCutText in Latin-1, and the extended
// clipboard (announced with kEncodingExtendedClipboard) that carries UTF-8 text, compressed,
// with capabilities, notifications and requests. Only text is exchanged.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/stream.h"

namespace remote::rfb {

// Announced by the client: it understands the extended clipboard.
inline constexpr std::int32_t kEncodingExtendedClipboard = static_cast<std::int32_t>(0xC0A1E5CEu);

// The most clipboard text, in bytes as it travels (Latin-1 or UTF-8), taken from the server
// or sent to it. A larger text is dropped whole: it is read past (never held) and not
// applied, or not sent, and `ClipboardState::dropped_bytes` / the caller tells the person.
inline constexpr std::uint32_t kDefaultClipboardLimit = 1024 * 1024;

// Extended clipboard flags: actions in the top byte, formats in the low bits.
inline constexpr std::uint32_t kClipboardText = 1u << 0;
inline constexpr std::uint32_t kClipboardCaps = 1u << 24;
inline constexpr std::uint32_t kClipboardRequest = 1u << 25;
inline constexpr std::uint32_t kClipboardPeek = 1u << 26;
inline constexpr std::uint32_t kClipboardNotify = 1u << 27;
inline constexpr std::uint32_t kClipboardProvide = 1u << 28;

inline constexpr const char* kClipboardPastText = "extended clipboard data inflates past its text";
inline constexpr const char* kClipboardShortText = "extended clipboard data ends inside its text";
inline constexpr const char* kZlibInvalidClipboardText = "invalid zlib data in the extended clipboard";
inline constexpr const char* kClipboardMessageShortText = "extended clipboard message is too short";

// What the server's clipboard messages left for the session to act on. The caller takes
// and clears the fields it handles.
struct ClipboardState {
    std::uint32_t limit = kDefaultClipboardLimit;
    // The server speaks the extended clipboard (it sent its capabilities); the client then
    // sends its own and uses only extended messages.
    bool extended = false;
    // Set with `extended` until the caller has answered with its own capabilities.
    bool caps_received = false;
    // The server's capability flags and the largest text it takes without asking (0: none said).
    std::uint32_t server_flags = 0;
    std::uint32_t server_text_limit = 0;
    // New text from the server, as UTF-8 with "\n" line ends.
    std::optional<std::string> text;
    // The server has text on its clipboard: the client asks for it.
    bool text_offered = false;
    // The server asks for the client's text.
    bool text_requested = false;
    // The size of the last server text that was over `limit` and dropped.
    std::optional<std::uint64_t> dropped_bytes;
};

// Latin-1 bytes as UTF-8.
[[nodiscard]] std::string latin1_to_utf8(std::string_view latin1);
// UTF-8 as Latin-1: characters outside Latin-1 (and invalid bytes) become '?'.
[[nodiscard]] std::string utf8_to_latin1(std::string_view utf8);

// ClientCutText in Latin-1 (see utf8_to_latin1), "\n" line ends as they are.
[[nodiscard]] std::vector<std::uint8_t> client_cut_text_message(std::string_view utf8);
// Extended ClientCutText messages: the client's capabilities (text only, every action, and
// `limit` as the largest text it takes unasked), a request for the server's text, a
// notification that the client has text, and the text itself (UTF-8, "\r\n" line ends,
// zlib-compressed).
[[nodiscard]] std::vector<std::uint8_t> clipboard_caps_message(std::uint32_t limit = kDefaultClipboardLimit);
[[nodiscard]] std::vector<std::uint8_t> clipboard_request_message();
[[nodiscard]] std::vector<std::uint8_t> clipboard_notify_message();
[[nodiscard]] std::vector<std::uint8_t> clipboard_provide_message(std::string_view utf8);

// Reads the rest of one ServerCutText (its type byte already read) into `state`. A plain
// text over the limit is read past; an extended message whose compressed bytes exceed the
// limit's worth, or whose text says it is larger, is read past too: both set
// `dropped_bytes`. A compressed text that inflates past the size it states fails with
// kClipboardPastText; one that ends before fails with kClipboardShortText.
[[nodiscard]] platform::IoResult<void> read_server_cut_text(platform::Stream& stream, ClipboardState& state);

}  // namespace remote::rfb
