#pragma once
#include "ipc/command.hpp"

namespace tw::audit {

// Writing, listing and counting audit entries.
void register_commands(CommandTable& table);

}  // namespace tw::audit
