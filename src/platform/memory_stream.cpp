/*
 * Reads move a position through input_, a span over owned_ or over the caller's bytes; writes only
 * grow written_.
 */
#include "platform/memory_stream.h"

#include <cstring>

namespace remote::platform {

MemoryStream::MemoryStream(std::vector<std::uint8_t> input) : owned_(std::move(input)), input_(owned_) {}

MemoryStream MemoryStream::borrowing(std::span<const std::uint8_t> input) {
    MemoryStream stream;
    stream.input_ = input;
    return stream;
}

// A short read consumes everything left: asking 4 with 0 left gives Closed, with 2 left
// UnexpectedEof.
std::unexpected<IoError> MemoryStream::end_of_input(std::size_t count) {
    const bool nothing_left = remaining() == 0 && count > 0;
    position_ = input_.size();
    if (nothing_left) return io_failure(IoErrorKind::Closed, kClosedText);
    return io_failure(IoErrorKind::UnexpectedEof, kUnexpectedEofText);
}

IoResult<void> MemoryStream::read_exact(std::span<std::uint8_t> out) {
    if (out.size() > remaining()) return end_of_input(out.size());
    if (!out.empty()) std::memcpy(out.data(), input_.data() + position_, out.size());
    position_ += out.size();
    return {};
}

IoResult<std::span<const std::uint8_t>> MemoryStream::read_view(std::size_t count) {
    if (count > remaining()) return end_of_input(count);
    // The view points into input_, so it lasts only until feed changes owned_.
    auto view = input_.subspan(position_, count);
    position_ += count;
    return view;
}

IoResult<void> MemoryStream::write_all(std::span<const std::uint8_t> bytes) {
    written_.insert(written_.end(), bytes.begin(), bytes.end());
    return {};
}

void MemoryStream::feed(std::span<const std::uint8_t> more) {
    // Borrowed input is copied first; input_ is pointed at owned_ again because insert may move
    // its buffer, and position_ stays put.
    if (input_.data() != owned_.data() || input_.size() != owned_.size()) owned_.assign(input_.begin(), input_.end());
    owned_.insert(owned_.end(), more.begin(), more.end());
    input_ = owned_;
}

}  // namespace remote::platform
