// Operation payloads come from other software on the device. Decoding must never crash, and
// whatever decodes must encode and decode back to the same operation.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "actions/remote_action.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view payload(reinterpret_cast<const char*>(data), size);
    auto operation = remote::actions::decode_operation("remote.operation", payload);
    if (!operation || !*operation) return 0;
    auto encoded = remote::actions::encode_operation(**operation);
    if (!encoded) std::abort();  // decoded text is valid UTF-8, so it always encodes
    auto again = remote::actions::decode_operation(encoded->type_id, encoded->payload);
    if (!again || !*again || **again != **operation) std::abort();
    (void)remote::actions::operation_class(**operation);
    return 0;
}
