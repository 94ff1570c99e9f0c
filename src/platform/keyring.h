#pragma once
// Secrets the person asked this device to remember, kept in the desktop's Secret Service
// (the login keyring) and nowhere else. Every call talks to the session bus and may wait on
// it: call them from a worker thread, never from the UI thread.
#include <expected>
#include <optional>
#include <string>

#include "platform/secret.h"

namespace remote::platform {

// Where a remembered secret belongs: one saved connection, on this device, for one kind of
// secret ("password", "passphrase ~/.ssh/id_ed25519", "vnc-password").
struct KeyringSlot {
    std::string profile_id;
    std::string device_id;
    std::string kind;
};

// Whether a Secret Service answers on the session bus. Asks the bus each time; callers keep
// the answer for the attempt they make.
[[nodiscard]] bool keyring_available();

// The secret remembered for `slot`; nothing when there is none or no Secret Service answers.
[[nodiscard]] std::optional<Secret> keyring_lookup(const KeyringSlot& slot);

// Remembers `secret` for `slot`, replacing what was there.
[[nodiscard]] std::expected<void, std::string> keyring_store(const KeyringSlot& slot, const Secret& secret,
                                                             const std::string& label);

// Forgets every secret remembered for this connection on this device; true when one was.
[[nodiscard]] std::expected<bool, std::string> keyring_forget(const std::string& profile_id,
                                                              const std::string& device_id);

}  // namespace remote::platform
