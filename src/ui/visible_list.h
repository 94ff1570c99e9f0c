#pragma once
// The connection list's filter and sort, shared by the list, selection repair, keyboard
// navigation and the accessibility tree. Recomputed whenever it is needed, never stored.
#include <string_view>
#include <vector>

#include "doc/profile.h"

namespace remote::ui {

// Profiles whose name, host, user, group or stored kind label contains the trimmed,
// lower-cased query; favourites first, then by lower-cased name compared byte by byte,
// ties in library order.
std::vector<const doc::ConnectionProfile*> visible_list(const std::vector<doc::ConnectionProfile>& profiles,
                                                        std::string_view search);

}  // namespace remote::ui
