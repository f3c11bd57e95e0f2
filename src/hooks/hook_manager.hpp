#pragma once
// The hook registry and its execution history.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tw::hooks {

struct Hook {
  std::string name;
  std::string event;
  bool enabled = true;
  std::string description;
};

struct HookExecution {
  std::string timestamp;
  std::string event;
  std::string hook_name;
  uint64_t duration_ms = 0;
  bool success = true;
  std::string summary;
};

struct HookManager {
  HookManager();

  std::vector<HookExecution> executions;
  std::map<std::string, std::vector<Hook>> hooks;  // by event name; each list in insertion order
  size_t max_executions = 500;

  void add_hook(Hook h);
};

}  // namespace tw::hooks
