// Commands of the desktop tools: actions, D-Bus, screenshots, virtual display.
#include "programs/commands.hpp"

#include "programs/actions.hpp"
#include "programs/screenshots.hpp"

namespace tw::programs {

namespace {

json list_actions(CommandContext&) {
  json out = json::array();
  // Converted by hand because this `to_json` returns its value; the JSON library picks up only the
  // form that fills a json reference.
  for (auto& a : desktop_actions()) out.push_back(to_json(a));
  return out;
}

json run_action_command(CommandContext& c) {
  auto id = c.args.required<std::string>("actionId");
  // The id is read first because it decides how `arg` is read. An unknown id takes the plain text
  // route and is then rejected by `run_action`.
  auto arg = action_takes_path(id) ? c.args.optional_path("arg") : c.args.optional<std::string>("arg");
  return to_json(run_action(id, arg));
}

json list_services(CommandContext& c) {
  // The session bus is the default; false selects the system bus.
  bool session = c.args.optional<bool>("session").value_or(true);
  return json(dbus_list_services(session));
}

json call(CommandContext& c) {
  auto service = c.args.required<std::string>("service");
  auto path = c.args.required<std::string>("path");
  auto method = c.args.required<std::string>("method");
  // Left out, `args` becomes an empty list and adds nothing to the command line.
  auto args = c.args.optional<std::vector<std::string>>("args").value_or(std::vector<std::string>{});
  bool session = c.args.optional<bool>("session").value_or(true);
  return to_json(dbus_call(service, path, method, args, session));
}

json screenshot(CommandContext& c) {
  bool region = c.args.optional<bool>("region").value_or(true);
  return capture_screenshot(region);
}

json start(CommandContext& c) {
  // The default display matches the one in `display_screenshot`, so a start and a screenshot
  // without arguments address the same display. Change both together.
  auto display = c.args.optional<uint16_t>("displayNum").value_or(1);
  auto resolution = c.args.optional<std::string>("resolution").value_or("1920x1080x24");
  return to_json(xvfb_start(display, resolution));
}

json display_screenshot(CommandContext& c) {
  auto display = c.args.optional<uint16_t>("displayNum").value_or(1);
  return xvfb_screenshot(display);
}

}  // namespace

// The table calls its handlers with a CommandContext, so functions that take no arguments are
// wrapped in small lambdas, which also convert a struct result to JSON. The strings are what
// callers send; renaming a C++ function leaves them unaffected.
void register_commands(CommandTable& t) {
  t.add("dbus_list_actions", Launch::Task, list_actions);
  t.add("dbus_run_action", Launch::Task, run_action_command);
  t.add("dbus_list_services", Launch::Task, list_services);
  t.add("dbus_call", Launch::Task, call);
  t.add("playwright_info", Launch::Task, [](CommandContext&) { return playwright_info(); });
  t.add("capture_screenshot", Launch::Task, screenshot);
  t.add("xvfb_start", Launch::Task, start);
  t.add("xvfb_status", Launch::Task, [](CommandContext&) { return to_json(xvfb_status()); });
  t.add("xvfb_stop", Launch::Task, [](CommandContext&) { return to_json(xvfb_stop()); });
  t.add("xvfb_screenshot", Launch::Task, display_screenshot);
}

}  // namespace tw::programs
