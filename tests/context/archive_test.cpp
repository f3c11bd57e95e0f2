// The compacting archive: the text rules, the stored row, and what the full
// and project context make of the newest row.
#include <gtest/gtest.h>

#include <regex>

#include "context/archive.hpp"
#include "context_app.hpp"

using tw::json;
using namespace tw::context;

namespace {

// Feeds all contents to one Extraction, so the entry gathers results across messages, as it would
// for a whole conversation.
ArchiveEntry scan(std::initializer_list<std::string> contents) {
  Extraction x;
  for (auto& c : contents) x.scan(c);
  return x.entry;
}

// Builds the text that messagesJson expects: a JSON array of objects, dumped to a string because
// the command parses it itself.
std::string messages(std::initializer_list<std::string> contents) {
  json list = json::array();
  for (auto& c : contents) list.push_back({{"role", "user"}, {"content", c}});
  return list.dump();
}

}  // namespace

TEST(ArchiveRules, DecisionsByTriggerWordAndLineLength) {
  struct Case {
    std::string content;
    std::vector<std::string> decisions;
  } cases[] = {
      {"Entscheidung: wir nehmen SQLite\nDanke", {"Entscheidung: wir nehmen SQLite"}},
      // No trigger in the content: lines with the words count for nothing.
      {"wir nehmen Postgres\nich verwende Rust", {}},
      // 6 bytes too short; the same word padded to 11 bytes counts, trimmed.
      {"Wir nehmen X\nnehmen\n   nehmen  \r\n", {"Wir nehmen X", "nehmen"}},
      {"Ich verwende\n" + std::string(189, 'a') + " verwende", {"Ich verwende"}},  // 198-byte line? no: 198 ok
      {"Ich verwende\n" + std::string(191, 'a') + " verwende", {"Ich verwende"}},  // 200 bytes: skipped
      // Unicode white space is trimmed.
      {"Entscheidung:\u00A0Svelte\u3000", {"Entscheidung:\u00A0Svelte"}},
  };
  // The long line is 189 + 1 + 8 = 198 bytes and still counts, so it is added to the expected list
  // of the fourth case; the fifth case, two bytes longer, gets no such entry.
  cases[3].decisions.push_back(std::string(189, 'a') + " verwende");
  for (auto& c : cases) {
    auto e = scan({c.content});
    std::vector<std::string> got;
    for (auto& d : e.decisions) {
      // The topic is a fixed label and the reason stays unset, whatever the line says; only the
      // decision text varies.
      EXPECT_EQ(d.topic, "Architektur");
      EXPECT_FALSE(d.reason);
      got.push_back(d.decision);
    }
    EXPECT_EQ(got, c.decisions) << c.content;
  }
}

TEST(ArchiveRules, OpenQuestionsAndMentionedFiles) {
  auto e = scan({"TODO\nTODO: x\ntodo: klein\nFIXME bitte\n", "TODO: x"});
  EXPECT_EQ(e.open_questions, (std::vector<std::string>{"TODO: x", "FIXME bitte", "TODO: x"}));

  e = scan({"(docs/a.md) und src/main.rs, dann src/main.rs", "nochmal `src/main.rs` und \"docs/a.md\"",
            "2.0/3.0 README.md a/b " + std::string(97, 'x') + "/.y " + std::string(96, 'x') + "/.y"});
  // Names stand in order of first sight, without duplicates. Brackets, quotes and backticks around
  // a name are removed but a trailing comma is not, so "src/main.rs," and "src/main.rs" count as
  // two. A name needs both a slash and a dot, which lets "2.0/3.0" in and keeps "README.md" and
  // "a/b" out. The length bound lies at 100 bytes: 97 + 3 is dropped, 96 + 3 = 99 is kept.
  EXPECT_EQ(e.mentioned_files, (std::vector<std::string>{"docs/a.md", "src/main.rs,", "src/main.rs", "2.0/3.0",
                                                         std::string(96, 'x') + "/.y"}));
  EXPECT_TRUE(e.key_insights.empty());
  EXPECT_TRUE(e.mentioned_tools.empty());
}

