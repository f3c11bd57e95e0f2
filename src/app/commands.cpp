// Wires every subsystem's commands into the one table. A subsystem adds its
// line here when its work exists.
#include "app/commands.hpp"

#include "audit/commands.hpp"
#include "claude/commands.hpp"
#include "clipboard/commands.hpp"
#include "guard/commands.hpp"
#include "hooks/commands.hpp"
#include "ide/commands.hpp"
#include "programs/commands.hpp"
#include "update/commands.hpp"
#include "db/commands.hpp"
#include "fonts/commands.hpp"
#include "session/commands.hpp"
#include "context/commands.hpp"
#include "memory/commands.hpp"
#include "knowledge/commands.hpp"
#include "teaching/commands.hpp"
#include "chat_window/commands.hpp"
#include "voice/commands.hpp"

namespace tw {

namespace {

// Each call adds one subsystem's commands to the same table. An include above without its call
// here compiles, but that subsystem's commands stay out of the table.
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
  programs::register_commands(table);
  clipboard::register_commands(table);
  ide::register_commands(table);
  teaching::register_commands(table);
  chat_window::register_commands(table);
  voice::register_commands(table);
  fonts::register_commands(table);
}

}  // namespace

const CommandTable& command_table() {
  // The lambda fills a local table that can still be changed and hands it over finished, so the
  // static can be const. The language runs this initialisation once even when several threads
  // arrive together; the others wait until it is done. The register functions must therefore not
  // call command_table() themselves, as that would enter the initialisation again.
  static const CommandTable table = [] {
    CommandTable t;
    register_all_commands(t);
    return t;
  }();
  return table;
}

}  // namespace tw
