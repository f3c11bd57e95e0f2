#pragma once
// Desktop actions and D-Bus: a fixed catalogue of desktop programs, started
// by id, and the session or system bus reached through dbus-send. Every
// argument goes to the child as its own element; no shell sees a line.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace tw::process {
struct Result;
}

namespace tw::programs {

struct DesktopAction {
  std::string id;
  std::string name;
  std::string icon;
  std::string category;
  std::string description;
};
json to_json(const DesktopAction& a);

// The outcome of a started program.
struct CommandResult {
  bool success = false;
  std::string stdout_text;
  std::string stderr_text;
  int exit_code = 0;
};
json to_json(const CommandResult& r);
CommandResult command_result(const process::Result& r);

// The ten actions, in the order the view shows them.
std::vector<DesktopAction> desktop_actions();

// Runs loginctl, dbus-send and notify-send to completion; starts every other
// program and leaves it running. Throws CommandError with the German text.
CommandResult spawn_desktop_program(const std::string& program, const std::vector<std::string>& args);

// Whether the action's argument is a folder or a file to open.
bool action_takes_path(std::string_view action_id);

// One action by id; `arg` absent means no argument was given.
CommandResult run_action(const std::string& action_id, const std::optional<std::string>& arg);

// The bus names of a ListNames reply: quoted strings, without the unique
// ":" names, sorted by their bytes, each once.
std::vector<std::string> parse_dbus_names(std::string_view reply);

std::vector<std::string> dbus_list_services(bool session);

// Checks service, path and method (in that order) and makes one call.
CommandResult dbus_call(const std::string& service, const std::string& path, const std::string& method,
                        const std::vector<std::string>& args, bool session);

// The first failing check's text, or none.
std::optional<std::string> check_dbus_call(std::string_view service, std::string_view path,
                                           std::string_view method);

json playwright_info();

}  // namespace tw::programs
