/*
 * Builds InvalidData errors and drops unwanted bytes by pulling them through read_view, at most
 * kMaxViewBytes at a time.
 */
#include "rfb/stream.h"

#include <algorithm>

namespace remote::rfb {

std::unexpected<IoError> invalid_data(std::string message) {
    return std::unexpected(IoError{IoErrorKind::InvalidData, std::move(message)});
}

IoResult<void> skip_bytes(Stream& stream, std::uint64_t count) {
    while (count > 0) {
        // For example, 600 KiB is skipped as views of 256, 256 and 88 KiB.
        auto chunk = static_cast<std::size_t>(std::min<std::uint64_t>(count, kMaxViewBytes));
        auto bytes = stream.read_view(chunk);
        if (!bytes) return std::unexpected(std::move(bytes.error()));
        count -= chunk;
    }
    return {};
}

}  // namespace remote::rfb
