// The knowledge commands, error patterns and the three hint builders against
// the private MariaDB server.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <set>
#include <thread>

#include "common/errors.hpp"
#include "knowledge/hints.hpp"
#include "knowledge/store.hpp"
#include "private_server.hpp"

using namespace tw::knowledge;
using twtest::ServerTest;
using twtest::ids_in;
using Clock = std::chrono::steady_clock;

namespace {

// More repetitions raise the word's frequency in a row and with it the full-text relevance, which
// is how the tests put rows in a known order.
std::string repeat(const std::string& word, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += word + " ";
  return s;
}

// Rows that share no word with the tests' queries, so that relevance has a
// realistic document count behind it.
void seed_fillers(twtest::PrivateServer& s, int n = 40) {
  // InnoDB weighs a word by the logarithm of all rows over the rows that hold it. Without these
  // fillers a word found in nearly all rows would score close to zero.
  for (int i = 0; i < n; ++i)
    s.add("notiz", "Füllzeile " + std::to_string(i), "Ablage ohne Bezug Nummer x" + std::to_string(i) + "y");
}

// An empty answer means that nothing was thrown. Exceptions of other types pass through and fail
// the test.
std::string command_error(const std::function<void()>& f) {
  try {
    f();
  } catch (const tw::CommandError& e) {
    return e.what();
  }
  return "";
}

struct Captured {
  std::string out;
  HintsOutcome result;
};
// Standard output captured for as long as it lives: a call that throws
// (a server that went away) ends the capture too, so the failure is printed
// and the next capture can start.
class StdoutCapture {
 public:
  StdoutCapture() { testing::internal::CaptureStdout(); }
  ~StdoutCapture() {
    // gtest allows one capture of standard output at a time, so an open one would break the next
    // test that captures.
    if (!taken_) testing::internal::GetCapturedStdout();
  }
  std::string take() {
    taken_ = true;
    return testing::internal::GetCapturedStdout();
  }

 private:
  bool taken_ = false;
};

template <typename F>
Captured capture(F&& f) {
  StdoutCapture out;
  // The call must be finished before take() ends the capture, so its result is kept in a variable
  // first.
  HintsOutcome r = f();
  return {out.take(), r};
}

bool has(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

class Knowledge : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    if (!server) return;  // the failure is reported; nothing to set up
    server->reset_table();
    // The session topic and the cache belong to the process and outlive a test. As the ids start
    // at 1 again, ids marked as shown by an earlier test would hide rows of this one.
    reset_session_topic();
    hints_cache().clear();
  }
};

}  // namespace

