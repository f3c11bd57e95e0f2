// Memory entries and problem patterns through the launch step.
#include <gtest/gtest.h>

#include "../context/context_app.hpp"
#include "memory/memory_entry.hpp"

using tw::json;

namespace {

// The use count is the largest 32-bit unsigned value, so each round trip also tests the upper end
// of the range. "gestern" shows that last_used is kept as plain text, not parsed as a date.
json entry(const std::string& id, json value, const std::string& category = "Pattern", bool sticky = false,
           bool auto_load = false) {
  return json{{"id", id},         {"category", category},   {"key", "k" + id},       {"value", std::move(value)},
              {"sticky", sticky}, {"auto_load", auto_load}, {"last_used", "gestern"}, {"use_count", 4294967295u}};
}

// The key order matters: a later test compares the dumped text of this object with the reply of
// detect_issue.
json pattern(const std::string& id, const std::string& trigger) {
  return json{{"id", id},           {"name", "N" + id},     {"description", "D"}, {"trigger", trigger},
              {"old_approach", "a"}, {"new_approach", "b"}, {"reason", "r"},      {"occurrence_count", 1},
              {"auto_corrected", false}, {"created_at", "c"}, {"updated_at", "u"}};
}

// The order of the list is kept, so comparing the result checks sorting as well as content.
std::vector<std::string> ids(const json& list) {
  std::vector<std::string> out;
  for (auto& e : list) out.push_back(e["id"]);
  return out;
}

}  // namespace

TEST(MemoryEntries, ValuesAreStoredCompactWithSortedKeys) {
  twtest::ContextApp s;
  s.ok("save_memory_entry", {{"entry", entry("1", json::parse(R"({"b":[2,{"d":1,"c":0}],"a":"ü"})"), "Skill")}});
  // Reading the column directly shows the stored form: sorting reaches the object nested inside
  // the array, while the array itself keeps its order.
  EXPECT_EQ(s.text("SELECT value FROM memory"), R"({"a":"ü","b":[2,{"c":0,"d":1}]})");
  auto list = s.ok("list_memory_entries");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].dump(), R"({"id":"1","category":"Skill","key":"k1","value":{"a":"ü","b":[2,{"c":0,"d":1}]},)"
                            R"("sticky":false,"auto_load":false,"last_used":"gestern","use_count":4294967295})");

  // What other writers may have left in the columns.
  struct Case {
    const char* category;
    const char* value;
    // Text that parses as JSON is decoded, so " 42 " becomes a number and "\"42\"" a string. Text
    // that does not parse, such as "[1,", is returned unchanged as a string.
    json read_as;
    // Names match with exact case. Unknown ones, such as "hook", read as "Pattern" instead of
    // failing.
    const char* read_category;
  } cases[] = {
      {"hook", "plain word", "plain word", "Pattern"},
      {"GuardRail", " 42 ", 42, "GuardRail"},
      {"", "\"42\"", "42", "Pattern"},
      {"Critical", "{\"z\":1,\"a\":2}", json::parse(R"({"a":2,"z":1})"), "Critical"},
      {"Hook", "[1,", "[1,", "Hook"},
      {"GUARDRAIL", "null", nullptr, "Pattern"},
  };
  // The table must be empty so that row i of the list belongs to case i.
  s.exec("DELETE FROM memory");
  for (auto& c : cases) {
    // Direct SQL gets around the argument checks of save_memory_entry, which would refuse these
    // categories. The value doubles as the id, so a new case needs a value of its own.
    auto st = s.shared->lock()->prepare(
        "INSERT INTO memory (id, category, key, value, sticky, auto_load, use_count) VALUES (?1, ?2, 'k', ?3, 2, 0, 0)");
    st.bind(1, std::string(c.value)).bind(2, c.category).bind(3, c.value).run();
  }
  list = s.ok("list_memory_entries");
  ASSERT_EQ(list.size(), std::size(cases));
  for (size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i]["value"], cases[i].read_as) << cases[i].value;
    EXPECT_EQ(list[i]["category"], cases[i].read_category) << cases[i].category;
    EXPECT_EQ(list[i]["sticky"], true);  // 2 reads as sticky
  }
}

