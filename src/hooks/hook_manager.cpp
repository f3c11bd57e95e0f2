/*
 * Keeps the registered hooks by event name and a bounded history of their firings. A single table
 * ties each event to its text and its optional host event, and that text is also the key under
 * which hooks are stored and looked up. Firing only appends records and collects names. Nothing
 * here locks, so callers sharing a manager must hold its lock around each call.
 */
#include "hooks/hook_manager.hpp"

#include <array>

#include "common/time.hpp"

namespace tw::hooks {

namespace {

struct EventInfo {
  HookEvent event;
  const char* text;
  const char* host_event;  // nullptr: none
};

// Rows must stand in enumerator order, because info() indexes by the enum's value:
// BeforeCompacting is 3 and picks the fourth row. The array size must equal the number of rows,
// since a missing row would be zero-filled and parse_event would compare against a null text.
constexpr std::array<EventInfo, 7> kEvents = {{
    {HookEvent::SessionStart, "SessionStart", "hook-session-start"},
    {HookEvent::PreToolUse, "PreToolUse", "hook-pre-tool-use"},
    {HookEvent::PostToolUse, "PostToolUse", "hook-post-tool-use"},
    {HookEvent::BeforeCompacting, "BeforeCompacting", "hook-before-compacting"},
    {HookEvent::AfterCompacting, "AfterCompacting", "hook-after-compacting"},
    {HookEvent::ContextFailure, "ContextFailure", nullptr},
    {HookEvent::AgentStarted, "AgentStarted", nullptr},
}};

const EventInfo& info(HookEvent e) { return kEvents[static_cast<size_t>(e)]; }

}  // namespace

std::optional<HookEvent> parse_event(std::string_view text) {
  for (auto& e : kEvents)
    if (text == e.text) return e.event;
  return std::nullopt;
}

const char* event_text(HookEvent e) { return info(e).text; }

// The null check comes first because a std::string may not be built from a null pointer.
std::optional<std::string> event_host_name(HookEvent e) {
  if (!info(e).host_event) return std::nullopt;
  return std::string(info(e).host_event);
}

void to_json(json& j, const Hook& h) {
  j = json::object();
  j["name"] = h.name;
  j["event"] = h.event;
  j["enabled"] = h.enabled;
  j["description"] = h.description;
}

void to_json(json& j, const HookExecution& e) {
  j = json::object();
  j["timestamp"] = e.timestamp;
  j["event"] = e.event;
  j["hook_name"] = e.hook_name;
  j["duration_ms"] = e.duration_ms;
  j["success"] = e.success;
  j["summary"] = e.summary;
}

// Event names here must match the table's spelling exactly, or fire() will not find the hook.
// ContextFailure and AgentStarted start without hooks, so firing them records nothing until one is
// added.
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

// The first hook of an event creates its list. Names are not checked for duplicates.
void HookManager::add_hook(Hook h) {
  auto key = h.event;
  hooks[key].push_back(std::move(h));
}

std::vector<std::string> HookManager::fire(HookEvent event, const std::string& summary) {
  std::vector<std::string> names;
  auto it = hooks.find(event_text(event));
  if (it == hooks.end()) return names;
  for (auto& hook : it->second) {
    if (!hook.enabled) continue;
    names.push_back(hook.name);
    // No hook code runs, so the duration is 0 and success is true. Trimming follows each push:
    // with the cap at 500, the 501st record pushes out the oldest.
    executions.push_back({timefmt::utc_rfc3339(timefmt::Clock::now()), event_text(event), hook.name, 0, true, summary});
    while (executions.size() > max_executions) executions.pop_front();
  }
  return names;
}

std::vector<HookExecution> HookManager::recent(size_t limit) const {
  // Clamping keeps the start iterator inside the deque: with 500 records and limit 100 the copy
  // covers indexes 400 to 499.
  size_t n = std::min(limit, executions.size());
  return {executions.end() - static_cast<std::ptrdiff_t>(n), executions.end()};
}

bool HookManager::set_enabled(const std::string& event, const std::string& name, bool enabled) {
  auto it = hooks.find(event);
  if (it == hooks.end()) return false;
  for (auto& hook : it->second)
    if (hook.name == name) {
      // The answer is true even when the hook already had this state.
      hook.enabled = enabled;
      return true;
    }
  return false;
}

std::vector<Hook> HookManager::all_hooks() const {
  std::vector<Hook> out;
  // The map sorts by event name, so AfterCompacting comes first and SessionStart last among the
  // built-in ones, not in lifecycle order. Disabled hooks are included.
  for (auto& [event, list] : hooks) out.insert(out.end(), list.begin(), list.end());
  return out;
}

}  // namespace tw::hooks
