/*
 * Serves reads from a span, over bytes the stream owns or borrows, with a cursor, and appends
 * every write to a vector for tests to inspect; read timeouts are accepted and ignored. The owning
 * constructor must fill `owned_` before `input_` points at it, which the member order in the
 * header ensures.
 */
#include "rfb/memory_stream.h"

#include <cstring>

namespace remote::rfb {

MemoryStream::MemoryStream(std::vector<std::uint8_t> input) : owned_(std::move(input)), input_(owned_) {}

MemoryStream MemoryStream::borrowing(std::span<const std::uint8_t> input) {
    MemoryStream stream;
    stream.input_ = input;
    return stream;
}

IoResult<void> MemoryStream::read_exact(std::span<std::uint8_t> out) {
    // A short read takes the rest of the input and fails with UnexpectedEof, so `remaining()`
    // drops to zero and any later read of one byte or more fails too.
    if (out.size() > remaining()) {
        position_ = input_.size();
        return std::unexpected(IoError{IoErrorKind::UnexpectedEof, kUnexpectedEofText});
    }
    if (!out.empty()) std::memcpy(out.data(), input_.data() + position_, out.size());
    position_ += out.size();
    return {};
}

IoResult<std::span<const std::uint8_t>> MemoryStream::read_view(std::size_t count) {
    if (count > remaining()) {
        position_ = input_.size();
        return std::unexpected(IoError{IoErrorKind::UnexpectedEof, kUnexpectedEofText});
    }
    // The view points into `input_`, so it holds only while the owned vector or the borrowed bytes
    // stay alive.
    auto view = input_.subspan(position_, count);
    position_ += count;
    return view;
}

IoResult<void> MemoryStream::write_all(std::span<const std::uint8_t> bytes) {
    written_.insert(written_.end(), bytes.begin(), bytes.end());
    return {};
}

IoResult<void> MemoryStream::set_read_timeout(std::optional<std::chrono::milliseconds>) {
    return {};
}

}  // namespace remote::rfb
