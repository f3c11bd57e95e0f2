#pragma once
// The audit log: one row of table `audit_log` per change of the program's
// own configuration, with the texts its two enumerations are sent, stored
// and read back as.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace tw::db {
class Database;
}

namespace tw::audit {

enum class AuditCategory { GuardRail, Pattern, Hook, Skill, Setting, MCP, Memory };
enum class AuditAction { Create, Update, Delete, Enable, Disable };

// The texts the page sends and receives ("guard_rail", "create"); exact.
std::optional<AuditCategory> parse_category(std::string_view sent);
std::optional<AuditAction> parse_action(std::string_view sent);
const char* category_sent(AuditCategory c);
const char* action_sent(AuditAction a);
// The text in the table ("guardrail"; actions as sent).
const char* category_stored(AuditCategory c);
// Reading back never fails: unknown categories are Setting, unknown actions Update.
AuditCategory read_category(std::string_view stored);
AuditAction read_action(std::string_view stored);
// Variant names for the console line ("GuardRail", "Create").
const char* category_name(AuditCategory c);
const char* action_name(AuditAction a);

struct AuditEntry {
  std::string id;
  std::string timestamp;
  AuditCategory category = AuditCategory::Setting;
  AuditAction action = AuditAction::Update;
  std::string item_id;
  std::string item_name;
  json old_value;  // null when absent
  json new_value;
  std::optional<std::string> reason;
  bool auto_corrected = false;
  std::optional<std::string> session_id;
};

struct AuditStats {
  int64_t total = 0;
  int64_t auto_corrected = 0;
  int64_t today = 0;
};

void to_json(json& j, const AuditEntry& e);
void to_json(json& j, const AuditStats& s);

// Stores one entry, with a new id and the current local time when they are
// empty; the caller holds the store's lock. Throws the store's error.
void record_entry(db::Database& db, AuditEntry& e);

// A stored value column: JSON text back to its value; anything that is not
// JSON (or nothing) is null.
json read_stored_value(const std::optional<std::string>& text);

}  // namespace tw::audit
