#pragma once
#include "ipc/command.hpp"

namespace tw::db {

// Projects, the error tracker, monitor events and change acceptance.
void register_commands(CommandTable& table);

}  // namespace tw::db
