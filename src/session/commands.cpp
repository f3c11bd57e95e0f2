// The store's conversation commands: sessions, chat messages, full-text
// recall, compaction, the offline queue, settings and statistics.
#include "session/topics.hpp"

namespace tw::session {

void register_commands(CommandTable& t) {
  register_session_commands(t);
  register_recall_commands(t);
  register_compaction_commands(t);
  register_offline_queue_commands(t);
  register_settings_commands(t);
}

}  // namespace tw::session