TEST(MemoryEntries, ArgumentsAreCheckedBeforeAnythingRuns) {
  twtest::ContextApp s;
  auto bad = [&](json e) { return s.err("save_memory_entry", {{"entry", e}}); };
  // Saving is stricter than reading: an unknown category in an argument is an error, while in a
  // stored row it falls back to "Pattern".
  EXPECT_EQ(bad(entry("1", 1, "critical")),
            "invalid args `entry` for command `save_memory_entry`: unknown variant `critical`, expected one of "
            "`Critical`, `Pattern`, `Preference`, `GuardRail`, `Hook`, `Skill`");
  auto e = entry("1", 1);
  e["sticky"] = 1;
  EXPECT_NE(bad(e).find("expected a boolean"), std::string::npos);
  e = entry("1", 1);
  // 2^32 is one more than the largest count that fits.
  e["use_count"] = 4294967296LL;
  EXPECT_NE(bad(e).find("expected u32"), std::string::npos);
  e = entry("1", 1);
  e.erase("value");
  EXPECT_NE(bad(e).find("missing field `value`"), std::string::npos);
  // None of the refused calls may have left a row behind.
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM memory"), 0);
  // A null value and a missing last_used are fine.
  e = entry("1", nullptr);
  e.erase("last_used");
  s.ok("save_memory_entry", {{"entry", e}});
  // A JSON null is stored as the text "null". An SQL NULL would turn the whole concatenation into
  // NULL, so the left side proves that it is text; IFNULL makes the missing last_used visible.
  EXPECT_EQ(s.text("SELECT value || '|' || IFNULL(last_used, 'NULL') FROM memory"), "null|NULL");
}

