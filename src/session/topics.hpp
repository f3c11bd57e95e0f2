#pragma once
// The session folder's command groups, one file each; register_commands
// wires them in this order.
#include "session/commands.hpp"

namespace tw::session {

void register_session_commands(CommandTable& table);
void register_recall_commands(CommandTable& table);
void register_compaction_commands(CommandTable& table);
void register_offline_queue_commands(CommandTable& table);
void register_settings_commands(CommandTable& table);

}  // namespace tw::session
