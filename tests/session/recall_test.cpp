// Recall through its own index: always the answer of the plain statement
// (same hits, same order), on a read connection of its own, rebuilt when the
// index is gone or was cut short by a crash.
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <random>
#include <thread>

#include "../db/temp_db.hpp"
#include "db/recall_index.hpp"

#include <xapian.h>

using tw::json;
using namespace std::chrono_literals;

namespace {

// The statement recall must answer like, written out on its own.
json plain(tw::db::Database& db, const std::string& query, const std::optional<std::string>& current, int64_t limit) {
  auto st = db.prepare(
      "SELECT m.id, m.session_id, m.role, m.content, m.timestamp, s.title FROM messages_fts "
      "JOIN messages m ON m.rowid = messages_fts.rowid LEFT JOIN sessions s ON s.id = m.session_id "
      "WHERE messages_fts MATCH ?1 AND m.role = 'assistant' AND length(m.content) > 100 "
      "AND (?2 IS NULL OR m.session_id != ?2) ORDER BY rank LIMIT ?3");
  st.bind(1, tw::session::recall_expression(query)).bind(2, current).bind(3, limit);
  json out = json::array();
  while (st.step()) out.push_back(tw::db::read_search_hit(st));
  return out;
}

struct RecallApp {
  twtest::TempDir dir{"recall"};
  std::filesystem::path data = dir.path / "data";
  std::shared_ptr<tw::HeadlessApp> app;
  tw::CommandTable table;
  tw::SharedPtr<tw::db::Database> shared;
  std::shared_ptr<tw::db::RecallIndex> index;

