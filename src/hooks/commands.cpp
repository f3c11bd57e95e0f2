// Hook commands. Firing records and announces; it runs no hook code.
#include "hooks/commands.hpp"

#include "hooks/hook_manager.hpp"

namespace tw::hooks {

namespace {

// Only exceptions derived from std::exception are swallowed, so after a failed first emit
// fire_hook still sends its second event and returns the names.
void emit_quietly(AppHandle& app, const std::string& name, const json& payload) {
  try {
    app.emit(name, payload);
  } catch (const std::exception&) {
    // A window that cannot be told does not undo the recording.
  }
}

// Both arguments and the event name are checked before anything is recorded. Firing "PreToolUse"
// with summary "x" emits "hook-fired" and then "hook-pre-tool-use", where the summary travels
// under the key "payload". With no enabled hook the events still go out, carrying an empty list.
json fire_hook(CommandContext& c) {
  auto event_arg = c.args.required<std::string>("event");
  auto summary = c.args.required<std::string>("summary");
  auto manager = c.declared<HookManager>("state");
  auto event = parse_event(event_arg);
  if (!event) throw CommandError("Unbekanntes Hook-Event: " + event_arg);

  std::vector<std::string> names;
  {
    auto g = manager->lock_checked();
    names = g->fire(*event, summary);
  }
  // Emitted after the lock is gone: a slow window never holds up the registry.
  json fired = json::object();
  fired["event"] = event_arg;
  fired["hooks"] = names;
  fired["summary"] = summary;
  emit_quietly(c.app, "hook-fired", fired);
  if (auto per_event = event_host_name(*event)) {
    json payload = json::object();
    payload["hooks"] = names;
    payload["payload"] = summary;
    emit_quietly(c.app, *per_event, payload);
  }
  return names;
}

// The records are copied under the lock and turned into JSON after its release. A limit above the
// stored count yields what there is, and 0 yields an empty array.
json get_hook_executions(CommandContext& c) {
  auto limit = c.args.optional<uint64_t>("limit").value_or(100);
  auto manager = c.declared<HookManager>("state");
  std::vector<HookExecution> copy;
  {
    auto g = manager->lock_checked();
    copy = g->recent(limit);
  }
  return json(copy);
}

// The event text is used directly as the registry key without parse_event, so an unknown event
// answers false here, whereas fire_hook throws for it.
json set_hook_enabled(CommandContext& c) {
  auto event = c.args.required<std::string>("event");
  auto name = c.args.required<std::string>("hookName");
  auto enabled = c.args.required<bool>("enabled");
  auto manager = c.declared<HookManager>("state");
  auto g = manager->lock_checked();
  return g->set_enabled(event, name, enabled);
}

json list_hooks(CommandContext& c) {
  auto manager = c.declared<HookManager>("state");
  std::vector<Hook> copy;
  {
    auto g = manager->lock_checked();
    copy = g->all_hooks();
  }
  return json(copy);
}

}  // namespace

void register_commands(CommandTable& t) {
  t.add("fire_hook", Launch::Task, fire_hook);
  t.add("get_hook_executions", Launch::Task, get_hook_executions);
  t.add("set_hook_enabled", Launch::Task, set_hook_enabled);
  t.add("list_hooks", Launch::Task, list_hooks);
}

}  // namespace tw::hooks
