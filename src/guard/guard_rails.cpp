/*
 * Gives the permission rules their JSON form and supplies the patterns blocked from the start.
 */
#include "guard/guard_rails.hpp"

namespace tw::guard {

const char* type_name(PermissionType t) { return t == PermissionType::Permanent ? "Permanent" : "Session"; }

const char* action_name(PermissionAction a) { return a == PermissionAction::Deny ? "Deny" : "Allow"; }

// Unset optionals become null instead of being left out, so a reader finds the same nine keys in
// each record.
void to_json(json& j, const Permission& p) {
  j = json::object();
  j["id"] = p.id;
  j["pattern"] = p.pattern;
  j["tool"] = p.tool ? json(*p.tool) : json(nullptr);
  j["path_pattern"] = p.path_pattern ? json(*p.path_pattern) : json(nullptr);
  j["permission_type"] = type_name(p.permission_type);
  j["action"] = action_name(p.action);
  j["created_at"] = p.created_at;
  j["use_count"] = p.use_count;
  j["last_used"] = p.last_used ? json(*p.last_used) : json(nullptr);
}

// GuardRails fills blocked_patterns from this when it is created, so each instance owns a list it
// can change.
std::vector<std::string> default_blocked_patterns() {
  return {
      "rm -rf /",
      "rm -rf /*",
      "rm -rf ~",
      "git push --force origin main",
      "git push --force origin master",
      "git push -f origin main",
      "DROP DATABASE",
      "DROP TABLE",
      "TRUNCATE TABLE",
      "> /dev/sda",
      "mkfs.",
      "dd if=/dev/zero",
      ":(){:|:&};:",
  };
}

}  // namespace tw::guard
