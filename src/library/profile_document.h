#pragma once
// The saved-connection library inside the replicated document.
//
// Schema: the root map holds "connections", a map from profile id (hyphenated lower-case UUID
// text) to a map with "name" (text object, so concurrent renames merge), "host", "port"
// (signed integer), "user", "kind", "auth", "last_used", "presence", "group" (strings) and
// "favorite" (boolean). Reading tolerates any shape another replica may have written.
//
// Replicas that save before they first meet each make their own "connections" map; the root key
// keeps only one, so the library is every map ever made at that key, folded: a profile lives in
// the newest map that holds it, and is read, changed and deleted there (a delete removes the key
// from every map that holds it). The stored layout is unchanged.
//
// Writers add to the document's open transaction and return the store's refusal as a value;
// the caller commits or rolls back (dispatch does it for actions). Every scalar write is
// skipped when the stored value is already equal, so writing an unchanged profile adds nothing
// to the history. Everything here runs on the UI thread.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "actions/remote_action.h"
#include "doc/profile.h"
#include "doc/uuid.h"
#include "platform/actions/action_host.h"
#include "platform/actions/registry.h"
#include "platform/document/document.h"

namespace remote::library {

using doc::ConnectionProfile;
using doc::Uuid;

// The limits of the profile fields (doc/profile.h) as the document enforces them: installed on
// the open document, they refuse any local write or change from another replica that would
// take a profile's name, host, user or group past its limit.
std::vector<platform::FieldLimit> field_limits();

// The profiles of every connections map in key order. Keys that are not UUIDs and values that
// are not maps are skipped; fields of the wrong kind read as their fallbacks (empty text, Ssh,
// Password, Unknown, port 0, not a favourite). Never creates anything.
std::vector<ConnectionProfile> load_profiles(const platform::Document& doc);

// The "connections" map the root key holds, where new profiles go; created at the root
// (replacing whatever was there) when it is not a map. Profiles in maps it displaced stay.
[[nodiscard]] std::expected<platform::ObjId, std::string> ensure_connections_map(platform::Document& doc);

// Creates or updates the profile's entry with all ten keys: the name by a minimal splice of
// its text object, the others by conditional puts. Stops at the first write the store refuses
// and returns its error; the caller rolls the transaction back.
[[nodiscard]] std::expected<void, std::string> write_profile(platform::Document& doc, const ConnectionProfile& profile);

// Changes to one existing entry; an id with no entry changes nothing (beyond ensuring the
// connections map).
[[nodiscard]] std::expected<void, std::string> set_favorite(platform::Document& doc, const Uuid& id, bool favorite);
[[nodiscard]] std::expected<void, std::string> rename_connection(platform::Document& doc, const Uuid& id,
                                                                 std::string_view name);
// Removes the entry; a missing one is not an error.
[[nodiscard]] std::expected<void, std::string> delete_connection(platform::Document& doc, const Uuid& id);

// Applies a replicated action, local or from another device. An upsert keeps the favourite,
// presence and last-used information already stored for the profile.
[[nodiscard]] std::expected<void, std::string> apply_action(platform::Document& doc,
                                                            const actions::RemoteAction& action);

// Registers "remote.action" (decoder and application to the document) in the registry,
// replacing an earlier registration.
void register_remote_action(platform::ActionRegistry& registry);

// Dispatches one action to the document through the host's registry and a LocalTransport:
// reports it to the host's typed-action journal and captures the heads from before it in
// `host` when none are captured. A failure leaves the document and the host unchanged and is
// returned; the caller decides what the user sees (dispatch_warning gives the log line).
[[nodiscard]] std::expected<platform::DispatchOutcome, platform::ActionError> dispatch_remote_action(
    platform::Document& doc, platform::ActionHost& host, const actions::RemoteAction& action,
    std::string_view application_id);

// "action dispatch failed (<type id>): <error text>", the warning a failed dispatch is logged with.
std::string dispatch_warning(const platform::ActionError& error);

// The display name that goes with every dispatched action.
inline constexpr std::string_view kDisplayName = "Remote";

}  // namespace remote::library
