#pragma once
// Problem patterns: a trigger text that identifies a known problem in an
// error message, and the approach that solves it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "db/database.hpp"

namespace tw::memory {

struct Pattern {
  std::string id;
  std::string name;
  std::string description;
  std::string trigger;  // column trigger_text
  std::string old_approach;
  std::string new_approach;
  std::string reason;
  uint32_t occurrence_count = 1;
  bool auto_corrected = false;
  std::string created_at;
  std::string updated_at;
};

void to_json(json& j, const Pattern& p);
void from_arg(const json& v, Pattern& p);  // throws tw::ConvertError

// Inserts or replaces the pattern by id (it moves to the end of the storage order).
void save_pattern(db::Database& db, const Pattern& p);
// Every pattern in storage order; one unreadable row fails the read.
std::vector<Pattern> list_patterns(db::Database& db);
// The first pattern whose trigger occurs in the error message, both lowered
// by the full Unicode mapping. Triggers that are empty or only white space
// are passed over: they would match every message.
std::optional<Pattern> find_pattern(const std::vector<Pattern>& patterns, std::string_view error_message);

}  // namespace tw::memory
