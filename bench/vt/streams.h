#pragma once
// Deterministic terminal output streams for the benchmarks.
#include <cstddef>
#include <string>

namespace remote::vt::bench {

inline constexpr std::size_t kStreamBytes = std::size_t{64} << 20;

// Lines of printable ASCII of varying length, each ended by CR LF.
std::string plain_ascii_stream(std::size_t bytes);
// A coloured directory listing: a colour change every few characters.
std::string coloured_listing_stream(std::size_t bytes);
// Full-screen redraws of an 80 x 24 process monitor with cursor addressing.
std::string redraw_stream(std::size_t bytes);
// An editor scrolling through a file on an 80 x 24 screen: the text region (rows 1..23)
// scrolls up and down by index and reverse index, each new line drawn with 256-colour
// syntax highlighting, the status line below the region rewritten each time.
std::string region_scroll_stream(std::size_t bytes);
// What an editor with syntax highlighting sends while the user scrolls a file on an
// 80 x 24 screen, byte for byte in the pattern of a recorded session: for each line scrolled
// the region is set to the text rows, the cursor placed, the region scrolled (LF at its
// bottom, or "ESC [ L" at its top), the region reset to the whole screen, and the new line
// drawn with 16- and 256-colour runs; the status line is rewritten now and then.
std::string editor_scroll_stream(std::size_t bytes);

}  // namespace remote::vt::bench