TEST_F(Knowledge, SaveGetAndSearchOrder) {
  seed_fillers(*server);
  NewKnowledge n{"pattern", "Gespeichert", "quasar eintrag", std::nullopt, std::nullopt, std::nullopt};
  int64_t id = save_knowledge(n);
  auto e = get_knowledge(id);
  ASSERT_TRUE(e);
  auto j = to_json(*e);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // The comparison includes the order of the keys, so moving a field in to_json() breaks it as
  // well as renaming one.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "category", "title", "content", "tags", "priority", "status",
                                            "related_ids", "source", "created_at", "updated_at"}));
  EXPECT_EQ(j["priority"], 2);
  EXPECT_TRUE(j["tags"].is_null());
  EXPECT_EQ(j["status"], "active");
  EXPECT_TRUE(j["related_ids"].is_null());
  EXPECT_TRUE(std::regex_match(e->created_at, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"))) << e->created_at;
  EXPECT_FALSE(get_knowledge(id + 1000));

  // Priority first, then use, then relevance; inactive rows never.
  int64_t low_prio_hi_rel = server->add("pattern", "a", repeat("nebula", 5), std::nullopt, 1);
  int64_t used = server->add("pattern", "b", "nebula", std::nullopt, 2, "active", 5);
  int64_t closer = server->add("pattern", "c", repeat("nebula", 3), std::nullopt, 2);
  int64_t plain = server->add("pattern", "d", "nebula einmal", std::nullopt, 2);
  int64_t top = server->add("setup", "e", "nebula", std::nullopt, 3);
  int64_t inactive = server->add("pattern", "f", repeat("nebula", 9), std::nullopt, 4, "archived");
  int64_t empty_cat = server->add("", "g", "nebula", std::nullopt, 0);

  StdoutCapture search_out;
  auto hits = search_knowledge("nebula", std::nullopt, 20);
  EXPECT_TRUE(has(search_out.take(), "🔍 Wissensbasis-Suche 'nebula': 6 Treffer"));
  std::vector<int64_t> order;
  for (auto& h : hits) order.push_back(h.entry.id);
  // Priority 3 comes first. The three rows of priority 2 follow: the one used 5 times, then the
  // word three times before the word once. The row with five repetitions is the most relevant but
  // has priority 1, and the empty category has 0.
  EXPECT_EQ(order, (std::vector<int64_t>{top, used, closer, plain, low_prio_hi_rel, empty_cat}));
  EXPECT_GT(hits[2].relevance, hits[3].relevance);
  EXPECT_EQ(std::count(order.begin(), order.end(), inactive), 0);
  EXPECT_EQ(get_knowledge(inactive)->status, "archived");  // by id, status does not matter

  EXPECT_TRUE(search_knowledge("nebula", std::nullopt, 0).empty());
  EXPECT_TRUE(search_knowledge("nebula", "gibtsnicht", 20).empty());
  EXPECT_TRUE(search_knowledge("wortdasnirgendssteht", std::nullopt, 20).empty());
  // An empty category is a filter like any other and matches only rows whose category is empty;
  // nullopt is what turns the filter off.
  auto blank = search_knowledge("nebula", "", 20);
  ASSERT_EQ(blank.size(), 1u);
  EXPECT_EQ(blank[0].entry.id, empty_cat);
  // Four active rows in this category hold the word, so the 2 comes from the limit.
  EXPECT_EQ(search_knowledge("nebula", "pattern", 2).size(), 2u);
}

TEST_F(Knowledge, RecentCategoriesHitsAndCount) {
  // Eight rows go to pattern and four to setup. The priorities run 0, 1, 2 in turn, which gives
  // four rows of each.
  for (int i = 0; i < 12; ++i) server->add(i < 8 ? "pattern" : "setup", "r" + std::to_string(i), "x", std::nullopt, i % 3);
  server->add("alt", "weg", "x", std::nullopt, 4, "inactive");
  // One minute per id gives each row a time of its own, so the order within a priority is fixed.
  // The texts compare like the times, since the format puts the year first.
  server->exec("UPDATE knowledge SET updated_at = DATE_ADD('2025-01-01 00:00:00', INTERVAL id MINUTE)");

  auto recent = get_recent_knowledge(10, std::nullopt);
  ASSERT_EQ(recent.size(), 10u);
  for (size_t i = 1; i < recent.size(); ++i) {
    EXPECT_GE(recent[i - 1].priority, recent[i].priority);
    if (recent[i - 1].priority == recent[i].priority) {
      EXPECT_GT(recent[i - 1].updated_at, recent[i].updated_at);
    }
  }
  // The inactive row has priority 4 and would stand here if it were not filtered out.
  EXPECT_EQ(recent[0].priority, 2);
  auto setup = get_recent_knowledge(10, "setup");
  ASSERT_EQ(setup.size(), 4u);
  for (auto& e : setup) EXPECT_EQ(e.category, "setup");

  auto cats = get_knowledge_categories();
  // The category "alt" has only an inactive row and is therefore not listed.
  ASSERT_EQ(cats.size(), 2u);
  EXPECT_EQ(to_json(cats[0]).dump(), R"({"name":"pattern","count":8})");
  EXPECT_EQ(cats[1].name, "setup");

  int64_t id = recent[0].id;
  track_knowledge_hit(id);
  track_knowledge_hit(id);
  track_knowledge_hit(999999);  // no such row: still fine
  EXPECT_EQ(server->scalar("SELECT usage_count FROM knowledge WHERE id = " + std::to_string(id)), 2);
  // One row, not two: the second hit counted on the same row and the unknown id touched nothing.
  EXPECT_EQ(server->scalar("SELECT COUNT(*) FROM knowledge WHERE last_used IS NOT NULL"), 1);

  EXPECT_EQ(test_knowledge_connection(), "Verbunden! 13 Einträge in der Wissensbasis");  // inactive counted too
  server->exec("DELETE FROM knowledge");
  EXPECT_EQ(test_knowledge_connection(), "Verbunden! 0 Einträge in der Wissensbasis");
}

TEST_F(Knowledge, UnreadableRowIsAnErrorForCommandsAndSkippedByHints) {
  // The default mode refuses a zero date. The change applies to the admin connection alone, and it
  // is set back once the row is in.
  server->exec("SET SESSION sql_mode = ''");
  int64_t good = server->add("pattern", "Gute Zeile", "zirkon zirkon");
  // Priority 9 puts this row ahead of the good one, so the hints have to step over it and can't
  // miss it merely because of a limit.
  server->exec(
      "INSERT INTO knowledge (category, title, content, priority, created_at, updated_at) VALUES ('pattern', "
      "'Nulldatum', 'zirkon', 9, '0000-00-00 00:00:00', NOW())");
  int64_t bad = server->scalar("SELECT MAX(id) FROM knowledge");
  server->exec("SET SESSION sql_mode = DEFAULT");
  EXPECT_TRUE(has(command_error([&] { get_knowledge(bad); }), "#" + std::to_string(bad))) << bad;
  // A row that can't be read costs only itself here, while get_knowledge() above throws an error
  // naming its id.
  auto hints = find_tool_hints("zirkon", std::nullopt, std::nullopt);
  ASSERT_EQ(hints.size(), 1u);
  EXPECT_EQ(hints[0].id, good);
}

TEST_F(Knowledge, ToolHintsByPriorityThenNewest) {
  seed_fillers(*server, 10);
  int64_t a = server->add("pattern", "Cargo alt", "cargo", std::nullopt, 2);
  int64_t b = server->add("pattern", "Cargo neu", "cargo", std::nullopt, 2);
  int64_t c = server->add("pattern", "Cargo wichtig", "cargo", std::nullopt, 3);
  server->add("pattern", "Cargo unwichtig", "cargo", std::nullopt, 1);
  // Equal times would leave the order of the two rows of priority 2 open. With a minute per id the
  // later one, "Cargo neu", is the newer.
  server->exec("UPDATE knowledge SET updated_at = DATE_ADD('2025-01-01 00:00:00', INTERVAL id MINUTE)");
  StdoutCapture hints_out;
  auto hints = find_tool_hints("Bash", std::string("cargo build"), std::nullopt);
  std::string out = hints_out.take();
  std::vector<int64_t> ids;
  for (auto& h : hints) ids.push_back(h.id);
  EXPECT_EQ(ids, (std::vector<int64_t>{c, b, a}));
  EXPECT_TRUE(has(out, "💡 3 Wissens-Hints geladen für Tool 'Bash': [\"Cargo wichtig\", \"Cargo neu\", \"Cargo alt\"]"))
      << out;
  StdoutCapture none_out;
  EXPECT_TRUE(find_tool_hints("Nichtda", std::nullopt, std::nullopt).empty());
  EXPECT_EQ(none_out.take(), "");
}

TEST_F(Knowledge, ErrorPatternsOneEntryPerWholeHash) {
  int64_t id = auto_save_error_pattern("err_abc", "Datei fehlt", "ÄrgerTool", 3);
  // Only the hash decides whether a pattern is known. The title and the tags checked below still
  // come from the first report; the new one only adds to the content.
  EXPECT_EQ(auto_save_error_pattern("err_abc", "anderer Text", "Bash", 4), id);
  auto e = *get_knowledge(id);
  EXPECT_EQ(e.title, "Auto-Pattern: Datei fehlt Fehler in ÄrgerTool");
  // The tool name is in lower case in the tags, the umlaut included, and the hash stands as a tag
  // of its own.
  EXPECT_EQ(e.tags, "auto-pattern,fehler,ärgertool,err_abc");
  EXPECT_EQ(e.source, "auto-pattern");
  EXPECT_EQ(e.priority, 2);
  // [^]* also runs across line breaks, which a dot does not in this syntax. The pattern needs that
  // to reach from the first count to the note added at the end.
  EXPECT_TRUE(std::regex_search(
      e.content, std::regex("3x aufgetreten[^]*\n\n---\nWeiteres Auftreten: \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d "
                            "\\(4x gesamt\\)$")))
      << e.content;

  // A prefix of the hash, or a hash whose "_" would match any character, is its own pattern.
  int64_t prefix = auto_save_error_pattern("err_ab", "x", "Bash", 3);
  int64_t wildcard = auto_save_error_pattern("err_a_c", "x", "Bash", 3);
  EXPECT_EQ(std::set<int64_t>({id, prefix, wildcard}).size(), 3u);

  // An inactive pattern is not found again.
  server->exec("UPDATE knowledge SET status = 'erledigt' WHERE id = " + std::to_string(id));
  EXPECT_NE(auto_save_error_pattern("err_abc", "wieder", "Bash", 5), id);

  // Two reports of one new hash at once give one entry.
  std::vector<std::thread> threads;
  // The vector has its full size before the threads start, and each thread writes its own element,
  // so no lock is needed. The values are read after the join.
  std::vector<int64_t> got(4);
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] { got[i] = auto_save_error_pattern("err_parallel", "p", "Bash", 3 + i); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<int64_t>(got.begin(), got.end()).size(), 1u);
  // FIND_IN_SET compares whole entries of the comma-separated list, so a longer hash with the same
  // beginning would not be counted.
  EXPECT_EQ(server->scalar("SELECT COUNT(*) FROM knowledge WHERE FIND_IN_SET('err_parallel', tags)"), 1);
}

