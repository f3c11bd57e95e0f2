#pragma once
// Guard-rail state: permission rules and the blocked command patterns.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"

namespace tw::guard {

enum class PermissionType { Permanent, Session };
enum class PermissionAction { Allow, Deny };

struct Permission {
  std::string id;
  std::string pattern;
  std::optional<std::string> tool;
  std::optional<std::string> path_pattern;
  PermissionType permission_type = PermissionType::Session;
  PermissionAction action = PermissionAction::Allow;
  std::string created_at;
  int32_t use_count = 0;
  std::optional<std::string> last_used;
};

// JSON forms: the variant names ("Permanent", "Allow"); records in field order.
const char* type_name(PermissionType t);
const char* action_name(PermissionAction a);
void to_json(json& j, const Permission& p);

std::vector<std::string> default_blocked_patterns();

struct GuardRails {
  std::vector<Permission> permanent_permissions;
  std::vector<Permission> session_permissions;
  std::vector<std::string> blocked_patterns = default_blocked_patterns();

  // Files a rule at the end of the permanent or the session list by its type.
  void file(Permission p) {
    if (p.permission_type == PermissionType::Permanent) permanent_permissions.push_back(std::move(p));
    else session_permissions.push_back(std::move(p));
  }
};

}  // namespace tw::guard
