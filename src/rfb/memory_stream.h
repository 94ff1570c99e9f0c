#pragma once
// A stream over bytes in memory: the server's side is a fixed script, what the client
// writes is collected. Used by tests, benchmarks and the fuzzer.
#include <cstdint>
#include <vector>

#include "rfb/stream.h"

namespace remote::rfb {

class MemoryStream final : public Stream {
public:
    // Reads come from `input`, which the stream keeps.
    explicit MemoryStream(std::vector<std::uint8_t> input);
    // Reads come from `input`, which must outlive the stream.
    static MemoryStream borrowing(std::span<const std::uint8_t> input);

    IoResult<void> read_exact(std::span<std::uint8_t> out) override;
    IoResult<std::span<const std::uint8_t>> read_view(std::size_t count) override;
    IoResult<void> write_all(std::span<const std::uint8_t> bytes) override;
    IoResult<void> set_read_timeout(std::optional<std::chrono::milliseconds> timeout) override;

    const std::vector<std::uint8_t>& written() const { return written_; }
    std::size_t remaining() const { return input_.size() - position_; }
    // Starts reading the input from the beginning again (benchmarks replay one stream).
    void rewind() { position_ = 0; }

private:
    MemoryStream() = default;

    std::vector<std::uint8_t> owned_;
    std::span<const std::uint8_t> input_;
    std::size_t position_ = 0;
    std::vector<std::uint8_t> written_;
};

}  // namespace remote::rfb