TEST(ArchiveCommands, ExtractStoresOneRowAndTheFullContextShowsIt) {
  twtest::ContextApp s;
  s.set("user_info", "Anna");
  auto entry = s.ok("extract_context_before_compacting",
                    {{"sessionId", "s1"},
                     {"messagesJson", messages({"Entscheidung: wir nehmen SQLite\nDanke",
                                                "(docs/a.md) und src/main.rs, dann src/main.rs\nTODO: x"})}});
  // Pins the order of the keys as well as their names.
  EXPECT_EQ(twtest::keys_of(entry), (std::vector<std::string>{"session_id", "extracted_at", "decisions", "open_questions",
                                                               "key_insights", "mentioned_files", "mentioned_tools"}));
  EXPECT_EQ(entry["decisions"].dump(),
            R"([{"topic":"Architektur","decision":"Entscheidung: wir nehmen SQLite","reason":null}])");
  EXPECT_EQ(entry["mentioned_files"].dump(), R"(["docs/a.md","src/main.rs,","src/main.rs"])");
  // The fraction is optional in the pattern because its digits depend on the clock; the offset
  // must be numeric, so "Z" would fail.
  EXPECT_TRUE(std::regex_match(entry["extracted_at"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?[+-]\d\d:\d\d)")));
  // In SQL, || with a NULL operand gives NULL, so this also proves that the empty lists are stored
  // as "[]".
  EXPECT_EQ(s.text("SELECT open_questions || key_insights || mentioned_tools FROM compacting_archive"), R"(["TODO: x"][][])");

  EXPECT_EQ(s.ok("get_full_context", {{"sessionId", "s1"}}),
            "<critical-context>\n**User:** Anna\n</critical-context>\n\n<project-context>\n**Getroffene Entscheidungen:**"
            "\n\n- Architektur: Entscheidung: wir nehmen SQLite\n\n**Offene TODOs:**\n\n- [ ] TODO: x\n</project-context>");
  // Without a session id no archive row is looked up, and the project block disappears along with
  // its tags.
  EXPECT_EQ(s.ok("get_full_context", {{"sessionId", nullptr}}), "<critical-context>\n**User:** Anna\n</critical-context>");
  EXPECT_EQ(s.ok("get_project_context", {{"sessionId", "s1"}}).dump(),
            R"({"claude_md_summary":null,"decisions":[{"topic":"Architektur","decision":"Entscheidung: wir nehmen SQLite","reason":null}],"open_todos":["TODO: x"],"key_insights":[]})");

  // A message list of no messages still writes a row.
  auto empty = s.ok("extract_context_before_compacting", {{"sessionId", "s2"}, {"messagesJson", " [1, null, {\"content\": 3}] "}});
  // A number, a null and an object whose content is not a string are passed over without an error.
  EXPECT_EQ(empty["decisions"], json::array());
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM compacting_archive WHERE session_id = 's2' AND decisions = '[]'"), 1);
}

TEST(ArchiveCommands, MessageListThatIsNotAnArrayStoresNothing) {
  twtest::ContextApp s;
  struct Case {
    const char* in;
    const char* error;
  } cases[] = {
      {"{\"content\":\"x\"}", "invalid type: map, expected a sequence at line 1 column 1"},
      {"\n  \"text\"", "invalid type: string \"text\", expected a sequence at line 2 column 3"},
      {"[1,\n2", "syntax error while parsing array - unexpected end of input; expected ']' at line 2 column 2"},
      {"kein json", "syntax error while parsing value - invalid literal; last read: 'k' at line 1 column 1"},
      {"[] []", "syntax error while parsing value - unexpected '['; expected end of input at line 1 column 4"},
  };
  for (auto& c : cases) {
    std::string error = s.err("extract_context_before_compacting", {{"sessionId", "s"}, {"messagesJson", c.in}});
    EXPECT_EQ(error, c.error) << c.in;
    // Every refusal must end in a position, whether the text is broken JSON or valid JSON of the
    // wrong type.
    EXPECT_TRUE(std::regex_search(error, std::regex(" at line \\d+ column \\d+$"))) << error;
  }
  std::string deep(600, '[');
  // 512 open brackets are accepted; the 513th is refused, which gives the column in the message.
  EXPECT_EQ(s.err("extract_context_before_compacting", {{"sessionId", "s"}, {"messagesJson", deep}}),
            "recursion limit exceeded at line 1 column 513");
  s.ok("list_sticky_context");  // creates the tables
  // Covers the five cases above and the deep nesting: none of them left a row.
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM compacting_archive"), 0);
}

TEST(ArchiveCommands, NewestRowWinsAndUnreadableColumnsAreEmpty) {
  twtest::ContextApp s;
  s.ok("list_sticky_context");  // creates the tables
  // Row 2 has the latest date but is neither the first nor the last one inserted, so the order of
  // insertion cannot pick it by chance.
  s.exec(
      "INSERT INTO compacting_archive VALUES ('1','s','2026-01-02', '[{\"topic\":\"T\",\"decision\":\"alt\"}]', '[]', '[]', '[]', '[]');"
      "INSERT INTO compacting_archive VALUES ('2','s','2026-01-03', "
      "'[{\"topic\":\"T\",\"decision\":\"d\",\"reason\":\"weil\"},{\"decision\":\"ohne topic\"}]', "
      "'[\"q\"]', '[\"i\"]', NULL, 'kein json');"
      "INSERT INTO compacting_archive VALUES ('3','s','2026-01-01', '[]', '[\"uralt\"]', '[]', '[]', '[]');");
  // One decision without a topic makes the whole decisions column read as empty, including its
  // valid first element. Row 1 does not fill the gap, so "alt" is absent, and the NULL and the
  // broken JSON in the last two columns do no harm.
  EXPECT_EQ(s.ok("get_full_context", {{"sessionId", "s"}}),
            "<project-context>\n**Offene TODOs:**\n\n- [ ] q\n\n**Wichtige Erkenntnisse:**\n\n- i\n</project-context>");
  // With the faulty element gone the same row shows its decision, the reason in parentheses.
  s.exec("UPDATE compacting_archive SET decisions = '[{\"topic\":\"T\",\"decision\":\"d\",\"reason\":\"weil\"}]' WHERE id = '2'");
  auto full = s.ok("get_full_context", {{"sessionId", "s"}}).get<std::string>();
  EXPECT_NE(full.find("- T: d (weil)\n"), std::string::npos) << full;

  // A column that is not text: the archive read fails, the block is left out.
  s.exec("UPDATE compacting_archive SET key_insights = x'00' WHERE id = '2'");
  // Text that fails to parse empties just its own column, but a blob loses the open question "q"
  // too.
  EXPECT_EQ(s.ok("get_full_context", {{"sessionId", "s"}}), "");
  // The project context keeps its shape and answers empty lists rather than an error.
  EXPECT_EQ(s.ok("get_project_context", {{"sessionId", "s"}}).dump(),
            R"({"claude_md_summary":null,"decisions":[],"open_todos":[],"key_insights":[]})");
}

TEST(ArchiveCommands, ContextFailureLog) {
  twtest::ContextApp s;
  EXPECT_TRUE(s.ok("log_context_failure", {{"sessionId", "s"}, {"contextType", "cred"}, {"expected", "DB"}, {"actual", ""}})
                  .is_null());
  // An empty actual is stored as text, not NULL, or the joined result would be NULL; a new failure
  // starts with resolved at 0.
  EXPECT_EQ(s.text("SELECT context_type || '|' || expected || '|' || actual || '|' || resolved FROM context_failures"),
            "cred|DB||0");
  EXPECT_NE(s.err("log_context_failure", {{"sessionId", "s"}, {"contextType", "c"}, {"actual", "a"}})
                .find("missing required key expected"),
            std::string::npos);
  // The trigger forces the insert to fail, and its own message must reach the caller unchanged.
  s.exec("CREATE TRIGGER nein BEFORE INSERT ON context_failures BEGIN SELECT RAISE(ABORT, 'gesperrt'); END");
  EXPECT_EQ(s.err("log_context_failure", {{"sessionId", "s"}, {"contextType", "c"}, {"expected", "e"}, {"actual", "a"}}),
            "gesperrt");
  // The extraction is answered even when its row cannot be written.
  s.exec("CREATE TRIGGER nein2 BEFORE INSERT ON compacting_archive BEGIN SELECT RAISE(ABORT, 'gesperrt'); END");
  auto e = s.ok("extract_context_before_compacting", {{"sessionId", "s"}, {"messagesJson", messages({"TODO: y"})}});
  EXPECT_EQ(e["open_questions"].dump(), R"(["TODO: y"])");
  // Proves that the insert really failed, so the answer above came from the extraction and not
  // from a stored row.
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM compacting_archive"), 0);
}
