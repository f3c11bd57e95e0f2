#pragma once
// The program's command table: every subsystem's commands, wired once. The
// dispatcher (src/ipc/) runs the table it is handed; this is the one the
// program, hostcall and the tests hand it.
#include "ipc/command.hpp"

namespace tw {

// Built once on first use.
const CommandTable& command_table();

}  // namespace tw