TEST_F(Knowledge, MessageHintsQueryOnRuns124AndNeverRepeat) {
  seed_fillers(*server);
  for (int i = 0; i < 8; ++i) server->add("pattern", "Komet " + std::to_string(i), repeat("kometen", 4));
  std::vector<int64_t> shown;
  std::vector<int64_t> contacts;
  for (int run = 1; run <= 4; ++run) {
    // The counter is read over the admin connection, which is already open, so reading it adds
    // nothing and the difference belongs to the call in between.
    int64_t before = server->connections();
    auto r = build_message_hints("kometen");
    contacts.push_back(server->connections() - before);
    ASSERT_TRUE(r.ok) << r.text;
    for (auto id : ids_in(r.text)) shown.push_back(id);
    if (run == 3) {
      EXPECT_EQ(r.text, "");
    }
  }
  // The third call answers with an empty text without connecting at all; the other three open one
  // connection each.
  EXPECT_EQ(contacts, (std::vector<int64_t>{1, 1, 0, 1}));
  EXPECT_EQ(shown.size(), 8u);  // 3 + 3 + 2: every row once
  EXPECT_EQ(std::set<int64_t>(shown.begin(), shown.end()).size(), shown.size());
  // The skipped run counts as a message too, hence 4, while the repeated word counts as one
  // keyword.
  EXPECT_EQ(kb_session_status(), "Keywords: 1 | Shown: 8 | Messages: 4 | Project: none");
}

