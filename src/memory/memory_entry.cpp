/*
 * Converts memory entries between the JSON argument, the table row and the JSON reply, and reads
 * the whole table. An argument is read strictly and an unknown category throws, while a stored row
 * with an unknown category becomes Pattern. Both ways in pass the free-form value through
 * `sorted_value`, so equal objects end up with the same member order.
 */
#include "memory/memory_entry.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include "common/args.hpp"
#include "common/json_read.hpp"
#include "db/database.hpp"

namespace tw::memory {

namespace {

// The order must match the enumerators of MemoryCategory: their numbers index this array, and the
// two lookup loops cast the index back. GuardRail is 3 and sits at index 3. A new category also
// needs the loops' bound of 6 and the text below changed.
constexpr const char* kNames[] = {"Critical", "Pattern", "Preference", "GuardRail", "Hook", "Skill"};
constexpr const char* kExpectedNames = "one of `Critical`, `Pattern`, `Preference`, `GuardRail`, `Hook`, `Skill`";

}  // namespace

const char* category_name(MemoryCategory c) { return kNames[static_cast<int>(c)]; }

MemoryCategory category_from_column(std::string_view text) {
  for (int i = 0; i < 6; ++i)
    if (text == kNames[i]) return static_cast<MemoryCategory>(i);
  return MemoryCategory::Pattern;
}

void from_arg(const json& v, MemoryCategory& c) {
  if (!v.is_string()) conversion_failed(v, kExpectedNames);
  auto text = v.get<std::string>();
  for (int i = 0; i < 6; ++i)
    if (text == kNames[i]) {
      c = static_cast<MemoryCategory>(i);
      return;
    }
  throw ConvertError{fmt::format("unknown variant `{}`, expected {}", text, kExpectedNames)};
}

void to_json(json& j, const MemoryEntry& e) {
  j = json::object();
  j["id"] = e.id;
  j["category"] = category_name(e.category);
  j["key"] = e.key;
  j["value"] = e.value;
  j["sticky"] = e.sticky;
  j["auto_load"] = e.auto_load;
  // An absent time is written as null, so the key is present in every reply.
  j["last_used"] = e.last_used ? json(*e.last_used) : json(nullptr);
  j["use_count"] = e.use_count;
}

void from_arg(const json& v, MemoryEntry& e) {
  need_record(v, "MemoryEntry");
  e.id = required_field<std::string>(v, "id");
  e.category = required_field<MemoryCategory>(v, "category");
  e.key = required_field<std::string>(v, "key");
  e.value = sorted_value(record_field(v, "value"));
  e.sticky = required_field<bool>(v, "sticky");
  e.auto_load = required_field<bool>(v, "auto_load");
  e.last_used = optional_field<std::string>(v, "last_used");
  e.use_count = required_field<uint32_t>(v, "use_count");
}

json sorted_value(const json& v) {
  if (v.is_object()) {
    // Only the keys are copied; the values stay in `v` and are reached by pointer, which holds
    // because `v` is not changed during the call. {"b": 1, "a": {"d": 2, "c": 3}} becomes {"a":
    // {"c": 3, "d": 2}, "b": 1}.
    std::vector<std::pair<std::string, const json*>> members;
    for (auto it = v.begin(); it != v.end(); ++it) members.emplace_back(it.key(), &it.value());
    std::stable_sort(members.begin(), members.end(), [](auto& a, auto& b) { return a.first < b.first; });
    json out = json::object();
    for (auto& [k, m] : members) out[k] = sorted_value(*m);
    return out;
  }
  // Elements keep their positions, since array order carries meaning; only objects inside them are
  // reordered.
  if (v.is_array()) {
    json out = json::array();
    for (auto& e : v) out.push_back(sorted_value(e));
    return out;
  }
  return v;
}

// The -1 puts everything on one line. Invalid UTF-8 is replaced by U+FFFD; with the library's
// default handler `dump` would throw.
std::string compact_json(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

json value_from_column(std::string_view text) {
  auto r = read_json(text);
  // The text 42 comes back as a number, while hello is not JSON and comes back as the string
  // "hello".
  if (r.value) return sorted_value(*r.value);
  return json(std::string(text));
}

}  // namespace tw::memory

namespace tw::db {

std::vector<memory::MemoryEntry> Database::list_memory_entries() {
  auto st = prepare("SELECT id, category, key, value, sticky, auto_load, last_used, use_count FROM memory");
  std::vector<memory::MemoryEntry> out;
  while (st.step()) {
    memory::MemoryEntry e;
    e.id = st.text(0);
    e.category = memory::category_from_column(st.text(1));
    e.key = st.text(2);
    e.value = memory::value_from_column(st.text(3));
    e.sticky = st.i32(4) != 0;
    e.auto_load = st.i32(5) != 0;
    e.last_used = st.opt_text(6);
    int64_t uses = st.i64(7);
    // Checked before the cast, which would turn -1 into 4294967295. One such row fails the whole
    // list.
    if (uses < 0 || uses > std::numeric_limits<uint32_t>::max())
      throw DbError(fmt::format("Integer {} out of range at index {}", uses, 7));
    e.use_count = static_cast<uint32_t>(uses);
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace tw::db
