#include "platform/crypto.h"

#include <sodium.h>

#include "platform/log.h"

namespace remote::platform {

void init_crypto() {
    // A function-local static is initialised exactly once, and other threads wait for it.
    static const bool ready = sodium_init() >= 0;
    if (!ready) fatal("the crypto library could not be initialised");
}

}  // namespace remote::platform
