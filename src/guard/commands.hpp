#pragma once
#include <string>

#include "common/app_handle.hpp"
#include "guard/guard_rails.hpp"
#include "ipc/command.hpp"

namespace tw::guard {

// Adds a rule (type, action, pattern, tool and path pattern as given; a new
// id and the creation time are set); a permanent one is stored first. Answers
// the id; throws the store's error text.
std::string add_rule(AppHandle& app, Permission p);

// Blocked patterns, permission rules and the risk check.
void register_commands(CommandTable& table);

}  // namespace tw::guard
