#pragma once
// The zlib streams of the compressed encodings. Each lasts as long as the session: the
// server compresses every rectangle of an encoding with one dictionary, so a stream's state
// carries over from one rectangle to the next.
#include <cstdint>
#include <memory>
#include <span>

#include "platform/stream.h"

namespace remote::rfb {

// One persistent inflater. Move-only; the zlib state lives on the heap.
class ZlibStream {
public:
    ZlibStream();
    ~ZlibStream();
    ZlibStream(ZlibStream&&) noexcept;
    ZlibStream& operator=(ZlibStream&&) noexcept;

    // Forgets the dictionary: the next data starts a new zlib stream.
    void reset();

private:
    friend class InflateReader;
    struct State;
    std::unique_ptr<State> state_;
};

// Reads one rectangle's compressed bytes, `compressed` of them, from `stream` through
// `zlib`, and hands out what they inflate to. The rectangle knows how much it needs: asking
// for more than the data holds fails with `short_text`, and `finish` fails with `past_text`
// when the data holds more than was asked for. The compressed bytes are taken from the
// stream as they are needed, never held all at once; nothing else may read the stream
// until `finish` has run.
class InflateReader {
public:
    InflateReader(ZlibStream& zlib, platform::Stream& stream, std::uint64_t compressed, const char* short_text,
                  const char* past_text);

    [[nodiscard]] platform::IoResult<void> read(std::span<std::uint8_t> out);
    [[nodiscard]] platform::IoResult<std::uint8_t> read_u8();
    // Inflates the rest of the compressed bytes, which must give no more output.
    [[nodiscard]] platform::IoResult<void> finish();

private:
    // Takes more compressed bytes from the stream when zlib has none; false when the
    // rectangle's data is all taken.
    [[nodiscard]] platform::IoResult<bool> refill_input();
    // Inflates more output into the state's buffer; fails when there is none to be had.
    [[nodiscard]] platform::IoResult<void> refill_output();

    ZlibStream::State& zlib_;
    platform::Stream& stream_;
    std::uint64_t compressed_left_;
    const char* short_text_;
    const char* past_text_;
};

inline constexpr const char* kZlibInvalidText = "invalid zlib data";

}  // namespace remote::rfb
