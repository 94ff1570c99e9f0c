/*
 * Stores, finds and removes login secrets in the desktop Secret Service through libsecret's
 * synchronous calls, each keyed by profile, device and kind attributes under one schema.
 * keyring_available first looks for a session bus, then asks the service to open a session. Every
 * other call passes a GError out-parameter that OwnedError frees on each return path. Lookup turns
 * any failure into an empty result, while store and forget return the service's message text.
 * Forget matches only profile and device, so it clears every kind for that pair.
 */
#include "platform/keyring.h"

#include <libsecret/secret.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <system_error>

namespace remote::platform {
namespace {

// Our items: one schema, so nothing of another program's is ever matched or removed.
const SecretSchema* schema() {
    // The attribute list ends with an entry whose name is null, which libsecret reads as its end;
    // the trailing zero and nulls fill the rest of the struct.
    static const SecretSchema value = {"net.remote.Remote.Login",
                                       SECRET_SCHEMA_NONE,
                                       {
                                           {"profile", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                           {"device", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                           {"kind", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                           {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       },
                                       0,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr};
    return &value;
}

struct ErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
using OwnedError = std::unique_ptr<GError, ErrorFree>;

// Falls back to fixed text when there is no GError or it has no message, as when a call fails
// without setting one.
std::string error_text(const GError* error) {
    return error != nullptr && error->message != nullptr ? error->message : "the Secret Service failed";
}

}  // namespace

bool keyring_available() {
    // Without a session bus there is no Secret Service; the library would otherwise try to
    // start a bus of its own through the display.
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::error_code ignored;
    // Either source of a bus is enough: this gives up only when the address is unset or empty and
    // the runtime directory has no "bus" entry. With an error_code, exists never throws, and an
    // error counts as no entry.
    if ((address == nullptr || *address == '\0') &&
        (runtime == nullptr || !std::filesystem::exists(std::filesystem::path(runtime) / "bus", ignored))) {
        return false;
    }
    GError* raw = nullptr;
    // Opening a session needs the service to answer (started by the bus when it can be).
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw);
    // The error is adopted only so that it is freed; the caller just gets false.
    const OwnedError error(raw);
    if (service == nullptr) return false;
    g_object_unref(service);
    return true;
}

std::optional<Secret> keyring_lookup(const KeyringSlot& slot) {
    GError* raw = nullptr;
    gchar* found = secret_password_lookup_sync(schema(), nullptr, &raw, "profile", slot.profile_id.c_str(), "device",
                                               slot.device_id.c_str(), "kind", slot.kind.c_str(), nullptr);
    const OwnedError error(raw);
    // A null result means either no matching item or a failed call; the error is dropped either
    // way.
    if (found == nullptr) return std::nullopt;
    // Copied into the Secret before libsecret's buffer is freed on the next line, so these two
    // steps must stay in this order.
    Secret secret{std::string_view(found)};
    secret_password_free(found);  // wipes the copy libsecret made
    return secret;
}

std::expected<void, std::string> keyring_store(const KeyringSlot& slot, const Secret& secret,
                                               const std::string& label) {
    GError* raw = nullptr;
    const gboolean stored = secret_password_store_sync(
        schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(), nullptr, &raw, "profile",
        slot.profile_id.c_str(), "device", slot.device_id.c_str(), "kind", slot.kind.c_str(), nullptr);
    const OwnedError error(raw);
    if (stored == FALSE) return std::unexpected(error_text(error.get()));
    return {};
}

std::expected<bool, std::string> keyring_forget(const std::string& profile_id, const std::string& device_id) {
    GError* raw = nullptr;
    const gboolean removed = secret_password_clear_sync(schema(), nullptr, &raw, "profile", profile_id.c_str(),
                                                        "device", device_id.c_str(), nullptr);
    const OwnedError error(raw);
    // The clear call returns FALSE both when nothing matched and when it failed, so only the error
    // pointer tells them apart: no saved items and no error gives false.
    if (error) return std::unexpected(error_text(error.get()));
    return removed != FALSE;
}

}  // namespace remote::platform
