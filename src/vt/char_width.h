#pragma once
// How many cells a character takes on the terminal grid.
namespace remote::vt {

// 0 for a character drawn over the one before it (combining marks, zero-width joiners),
// 2 for East Asian Wide and Fullwidth characters and emoji, 1 for everything else.
int char_width(char32_t c);

}  // namespace remote::vt
