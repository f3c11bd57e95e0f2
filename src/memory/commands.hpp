#pragma once
#include "ipc/command.hpp"

namespace tw::memory {

// Memory entries and problem patterns.
void register_commands(CommandTable& table);

}  // namespace tw::memory
