/*
 * Translates audit entries between enumerations, the page's JSON and table rows, with the texts
 * kept in two constant tables. Words from the page are parsed strictly and give no value when
 * unknown, while the read functions put a default in place of stored text they cannot interpret.
 * record_entry is the writing end and turns an entry into one row.
 */
#include "audit/audit_log.hpp"

#include <array>

#include "common/ids.hpp"
#include "common/time.hpp"
#include "db/database.hpp"

namespace tw::audit {

namespace {

// The sent and stored texts differ only for GuardRail, "guard_rail" against "guardrail", so the
// two must not be swapped.
struct CategoryInfo {
  AuditCategory category;
  const char* sent;
  const char* stored;
  const char* name;
};

// Rows must follow the order of the enumeration, because info() uses the enumerator's value as the
// index: GuardRail is 0, Memory is 6. The same holds for kActions.
constexpr std::array<CategoryInfo, 7> kCategories = {{
    {AuditCategory::GuardRail, "guard_rail", "guardrail", "GuardRail"},
    {AuditCategory::Pattern, "pattern", "pattern", "Pattern"},
    {AuditCategory::Hook, "hook", "hook", "Hook"},
    {AuditCategory::Skill, "skill", "skill", "Skill"},
    {AuditCategory::Setting, "setting", "setting", "Setting"},
    {AuditCategory::MCP, "mcp", "mcp", "MCP"},
    {AuditCategory::Memory, "memory", "memory", "Memory"},
}};

struct ActionInfo {
  AuditAction action;
  const char* text;
  const char* name;
};

constexpr std::array<ActionInfo, 5> kActions = {{
    {AuditAction::Create, "create", "Create"},
    {AuditAction::Update, "update", "Update"},
    {AuditAction::Delete, "delete", "Delete"},
    {AuditAction::Enable, "enable", "Enable"},
    {AuditAction::Disable, "disable", "Disable"},
}};

const CategoryInfo& info(AuditCategory c) { return kCategories[static_cast<size_t>(c)]; }
const ActionInfo& info(AuditAction a) { return kActions[static_cast<size_t>(a)]; }

}  // namespace

std::optional<AuditCategory> parse_category(std::string_view sent) {
  for (auto& c : kCategories)
    if (sent == c.sent) return c.category;
  return std::nullopt;
}

std::optional<AuditAction> parse_action(std::string_view sent) {
  for (auto& a : kActions)
    if (sent == a.text) return a.action;
  return std::nullopt;
}

const char* category_sent(AuditCategory c) { return info(c).sent; }
const char* action_sent(AuditAction a) { return info(a).text; }
const char* category_stored(AuditCategory c) { return info(c).stored; }
const char* category_name(AuditCategory c) { return info(c).name; }
const char* action_name(AuditAction a) { return info(a).name; }

AuditCategory read_category(std::string_view stored) {
  // The loop knows only the stored spelling "guardrail"; without this line a row with the sent
  // spelling would read as Setting.
  if (stored == "guard_rail") return AuditCategory::GuardRail;
  for (auto& c : kCategories)
    if (stored == c.stored) return c.category;
  return AuditCategory::Setting;
}

// Actions are stored as they are sent, so the strict parser serves here too.
AuditAction read_action(std::string_view stored) { return parse_action(stored).value_or(AuditAction::Update); }

// No value, a stored JSON null and unreadable text all come back as null, so a caller cannot tell
// them apart.
json read_stored_value(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  try {
    return parse_json(*text);
  } catch (const JsonError&) {
    return nullptr;
  }
}

void to_json(json& j, const AuditEntry& e) {
  j = json::object();
  j["id"] = e.id;
  j["timestamp"] = e.timestamp;
  j["category"] = category_sent(e.category);
  j["action"] = action_sent(e.action);
  j["item_id"] = e.item_id;
  j["item_name"] = e.item_name;
  j["old_value"] = e.old_value;
  j["new_value"] = e.new_value;
  j["reason"] = or_null(e.reason);
  j["auto_corrected"] = e.auto_corrected;
  j["session_id"] = or_null(e.session_id);
}

void to_json(json& j, const AuditStats& s) {
  j = json::object();
  j["total"] = s.total;
  j["auto_corrected"] = s.auto_corrected;
  j["today"] = s.today;
}

namespace {

std::optional<std::string> compact(const json& v) {
  // Null is passed on as no value instead of the text "null"; read_stored_value turns either back
  // into null.
  if (v.is_null()) return std::nullopt;
  // The -1 keeps the text on one line, and `replace` writes invalid UTF-8 as U+FFFD where the
  // default handler would throw and the entry would be lost.
  return v.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

// Fills the missing id and timestamp into `e` itself, so the caller sees them afterwards.
void record_entry(db::Database& db, AuditEntry& e) {
  if (e.id.empty()) e.id = uuid_v4();
  if (e.timestamp.empty()) e.timestamp = timefmt::now_local();
  auto st = db.prepare(
      "INSERT INTO audit_log (id, timestamp, category, action, item_id, item_name, old_value, new_value, "
      "reason, auto_corrected, session_id)\n             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)");
  st.bind(1, e.id).bind(2, e.timestamp).bind(3, category_stored(e.category)).bind(4, action_sent(e.action));
  st.bind(5, e.item_id).bind(6, e.item_name).bind(7, compact(e.old_value)).bind(8, compact(e.new_value));
  st.bind(9, e.reason).bind(10, int64_t{e.auto_corrected ? 1 : 0}).bind(11, e.session_id).run();
}

}  // namespace tw::audit
