// Wires every subsystem's commands into the one table. A subsystem adds its
// line here when its work exists.
#include "audit/commands.hpp"
#include "claude/commands.hpp"
#include "guard/commands.hpp"
#include "hooks/commands.hpp"
#include "ipc/command.hpp"
#include "update/commands.hpp"
#include "db/commands.hpp"
#include "session/commands.hpp"
#include "context/commands.hpp"
#include "memory/commands.hpp"
#include "knowledge/commands.hpp"

namespace tw {

void register_all_commands(CommandTable& table) {
  update::register_commands(table);
  db::register_commands(table);
  session::register_commands(table);
  claude::register_commands(table);
  guard::register_commands(table);
  hooks::register_commands(table);
  audit::register_commands(table);
  context::register_commands(table);
  memory::register_commands(table);
  knowledge::register_commands(table);
}

}  // namespace tw
