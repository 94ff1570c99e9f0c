#pragma once
// A stream over bytes in memory: the peer's side is a fixed script, what the other side
// writes is collected. Used by tests, benchmarks and the fuzzers.
#include <cstdint>
#include <vector>

#include "platform/stream.h"

namespace remote::platform {

class MemoryStream final : public Stream {
public:
    // Reads come from `input`, which the stream keeps.
    explicit MemoryStream(std::vector<std::uint8_t> input = {});
    // Reads come from `input`, which must outlive the stream.
    static MemoryStream borrowing(std::span<const std::uint8_t> input);

    MemoryStream(MemoryStream&&) = default;
    MemoryStream& operator=(MemoryStream&&) = default;

    [[nodiscard]] IoResult<void> read_exact(std::span<std::uint8_t> out) override;
    [[nodiscard]] IoResult<std::span<const std::uint8_t>> read_view(std::size_t count) override;
    [[nodiscard]] IoResult<void> write_all(std::span<const std::uint8_t> bytes) override;

    // Appends to what is left to read (a borrowed input is copied first).
    void feed(std::span<const std::uint8_t> more);

    std::vector<std::uint8_t>& written() { return written_; }
    const std::vector<std::uint8_t>& written() const { return written_; }
    std::size_t remaining() const { return input_.size() - position_; }
    // Starts reading the input from the beginning again (benchmarks replay one stream).
    void rewind() { position_ = 0; }

private:
    // Fails a read of `count` bytes that the input cannot fill, consuming the rest.
    [[nodiscard]] std::unexpected<IoError> end_of_input(std::size_t count);

    std::vector<std::uint8_t> owned_;
    std::span<const std::uint8_t> input_;
    std::size_t position_ = 0;
    std::vector<std::uint8_t> written_;
};

}  // namespace remote::platform
