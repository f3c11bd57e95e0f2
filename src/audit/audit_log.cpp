#include "audit/audit_log.hpp"

#include <array>

namespace tw::audit {

namespace {

struct CategoryInfo {
  AuditCategory category;
  const char* sent;
  const char* stored;
  const char* name;
};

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
  if (stored == "guard_rail") return AuditCategory::GuardRail;
  for (auto& c : kCategories)
    if (stored == c.stored) return c.category;
  return AuditCategory::Setting;
}

AuditAction read_action(std::string_view stored) { return parse_action(stored).value_or(AuditAction::Update); }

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

}  // namespace tw::audit