TEST_F(Knowledge, MessageHintsThresholdAndCategories) {
  seed_fillers(*server);
  // InnoDB scores a word as frequency × idf², where idf is log10 of all rows over matching rows.
  // Here 20 of 60 rows hold it, once in the title and once in the content: 2 × 0.477² is about
  // 0.46 and below 1.5.
  for (int i = 0; i < 20; ++i) server->add("pattern", "Planet " + std::to_string(i), "planet");
  auto below = capture([] { return build_message_hints("planet"); });
  EXPECT_EQ(below.result.text, "");
  EXPECT_TRUE(has(below.out, "🔍 Keine Hints über Relevanz-Schwelle (1.5) nach Kategorie-Filter")) << below.out;

  // The reset starts the message count again, so the next call is a first run and does query.
  reset_session_topic();
  // One row in 61 holds this word, so the score is about 2 × 1.79², or 6.4, and clears the
  // threshold easily.
  int64_t pulsar = server->add("pattern", "Pulsar", "pulsar");
  auto above = build_message_hints("pulsar");
  EXPECT_EQ(ids_in(above.text), std::vector<int64_t>{pulsar});

  reset_session_topic();
  server->add("hook", "Q1", repeat("quasar", 4));
  server->add("claude-md", "Q2", repeat("quasar", 4));
  // The two categories above are dropped although their rows are more relevant; the check is
  // case-sensitive, so "Hook" stays. The word is in 3 of 64 rows and once in this one, which
  // scores about 1.33² = 1.77. A few more matching rows would push it below 1.5.
  int64_t capital = server->add("Hook", "Q3", "quasar", std::string(""));
  auto cats = build_message_hints("quasar");
  EXPECT_EQ(ids_in(cats.text), std::vector<int64_t>{capital});
  EXPECT_FALSE(has(cats.text, "Tags:"));  // empty tags: no line
}

