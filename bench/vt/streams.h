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

}  // namespace remote::vt::bench
