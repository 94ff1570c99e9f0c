#pragma once
// The crypto library (hashes, random bytes, keys, wiping) must be initialised once before
// any other call into it, and that first call is not safe to race. `init_crypto` does it
// on first use, from whichever thread gets there first, and costs one check afterwards.
// Every function that calls into the library calls it first, so none depends on a main
// or a test having done it earlier.

namespace remote::platform {

// Initialises the crypto library once; stops the program if the library cannot start
// (without a working random source nothing it makes would be safe).
void init_crypto();

}  // namespace remote::platform