TEST_F(Knowledge, MessageHintsProjectFilterFallbackAndChange) {
  seed_fillers(*server);
  int64_t tagged = server->add("pattern", "Gen A", repeat("generation", 3), std::string("NixOS,boot"));
  int64_t untagged = server->add("pattern", "Gen B", repeat("generation", 3), std::nullopt);
  auto filtered = capture([] { return build_message_hints("nixos generation"); });
  EXPECT_TRUE(has(filtered.out, "🔀 Projekt-Wechsel erkannt: None → nixos — Reset Hints")) << filtered.out;
  EXPECT_TRUE(has(filtered.out, "🔍 Projekt-Filter 'nixos': 1 von 2 Treffern")) << filtered.out;
  // The tag is written "NixOS" and the project "nixos", so the filter ignores case, while the text
  // shows the tag as it was stored.
  EXPECT_EQ(ids_in(filtered.result.text), std::vector<int64_t>{tagged});
  EXPECT_TRUE(has(filtered.result.text, "Tags: NixOS,boot"));

  // A project change; no row carries the new project in its tags.
  server->add("pattern", "Karte A", repeat("karten", 3), std::string("ui"));
  server->add("pattern", "Karte B", repeat("karten", 3));
  auto changed = capture([] { return build_message_hints("lovelace karten"); });
  EXPECT_TRUE(has(changed.out, "🔀 Projekt-Wechsel erkannt: Some(\"nixos\") → homeassistant — Reset Hints"))
      << changed.out;
  EXPECT_TRUE(has(changed.out, "🔍 Projekt-Filter 'homeassistant' ergab 0 Treffer, Fallback auf 2 Basis-Treffer"))
      << changed.out;
  // A project that no tag mentions must not leave the user without hints, so both matches are
  // shown.
  EXPECT_EQ(ids_in(changed.result.text).size(), 2u);
  // The change of project restarts the shown ids and the message count, but the keywords of both
  // messages remain: two from the first and two from this one.
  EXPECT_EQ(kb_session_status(), "Keywords: 4 | Shown: 2 | Messages: 1 | Project: homeassistant");
  (void)untagged;
}

TEST_F(Knowledge, MessageHintsKeepTheNewestThirtyShownIds) {
  seed_fillers(*server);
  std::vector<int64_t> shown;
  for (int k = 0; k < 11; ++k) {
    std::string word = std::string("kiwi") + char('a' + k);
    // Each word is in 3 of 73 rows, so even a single occurrence scores about 1.39² = 1.92 and
    // passes the threshold. All rows are added before the first query, which keeps that ratio the
    // same throughout.
    for (int i = 0; i < 3; ++i) server->add("pattern", "Kiwi", repeat(word, k + 1));
  }
  for (int k = 0; k < 11; ++k) {
    std::string word = std::string("kiwi") + char('a' + k);
    auto r = build_message_hints(word);
    if (r.text.empty()) r = build_message_hints(word);  // a skipped odd run
    auto ids = ids_in(r.text);
    ASSERT_EQ(ids.size(), 3u) << word;
    shown.insert(shown.end(), ids.begin(), ids.end());
  }
  auto topic = session_topic_snapshot();
  // Eleven words with 3 rows each make 33 ids. The first three have been dropped and the others
  // keep the order in which they were shown.
  EXPECT_EQ(topic.shown_ids, std::vector<int64_t>(shown.end() - 30, shown.end()));
}

