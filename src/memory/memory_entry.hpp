#pragma once
// Persistent memory entries: keyed facts, preferences, rules, hooks and
// skills kept across conversations in table `memory`.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace tw::memory {

enum class MemoryCategory { Critical, Pattern, Preference, GuardRail, Hook, Skill };

const char* category_name(MemoryCategory c);
// The stored column: the six names exactly; any other text is Pattern.
MemoryCategory category_from_column(std::string_view text);

struct MemoryEntry {
  std::string id;
  MemoryCategory category = MemoryCategory::Pattern;
  std::string key;
  json value;
  bool sticky = false;
  bool auto_load = false;
  std::optional<std::string> last_used;
  uint32_t use_count = 0;
};

void to_json(json& j, const MemoryEntry& e);
// The argument form; throws tw::ConvertError (a category outside the six
// names the six).
void from_arg(const json& v, MemoryEntry& e);
void from_arg(const json& v, MemoryCategory& c);

// A free-form value with the members of every object in ascending byte
// order of their keys.
json sorted_value(const json& v);
// Its compact text (what the `value` column holds).
std::string compact_json(const json& v);
// The `value` column read back: one JSON document (white space around it
// allowed), otherwise the text itself as a JSON string.
json value_from_column(std::string_view text);

}  // namespace tw::memory
