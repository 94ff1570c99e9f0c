#include "rfb/stream.h"

#include <algorithm>

namespace remote::rfb {

std::unexpected<IoError> invalid_data(std::string message)
{
    return std::unexpected(IoError{IoErrorKind::InvalidData, std::move(message)});
}

IoResult<std::uint8_t> read_u8(Stream& stream)
{
    auto bytes = stream.read_view(1);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    return (*bytes)[0];
}

IoResult<std::uint16_t> read_u16(Stream& stream)
{
    auto bytes = stream.read_view(2);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    return static_cast<std::uint16_t>((*bytes)[0] << 8 | (*bytes)[1]);
}

IoResult<std::uint32_t> read_u32(Stream& stream)
{
    auto bytes = stream.read_view(4);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    const auto& b = *bytes;
    return std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
}

IoResult<void> skip_bytes(Stream& stream, std::uint64_t count)
{
    while (count > 0) {
        auto chunk = static_cast<std::size_t>(std::min<std::uint64_t>(count, kMaxViewBytes));
        auto bytes = stream.read_view(chunk);
        if (!bytes) return std::unexpected(std::move(bytes.error()));
        count -= chunk;
    }
    return {};
}

}  // namespace remote::rfb
