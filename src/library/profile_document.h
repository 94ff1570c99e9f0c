#pragma once
// The saved-connection library inside the replicated document.
//
// Schema: the root map holds "connections", a map from profile id (hyphenated lower-case UUID
// text) to a map with "name" (text object, so concurrent renames merge), "host", "port"
// (signed integer), "user", "kind", "auth", "last_used", "presence", "group" (strings) and
// "favorite" (boolean). Reading tolerates any shape another replica may have written.
//
// Writers add to the document's open transaction; the caller commits (dispatch does it for
// actions). Every scalar write is skipped when the stored value is already equal, so writing an
// unchanged profile adds nothing to the history. Everything here runs on the UI thread.
#include <functional>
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

// The profiles in key order. Keys that are not UUIDs and values that are not maps are skipped;
// fields of the wrong kind read as their fallbacks (empty text, Ssh, Password, Unknown, port 0,
// not a favourite). Never creates anything.
std::vector<ConnectionProfile> load_profiles(const platform::Document& doc);

// The "connections" map, created at the root (replacing whatever was there) when it is not a
// map. A refusal by the store stops the program.
platform::ObjId ensure_connections_map(platform::Document& doc);

// Creates or updates the profile's entry with all ten keys: the name by a minimal splice of
// its text object, the others by conditional puts.
void write_profile(platform::Document& doc, const ConnectionProfile& profile);

// Changes to one existing entry; an id with no entry changes nothing (beyond ensuring the
// connections map).
void set_favorite(platform::Document& doc, const Uuid& id, bool favorite);
void rename_connection(platform::Document& doc, const Uuid& id, std::string_view name);
// Removes the entry; a missing one is not an error.
void delete_connection(platform::Document& doc, const Uuid& id);

// Applies a replicated action, local or from another device. An upsert keeps the favourite,
// presence and last-used information already stored for the profile.
void apply_action(platform::Document& doc, const actions::RemoteAction& action);

// Registers "remote.action" (decoder and application to the document) in the registry,
// replacing an earlier registration.
void register_remote_action(platform::ActionRegistry& registry);

// Dispatches one action to the document through a LocalTransport: reports it to the host's
// typed-action journal and captures the heads from before it in `host` when none are captured. A
// failure leaves the document unchanged and is logged as the warning "action dispatch failed"
// with the action type and the error text (through `warn`, else on stderr). Returns whether the
// dispatch succeeded; callers need not look.
bool dispatch_remote_action(platform::Document& doc, const platform::ActionRegistry& registry,
                            platform::ActionHost& host, const actions::RemoteAction& action,
                            std::string_view application_id,
                            const std::function<void(std::string_view)>& warn = {});

// The display name that goes with every dispatched action.
inline constexpr std::string_view kDisplayName = "Remote";

}  // namespace remote::library