  RecallApp() {
    tw::db::register_commands(table);
    tw::session::register_commands(table);
    start();
  }
  // A program start on the same data folder; `hold_build`: a missing index
  // is not built until the test lets it.
  void start(bool hold_build = false) {
    index.reset();
    app = std::make_shared<tw::HeadlessApp>();
    shared = tw::db::open_app_database(data);
    app->states().manage(shared);
    index = hold_build ? std::make_shared<tw::db::RecallIndex>(shared, data / "recall-index", true)
                       : tw::db::open_recall_index(shared, data);
    app->states().manage_plain(index);
  }
  void stop() {
    app.reset();
    index.reset();
    shared.reset();
  }
  tw::Reply call(const std::string& name, json args) {
    return tw::run_command(*table.find(name), tw::Payload::of(std::move(args)), *app);
  }
  json search(const std::string& q, const std::optional<std::string>& current, int64_t limit) {
    json a{{"query", q}, {"limit", limit}};
    if (current) a["currentSessionId"] = *current;
    auto r = call("search_past_messages", a);
    EXPECT_TRUE(r.ok) << q << ": " << r.value.dump();
    return r.value;
  }
  json expected(const std::string& q, const std::optional<std::string>& current, int64_t limit) {
    return plain(*shared->lock(), q, current, limit);
  }
  void session(const std::string& id) { twtest::insert_session(*shared->lock(), twtest::session_row(id)); }
  void save(const std::string& id, const std::string& session, const std::string& role, const std::string& text) {
    auto r = call("save_message", {{"message",
                                    {{"id", id},
                                     {"session_id", session},
                                     {"role", role},
                                     {"content", text},
                                     {"timestamp", "2026-01-01T00:00:00.000Z"}}}});
    ASSERT_TRUE(r.ok) << r.value.dump();
  }
};

std::string repeat(const std::string& w, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += " " + w;
  return out;
}

// A store of chat-like text built to hold what is hard to rank exactly:
// words in nearly every message, equal texts (equal scores), texts that
// differ by one word (almost equal scores), accents, lengths around the
// 100-character bar, texts saved again, a deleted session, other roles.
void fill(RecallApp& a, int count) {
  const char* common[] = {"die", "der", "und", "ist", "nicht", "wie", "the", "das"};
  const char* words[] = {"drucker", "Geräte", "gerate", "Schlüssel", "datei", "fehler", "projekt", "server",
                         "verbindung", "einstellung", "tabelle", "index", "rechte", "pfad", "skript", "müller",
                         "Mueller", "ÄRGER", "arger", "cafe", "café", "zeile", "spalte", "abfrage"};
  std::mt19937 rng(11);
  auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
  for (int s = 0; s < 12; ++s) a.session("s" + std::to_string(s));
  auto text = [&](int n) {
    std::string t;
    for (int i = 0; i < n; ++i) {
      if (!t.empty()) t += ' ';
      // Skewed towards the first content words, so that scores crowd.
      t += pick(100) < 45 ? common[pick(8)] : words[std::min(pick(24), pick(24))];
    }
    return t;
  };
  std::string twin = text(30);
  for (int i = 0; i < count; ++i) {
    std::string role = i % 3 == 0 ? "user" : (i % 17 == 0 ? "system" : "assistant");
    std::string t;
    switch (i % 10) {
      case 0: t = twin; break;                                     // equal scores
      case 1: t = twin + " drucker"; break;                        // almost equal
      case 2: t = std::string(90 + pick(20), 'x') + " fehler"; break;  // around the bar
      default: t = text(8 + pick(60));
    }
    a.save("m" + std::to_string(i), "s" + std::to_string(i % 12), role, t);
  }
  // Saved again with new text and roles; one session deleted with its messages.
  for (int i = 0; i < count; i += 7) a.save("m" + std::to_string(i), "s" + std::to_string(i % 12), "assistant", text(25));
  for (int i = 5; i < count; i += 11) a.save("m" + std::to_string(i), "s1", "user", text(25));
  a.shared->lock()->exec("DELETE FROM sessions WHERE id = 's3'");
}

// `count` assistant messages of 40 pool words each, in one transaction;
// `numbered`: each word with a number after it, so that no query finds it.
void add_bulk(RecallApp& a, int count, bool numbered = true) {
  auto db = a.shared->lock();
  db->transaction([&] {
    std::mt19937 rng(9);
    const char* pool[] = {"die", "drucker", "fehler", "server", "zeile", "pfad", "und", "index", "tabelle"};
    for (int i = 0; i < count; ++i) {
      std::string t;
      for (int k = 0; k < 40; ++k) {
        t += std::string(t.empty() ? "" : " ") + pool[rng() % 9];
        if (numbered) t += std::to_string(rng() % 50);
      }
      db->save_message(twtest::message("bulk" + std::to_string(i), "s" + std::to_string(4 + i % 8), "assistant", t));
    }
  });
}

std::vector<std::string> queries() {
  std::vector<std::string> q = {"foo the", "die der und", "Drucker fehler?", "Geräte", "gerate arger", "ÄRGER",
                                "wie ist das mit dem Drucker und der Datei", "café cafe Müller mueller",
                                "drucker drucker drucker", "AND OR NOT server", "xx fehler",
                                "index tabelle zeile spalte abfrage rechte pfad skript verbindung",
                                // Several tokens in one word: the statement answers these.
                                "z.B. drucker", "foo-bar fehler", "/home/user/pfad", "--- datei"};
  std::mt19937 rng(5);
  const char* pool[] = {"die", "drucker", "Geräte", "fehler", "projekt", "server", "the", "und", "zeile",
                        "rechte", "nichts", "pfad?", "Datei,", "INDEX", "müller", "spalte"};
  for (int i = 0; i < 60; ++i) {
    std::string s;
    for (int n = 1 + static_cast<int>(rng() % 6); n > 0; --n) s += std::string(s.empty() ? "" : " ") + pool[rng() % 16];
    q.push_back(s);
  }
  return q;
}

void expect_exact(RecallApp& a, const char* when) {
  size_t by_index = 0, total = 0;
  for (auto& q : queries())
    for (std::optional<std::string> current : {std::optional<std::string>{}, std::optional<std::string>{"s2"}})
      for (int64_t limit : {1, 3, 25}) {
        EXPECT_EQ(a.search(q, current, limit), a.expected(q, current, limit))
            << when << ": " << q << " limit " << limit << " current " << current.value_or("-");
        ++total;
        by_index += a.index->last_search_used_index();
      }
  // Every query of one-token words went through the index.
  EXPECT_EQ(by_index, total - 4 * 2 * 3) << when;
}

}  // namespace

