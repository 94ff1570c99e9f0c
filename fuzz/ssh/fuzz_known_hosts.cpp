// Feeds arbitrary bytes to the trust-file reader. Whatever it accepts must survive a
// write and a second read unchanged.
#include "ssh/known_hosts.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto store = remote::ssh::decode_known_hosts(text);
    if (!store) return 0;
    const auto encoded = remote::ssh::encode_known_hosts(*store);
    if (!encoded) std::abort();  // the reader only accepts UTF-8, so the writer must manage
    const auto again = remote::ssh::decode_known_hosts(*encoded);
    if (!again || *again != *store) std::abort();
    return 0;
}
