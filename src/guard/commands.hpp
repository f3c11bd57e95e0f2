#pragma once
#include "ipc/command.hpp"

namespace tw::guard {

// Blocked patterns, permission rules and the risk check.
void register_commands(CommandTable& table);

}  // namespace tw::guard