TEST(RecallIndex, NearTieKeepsTheStatementsOrder) {
  RecallApp a;
  a.session("s");
  a.save("B", "s", "assistant", "foo" + repeat("lorem", 30));
  a.save("A", "s", "assistant", "foo" + repeat("the", 30));
  for (int i = 0; i < 3; ++i) a.save("t" + std::to_string(i), "s", "user", "the one and the other " + std::to_string(i));
  ASSERT_TRUE(a.index->wait_ready(10s));
  auto hits = a.search("foo the", std::nullopt, 2);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0]["id"], "A");
  EXPECT_EQ(hits[1]["id"], "B");
  EXPECT_TRUE(a.index->last_search_used_index());
  EXPECT_EQ(hits, a.expected("foo the", std::nullopt, 2));
}

TEST(RecallIndex, AnswersExactlyLikeTheStatementBeforeAndAfterARestart) {
  RecallApp a;
  ASSERT_TRUE(a.index->wait_ready(10s));
  fill(a, 1500);
  expect_exact(a, "changes in memory");
  a.index->flush();
  a.start();
  ASSERT_TRUE(a.index->wait_ready(10s));
  expect_exact(a, "after a restart");
  // Saved while the program was stopped (another program on the store); the
  // lengths and bounds kept beside the index cut short, so they are read anew.
  a.stop();
  auto state = a.data / "recall-index" / "recall-state.bin";
  ASSERT_TRUE(std::filesystem::exists(state));
  std::filesystem::resize_file(state, std::filesystem::file_size(state) / 2);
  {
    tw::db::Database db(a.data / "tallowick.db");
    db.save_message(twtest::message("late", "s4", "assistant", "spät gespeichert" + repeat("drucker", 40)));
    db.exec("DELETE FROM messages WHERE rowid % 13 = 0");
  }
  a.start();
  ASSERT_TRUE(a.index->wait_ready(10s));
  EXPECT_EQ(a.search("drucker", std::nullopt, 1)[0]["id"], "late");
  expect_exact(a, "after changes by another program");
}

// The index skips row ranges by score bounds taken when it was opened; what
// changes afterwards must never let a range be skipped that holds a hit.
TEST(RecallIndex, SkippedRangesStayExactAfterChangesSinceOpen) {
  RecallApp a;
  ASSERT_TRUE(a.index->wait_ready(10s));
  fill(a, 1500);
  a.index->flush();
  a.start();
  ASSERT_TRUE(a.index->wait_ready(10s));
  expect_exact(a, "bounds from the opened index");

  // Messages saved again in place with the strongest texts of all: short,
  // a common word over and over.
  std::vector<std::string> strong = {"m11", "m701", "m1399"};
  for (auto& id : strong) a.save(id, "s5", "assistant", "drucker" + repeat("die", 30));
  a.index->flush();
  auto hits = a.search("die", std::nullopt, 3);
  ASSERT_EQ(hits.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(hits[i]["id"], strong[i]);
  expect_exact(a, "texts saved again since open");

  // Many long messages without the query words: the average length grows
  // past the one the bounds were taken at, which raises every older
  // message's share of its words.
  for (int i = 0; i < 1200; ++i)
    a.save("long" + std::to_string(i), "s6", "assistant", "lang" + repeat("füllwort" + std::to_string(i % 40), 150));
  a.index->flush();
  expect_exact(a, "average length grown");

  // Rows deleted since open (their ranges keep their bounds).
  a.shared->lock()->exec("DELETE FROM messages WHERE rowid % 5 = 0 OR id LIKE 'long%'");
  a.index->flush();
  expect_exact(a, "rows deleted");
}

// Many messages of one text in ranges all over the store score level; the
// lowest row numbers win, as in the statement, whichever ranges are skipped.
TEST(RecallIndex, LevelScoresAcrossSkippedRangesGoByRowNumber) {
  RecallApp a;
  a.session("s");
  a.session("t");
  std::mt19937 rng(3);
  const char* filler[] = {"die", "der", "und", "server", "zeile", "pfad"};
  for (int i = 0; i < 900; ++i) {
    std::string t;
    if (i % 45 == 7) {
      t = "drucker die fehler" + repeat("und", 25);
    } else {
      for (int k = 0; k < 30; ++k) t += std::string(t.empty() ? "" : " ") + filler[rng() % 6];
    }
    a.save("m" + std::to_string(i), i % 2 ? "s" : "t", "assistant", t);
  }
  ASSERT_TRUE(a.index->wait_ready(10s));
  a.index->flush();
  a.start();
  ASSERT_TRUE(a.index->wait_ready(10s));
  for (const char* q : {"drucker", "drucker die", "fehler und die", "die und"})
    for (std::optional<std::string> current : {std::optional<std::string>{}, std::optional<std::string>{"t"}})
      for (int64_t limit : {1, 3, 7, 25}) {
        EXPECT_EQ(a.search(q, current, limit), a.expected(q, current, limit)) << q << " limit " << limit;
        EXPECT_TRUE(a.index->last_search_used_index());
      }
  auto hits = a.search("drucker", std::nullopt, 3);
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0]["id"], "m7");
  EXPECT_EQ(hits[1]["id"], "m52");
  EXPECT_EQ(hits[2]["id"], "m97");
}

