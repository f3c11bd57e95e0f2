#pragma once
// The capability set: which shell facility commands ("plugin:<family>|<command>")
// each window may call. Resolved at build time from config/capabilities.json.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tw::appconfig {

// Checks one facility call for a window label. Returns no value when allowed,
// else the error text "Command {} not allowed by ACL" (the name as called).
// Names not beginning with "plugin:" are the program's own commands and are
// not subject to this check. The caller makes sure the page is one of ours.
std::optional<std::string> acl_check(std::string_view window_label, std::string_view plugin_command);

// The window labels the grant names, compared as exact names.
const std::vector<std::string_view>& granted_windows();

// Every facility command in the resolved table.
std::vector<std::string_view> granted_commands();

}  // namespace tw::appconfig
