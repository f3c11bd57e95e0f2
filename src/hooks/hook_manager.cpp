#include "hooks/hook_manager.hpp"

namespace tw::hooks {

HookManager::HookManager() {
  add_hook({"load-sticky-context", "SessionStart", true, "Laedt Sticky-Context bei Session-Start"});
  add_hook({"inject-knowledge-hints", "PreToolUse", true,
            "Injiziert relevante KB-Eintraege vor Tool-Ausfuehrung"});
  add_hook({"save-failure-pattern", "PostToolUse", true,
            "Speichert Fehler-Pattern nach fehlgeschlagenen Tools"});
  add_hook({"extract-critical-context", "BeforeCompacting", true,
            "Extrahiert kritischen Kontext vor Compacting"});
  add_hook({"reinject-context", "AfterCompacting", true,
            "Injiziert Sticky+Project-Context nach Compacting"});
}

void HookManager::add_hook(Hook h) {
  auto key = h.event;
  hooks[key].push_back(std::move(h));
}

}  // namespace tw::hooks