TEST(RecallIndex, ASearchSeesEverySaveAnsweredBeforeIt) {
  RecallApp a;
  a.session("s");
  ASSERT_TRUE(a.index->wait_ready(10s));
  for (int i = 0; i < 40; ++i) {
    std::string word = "wort" + std::to_string(i);
    a.save("m" + std::to_string(i), "s", "assistant", word + repeat("füllung", 20));
    auto hits = a.search(word, std::nullopt, 3);
    ASSERT_EQ(hits.size(), 1u) << word;
    EXPECT_EQ(hits[0]["id"], "m" + std::to_string(i));
    // Saved again: only the new text is found.
    a.save("m" + std::to_string(i), "s", "assistant", "neu" + repeat("füllung", 20));
    EXPECT_EQ(a.search(word, std::nullopt, 3), json::array()) << word;
  }
}

TEST(RecallIndex, SavesRunningBesideSearchesAreSeenOnceAnswered) {
  RecallApp a;
  a.session("s");
  ASSERT_TRUE(a.index->wait_ready(10s));
  std::atomic<int> answered{-1};
  std::thread saver([&] {
    for (int i = 0; i < 300; ++i) {
      a.save("live" + std::to_string(i), "s", "assistant", "lebend" + std::to_string(i) + repeat("füllung", 20));
      answered = i;
    }
  });
  int checked = 0;
  while (answered < 299) {
    int i = answered;
    if (i < 0) continue;
    auto hits = a.search("lebend" + std::to_string(i) + " füllung", std::nullopt, 1);
    if (hits.empty() || hits[0]["id"] != "live" + std::to_string(i)) {
      ADD_FAILURE() << "save " << i << " answered, search found " << hits.dump();
      break;
    }
    ++checked;
  }
  saver.join();
  EXPECT_GT(checked, 0);
  EXPECT_EQ(a.search("lebend füllung", "t", 25), a.expected("lebend füllung", "t", 25));
}

TEST(RecallIndex, RecallDoesNotWaitForTheWriter) {
  RecallApp a;
  a.session("s");
  a.save("m", "s", "assistant", "drucker" + repeat("füllung", 20));
  ASSERT_TRUE(a.index->wait_ready(10s));
  // With the writing connection held (as by a running save), both the index
  // and the statement (a phrase query) answer.
  auto held = a.shared->lock();
  for (const char* q : {"drucker", "drucker z.B."}) {
    auto f = std::async(std::launch::async, [&] { return a.search(q, std::nullopt, 1); });
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready) << q;
    EXPECT_EQ(f.get().size(), 1u) << q;
  }
}