TEST(MemoryEntries, ReplacingMovesToTheEndAndFiltersKeepTheOrder) {
  twtest::ContextApp s;
  s.ok("save_memory_entry", {{"entry", entry("a", 1, "Critical", true, true)}});
  s.ok("save_memory_entry", {{"entry", entry("b", 2, "Hook", false, true)}});
  s.ok("save_memory_entry", {{"entry", entry("c", 3, "Hook", true, false)}});
  auto again = entry("a", "neu", "Critical", true, true);
  // Leaving out last_used shows that saving replaces the whole row: the earlier "gestern" is gone
  // afterwards and not carried over.
  again.erase("last_used");
  s.ok("save_memory_entry", {{"entry", again}});
  auto list = s.ok("list_memory_entries");
  EXPECT_EQ(ids(list), (std::vector<std::string>{"b", "c", "a"}));
  EXPECT_TRUE(list[2]["last_used"].is_null());
  EXPECT_EQ(ids(s.ok("get_autoload_memory")), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(ids(s.ok("get_sticky_memory_entries")), (std::vector<std::string>{"c", "a"}));
  auto summary = s.ok("load_memory");
  EXPECT_EQ(twtest::keys_of(summary), (std::vector<std::string>{"total", "sticky", "by_category"}));
  EXPECT_EQ(summary["total"], 3);
  EXPECT_EQ(summary["sticky"], 2);
  EXPECT_EQ(summary["by_category"], json({{"Hook", 2}, {"Critical", 1}}));
  s.ok("delete_memory_entry", {{"id", "b"}});
  // Deleting an unknown id succeeds and changes nothing.
  s.ok("delete_memory_entry", {{"id", "gibt-es-nicht"}});
  EXPECT_EQ(ids(s.ok("list_memory_entries")), (std::vector<std::string>{"c", "a"}));
}

TEST(MemoryEntries, OneBrokenRowFailsEveryRead) {
  twtest::ContextApp s;
  EXPECT_EQ(s.ok("load_memory").dump(), R"({"total":0,"sticky":0,"by_category":{}})");
  s.ok("save_memory_entry", {{"entry", entry("a", 1)}});
  // Each statement repairs the column broken before it, so one fault is present at a time: a
  // negative count, then a NULL flag, then a blob as value.
  for (auto* bad : {"UPDATE memory SET use_count = -1", "UPDATE memory SET use_count = 0, sticky = NULL",
                    "UPDATE memory SET sticky = 0, value = x'31'"}) {
    s.exec(bad);
    // The row has auto_load false, yet get_autoload_memory must fail too, so a broken row is not
    // passed over just because the filter would leave it out.
    for (auto* cmd : {"list_memory_entries", "get_autoload_memory", "get_sticky_memory_entries", "load_memory"}) {
      auto r = s.call(cmd);
      EXPECT_FALSE(r.ok) << cmd << " after " << bad;
    }
  }
  // The index counts from 0: id, category, key, value. The blob from the last statement is still
  // in place.
  EXPECT_EQ(s.err("list_memory_entries"), "Invalid column type Blob at index: 3, name: value");
}

TEST(Patterns, FirstMatchingTriggerInStorageOrder) {
  twtest::ContextApp s;
  auto detect = [&](const std::string& message) {
    return s.ok("detect_issue", {{"errorMessage", message}, {"context", "Bash"}});
  };
  EXPECT_TRUE(detect("irgendwas").is_null());
  // Blank triggers would match everything and hide every later pattern.
  s.ok("save_pattern", {{"pattern", pattern("leer", "")}});
  // The second blank trigger holds a space and a no-break space, so blank covers Unicode white
  // space and not just the empty text.
  s.ok("save_pattern", {{"pattern", pattern("blank", " \u00A0")}});
  s.ok("save_pattern", {{"pattern", pattern("enoent", "ENOENT")}});
  s.ok("save_pattern", {{"pattern", pattern("umlaut", "Ä")}});
  // The capital "ẞ" lower-cases to "ß", not to "ss". The trigger therefore finds "straße" but not
  // "strasse".
  s.ok("save_pattern", {{"pattern", pattern("scharf", "STRAẞE")}});
  struct Case {
    std::string message;
    // A null id stands for no match. The row with 300 leading letters checks that a trigger is
    // also found far into a long message.
    json id;
  } cases[] = {
      {"open failed: enoent (no such file)", "enoent"},
      {"Fehler: ärger", "umlaut"},
      {"in der strasse", nullptr},
      {"in der straße", "scharf"},
      {std::string(300, 'x') + "ENOENT", "enoent"},
      {"alles gut", nullptr},
  };
  for (auto& c : cases) {
    auto r = detect(c.message);
    EXPECT_EQ(r.is_null() ? json(nullptr) : r["id"], c.id) << c.message;
  }
  // Both triggers occur in this message, and "enoent" wins because it was saved earlier.
  auto found = detect("ENOENT und Ä");
  EXPECT_EQ(found.dump(), pattern("enoent", "ENOENT").dump());  // stored case, all eleven fields
  // Saving the winner again moves it behind the other.
  s.ok("save_pattern", {{"pattern", pattern("enoent", "ENOENT")}});
  EXPECT_EQ(detect("ENOENT und Ä")["id"], "umlaut");
  // Saving "enoent" again replaced its row, and the two blank patterns are stored although they
  // never match.
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM patterns"), 5);
}

TEST(Patterns, ArgumentsAndBrokenRows) {
  twtest::ContextApp s;
  auto p = pattern("x", "t");
  p["description"] = nullptr;
  EXPECT_NE(s.err("save_pattern", {{"pattern", p}}).find("invalid args `pattern`"), std::string::npos);
  p = pattern("x", "t");
  p["auto_corrected"] = 1;
  EXPECT_NE(s.err("save_pattern", {{"pattern", p}}).find("expected a boolean"), std::string::npos);
  // The context is required even though the error message alone is given here.
  EXPECT_NE(s.err("detect_issue", {{"errorMessage", "e"}}).find("missing required key context"), std::string::npos);
  s.ok("save_pattern", {{"pattern", pattern("x", "t")}});
  // The count is broken behind the command's back, since saving checks its arguments. The error
  // names the column by its index, counted from 0.
  s.exec("UPDATE patterns SET occurrence_count = -1");
  EXPECT_EQ(s.err("detect_issue", {{"errorMessage", "t"}, {"context", "c"}}), "Integer -1 out of range at index 7");
  // The count is set back to 1 so that the trigger is the one fault left. A NULL trigger is an
  // error, unlike a blank one, which is skipped.
  s.exec("UPDATE patterns SET occurrence_count = 1, trigger_text = NULL");
  EXPECT_EQ(s.err("detect_issue", {{"errorMessage", "t"}, {"context", "c"}}),
            "Invalid column type Null at index: 3, name: trigger_text");
}
