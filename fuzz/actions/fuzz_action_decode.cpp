// Action payloads come from other software on the device. Decoding must never crash, and
// whatever decodes must encode and decode back to the same action.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "actions/remote_action.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view payload(reinterpret_cast<const char*>(data), size);
    auto action = remote::actions::decode_action("remote.action", payload);
    if (!action || !*action) return 0;
    auto encoded = remote::actions::encode_action(**action);
    auto again = remote::actions::decode_action(encoded.type_id, encoded.payload);
    if (!again || !*again || **again != **action) std::abort();
    (void)remote::actions::action_label(**action);
    return 0;
}