TEST(RecallIndex, DeletedIndexIsRebuiltAtStartAndPrivate) {
  RecallApp a;
  fill(a, 400);
  ASSERT_TRUE(a.index->wait_ready(10s));
  a.index->flush();
  a.stop();
  std::filesystem::remove_all(a.data / "recall-index");
  a.start();
  // Exact at once (from the statement while the index is being built) …
  EXPECT_EQ(a.search("drucker fehler", "s2", 3), a.expected("drucker fehler", "s2", 3));
  // … and through the index once it is there.
  ASSERT_TRUE(a.index->wait_ready(10s));
  expect_exact(a, "rebuilt");
  struct stat sb{};
  ASSERT_EQ(::stat((a.data / "recall-index").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0700);
  for (auto& e : std::filesystem::directory_iterator(a.data / "recall-index")) {
    ::stat(e.path().c_str(), &sb);
    EXPECT_EQ(sb.st_mode & 0777, 0600) << e.path();
  }
}

TEST(RecallIndex, AnIndexBuiltWhileProcessesStartBesideItOpensWithoutARebuild) {
  RecallApp a;
  fill(a, 200);
  ASSERT_TRUE(a.index->wait_ready(10s));
  a.index->flush();
  // Another thread starts programs all the while, as the program starts the
  // bridge and the web view its processes while a missing index is built.
  std::atomic<bool> stop{false};
  std::thread starter([&] {
    char program[] = "/bin/true";
    char* argv[] = {program, nullptr};
    while (!stop) {
      pid_t pid;
      if (::posix_spawn(&pid, program, nullptr, nullptr, argv, environ) == 0) ::waitpid(pid, nullptr, 0);
    }
  });
  testing::internal::CaptureStderr();
  bool ready = true;
  int round = 0;
  for (; round < 12 && ready; ++round) {
    a.stop();
    std::filesystem::remove_all(a.data / "recall-index");
    a.start();
    ready = a.index->wait_ready(3s);
  }
  stop = true;
  starter.join();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(ready) << "round " << round << ": " << err;
  EXPECT_EQ(err.find("unbrauchbar"), std::string::npos) << err;
  expect_exact(a, "built beside starting processes");
}

TEST(RecallIndex, RepairOfTheFullTextIndexReachesRecall) {
  RecallApp a;
  a.session("s");
  a.save("m0", "s", "assistant", "vorher" + repeat("füllung", 20));
  ASSERT_TRUE(a.index->wait_ready(10s));
  EXPECT_EQ(a.call("rebuild_messages_fts", json::object()).value, 0);
  {
    auto db = a.shared->lock();
    db->exec("DROP TRIGGER messages_fts_ai");
    for (int i = 1; i <= 3; ++i)
      db->save_message(twtest::message("m" + std::to_string(i), "s", "assistant", "ohne" + repeat("füllung", 20)));
    db->exec(
        "CREATE TRIGGER messages_fts_ai AFTER INSERT ON messages BEGIN "
        "INSERT INTO messages_fts(rowid, content) VALUES (new.rowid, new.content); END;");
  }
  EXPECT_EQ(a.search("ohne", std::nullopt, 5), json::array());
  EXPECT_EQ(a.call("rebuild_messages_fts", json::object()).value, 3);
  EXPECT_EQ(a.call("rebuild_messages_fts", json::object()).value, 0);
  EXPECT_EQ(a.search("ohne", std::nullopt, 5).size(), 3u);
  EXPECT_TRUE(a.index->last_search_used_index());
  EXPECT_EQ(a.search("ohne füllung", std::nullopt, 5), a.expected("ohne füllung", std::nullopt, 5));
}

// A program killed while it writes the index: the next start repairs it,
// no answered save is lost and recall stays exact.
TEST(RecallIndex, KilledWhileWritingTheIndexRepairsAtNextStart) {
  for (int round = 0; round < 3; ++round) {
    RecallApp a;
    fill(a, 300);
    ASSERT_TRUE(a.index->wait_ready(10s));
    a.index->flush();
    a.stop();
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(out[0]);
      // Round 0 starts without an index: it is built, then followed.
      if (round == 0) std::filesystem::remove_all(a.data / "recall-index");
      a.start();
      for (int i = 0;; ++i) {
        std::string id = "k" + std::to_string(i);
        auto r = a.call("save_message", {{"message",
                                          {{"id", id},
                                           {"session_id", "s1"},
                                           {"role", "assistant"},
                                           {"content", "absturz drucker " + std::to_string(i) + repeat("füllung", 20)},
                                           {"timestamp", "2026-01-01T00:00:00.000Z"}}}});
        if (!r.ok) ::_exit(2);
        std::string line = id + "\n";
        if (::write(out[1], line.data(), line.size()) < 0) ::_exit(3);
        if (i % 50 == 0) a.index->flush();
      }
    }
    ::close(out[1]);
    // Killed while it writes: after its first acknowledged save, however slow
    // the machine is to start it.
    std::string acked;
    char buf[4096];
    while (acked.find('\n') == std::string::npos) {
      pollfd ready{out[0], POLLIN, 0};
      if (::poll(&ready, 1, 60000) <= 0) break;
      ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      acked.append(buf, static_cast<size_t>(n));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300 + 250 * round));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) acked.append(buf, static_cast<size_t>(n));
    ::close(out[0]);
    size_t saves = std::count(acked.begin(), acked.end(), '\n');
    ASSERT_GT(saves, 0u) << "round " << round;

    a.start();
    {
      auto db = a.shared->lock();
      auto st = db->prepare("PRAGMA integrity_check");
      ASSERT_TRUE(st.step());
      EXPECT_EQ(*st.column_text(0), "ok");
      for (size_t i = 0; i < saves; ++i)
        EXPECT_EQ(twtest::count(*db, "SELECT COUNT(*) FROM messages WHERE id = 'k" + std::to_string(i) + "'"), 1) << i;
    }
    ASSERT_TRUE(a.index->wait_ready(20s)) << "round " << round;
    for (const char* q : {"absturz", "drucker fehler", "füllung die", "Geräte und"})
      for (int64_t limit : {1, 10})
        EXPECT_EQ(a.search(q, std::nullopt, limit), a.expected(q, std::nullopt, limit)) << q << " round " << round;
    EXPECT_TRUE(a.index->last_search_used_index());
  }
}

