#pragma once
#include "ipc/command.hpp"

namespace tw::context {

// Sticky context, full and project context, the compacting archive and the
// failure log, file access for mentions, slash commands.
void register_commands(CommandTable& table);

}  // namespace tw::context
