/*
 * Gives the registry its starting contents and ties the bridge start to the knowledge hints. The
 * states wrapped in Shared are reached through its lock, while the server settings go in through
 * manage_plain without that wrapper.
 */
#include "app/states.hpp"

#include "claude/bridge.hpp"
#include "claude/state.hpp"
#include "clipboard/clipboard_watcher.hpp"
#include "common/console.hpp"
#include "guard/guard_rails.hpp"
#include "hooks/hook_manager.hpp"
#include "ide/ide_connector.hpp"
#include "knowledge/hints.hpp"
#include "knowledge/settings.hpp"

namespace tw {

void register_initial_states(StateRegistry& registry) {
  registry.manage(std::make_shared<Shared<claude::ClaudeState>>());
  registry.manage(std::make_shared<Shared<guard::GuardRails>>());
  registry.manage(std::make_shared<Shared<hooks::HookManager>>());
  registry.manage(std::make_shared<Shared<clipboard::ClipboardWatcher>>());
  registry.manage(std::make_shared<Shared<ide::IdeConnector>>());

  auto server = std::make_shared<knowledge::ResolvedServerSettings>();
  server->settings = knowledge::resolve_settings();
  console::out("🗄️ MySQL Pool erstellt ({}:{})", server->settings.display_host, server->settings.port);
  // The move gives up this function's pointer, so the console line has to read the settings before
  // it.
  registry.manage_plain(std::move(server));
  // Every bridge start begins a new topic for the per-message hints.
  claude::set_ensure_bridge_hook(&knowledge::reset_session_topic);
}

}  // namespace tw