// A start without the index: the page's start-up calls and recall answer
// long before the index is built (it is built beside them), recall answers
// exactly meanwhile, and the rebuilt index answers like one built afresh.
TEST(RecallIndex, MissingIndexIsRebuiltBesideTheStartAndAnswersLikeAFreshOne) {
  RecallApp a;
  fill(a, 600);
  // Bulk beside the chat-like rows, so that building takes a while.
  add_bulk(a, 10000);
  ASSERT_TRUE(a.index->wait_ready(60s));
  a.index->flush();
  a.stop();
  std::filesystem::remove_all(a.data / "recall-index");

  auto t0 = std::chrono::steady_clock::now();
  a.start();
  EXPECT_EQ(a.call("rebuild_messages_fts", json::object()).value, 0);
  auto first = a.search("drucker fehler", "s2", 3);
  auto answered = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(first, a.expected("drucker fehler", "s2", 3));
  // Exact while the index is built.
  int during = 0;
  for (auto& q : queries()) {
    if (a.index->ready()) break;
    EXPECT_EQ(a.search(q, std::nullopt, 3), a.expected(q, std::nullopt, 3)) << q;
    ++during;
  }
  ASSERT_TRUE(a.index->wait_ready(120s));
  auto built = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(answered, built) << "the start waited for the index";
  EXPECT_LT(answered, 10s);
  EXPECT_GT(during, 0);
  expect_exact(a, "rebuilt beside the start");

  // An index built afresh in another folder answers the same.
  tw::db::RecallIndex fresh(a.shared, a.dir.path / "fresh-index");
  ASSERT_TRUE(fresh.wait_ready(120s));
  for (auto& q : queries())
    for (int64_t limit : {1, 25}) {
      auto words = tw::session::recall_words(q);
      auto match = tw::session::recall_expression(words);
      EXPECT_EQ(json(fresh.search(words, match, "s2", static_cast<uint32_t>(limit))), a.search(q, "s2", limit)) << q;
    }
}

