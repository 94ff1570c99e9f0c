// Differential fuzzing against libvterm. The input is read as a program of terminal
// operations drawn from the families both terminals implement alike (text, controls,
// cursor movement, erasing, insert/delete, scrolling regions, renditions, saved cursor,
// modes, tabs, line drawing, combining marks); the bytes it spells go to both, and the
// first differing cell or cursor is reported. Known, deliberate differences are avoided
// as the differential test's exceptions describe: IL and DL are followed by a carriage
// return, a soft reset is followed by what it resets here and not in libvterm, the
// cursor is saved before anything else, scrolling regions are valid (a region reset on a
// one-row screen is followed by a move home), erased cells compare
// only their background, and there are no wide characters,
// no REP, no CSI s/u, no mode 47 and no colour-space form of direct colours.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "vt/terminal_screen.h"
#include "vterm_oracle.h"

namespace {

std::string csi(unsigned n, char final_byte) {
    return "\x1b[" + std::to_string(n) + final_byte;
}

// Builds the byte stream: each input byte picks a family (high nibble) and a variant (low
// nibble); a few variants take the next input byte as a parameter.
std::string program(const std::uint8_t* data, std::size_t size, std::size_t rows) {
    static const char* const kRenditions[] = {
        "\x1b[m",         "\x1b[1m",          "\x1b[3m",       "\x1b[4m",          "\x1b[5m",      "\x1b[7m",
        "\x1b[9m",        "\x1b[22;23;24m",   "\x1b[31m",      "\x1b[42m",         "\x1b[97;104m", "\x1b[39;49m",
        "\x1b[38;5;200m", "\x1b[48;2;1;2;3m", "\x1b[38:5:17m", "\x1b[48:2:9:8:7m",
    };
    static const char* const kModes[] = {
        "\x1b[?6l",
        "\x1b[?6l",
        "\x1b[?7h",
        "\x1b[?7l",
        "\x1b[?1047l\x1b[?1049h",
        "\x1b[?1049l\x1b(B\x1b)B\x0f",
        "\x1b[?1047h",
        "\x1b[?1047l",
        "\x1b[4h",
        "\x1b[4l",
        "\x1b[?25l",
        "\x1b[?25h",
        "\x1b[!p\x1b(B\x1b)B\x0f\x1b[m\x1b[4l\x1b[?7h",
        "\x1b[r",
        "\x1b[?1047l\x1b"
        "c",
        "\x1b[m\x1b#8\x1b[r",
    };
    static const char* const kEscapes[] = {
        "\x1b"
        "7",
        "\x1b"
        "8\x1b(B\x1b)B\x0f",
        "\x1b"
        "D",
        "\x1b"
        "E",
        "\x1b"
        "M",
        "\x1bH",
        "\x1b(0",
        "\x1b(B",
        "\x1b)0",
        "\x1b)B",
        "\x0e",
        "\x0f",
        "\x1b[g",
        "\x1b[3g",
        "\x1b[I",
        "\x1b[Z",
    };
    static const char* const kText[] = {
        "\xc3\xa9", "e\xcc\x81", "\xe2\x82\xac", "q", "x", "l", "k", "j", "m", "n", "`", "~", " ", "\t", "\r", "\n",
    };
    static const char kMoves[] = {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'd', '`', 'a', 'e', 'X', '@', 'P', 'S', 'T'};

    // A saved cursor from the start: libvterm restores garbage colours from a cursor never saved.
    std::string out =
        "\x1b"
        "7";
    for (std::size_t i = 0; i < size; ++i) {
        const std::uint8_t b = data[i];
        const unsigned variant = b & 0x0F;
        const auto next = [&]() -> unsigned { return i + 1 < size ? data[++i] % 12 : 1; };
        switch (b >> 4) {
        case 0:
        case 1:
        case 2:
        case 3:
        case 4: out += static_cast<char>('!' + (b % 94)); break;
        case 5: out += "\r\n"; break;
        case 6: out += "\x1b[" + std::to_string(variant % 10) + ";" + std::to_string(next()) + "H"; break;
        case 7: out += csi(variant % 6, kMoves[next() % 16]); break;
        case 8: out += csi(variant % 3, variant < 8 ? 'J' : 'K'); break;
        case 9: out += csi(variant % 5, variant < 8 ? 'L' : 'M') + "\r"; break;
        case 10: {  // only regions of two lines or more; the bottom may lie below the screen
            if (rows < 2) {
                break;
            }
            const unsigned top = variant % static_cast<unsigned>(rows - 1);
            out += "\x1b[" + std::to_string(top) + ";" + std::to_string(std::max(top, 1U) + 1 + next()) + "r";
            break;
        }
        case 11: out += kRenditions[variant]; break;
        case 12:
            out += kModes[variant];
            // On a one-row screen "CSI r" asks for a region of one line, which is ignored
            // with the cursor left where it is (xterm); libvterm homes the cursor. Going home
            // explicitly makes both agree.
            if (rows < 2 && (variant == 13 || variant == 15)) {
                out += "\x1b[H";
            }
            break;
        case 13: out += kEscapes[variant]; break;
        case 14: out += kText[variant]; break;
        default: out += static_cast<char>("\b\t\n\r\x0b\x0c"[variant % 6]); break;
        }
    }
    return out;
}

void print_escaped(const std::string& bytes) {
    for (const unsigned char c : bytes) {
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            std::fputc(c, stderr);
        } else {
            std::fprintf(stderr, "\\x%02x", c);
        }
    }
    std::fputc('\n', stderr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    const std::size_t columns = 2 + data[0] % 20;
    const std::size_t rows = 1 + data[1] % 8;
    const std::string bytes = program(data + 2, size - 2, rows);

    remote::vt::oracle::Vterm reference(columns, rows);
    reference.feed(bytes);
    remote::vt::TerminalScreen screen(columns, rows);
    screen.feed(bytes);
    if (const auto difference = remote::vt::oracle::first_difference(screen, reference, false)) {
        std::fprintf(stderr, "%zux%zu screens differ: %s\nstream: ", columns, rows, difference->c_str());
        print_escaped(bytes);
        std::abort();
    }
    return 0;
}
