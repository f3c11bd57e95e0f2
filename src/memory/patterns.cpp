/*
 * Stores problem patterns and finds the one that fits an error message. `save_pattern` writes a
 * row, `list_patterns` loads them all, and `find_pattern` searches that list in memory without
 * touching the database. The trigger text is called `trigger` in JSON but `trigger_text` in the
 * table.
 */
#include "memory/patterns.hpp"

#include <limits>

#include "common/args.hpp"
#include "common/unicode.hpp"

namespace tw::memory {

void to_json(json& j, const Pattern& p) {
  j = json::object();
  j["id"] = p.id;
  j["name"] = p.name;
  j["description"] = p.description;
  j["trigger"] = p.trigger;
  j["old_approach"] = p.old_approach;
  j["new_approach"] = p.new_approach;
  j["reason"] = p.reason;
  j["occurrence_count"] = p.occurrence_count;
  j["auto_corrected"] = p.auto_corrected;
  j["created_at"] = p.created_at;
  j["updated_at"] = p.updated_at;
}

// All eleven fields are required, the timestamps and the count included; the defaults in the
// struct do not stand in for a missing one. The fields are filled in turn, so `p` may be partly
// set when a later one throws.
void from_arg(const json& v, Pattern& p) {
  need_record(v, "Pattern");
  p.id = required_field<std::string>(v, "id");
  p.name = required_field<std::string>(v, "name");
  p.description = required_field<std::string>(v, "description");
  p.trigger = required_field<std::string>(v, "trigger");
  p.old_approach = required_field<std::string>(v, "old_approach");
  p.new_approach = required_field<std::string>(v, "new_approach");
  p.reason = required_field<std::string>(v, "reason");
  p.occurrence_count = required_field<uint32_t>(v, "occurrence_count");
  p.auto_corrected = required_field<bool>(v, "auto_corrected");
  p.created_at = required_field<std::string>(v, "created_at");
  p.updated_at = required_field<std::string>(v, "updated_at");
}

void save_pattern(db::Database& db, const Pattern& p) {
  auto st = db.prepare(
      "INSERT OR REPLACE INTO patterns (id, name, description, trigger_text, old_approach, new_approach, reason, "
      "occurrence_count, auto_corrected, created_at, updated_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)");
  // The numbers follow the column list above, so a new column means changing the list, the
  // placeholders and the binds together.
  st.bind(1, p.id).bind(2, p.name).bind(3, p.description).bind(4, p.trigger).bind(5, p.old_approach);
  st.bind(6, p.new_approach).bind(7, p.reason).bind(8, static_cast<int64_t>(p.occurrence_count));
  st.bind(9, p.auto_corrected ? 1 : 0).bind(10, p.created_at).bind(11, p.updated_at);
  st.run();
}

std::vector<Pattern> list_patterns(db::Database& db) {
  // There is no ORDER BY, and `find_pattern` returns the first hit, so the row order decides which
  // of several matching patterns wins.
  auto st = db.prepare(
      "SELECT id, name, description, trigger_text, old_approach, new_approach, reason, occurrence_count, "
      "auto_corrected, created_at, updated_at FROM patterns");
  std::vector<Pattern> out;
  while (st.step()) {
    Pattern p;
    p.id = st.text(0);
    p.name = st.text(1);
    p.description = st.text(2);
    p.trigger = st.text(3);
    p.old_approach = st.text(4);
    p.new_approach = st.text(5);
    p.reason = st.text(6);
    int64_t count = st.i64(7);
    // Checked before narrowing: 4294967296 would otherwise turn into 0.
    if (count < 0 || count > std::numeric_limits<uint32_t>::max())
      throw db::DbError(fmt::format("Integer {} out of range at index {}", count, 7));
    p.occurrence_count = static_cast<uint32_t>(count);
    p.auto_corrected = st.i32(8) != 0;
    p.created_at = st.text(9);
    p.updated_at = st.text(10);
    out.push_back(std::move(p));
  }
  return out;
}

std::optional<Pattern> find_pattern(const std::vector<Pattern>& patterns, std::string_view error_message) {
  // Lowered once, ahead of the loop, as it is compared with every trigger.
  std::string message = unicode::to_lower(error_message);
  for (auto& p : patterns) {
    if (unicode::trim(p.trigger).empty()) continue;
    // The trim above only tests for blank triggers; the search uses the trigger with its spaces.
    // "Permission Denied" is found in "bash: permission denied", but " EOF" is not found in "EOF
    // reached", where no space comes first.
    if (message.find(unicode::to_lower(p.trigger)) != std::string::npos) return p;
  }
  return std::nullopt;
}

}  // namespace tw::memory