TEST_F(Knowledge, SessionHintsCacheOnTheServer) {
  seed_fillers(*server);
  server->add("pattern", "Workaround aktiv", "fehler workaround aktiv", std::string("dolibarr,bericht"));
  auto now = Clock::now();
  // The cache reads the time through this function, so moving now ahead ages its entries without
  // waiting.
  HintsCache cache([&] { return now; });

  int64_t before = server->connections();
  auto first = build_session_hints(std::nullopt, cache);
  ASSERT_TRUE(first.ok);
  EXPECT_TRUE(has(first.text, "Relevante KB-Einträge (1 Treffer):"));
  auto hit = capture([&] { return build_session_hints(std::nullopt, cache); });
  EXPECT_EQ(hit.result.text, first.text);
  EXPECT_TRUE(has(hit.out, "⚡ KB-Cache HIT für 'fehler workaround aktiv'"));
  // Two calls, one connection: the second was answered from the cache.
  EXPECT_EQ(server->connections() - before, 1);
  now += std::chrono::seconds(15);
  build_session_hints(std::nullopt, cache);
  EXPECT_EQ(server->connections() - before, 2);  // expired: asked again

  // Empty answers are cached; failures are not.
  server->exec("DELETE FROM knowledge WHERE title = 'Workaround aktiv'");
  auto empty = build_session_hints("leer", cache);
  EXPECT_EQ(empty.text, "");
  // An empty answer is worth keeping, since asking again would give the same; the key starts with
  // the full query text.
  EXPECT_TRUE(cache.contains("leer fehler workaround aktiv:5"));

  // The full-text index has no name of its own and so took that of its first column. Without it
  // the search statement fails although connection and table still work. The next reset_table()
  // brings it back.
  server->exec("ALTER TABLE knowledge DROP INDEX title");
  auto failed = build_session_hints("kaputt", cache);
  EXPECT_FALSE(failed.ok);
  EXPECT_FALSE(cache.contains("kaputt fehler workaround aktiv:5"));
  auto engine = build_message_hints("irgendwas");
  EXPECT_FALSE(engine.ok);  // a failed statement is the error outcome

  ::setenv("CLAUDE_MYSQL_HOST", twtest::free_loopback_3306().c_str(), 1);
  // Nothing listens on the free address, so the connection is refused at once. The caller gets an
  // empty text, and the missing cache entry lets the next call try again.
  auto refused = capture([&] { return build_session_hints("weg", cache); });
  EXPECT_EQ(refused.result.text, "");
  EXPECT_TRUE(has(refused.out, "⚠️ KB-Hints: DB-Verbindung fehlgeschlagen: ")) << refused.out;
  EXPECT_FALSE(cache.contains("weg fehler workaround aktiv:5"));
}

TEST_F(Knowledge, SilentServerAndBadPasswordAreBounded) {
  twtest::SilentListener silent;
  ::setenv("CLAUDE_MYSQL_HOST", silent.host().c_str(), 1);
  auto timed = [](const std::function<void()>& f) {
    auto t0 = Clock::now();
    f();
    return std::chrono::duration<double>(Clock::now() - t0).count();
  };
  Captured session, message;
  double t1 = timed([&] { session = capture([] { return build_session_hints(std::nullopt); }); });
  EXPECT_EQ(session.result.text, "");
  EXPECT_TRUE(has(session.out, "⚠️ KB-Hints: DB-Timeout (3s)")) << session.out;
  double t2 = timed([&] { message = capture([] { return build_message_hints("kometen"); }); });
  EXPECT_TRUE(has(message.out, "⚠️ KB-Hints: DB-Timeout (3s)")) << message.out;
  std::string tool_err, test_err;
  // The two hint builders above log the timeout and return an empty text; these two functions
  // throw instead, so their message is caught.
  double t3 = timed([&] { tool_err = command_error([] { find_tool_hints("Bash", std::nullopt, std::nullopt); }); });
  double t4 = timed([&] { test_err = command_error([] { test_knowledge_connection(); }); });
  EXPECT_NE(tool_err, "");
  EXPECT_TRUE(has(test_err, "Verbindungsfehler: ")) << test_err;
  // The lower bound shows that the call really waited for its 3 seconds. The upper one shows that
  // it waited once, with no second attempt behind it.
  for (double t : {t1, t2, t3, t4}) {
    EXPECT_GE(t, 2.5);
    EXPECT_LT(t, 3.5);
  }

  // This points the host back at the running server, so that only the password is wrong in what
  // follows.
  server->use_in_process();
  ::setenv("CLAUDE_MYSQL_PASS", "falsch-Kb@7f", 1);
  std::string denied = command_error([] { test_knowledge_connection(); });
  EXPECT_TRUE(has(denied, "Verbindungsfehler: Access denied")) << denied;
  EXPECT_FALSE(has(denied, "falsch-Kb@7f"));

  // A one-letter password leaves the words around it readable.
  ::setenv("CLAUDE_MYSQL_PASS", "e", 1);
  denied = command_error([] { test_knowledge_connection(); });
  EXPECT_TRUE(has(denied, "Verbindungsfehler: Access denied for user 'claude'@")) << denied;
  EXPECT_FALSE(has(denied, "***")) << denied;
}
