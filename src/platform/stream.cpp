/*
 * Builds IoError results and supplies the default Stream behaviour for streams that only implement
 * read_exact and write_all: read_view copies into a buffer the stream keeps, and the read timeout
 * is accepted and ignored. skip_bytes drops long runs in views of at most kMaxViewBytes.
 */
#include "platform/stream.h"

#include <algorithm>

#include "platform/result.h"

namespace remote::platform {

std::unexpected<IoError> io_failure(IoErrorKind kind, std::string message) {
    return std::unexpected(IoError{kind, std::move(message)});
}

std::unexpected<IoError> invalid_data(std::string message) {
    return io_failure(IoErrorKind::InvalidData, std::move(message));
}

IoError inside_message(IoError error) {
    if (error.kind == IoErrorKind::Closed) return IoError{IoErrorKind::UnexpectedEof, kUnexpectedEofText};
    return error;
}

IoResult<std::span<const std::uint8_t>> Stream::read_view(std::size_t count) {
    if (count > kMaxViewBytes) return invalid_data(kReadViewTooLargeText);
    view_.resize(count);
    REMOTE_TRY(read_exact(view_));
    return std::span<const std::uint8_t>(view_);
}

IoResult<void> Stream::set_read_timeout(std::optional<std::chrono::milliseconds>) {
    return {};
}

IoResult<void> skip_bytes(Stream& stream, std::uint64_t count) {
    while (count > 0) {
        // Example: count 600000 reads 262144, then 262144, then 75712 bytes.
        auto chunk = static_cast<std::size_t>(std::min<std::uint64_t>(count, kMaxViewBytes));
        REMOTE_TRY_ASSIGN(auto bytes, stream.read_view(chunk));
        count -= chunk;
    }
    return {};
}

}  // namespace remote::platform