// The start-up check of the full-text index reads only what changed since
// the last check, yet finds rows that missed the index anywhere in the
// store, also when no check was recorded yet (then it reads both sides).
TEST(RecallIndex, FullTextCheckFindsRowsMissedSinceTheLastCheck) {
  for (bool recorded : {true, false}) {
    RecallApp a;
    a.session("s");
    for (int i = 0; i < 20; ++i) a.save("m" + std::to_string(i), "s", "assistant", "vorher" + repeat("füllung", 20));
    ASSERT_TRUE(a.index->wait_ready(10s));
    EXPECT_EQ(a.call("rebuild_messages_fts", json::object()).value, 0);
    {
      auto db = a.shared->lock();
      // A row in the middle leaves without its index row, one arrives without
      // one; the last row has its index row, so both ends agree.
      db->exec("DROP TRIGGER messages_fts_ad; DROP TRIGGER messages_fts_ai");
      db->exec("DELETE FROM messages WHERE id = 'm7'");
      db->save_message(twtest::message("ohne", "s", "assistant", "ohne" + repeat("füllung", 20)));
      db->exec(
          "CREATE TRIGGER messages_fts_ai AFTER INSERT ON messages BEGIN "
          "INSERT INTO messages_fts(rowid, content) VALUES (new.rowid, new.content); END;"
          "CREATE TRIGGER messages_fts_ad AFTER DELETE ON messages BEGIN "
          "DELETE FROM messages_fts WHERE rowid = old.rowid; END;");
      db->save_message(twtest::message("last", "s", "assistant", "zuletzt" + repeat("füllung", 20)));
      if (!recorded) db->exec("DELETE FROM recall_marks");
    }
    a.stop();
    a.start();
    EXPECT_EQ(a.call("rebuild_messages_fts", json::object()).value, 1) << recorded;
    {
      auto db = a.shared->lock();
      EXPECT_EQ(twtest::count(*db, "SELECT COUNT(*) FROM messages_fts"), 21) << recorded;
      EXPECT_EQ(twtest::count(*db, "SELECT COUNT(*) FROM messages_fts WHERE rowid NOT IN (SELECT rowid FROM messages)"), 0);
    }
    EXPECT_EQ(a.call("rebuild_messages_fts", json::object()).value, 0);
    ASSERT_TRUE(a.index->wait_ready(10s));
    a.index->flush();
    EXPECT_EQ(a.search("ohne füllung", std::nullopt, 25), a.expected("ohne füllung", std::nullopt, 25));
  }
}

// An index on disk that no longer mirrors the full-text index (a document
// lost, its log position unchanged) is found at the next start by its counts
// and built anew.
TEST(RecallIndex, IndexDisagreeingWithTheFullTextIndexIsBuiltAnew) {
  RecallApp a;
  fill(a, 300);
  ASSERT_TRUE(a.index->wait_ready(10s));
  a.index->flush();
  a.stop();
  {
    Xapian::WritableDatabase x((a.data / "recall-index").string(), Xapian::DB_OPEN);
    std::vector<Xapian::docid> lost;
    for (auto it = x.postlist_begin(""); it != x.postlist_end(""); ++it)
      if (*it % 5 == 1) lost.push_back(*it);
    for (auto id : lost) x.delete_document(id);
    x.commit();
  }
  a.start();
  // Never answers from the damaged index: ready once built anew.
  ASSERT_TRUE(a.index->wait_ready(20s));
  expect_exact(a, "built anew");
}

