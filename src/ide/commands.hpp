#pragma once
#include "ipc/command.hpp"

namespace tw::ide {

// Connecting to the editor extension, its status, letting it go, and calls.
void register_commands(CommandTable& table);

}  // namespace tw::ide