// While the program runs, the index looks at both sides of every row it
// follows: the full-text check's mark moves on with it and the log is
// trimmed, unless a row was in one side only; the next check then still
// finds that row.
TEST(RecallIndex, TheFullTextCheckMovesOnWithTheIndexUnlessSidesDiffer) {
  RecallApp a;
  a.session("s");
  ASSERT_TRUE(a.index->wait_ready(10s));
  EXPECT_EQ(a.call("rebuild_messages_fts", json::object()).value, 0);
  auto count = [&](const std::string& sql) { return twtest::count(*a.shared->lock(), sql); };
  auto saves = [&](const std::string& prefix) {
    for (int i = 0; i < 700; ++i) a.save(prefix + std::to_string(i), "s", "assistant", "text" + repeat("füllung", 20));
    a.index->flush();
  };
  saves("a");
  const int64_t top = count("SELECT max(seq) FROM recall_log");
  for (int i = 0; i < 100 && count("SELECT seq FROM recall_marks WHERE name = 'fts'") < top; ++i)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(count("SELECT seq FROM recall_marks WHERE name = 'fts'"), top);
  EXPECT_LT(count("SELECT COUNT(*) FROM recall_log"), 100);
  EXPECT_EQ(a.call("rebuild_messages_fts", json::object()).value, 0);

  {
    auto db = a.shared->lock();
    db->exec("DROP TRIGGER messages_fts_ad; DELETE FROM messages WHERE id = 'a5'");
    db->exec("CREATE TRIGGER messages_fts_ad AFTER DELETE ON messages BEGIN DELETE FROM messages_fts WHERE rowid = old.rowid; END;");
  }
  const int64_t mark = count("SELECT seq FROM recall_marks WHERE name = 'fts'");
  saves("b");
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(count("SELECT seq FROM recall_marks WHERE name = 'fts'"), mark);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages_fts"), 1400);
  EXPECT_EQ(a.call("rebuild_messages_fts", json::object()).value, 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages_fts"), 1399);
}

// A large store is built in parts by ranges of row numbers and merged: the
// parts keep their row numbers, a range with no message left (a gap after
// deletes) is no part, and the merged index answers like the statement.
TEST(RecallIndex, IndexBuiltInPartsOverRowGapsAnswersExactly) {
  RecallApp a;
  fill(a, 300);
  // Words the queries find, so that hits come from every part.
  add_bulk(a, 12000, false);
  // Most of the middle of the row numbers gone.
  a.shared->lock()->exec("DELETE FROM messages WHERE id LIKE 'bulk%' AND rowid BETWEEN 3000 AND 11000");
  ASSERT_TRUE(a.index->wait_ready(60s));
  a.stop();
  std::filesystem::remove_all(a.data / "recall-index");
  a.start();
  ASSERT_TRUE(a.index->wait_ready(120s));
  expect_exact(a, "built in parts");
  EXPECT_FALSE(std::filesystem::exists(a.data / "recall-index.parts"));
}

// While a missing index is built, recall ranks from the full-text index's
// own posting lists: for every query of the table (words found in nearly
// every message among them) the finished index's answer, from the first
// search on (before the pass reading every message's length), and also for
// messages saved, saved again and deleted meanwhile.
TEST(RecallIndex, RecallWhileTheIndexIsBuiltAnswersLikeTheFinishedIndex) {
  using Way = tw::db::RecallIndex::Way;
  RecallApp a;
  fill(a, 600);
  add_bulk(a, 2000, false);
  ASSERT_TRUE(a.index->wait_ready(60s));
  a.index->flush();
  a.stop();
  std::filesystem::remove_all(a.data / "recall-index");

  a.start(true);
  // The first search does not wait for the pass.
  EXPECT_EQ(a.search("drucker fehler", "s2", 3), a.expected("drucker fehler", "s2", 3));
  EXPECT_EQ(a.index->last_search_way(), Way::postings);

  auto answers = [&](Way want, const char* when) {
    json all = json::array();
    size_t by_way = 0, total = 0;
    for (auto& q : queries())
      for (std::optional<std::string> current : {std::optional<std::string>{}, std::optional<std::string>{"s2"}})
        for (int64_t limit : {1, 3, 25}) {
          auto got = a.search(q, current, limit);
          EXPECT_EQ(got, a.expected(q, current, limit))
              << when << ": " << q << " limit " << limit << " current " << current.value_or("-");
          all.push_back(got);
          ++total;
          by_way += a.index->last_search_way() == want;
        }
    // Only the queries with a word of several tokens went to the statement.
    EXPECT_EQ(by_way, total - 4 * 2 * 3) << when;
    return all;
  };
  answers(Way::postings, "before the pass");
  a.index->hold_interim(false);
  for (int i = 0; i < 400 && a.index->last_search_way() != Way::interim; ++i) {
    EXPECT_EQ(a.search("die drucker", "s2", 3), a.expected("die drucker", "s2", 3));
    std::this_thread::sleep_for(25ms);
  }
  ASSERT_EQ(a.index->last_search_way(), Way::interim);
  // Changes after it was read: new rows, rows saved again, a deleted session.
  for (int i = 0; i < 40; ++i)
    a.save("neu" + std::to_string(i), "s" + std::to_string(4 + i % 8), i % 4 ? "assistant" : "user",
           "drucker und fehler im server" + repeat(i % 2 ? "zeile" : "pfad", 20 + i));
  for (int i = 1; i < 600; i += 13) a.save("m" + std::to_string(i), "s5", "assistant", "café" + repeat("index", 25));
  a.shared->lock()->exec("DELETE FROM sessions WHERE id = 's7'");
  auto during = answers(Way::interim, "while the index is built");
  ASSERT_FALSE(a.index->ready());
  a.index->hold_build(false);
  ASSERT_TRUE(a.index->wait_ready(120s));
  auto after = answers(Way::index, "once it is built");
  ASSERT_EQ(during.size(), after.size());
  for (size_t i = 0; i < during.size(); ++i) EXPECT_EQ(during[i], after[i]) << i;
}
