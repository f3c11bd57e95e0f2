// Sessions, messages, recall, compaction, the offline queue, settings and
// statistics through the launch step, on a temp database.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <regex>

#include <fmt/format.h>

#include "../db/temp_db.hpp"
#include "../fixtures/old_store.hpp"
#include "common/ids.hpp"
#include "common/json_read.hpp"

using tw::json;
using twtest::StoreApp;

namespace {

// The fraction may be missing or have 3, 6 or 9 digits, and the offset is written as a sign with
// hours and minutes; a trailing Z does not match.
const std::regex kLocalStamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?[+-]\d\d:\d\d)");

// Runs `f` under a POSIX time zone, then restores the previous one.
template <typename F>
void in_zone(const char* tz, F&& f) {
  const char* old = std::getenv("TZ");
  // The old value is copied because setenv may invalidate the pointer that getenv returned. tzset
  // has to follow both changes, or the C library could go on with the zone it read before. An
  // ASSERT inside the callback returns from f alone, so the zone is still put back.
  std::string saved = old ? old : "";
  setenv("TZ", tz, 1);
  tzset();
  f();
  if (old) setenv("TZ", saved.c_str(), 1);
  else unsetenv("TZ");
  tzset();
}

struct Zone {
  const char* tz;
  const char* december_offset;
};
// POSIX zone strings count the offset westwards, so CET-1 is one hour ahead of UTC, +01:00. The
// two rules after it switch to summer time on the last Sunday in March and back on the last one in
// October.
const Zone kZones[] = {{"UTC0", "+00:00"}, {"CET-1CEST,M3.5.0,M10.5.0/3", "+01:00"}};

// model and agent_id are left out here, so such a message loads with null for both.
json msg(const std::string& id, const std::string& session, const std::string& role, const std::string& content,
         const std::string& ts) {
  return json{{"id", id}, {"session_id", session}, {"role", role}, {"content", content}, {"timestamp", ts}};
}

std::string new_session(StoreApp& s, const std::string& title = "t") {
  return s.ok("create_session", {{"title", title}})["id"];
}

}  // namespace

TEST(Sessions, CreateAnswersTheRecordInFieldOrderAndMakesItActive) {
  StoreApp s;
  for (auto& z : kZones) {
    in_zone(z.tz, [&] {
      auto rec = s.ok("create_session", {{"title", ""}});
      EXPECT_EQ(twtest::keys_of(rec),
                (std::vector<std::string>{"id", "claude_session_id", "title", "working_dir", "message_count",
                                          "token_input", "token_output", "cost_usd", "status", "created_at",
                                          "updated_at", "last_message"}));
      // An empty title is kept as it is, while the working directory that was not given is null.
      // Further down, a workingDir of "" comes back as "", so empty and absent stay apart in the
      // store.
      EXPECT_EQ(rec["title"], "");
      EXPECT_TRUE(rec["working_dir"].is_null());
      EXPECT_EQ(rec["status"], "active");
      // The cost is a floating-point number even when it is zero; a plain 0 would reach the caller
      // as an integer.
      EXPECT_TRUE(rec["cost_usd"].is_number_float());
      for (const char* k : {"created_at", "updated_at"}) {
        std::string t = rec[k];
        EXPECT_TRUE(std::regex_match(t, kLocalStamp)) << t;
        // The zone's offset in winter; the month of the run decides otherwise.
        if (t.substr(5, 2) == "12" || t.substr(5, 2) == "01")
          EXPECT_EQ(t.substr(t.size() - 6), z.december_offset) << t;
      }
      EXPECT_LE(rec["created_at"].get<std::string>(), rec["updated_at"].get<std::string>());
      EXPECT_EQ(s.ok("get_active_session"), rec);
      EXPECT_EQ(s.ok("get_session", {{"id", rec["id"]}}), rec);

      // The statistics writer stamps the same local form.
      s.ok("update_session_stats", {{"sessionId", rec["id"]}, {"tokenInput", 5}, {"tokenOutput", 6},
                                    {"costUsd", 0.25}, {"messageCount", 2}});
      auto after = s.ok("get_session", {{"id", rec["id"]}});
      std::string u = after["updated_at"];
      EXPECT_TRUE(std::regex_match(u, kLocalStamp)) << u;
      EXPECT_EQ(u.substr(u.size() - 6), rec["created_at"].get<std::string>().substr(u.size() - 6));
      EXPECT_EQ(after["token_output"], 6);
      EXPECT_EQ(after["message_count"], 2);
    });
  }
  auto second = s.ok("create_session", {{"title", "zwei"}, {"workingDir", ""}});
  EXPECT_EQ(second["working_dir"], "");
  EXPECT_EQ(s.ok("get_active_session")["id"], second["id"]);
}

TEST(Sessions, ListingFiltersLimitsAndRejectsBadArguments) {
  StoreApp s;
  auto a = s.ok("create_session", {{"title", "a"}, {"workingDir", "/p"}});
  auto b = s.ok("create_session", {{"title", "b"}, {"workingDir", "/p/"}});
  auto c = s.ok("create_session", {{"title", "c"}});
  EXPECT_EQ(s.ok("list_sessions").size(), 3u);
  EXPECT_EQ(s.ok("list_sessions")[0]["id"], c["id"]);
  // An empty folder means no filter. Otherwise the folder is compared as exact text, so "/p" finds
  // session a and not b, which was stored with "/p/".
  EXPECT_EQ(s.ok("list_sessions", {{"workingDir", ""}}).size(), 3u);
  EXPECT_EQ(s.ok("list_sessions", {{"workingDir", "/p"}}), json::array({a}));
  EXPECT_EQ(s.ok("list_sessions", {{"workingDir", "/nirgends"}}), json::array());
  EXPECT_EQ(s.ok("list_sessions", {{"limit", 0}}), json::array());

  // Stats of an older session move it to the top: both stamps are local.
  s.ok("update_session_stats", {{"sessionId", a["id"]}, {"tokenInput", 1}, {"tokenOutput", 1}, {"costUsd", 1},
                                {"messageCount", 1}});
  EXPECT_EQ(s.ok("list_sessions")[0]["id"], a["id"]);

  struct Bad {
    const char* command;
    json args;
    const char* text;
  };
  // The texts are searched within the error, so a case may give just its beginning. 2147483648 is
  // one more than a signed 32-bit count can hold, and 1.5 is a number but not a whole one. The
  // nested session shows that a missing field is reported by its own name together with the
  // argument it belongs to.
  const Bad bad[] = {
      {"list_sessions", {{"limit", "50"}},
       "invalid args `limit` for command `list_sessions`: invalid type: string \"50\", expected u32"},
      {"list_sessions", {{"limit", -1}}, "invalid args `limit` for command `list_sessions`"},
      {"update_session_stats",
       {{"sessionId", "x"}, {"tokenInput", 1}, {"tokenOutput", 1}, {"costUsd", 1}, {"messageCount", 2147483648LL}},
       "invalid args `messageCount`"},
      {"update_session_stats",
       {{"sessionId", "x"}, {"tokenInput", 1.5}, {"tokenOutput", 1}, {"costUsd", 1}, {"messageCount", 1}},
       "invalid args `tokenInput`"},
      {"update_session", {{"session", {{"id", "x"}}}},
       "invalid args `session` for command `update_session`: missing field `title`"},
      {"create_session", json::object(), "invalid args `title`"},
  };
  for (auto& e : bad) EXPECT_NE(s.err(e.command, e.args).find(e.text), std::string::npos) << e.command;
  // A bad row fails the whole list.
  s.exec("UPDATE sessions SET message_count = 1.5 WHERE title = 'b'");
  // SQLite keeps 1.5 as a real in the integer column because it cannot convert it without loss.
  // The index counts from 0: id, claude_session_id, title and working_dir come before
  // message_count, which is number 4.
  EXPECT_NE(s.err("list_sessions").find("Invalid column type Real at index: 4, name: message_count"),
            std::string::npos);
  (void)b;
}

// Pages taken one after another give every session once, in the order of the
// whole list (newest first, equal times by row order), with and without a
// project folder; the list without an offset is the first page.
TEST(Sessions, PagesOfTheListGiveEverySessionOnce) {
  StoreApp s;
  {
    // The lock is held in a block of its own, so that it is released before the commands below
    // need the store.
    auto db = s.shared->lock();
    for (int i = 0; i < 137; ++i) {
      // 137 is prime, so i * 37 modulo 137 gives every number from 0 to 136 once, but out of
      // order: rows 0, 1, 2, 3, 4 are s0, s37, s74, s111, s11. Sorting ties by id would therefore
      // not pass for row order. The remainder of i by 4 spreads the rows over four days, so about
      // 34 share a time.
      auto row = twtest::session_row("s" + std::to_string((i * 37) % 137),
                                     "2026-01-0" + std::to_string(1 + i % 4) + "T00:00:00+00:00");
      // Rows whose number is divisible by 3 have no folder. There are 46 of them, which leaves 91
      // for the filtered list.
      if (i % 3) row.working_dir = "/p";
      twtest::insert_session(*db, row);
    }
  }
  auto ids = [](const json& list) {
    std::vector<std::string> out;
    for (auto& r : list) out.push_back(r["id"].get<std::string>());
    return out;
  };
  for (std::optional<std::string> dir : {std::optional<std::string>{}, std::optional<std::string>{"/p"}}) {
    json base = json::object();
    if (dir) base["workingDir"] = *dir;
    auto whole = base;
    whole["limit"] = 1000;
    auto all = ids(s.ok("list_sessions", whole));
    ASSERT_EQ(all.size(), dir ? 91u : 137u);
    // Newest first; equal times in the order the rows were stored.
    std::vector<std::string> want;
    // The expected order is built from the insertion numbers, independent of any query: days from
    // the 4th down to the 1st, and within a day i counting up.
    for (int day = 4; day >= 1; --day)
      for (int i = 0; i < 137; ++i)
        if (1 + i % 4 == day && (!dir || i % 3)) want.push_back("s" + std::to_string((i * 37) % 137));
    EXPECT_EQ(all, want);
    for (uint32_t size : {1u, 7u, 50u}) {
      std::vector<std::string> paged;
      for (uint32_t offset = 0;; offset += size) {
        auto args = base;
        args["limit"] = size;
        args["offset"] = offset;
        auto page = ids(s.ok("list_sessions", args));
        paged.insert(paged.end(), page.begin(), page.end());
        // A page shorter than asked for is the last one. With 137 rows, pages of 50 end at 37
        // rows; with 91 rows, pages of 7 fill 13 pages exactly, and a further empty page ends the
        // loop.
        if (page.size() < size) break;
      }
      EXPECT_EQ(paged, all) << "pages of " << size;
    }
    auto first = base;
    first["limit"] = 7;
    EXPECT_EQ(ids(s.ok("list_sessions", first)), std::vector<std::string>(all.begin(), all.begin() + 7));
  }
  EXPECT_NE(s.err("list_sessions", {{"offset", -1}}).find("invalid args `offset`"), std::string::npos);
}

TEST(Sessions, ResumeDeleteAndTheAgentSessionId) {
  StoreApp s;
  auto a = s.ok("create_session", {{"title", "A"}});
  auto b = s.ok("create_session", {{"title", "B"}});
  EXPECT_EQ(s.err("resume_session", {{"id", "nope"}}), "Session nope nicht gefunden");

  // Resuming reports on standard output, so the calls run while it is captured. The agent session
  // id is printed as None when it is absent and as Some("cl-1") when it is set.
  testing::internal::CaptureStdout();
  EXPECT_EQ(s.ok("resume_session", {{"id", a["id"]}}), a);
  s.ok("set_claude_session_id", {{"sessionId", b["id"]}, {"claudeSessionId", "cl-1"}});
  s.ok("resume_session", {{"id", b["id"]}});
  auto out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("▶️ Session fortgesetzt: A (claude: None)\n"), std::string::npos) << out;
  EXPECT_NE(out.find("▶️ Session fortgesetzt: B (claude: Some(\"cl-1\"))\n"), std::string::npos) << out;
  EXPECT_NE(out.find("🔗 Claude Session-ID gesetzt: " + b["id"].get<std::string>() + " → cl-1\n"), std::string::npos);
  EXPECT_EQ(s.ok("get_session", {{"id", a["id"]}}), a);  // resuming changes no row

  // An unknown session is no error here, but it must not create a row either.
  s.ok("set_claude_session_id", {{"sessionId", "keiner"}, {"claudeSessionId", "x"}});
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM sessions"), 2);

  s.ok("save_message", {{"message", msg("m1", b["id"], "user", "hallo", "2026-01-01T00:00:00.000Z")}});
  s.ok("delete_session", {{"id", a["id"]}});  // not the active one
  EXPECT_EQ(s.ok("get_active_session")["id"], b["id"]);
  s.ok("delete_session", {{"id", b["id"]}});
  EXPECT_TRUE(s.ok("get_active_session").is_null());
  // Deleting the active session empties the setting and does not remove it, so reading it gives ""
  // and not null.
  EXPECT_EQ(s.ok("get_setting", {{"key", "active_session_id"}}), "");
  // The sum of both counts is zero only if the message and its full-text row have gone with the
  // session.
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM messages") + s.count("SELECT COUNT(*) FROM messages_fts"), 0);
  s.ok("delete_session", {{"id", "keiner"}});

  // A setting that points to a session which does not exist is answered with null, not with an
  // error.
  s.ok("set_setting", {{"key", "active_session_id"}, {"value", "verschwunden"}});
  EXPECT_TRUE(s.ok("get_active_session").is_null());
}

TEST(Sessions, CreateAndDeleteAreAllOrNothing) {
  StoreApp s;
  auto keep = new_session(s);
  s.ok("save_message", {{"message", msg("m1", keep, "user", "eins", "2026-01-01T00:00:01.000Z")}});

  // Creating a session also writes the active session to the settings. The trigger makes that
  // write fail, so the count of one shows that the new session row was rolled back with it.
  // RAISE(ABORT) passes its text through as the command's error.
  s.exec("CREATE TRIGGER no_settings BEFORE INSERT ON settings BEGIN SELECT RAISE(ABORT, 'Einstellung kaputt'); END");
  EXPECT_EQ(s.err("create_session", {{"title", "x"}}), "Einstellung kaputt");
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM sessions"), 1);
  s.exec("DROP TRIGGER no_settings");

  s.exec("CREATE TRIGGER no_delete BEFORE DELETE ON sessions BEGIN SELECT RAISE(ABORT, 'Löschen kaputt'); END");
  EXPECT_EQ(s.err("delete_session", {{"id", keep}}), "Löschen kaputt");
  // The message count shows that a delete refused at the session row has not lost the session's
  // messages.
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM messages"), 1);
}

TEST(Messages, SavingAgainOverwritesAndKeepsTheIndexExact) {
  StoreApp s;
  auto id = new_session(s);
  auto other = new_session(s);
  s.ok("save_message", {{"message", msg("m", id, "assistant", "zuerst apfel", "2026-01-01T00:00:02.000Z")}});
  auto m2 = msg("m", id, "assistant", "danach birne", "2026-01-01T00:00:02.000Z");
  m2["model"] = "opus";
  // A field the store does not know is ignored: the save succeeds, and the key list below has no
  // trace of it.
  m2["extra"] = 1;
  s.ok("save_message", {{"message", m2}});
  s.ok("save_message", {{"message", msg("o", other, "user", "fremd", "2026-01-01T00:00:01.000Z")}});
  auto list = s.ok("load_messages", {{"sessionId", id}});
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["content"], "danach birne");
  EXPECT_EQ(list[0]["model"], "opus");
  EXPECT_TRUE(list[0]["agent_id"].is_null());
  EXPECT_EQ(twtest::keys_of(list[0]),
            (std::vector<std::string>{"id", "session_id", "role", "content", "model", "agent_id", "timestamp"}));
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM messages_fts"), s.count("SELECT COUNT(*) FROM messages"));
  // The overwritten text must leave the full-text index. Equal row counts alone would not show it,
  // since an index row could still hold the old words.
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH 'apfel'"), 0);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH 'birne'"), 1);

  // A message needs an existing session; the foreign key refuses it otherwise.
  EXPECT_NE(s.err("save_message", {{"message", msg("x", "kein", "user", "t", "t")}}).find("FOREIGN KEY"),
            std::string::npos);
  auto no_ts = msg("y", id, "user", "t", "t");
  no_ts.erase("timestamp");
  EXPECT_EQ(s.err("save_message", {{"message", no_ts}}),
            "invalid args `message` for command `save_message`: missing field `timestamp`");
  // The two rows are m and o, so neither of the refused saves stored anything.
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM messages"), 2);

  s.ok("clear_messages", {{"sessionId", id}});
  EXPECT_EQ(s.ok("load_messages", {{"sessionId", id}}), json::array());
  EXPECT_EQ(s.ok("load_messages", {{"sessionId", other}}).size(), 1u);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH 'birne'"), 0);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM sessions"), 2);
}

TEST(Messages, AnAnswersPartsAreStoredWithItAndReplacedEachTimeWhileRecallSeesOnlyItsText) {
  StoreApp s;
  auto id = new_session(s);
  // The words zitrone and gesperrt occur only in the tool's input and result, not in the message
  // text, so a search for them reveals whether parts have leaked into the index.
  const json parts = {{"parts",
                       {{{"type", "text"}, {"content", "Ich schreibe "}},
                        {{"type", "tool"},
                         {"call",
                          {{"id", "t1"}, {"tool", "Write"}, {"input", {{"file_path", "/tmp/a"}, {"content", "zitrone"}}},
                           {"status", "refused"}, {"result", "Abgelehnt: gesperrt"}}}},
                        {{"type", "text"}, {"content", "fertig"}}}},
                      {"checkpoints", {"t1"}},
                      {"brokenOff", true}};
  // The parts travel beside the message as an argument of their own, not as a field inside it. In
  // the loaded row they stand next to the content.
  s.ok("save_message", {{"message", msg("a", id, "assistant", "Ich schreibe fertig", "2026-01-01T00:00:02.000Z")},
                        {"parts", parts}});
  // The question is saved second but carries the earlier time, so it comes first in the list and
  // the answer is at index 1.
  s.ok("save_message", {{"message", msg("q", id, "user", "Schreib", "2026-01-01T00:00:01.000Z")}});
  auto list = s.ok("load_messages", {{"sessionId", id}});
  ASSERT_EQ(list.size(), 2u);
  // A row without parts lacks the key altogether; it is not there with null.
  EXPECT_EQ(twtest::keys_of(list[0]),
            (std::vector<std::string>{"id", "session_id", "role", "content", "model", "agent_id", "timestamp"}));
  EXPECT_EQ(list[1]["parts"], parts);
  EXPECT_EQ(list[1]["content"], "Ich schreibe fertig");
  // Recall and the index know the text alone, not the tool's input or result.
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH 'zitrone OR gesperrt'"), 0);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH 'fertig'"), 1);

  // Saved again without them, the row has none; a row whose stored parts do not read shows its text.
  s.ok("save_message", {{"message", msg("a", id, "assistant", "Ich schreibe fertig", "2026-01-01T00:00:02.000Z")}});
  EXPECT_FALSE(s.ok("load_messages", {{"sessionId", id}})[1].contains("parts"));
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM messages WHERE parts IS NOT NULL"), 0);
  s.exec("UPDATE messages SET parts = '{kaputt' WHERE id = 'a'");
  list = s.ok("load_messages", {{"sessionId", id}});
  EXPECT_FALSE(list[1].contains("parts"));
  EXPECT_EQ(list[1]["content"], "Ich schreibe fertig");

  // Only an object, and not beyond the bound; a refused save changes nothing.
  s.ok("save_message", {{"message", msg("a", id, "assistant", "neu", "2026-01-01T00:00:02.000Z")}, {"parts", parts}});
  EXPECT_EQ(s.err("save_message", {{"message", msg("a", id, "assistant", "x", "2026-01-01T00:00:02.000Z")},
                                   {"parts", json::array()}}),
            "parts: ein Objekt erwartet");
  // The text alone is 2 MiB, and the JSON around it makes the whole larger still.
  const json huge = {{"parts", {{{"type", "text"}, {"content", std::string(2 * 1024 * 1024, 'x')}}}}};
  EXPECT_NE(s.err("save_message", {{"message", msg("a", id, "assistant", "x", "2026-01-01T00:00:02.000Z")},
                                   {"parts", huge}})
                .find("Teile der Nachricht zu groß"),
            std::string::npos);
  // Both refused saves carried the text "x", so "neu" together with the old parts shows that the
  // row was left entirely alone.
  list = s.ok("load_messages", {{"sessionId", id}});
  EXPECT_EQ(list[1]["content"], "neu");
  EXPECT_EQ(list[1]["parts"], parts);
}

// A session's rows as values, oldest first, built from the store the way an
// answer's value is: the record's keys, the parts read back when they read
// as an object, the pictures.
json rows_as_values(StoreApp& s, const std::string& session) {
  // The lock is held until the function returns, so a caller must not hold it already, and the
  // rows and pictures are read from the same state of the store.
  auto db = s.shared->lock();
  // Equal times are ordered by rowid, the order of saving. The parts come last, in column 7,
  // behind the seven columns that make up the message record.
  auto st = db->prepare(
      "SELECT id, session_id, role, content, model, agent_id, timestamp, parts FROM messages WHERE session_id = ?1 "
      "ORDER BY timestamp, rowid");
  st.bind(1, session);
  json out = json::array();
  std::vector<std::string> ids;
  while (st.step()) {
    json row = tw::db::read_message(st);
    // The text is a view into the current row, so it is parsed before the next step moves on.
    // NULL, text that does not read as JSON and JSON that is not an object all leave the row
    // without the key.
    if (auto text = st.opt_text_view(7)) {
      auto read = tw::read_json(*text);
      if (read.value && read.value->is_object()) row["parts"] = *read.value;
    }
    ids.push_back(row["id"]);
    out.push_back(row);
  }
  // The pictures of all rows are fetched in one call and matched by message id. A message that is
  // not in the result gets no images key.
  auto images = db->message_image_urls(ids);
  for (auto& row : out)
    if (auto it = images.find(row["id"].get<std::string>()); it != images.end()) row["images"] = it->second;
  return out;
}

TEST(Messages, PagesAnswerTheTextTheirValuesDumpToForPartsPicturesAndOddParts) {
  StoreApp s;
  auto id = new_session(s);
  auto other = new_session(s);
  // The length of 10 is given because the bytes end in a NUL and a 1; as a C string they would
  // stop after the eighth.
  const std::string png = "data:image/png;base64," + tw::base64_encode(std::string("\x89PNG\r\n\x1a\n\0\1", 10));
  const json parts = {{"parts",
                       {{{"type", "text"}, {"content", "Zeile 1\nZeile \"2\"\t€ 😀"}},
                        {{"type", "tool"},
                         {"call",
                          {{"id", "t1"}, {"tool", "Edit"}, {"status", "done"},
                           {"input", {{"file_path", "/tmp/a.ts"}, {"old_string", "a\nb\n"}, {"new_string", "a\nc\n"}}},
                           {"startedAt", 1718000000123}, {"elapsed", 0.25}}}}}},
                      {"checkpoints", {"t1"}}};
  // Seconds are padded to two digits because times are ordered as text, where "10" would otherwise
  // sort before "9".
  auto ts = [](int i) { return fmt::format("2026-01-01T00:00:{:02d}.000Z", i); };
  s.ok("save_message", {{"message", msg("p1", id, "assistant", "mit Teilen", ts(1))}, {"parts", parts}});
  s.ok("save_message", {{"message", msg("b1", id, "user", "mit Bild", ts(2))}, {"images", {png, png}}});
  s.ok("save_message",
       {{"message", msg("pb", id, "assistant", "Teile und Bild", ts(3))}, {"parts", parts}, {"images", {png}}});
  // Rows whose parts another writer wrote (spaced, escaped, numbers of every
  // form), that read otherwise than written (a key twice, a byte order
  // mark), or that do not read as an object (not even as UTF-8).
  const std::pair<const char*, std::string> odd[] = {
      {"spaced", "{\"parts\": [{\"type\": \"text\", \"content\": \"ge\\u00e4ndert \\ud83d\\ude00 \\/ \\u001f\"}],\n"
                 " \"n\": [-0, 1.50, 1e3, 18446744073709551616, -12, 0.1]}"},
      {"twice", R"({"a":1,"b":{"c":2},"a":3})"},
      {"bom", "\xef\xbb\xbf{\"a\":1}"},
      {"broken", "{kaputt"},
      {"list", "[1,2]"},
      {"text", "\"nur Text\""},
      {"empty", ""},
      {"control", "{\"a\":\"zeile\nzwei\"}"},
      {"overflow", R"({"a":1e400})"},
      {"deep", std::string(600, '[') + std::string(600, ']')},
      {"bytes", "{\"a\":\"\xc3\x28\"}"},
  };
  // Seconds 1 to 3 are used up above; the eleven odd rows take 4 to 14 and leave t at 15 for the
  // pair that shares a time.
  int t = 4;
  for (const auto& [name, text] : odd) {
    // The message is saved first without parts and the raw text is then bound straight into the
    // column, since save_message takes nothing but an object. The lock is taken after the save and
    // released at the end of the pass, before the next command.
    s.ok("save_message", {{"message", msg(name, id, "assistant", name, ts(t++))}});
    auto db = s.shared->lock();
    db->prepare("UPDATE messages SET parts = ?1 WHERE id = ?2").bind(1, text).bind(2, std::string(name)).run();
  }
  // Two rows at one time (in row order).
  s.ok("save_message", {{"message", msg("same-a", id, "user", "gleich", ts(t))}, {"parts", parts}});
  s.ok("save_message", {{"message", msg("same-b", id, "user", "gleich", ts(t))}, {"images", {png}}});
  s.ok("save_message", {{"message", msg("o1", other, "user", "fremd", ts(1))}, {"parts", parts}});

  const json all = rows_as_values(s, id);
  // The 16 rows are three with parts or pictures, the eleven odd ones and the two of equal time.
  ASSERT_EQ(all.size(), 16u);
  auto index_of = [&](const std::string& m) {
    for (size_t i = 0; i < all.size(); ++i)
      if (all[i]["id"] == m) return static_cast<long>(i);
    return -1L;
  };
  auto slice = [&](long from, long to) {
    // The limits are clamped to the list, so a case may reach beyond either end.
    from = std::max(0L, from);
    to = std::min(static_cast<long>(all.size()), to);
    json out = json::array();
    for (long i = from; i < to; ++i) out.push_back(all[i]);
    return out;
  };
  const long n = static_cast<long>(all.size());
  struct Case {
    json args;
    json want;
  };
  // A limit alone takes the newest rows but still lists them oldest first. The message named by
  // before or after is itself left out: after b1, at index 1, with a limit of 6 gives indexes 2 to
  // 7. Before pb there are just two rows, so a limit of 3 gives two. Without a limit the page runs
  // to the end of the conversation, and a session with no rows gives an empty list.
  const Case cases[] = {
      {{{"sessionId", id}}, all},
      {{{"sessionId", id}, {"limit", 5}}, slice(n - 5, n)},
      {{{"sessionId", id}, {"limit", 100}}, all},
      {{{"sessionId", id}, {"limit", 4}, {"oldest", true}}, slice(0, 4)},
      {{{"sessionId", id}, {"limit", 3}, {"before", "pb"}}, slice(0, 2)},
      {{{"sessionId", id}, {"limit", 6}, {"before", "same-b"}}, slice(index_of("same-b") - 6, index_of("same-b"))},
      {{{"sessionId", id}, {"limit", 6}, {"after", "b1"}}, slice(2, 8)},
      {{{"sessionId", id}, {"before", "twice"}}, slice(0, index_of("twice"))},
      {{{"sessionId", id}, {"after", "twice"}}, slice(index_of("twice") + 1, n)},
      {{{"sessionId", other}, {"limit", 2}}, rows_as_values(s, other)},
      {{{"sessionId", "leer"}, {"limit", 2}}, json::array()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    // The answer is compared as text, so spacing, escapes, number forms and key order have to be
    // exactly what dumping the values gives, even for parts that were stored in another spelling.
    // The replace handler puts U+FFFD for invalid UTF-8 where a plain dump would throw.
    EXPECT_EQ(s.text("load_messages", c.args), c.want.dump(-1, ' ', false, json::error_handler_t::replace));
  }
  // What the rows show: parts where they read as an object (a key twice keeps its last value).
  EXPECT_EQ(all[index_of("twice")]["parts"], json::parse(R"({"a":3,"b":{"c":2}})"));
  // The byte order mark in front of the object is skipped, so these parts still read.
  EXPECT_EQ(all[index_of("bom")]["parts"], json({{"a", 1}}));
  // Among these are valid JSON that is not an object (list and text), a raw line break inside a
  // string, 1e400, which is beyond the range of a double, and the byte 0xc3 followed by one that
  // cannot continue it. In each case the row loads without the key, and the command does not fail.
  for (const char* none : {"broken", "list", "text", "empty", "control", "overflow", "deep", "bytes"})
    EXPECT_FALSE(all[index_of(none)].contains("parts")) << none;
  EXPECT_EQ(twtest::keys_of(all[index_of("pb")]),
            (std::vector<std::string>{"id", "session_id", "role", "content", "model", "agent_id", "timestamp", "parts",
                                      "images"}));
  EXPECT_EQ(all[index_of("pb")]["parts"], parts);
  EXPECT_EQ(all[index_of("spaced")]["parts"]["parts"][0]["content"], "geändert 😀 / \x1f");
}

TEST(Messages, AStoreFromBeforePartsOpensAndLoadsItsRowsAsBefore) {
  // The callback gets the data directory and puts the old store there, so the app opens an
  // existing database and not a fresh one.
  StoreApp s([](const std::filesystem::path& data) { twtest::raw_exec(data / "tallowick.db", twtest::kOldMessagesStore); });
  // Opening adds the missing column and raises the store's version to the current one, while the
  // list below still shows the old rows without a parts key.
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM pragma_table_info('messages') WHERE name = 'parts'"), 1);
  EXPECT_EQ(s.count("PRAGMA user_version"), tw::db::kSchemaVersion);
  auto list = s.ok("load_messages", {{"sessionId", "s-alt"}});
  EXPECT_EQ(list, json::parse(R"([
    {"id":"q-alt","session_id":"s-alt","role":"user","content":"Wie spät?","model":null,"agent_id":null,
     "timestamp":"2026-01-01T00:00:01.000Z"},
    {"id":"a-alt","session_id":"s-alt","role":"assistant","content":"Zwölf.","model":"opus","agent_id":null,
     "timestamp":"2026-01-01T00:00:02.000Z"}])"));
  // An old row takes parts when it is saved again.
  s.ok("save_message", {{"message", msg("a-alt", "s-alt", "assistant", "Zwölf.", "2026-01-01T00:00:02.000Z")},
                        {"parts", {{"brokenOff", true}}}});
  EXPECT_EQ(s.ok("load_messages", {{"sessionId", "s-alt"}})[1]["parts"], json({{"brokenOff", true}}));
}

TEST(Messages, DeletingAfterAMessageDropsWhatFollowsItInItsSessionOnly) {
  struct Case {
    const char* name;
    const char* anchor;
    // When set, the anchor goes too; otherwise the deletion starts with the message after it.
    bool including;
    std::vector<std::string> left;
  };
  // q1 a1 q2 a2 a2b (a2b at the same time as a2, saved after it)
  const Case cases[] = {
      {"nach der Frage", "q2", false, {"q1", "a1", "q2"}},
      {"ab der Antwort", "a2", true, {"q1", "a1", "q2"}},
      {"nach der ersten Antwort", "a1", false, {"q1", "a1"}},
      {"gleiche Zeit, später gespeichert", "a2", false, {"q1", "a1", "q2", "a2"}},
      {"die letzte", "a2b", false, {"q1", "a1", "q2", "a2", "a2b"}},
      {"alles", "q1", true, {}},
  };
  // Each case gets a new store, because the deletion changes the rows that the others rely on.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StoreApp s;
    auto id = new_session(s);
    auto other = new_session(s);
    const std::string gif = "data:image/gif;base64," + tw::base64_encode("GIF87a..");
    s.ok("save_message", {{"message", msg("q1", id, "user", "eins", "2026-01-01T00:00:01.000Z")}});
    s.ok("save_message", {{"message", msg("a1", id, "assistant", "zwei", "2026-01-01T00:00:02.000Z")}});
    s.ok("save_message", {{"message", msg("q2", id, "user", "drei", "2026-01-01T00:00:03.000Z")}, {"images", {gif}}});
    s.ok("save_message", {{"message", msg("a2", id, "assistant", "vier", "2026-01-01T00:00:04.000Z")}});
    s.ok("save_message", {{"message", msg("a2b", id, "assistant", "fünf", "2026-01-01T00:00:04.000Z")},
                          {"parts", {{"checkpoints", {"t"}}}}});
    // This message is later than the anchors of the cases, so a deletion that went by time without
    // regard to the session would take it.
    s.ok("save_message", {{"message", msg("o", other, "assistant", "fremd", "2026-01-01T00:00:09.000Z")}});
    // The answer is the number of deleted rows. From a2 on, including it, a2 and a2b go, which is
    // 5 - 3 = 2. With a2 as the anchor and not included, a2b goes although its time is the same,
    // because it was saved later.
    auto gone = s.ok("delete_messages_after", {{"sessionId", id}, {"messageId", c.anchor}, {"including", c.including}});
    std::vector<std::string> left;
    for (auto& m : s.ok("load_messages", {{"sessionId", id}})) left.push_back(m["id"]);
    EXPECT_EQ(left, c.left);
    EXPECT_EQ(gone, static_cast<int64_t>(5 - c.left.size()));
    EXPECT_EQ(s.ok("load_messages", {{"sessionId", other}}).size(), 1u);
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM messages_fts"), s.count("SELECT COUNT(*) FROM messages"));
    // The only picture belongs to q2, the third message, so it must remain exactly when three or
    // more messages are left.
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM message_images"), c.left.size() >= 3 ? 1 : 0);
  }

  StoreApp s;
  auto id = new_session(s);
  auto other = new_session(s);
  s.ok("save_message", {{"message", msg("o", other, "user", "fremd", "2026-01-01T00:00:01.000Z")}});
  // A message of another session is reported as not found, exactly like an id that does not exist,
  // and it is not touched.
  EXPECT_EQ(s.err("delete_messages_after", {{"sessionId", id}, {"messageId", "o"}}), "Nachricht o nicht gefunden");
  EXPECT_EQ(s.err("delete_messages_after", {{"sessionId", id}, {"messageId", "nie"}}), "Nachricht nie nicht gefunden");
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM messages"), 1);
}

namespace {

std::vector<std::string> ids_of(const json& list) {
  std::vector<std::string> out;
  for (auto& m : list) out.push_back(m["id"]);
  return out;
}

// Walks a session page by page, from the newest back (or from the oldest on),
// with `between` run after the first page; answers the ids in stored order.
std::vector<std::string> walk(StoreApp& s, const std::string& id, int64_t limit, bool back,
                              const std::function<void()>& between = {}) {
  std::vector<std::string> seen;
  json args = {{"sessionId", id}, {"limit", limit}};
  if (!back) args["oldest"] = true;
  for (int pages = 0;; ++pages) {
    auto page = ids_of(s.ok("load_messages", args));
    EXPECT_LE(page.size(), static_cast<size_t>(limit));
    // The walk ends at an empty page and not at a short one, so it also checks that the ends of
    // the conversation answer with an empty list.
    if (page.empty()) break;
    // A page is in stored order itself, so going back it is put in front as a block, and going
    // forward it is appended.
    seen.insert(back ? seen.begin() : seen.end(), page.begin(), page.end());
    // oldest may be sent with the first page only; together with before or after the command
    // refuses it. The next page starts from the outermost message seen so far, the first of the
    // page going back and the last going forward.
    args.erase("oldest");
    args[back ? "before" : "after"] = back ? page.front() : page.back();
    if (pages == 0 && between) between();
    if (pages > 1000) ADD_FAILURE() << "no end";
  }
  return seen;
}

}  // namespace

TEST(Messages, PagesAnswerEveryMessageOnceInStoredOrder) {
  StoreApp s;
  auto id = new_session(s);
  auto other = new_session(s);
  const std::string gif = "data:image/gif;base64," + tw::base64_encode("GIF87a..");
  // 23 messages over 6 times, so most pages start or end inside a tie; the
  // other session's rows lie between them.
  for (int i = 0; i < 23; ++i) {
    // i / 4 gives groups of four with the same time: m00 to m03 at second 0, and so on to m20, m21
    // and m22 at second 5.
    auto ts = fmt::format("2026-01-01T00:00:0{}.000Z", i / 4);
    json args = {{"message", msg(fmt::format("m{:02}", i), id, i % 2 ? "assistant" : "user", "t", ts)}};
    if (i % 5 == 0) args["images"] = {gif};
    s.ok("save_message", args);
    // Every third number also stores a message in the other session, 0, 3, 6 up to 21, which makes
    // eight.
    if (i % 3 == 0) s.ok("save_message", {{"message", msg(fmt::format("o{}", i), other, "user", "x", ts)}});
  }
  const auto all = ids_of(s.ok("load_messages", {{"sessionId", id}}));
  ASSERT_EQ(all.size(), 23u);
  EXPECT_EQ(all.front(), "m00");
  // The ids are padded to two digits, so their text order is the order of saving.
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end())) << "ties go by the order they were saved in";
  // Size 1 puts a page border between each two messages, 23 fits the conversation exactly and 100
  // exceeds it.
  for (int64_t limit : {1, 2, 3, 4, 7, 23, 100}) {
    SCOPED_TRACE(limit);
    EXPECT_EQ(walk(s, id, limit, true), all);
    EXPECT_EQ(walk(s, id, limit, false), all);
  }

  // A page carries the pictures of its rows, and only rows with pictures have the key.
  auto page = s.ok("load_messages", {{"sessionId", id}, {"limit", 6}});
  EXPECT_EQ(ids_of(page), std::vector<std::string>(all.end() - 6, all.end()));
  // The page is m17 to m22. Pictures went to the numbers divisible by 5, so m20 is the one row
  // here that has any, at index 3.
  for (auto& m : page) EXPECT_EQ(m.contains("images"), m["id"] == "m20") << m["id"];
  EXPECT_EQ(page[3]["images"], json::array({gif}));
  auto upto = s.ok("load_messages", {{"sessionId", id}, {"before", "m05"}});
  EXPECT_EQ(ids_of(upto), std::vector<std::string>(all.begin(), all.begin() + 5));
  EXPECT_EQ(upto[0]["images"], json::array({gif}));
  EXPECT_EQ(ids_of(s.ok("load_messages", {{"sessionId", id}, {"after", "m20"}})), (std::vector<std::string>{"m21", "m22"}));

  // Saved while the user pages back: a message in the same time as the page's
  // first (it sorts after it), a newer one and an older one (before the page:
  // the walk meets it once). The walk holds exactly what precedes its first page.
  std::vector<std::string> first_page;
  // The callback reads the newest page before it saves anything, so first_page equals the page the
  // walk has just taken. The three messages then land behind that page, at the very end, and in
  // front of it between m07 and m08.
  auto seen = walk(s, id, 4, true, [&] {
    first_page = ids_of(s.ok("load_messages", {{"sessionId", id}, {"limit", 4}}));
    s.ok("save_message", {{"message", msg("n-tie", id, "user", "t", "2026-01-01T00:00:05.000Z")}});
    s.ok("save_message", {{"message", msg("n-new", id, "user", "t", "2026-01-01T00:00:09.000Z")}});
    s.ok("save_message", {{"message", msg("n-old", id, "user", "t", "2026-01-01T00:00:01.500Z")}});
  });
  const auto now = ids_of(s.ok("load_messages", {{"sessionId", id}}));
  ASSERT_EQ(now.size(), 26u);
  auto first = std::find(now.begin(), now.end(), first_page.front());
  // Expected are the rows that now stand in front of the first page, n-old among them, followed by
  // the page as it was. n-tie and n-new lie behind it, where a walk going back does not return.
  std::vector<std::string> expected(now.begin(), first);
  expected.insert(expected.end(), first_page.begin(), first_page.end());
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "n-old"), 1);
  // With n-old added, m22 has moved from index 22 to 23, so the message with the same time but a
  // later row is at 24 and n-new at 25.
  EXPECT_EQ(std::find(now.begin(), now.end(), "n-tie") - now.begin(), 24) << "after the tie it joined";

  EXPECT_EQ(s.err("load_messages", {{"sessionId", id}, {"limit", 0}}), "limit: mindestens 1 erwartet, nicht 0");
  // The anchor has to belong to the session: o0 exists, but in the other one, and is reported like
  // an unknown id.
  EXPECT_EQ(s.err("load_messages", {{"sessionId", id}, {"before", "o0"}}), "Nachricht o0 nicht gefunden");
  EXPECT_EQ(s.err("load_messages", {{"sessionId", id}, {"after", "nie"}, {"limit", 3}}), "Nachricht nie nicht gefunden");
  EXPECT_EQ(s.err("load_messages", {{"sessionId", id}, {"before", "m01"}, {"after", "m00"}}),
            "before und after schließen einander aus");
  EXPECT_EQ(s.err("load_messages", {{"sessionId", id}, {"oldest", true}, {"before", "m01"}}),
            "oldest schließt before und after aus");
  EXPECT_EQ(s.ok("load_messages", {{"sessionId", "leer"}, {"limit", 5}}), json::array());

  // The whole conversation's size for a page that holds part of it: its
  // estimate, a quarter of each text rounded up ("t" is one, "Größe!" two).
  s.ok("save_message", {{"message", msg("g", other, "user", "Größe!", "2026-01-01T00:00:09.000Z")}});
  // Each of the 26 texts is a single "t" and counts 1. The other session has eight times "x" and
  // "Größe!", so 8 * 1 + 2 = 10 for nine messages.
  EXPECT_EQ(s.ok("message_totals", {{"sessionId", id}}), json({{"messages", 26}, {"estimatedTokens", 26}}));
  EXPECT_EQ(s.ok("message_totals", {{"sessionId", other}}), json({{"messages", 9}, {"estimatedTokens", 10}}));
  EXPECT_EQ(s.ok("message_totals", {{"sessionId", "leer"}}), json({{"messages", 0}, {"estimatedTokens", 0}}));
}

TEST(Messages, AnEditedQuestionKeepsItsRowWithTheNewTextAndTime) {
  StoreApp s;
  auto id = new_session(s);
  s.ok("save_message", {{"message", msg("q1", id, "user", "alte frage", "2026-01-01T00:00:01.000Z")}});
  s.ok("save_message", {{"message", msg("a1", id, "assistant", "antwort", "2026-01-01T00:00:02.000Z")}});
  // Saved last but earlier in time, this message stands before the question and must survive the
  // deletion, which is why the count below is 1.
  s.ok("save_message", {{"message", msg("q0", id, "user", "davor", "2026-01-01T00:00:00.500Z")}});
  // The row number is what ties a message to its full-text row, so saving under the same id has to
  // update the row and not replace it with a new one.
  auto row = s.count("SELECT rowid FROM messages WHERE id = 'q1'");
  // The edit: what followed the question goes, the question takes the new text and the edit's time.
  EXPECT_EQ(s.ok("delete_messages_after", {{"sessionId", id}, {"messageId", "q1"}}), 1);
  s.ok("save_message", {{"message", msg("q1", id, "user", "neue frage", "2026-01-02T10:00:00.000Z")}});
  auto list = s.ok("load_messages", {{"sessionId", id}});
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1]["id"], "q1");
  EXPECT_EQ(list[1]["content"], "neue frage");
  EXPECT_EQ(list[1]["timestamp"], "2026-01-02T10:00:00.000Z");
  EXPECT_EQ(s.count("SELECT rowid FROM messages WHERE id = 'q1'"), row);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH 'alte'"), 0);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH 'neue'"), 1);
}

TEST(Messages, PicturesAreStoredWithTheirMessageReplacedWhenGivenAndGoWithIt) {
  StoreApp s;
  auto id = new_session(s);
  auto other = new_session(s);
  // The signature of 8 bytes and the 3 behind it make the 11 bytes that the query below expects.
  // Both lengths are explicit because of the NUL.
  const std::string png_bytes = std::string("\x89PNG\r\n\x1a\n", 8) + std::string("\0\1\2", 3);
  const std::string png = "data:image/png;base64," + tw::base64_encode(png_bytes);
  const std::string jpeg = "data:image/jpeg;base64," + tw::base64_encode("\xFF\xD8\xFF\xE0jpeg");
  const std::string gif = "data:image/gif;base64," + tw::base64_encode("GIF87a..");
  auto images_of = [&](const std::string& mid) {
    return s.count("SELECT COUNT(*) FROM message_images WHERE message_id = '" + mid + "'");
  };
  const std::vector<std::string> plain_keys{"id", "session_id", "role", "content", "model", "agent_id", "timestamp"};

  s.ok("save_message", {{"message", msg("m1", id, "user", "Sieh mal", "2026-01-01T00:00:01.000Z")},
                        {"images", {png, jpeg}}});
  s.ok("save_message", {{"message", msg("m2", id, "assistant", "Ein Bild", "2026-01-01T00:00:02.000Z")}});
  s.ok("save_message", {{"message", msg("o1", other, "user", "fremd", "2026-01-01T00:00:01.000Z")}, {"images", {gif}}});
  auto list = s.ok("load_messages", {{"sessionId", id}});
  ASSERT_EQ(list.size(), 2u);
  auto with_images = plain_keys;
  with_images.push_back("images");
  EXPECT_EQ(twtest::keys_of(list[0]), with_images);
  EXPECT_EQ(list[0]["images"], json::array({png, jpeg}));
  EXPECT_EQ(list[0]["content"], "Sieh mal");
  EXPECT_EQ(twtest::keys_of(list[1]), plain_keys);
  EXPECT_EQ(s.ok("load_messages", {{"sessionId", other}})[0]["images"], json::array({gif}));
  // Kept as bytes, in order; the text and its full-text row stay the user's text alone.
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM message_images WHERE message_id = 'm1' AND position = 0 AND "
                    "media_type = 'image/png' AND typeof(data) = 'blob' AND length(data) = 11"),
            1);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM messages_fts WHERE content = 'Sieh mal'"), 1);
  // The beginning of a PNG encoded as base64 reads iVBOR, so the second pattern would find picture
  // data even without its prefix.
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM messages_fts WHERE content LIKE '%base64%' OR content LIKE '%iVBOR%'"), 0);

  // Saved again: left out, the pictures stay; given, they replace the stored ones; an empty list removes them.
  s.ok("save_message", {{"message", msg("m1", id, "user", "Sieh mal genau", "2026-01-01T00:00:01.000Z")}});
  // Pictures left out of a save stay, unlike parts, which are removed when a message is saved
  // without them. To remove pictures the caller has to send an empty list.
  EXPECT_EQ(s.ok("load_messages", {{"sessionId", id}})[0]["images"], json::array({png, jpeg}));
  s.ok("save_message", {{"message", msg("m1", id, "user", "Sieh mal", "2026-01-01T00:00:01.000Z")}, {"images", {gif}}});
  EXPECT_EQ(s.ok("load_messages", {{"sessionId", id}})[0]["images"], json::array({gif}));
  EXPECT_EQ(images_of("m1"), 1);
  s.ok("save_message", {{"message", msg("m1", id, "user", "Sieh mal", "2026-01-01T00:00:01.000Z")},
                        {"images", json::array()}});
  EXPECT_EQ(twtest::keys_of(s.ok("load_messages", {{"sessionId", id}})[0]), plain_keys);
  EXPECT_EQ(images_of("m1"), 0);

  // A bad picture stores nothing, neither the message nor its pictures; so does a failing picture row.
  EXPECT_EQ(s.err("save_message", {{"message", msg("m1", id, "user", "geändert", "2026-01-01T00:00:01.000Z")},
                                   {"images", {png, "data:image/bmp;base64,Qk0="}}}),
            "invalid args `images` for command `save_message`: Bild 2 hat den Medientyp \"image/bmp\"; erlaubt sind "
            "image/png, image/jpeg, image/gif und image/webp");
  // This failure comes from the store itself, not from checking the arguments. The message m3 must
  // not stay without its picture, so both are written or neither is.
  s.exec("CREATE TRIGGER no_images BEFORE INSERT ON message_images BEGIN SELECT RAISE(ABORT, 'Bild kaputt'); END");
  EXPECT_EQ(s.err("save_message", {{"message", msg("m3", id, "user", "neu", "2026-01-01T00:00:03.000Z")},
                                   {"images", {png}}}),
            "Bild kaputt");
  s.exec("DROP TRIGGER no_images");
  list = s.ok("load_messages", {{"sessionId", id}});
  ASSERT_EQ(list.size(), 2u);
  // The refused save carried the text "geändert"; the old text shows that the message was not
  // written before its pictures were checked.
  EXPECT_EQ(list[0]["content"], "Sieh mal");

  // Clearing a session's messages, compaction and deleting a session take the pictures along.
  s.ok("save_message", {{"message", msg("m1", id, "user", "Sieh mal", "2026-01-01T00:00:01.000Z")}, {"images", {png}}});
  s.ok("clear_messages", {{"sessionId", id}});
  EXPECT_EQ(images_of("m1"), 0);
  // The other session's picture stays, so clearing goes by session.
  EXPECT_EQ(images_of("o1"), 1);
  for (int i = 0; i < 4; ++i)
    s.ok("save_message", {{"message", msg("c" + std::to_string(i), id, "user", "t", "2026-01-01T00:00:0" + std::to_string(i) + ".000Z")},
                          {"images", {png}}});
  // Of four messages the last two are kept. c0 and c1 are folded into a summary, which has no
  // pictures, so the list is the summary, c2 and c3.
  EXPECT_EQ(s.ok("compact_session", {{"sessionId", id}, {"keepLast", 2}}), 2);
  EXPECT_EQ(images_of("c0") + images_of("c1"), 0);
  EXPECT_EQ(images_of("c2") + images_of("c3"), 2);
  list = s.ok("load_messages", {{"sessionId", id}});
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(twtest::keys_of(list[0]), plain_keys);  // the summary
  EXPECT_EQ(list[2]["images"], json::array({png}));
  s.ok("delete_session", {{"id", id}});
  s.ok("delete_session", {{"id", other}});
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM message_images"), 0);
}

TEST(Recall, QueryWordsAreQuotedAndCut) {
  struct Case {
    const char* query;
    const char* expr;
  };
  // Quoting makes NOT and AND ordinary words for the full-text search and keeps signs such as ':'
  // and '/' from being read as syntax. Quote marks and white space, U+00A0 included, separate
  // words, and words of one character are dropped: "it's a test" leaves it and test. No more than
  // the first eight words are used, and nothing usable gives an empty expression.
  const Case cases[] = {
      {"Wie richte ich den Drucker ein", R"("Wie" OR "richte" OR "ich" OR "den" OR "Drucker" OR "ein")"},
      {"it's a test", R"("it" OR "test")"},
      {"say \"hello\" now", R"("say" OR "hello" OR "now")"},
      {"Wie geht das? src/a.rs NOT", R"("Wie" OR "geht" OR "das?" OR "src/a.rs" OR "NOT")"},
      {"content: x AND y", R"("content:" OR "AND")"},
      {"a b c d", ""},
      {"w1 w2 w3 w4 w5 w6 w7 w8 w9 w10 w11 w12", R"("w1" OR "w2" OR "w3" OR "w4" OR "w5" OR "w6" OR "w7" OR "w8")"},
      {"über\u00a0straße\tgrün", R"("über" OR "straße" OR "grün")"},
  };
  for (auto& c : cases) EXPECT_EQ(tw::session::recall_expression(c.query), c.expr) << c.query;
}

TEST(Recall, FindsLongAgentAnswersOfOtherSessionsOnly) {
  StoreApp s;
  auto here = new_session(s, "Hier");
  auto there = new_session(s, "Dort");
  // "drucker geht " has 13 characters, so the filling brings the text to exactly 100. A hit has to
  // be longer than that.
  std::string pad100(100 - 13, 'x');
  std::string a100 = "drucker geht " + pad100;             // exactly 100 characters
  // The added ü is one character but two bytes, so the text has 101 characters in 102 bytes.
  std::string a101 = "drucker geht " + pad100 + "ü";       // 101 characters
  ASSERT_EQ(a100.size(), 100u);
  s.ok("save_message", {{"message", msg("a100", there, "assistant", a100, "2026-01-01T00:00:01.000Z")}});
  s.ok("save_message", {{"message", msg("a101", there, "assistant", a101, "2026-01-01T00:00:02.000Z")}});
  s.ok("save_message", {{"message", msg("u", there, "user", a101 + " drucker", "2026-01-01T00:00:03.000Z")}});
  s.ok("save_message", {{"message", msg("sys", there, "system", a101, "2026-01-01T00:00:04.000Z")}});
  s.ok("save_message", {{"message", msg("mine", here, "assistant", a101, "2026-01-01T00:00:05.000Z")}});

  auto hits = s.ok("search_past_messages", {{"query", "Wie geht das? src/a.rs NOT"}, {"currentSessionId", here}});
  // Five messages contain the word geht, and four drop out: a100 is too short, u and sys have the
  // wrong role, and mine belongs to the current session.
  ASSERT_EQ(hits.size(), 1u) << hits.dump();
  EXPECT_EQ(hits[0]["id"], "a101");
  EXPECT_EQ(hits[0]["session_title"], "Dort");
  EXPECT_EQ(hits[0]["role"], "assistant");
  EXPECT_EQ(hits[0]["snippet"], a101);
  EXPECT_EQ(twtest::keys_of(hits[0]),
            (std::vector<std::string>{"id", "session_id", "role", "snippet", "timestamp", "session_title"}));
  // Without a current session, mine counts as well, which makes two. That drücker finds drucker
  // shows that the index ignores diacritics.
  EXPECT_EQ(s.ok("search_past_messages", {{"query", "drücker"}}).size(), 2u);  // without a current session
  EXPECT_EQ(s.ok("search_past_messages", {{"query", "drucker"}, {"limit", 1}}).size(), 1u);
  // These queries are too short or full of search syntax. They may find nothing, but they must not
  // fail with a syntax error.
  for (const char* q : {"ab", "  ab  ", "a b c d", "\"\" ''", "NOT AND OR", "col:drucker NEAR(x)"}) {
    auto r = s.call("search_past_messages", {{"query", q}});
    EXPECT_TRUE(r.ok) << q << ": " << r.value.dump();
  }

  // A hit whose session row is gone has no title.
  s.exec("PRAGMA foreign_keys=OFF; DELETE FROM sessions WHERE id = '" + there + "'; PRAGMA foreign_keys=ON;");
  // Foreign keys were switched off for the delete, because otherwise the messages would have gone
  // with their session. The hit then has to survive the missing session row.
  EXPECT_TRUE(s.ok("search_past_messages", {{"query", "drucker"}})[0]["session_title"].is_null());
}

// Words found in half of the messages or more carry no weight in the
// ranking; leaving them out of a first pass must not change the answer.
TEST(Recall, LeavingOutWeightlessWordsKeepsTheAnswer) {
  StoreApp s;
  auto here = new_session(s, "Hier");
  auto there = new_session(s, "Dort");
  for (int i = 0; i < 60; ++i) {
    // "Das" is in all 60 messages and "ich" in the 40 whose number is not divisible by 3, so both
    // reach half or more. "Druckertreiber" is rare: it is in 7, 27 and 47, with m47 holding it
    // three times.
    std::string text = "Das ist Antwort " + std::to_string(i) + (i % 3 ? " und ich meine" : "");
    if (i % 20 == 7) text += " Druckertreiber";
    if (i == 47) text += " druckertreiber druckertreiber";
    // The 110 letters lift each text over the limit of 100 characters, so length excludes none of
    // them.
    text += " " + std::string(110, 'z') + std::to_string(i);
    s.ok("save_message", {{"message", msg("m" + std::to_string(i), i % 10 == 0 ? here : there, "assistant", text,
                                          "2026-01-01T00:00:00.000Z")}});
  }
  // The reference runs the full expression in a single query with the same conditions and order.
  // Any shortcut the command takes has to give the same ids in the same sequence.
  auto reference = [&](const std::string& query, int limit) {
    auto db = s.shared->lock();
    auto st = db->prepare(
        "SELECT m.id FROM messages_fts JOIN messages m ON m.rowid = messages_fts.rowid "
        "WHERE messages_fts MATCH ?1 AND m.role = 'assistant' AND length(m.content) > 100 "
        "AND (?2 IS NULL OR m.session_id != ?2) ORDER BY rank LIMIT ?3");
    st.bind(1, tw::session::recall_expression(query)).bind(2, here).bind(3, static_cast<int64_t>(limit));
    json ids = json::array();
    while (st.step()) ids.push_back(*st.column_text(0));
    return ids;
  };
  struct Case {
    const char* query;
    int limit;
  };
  // Three messages hold the rare word. Limits 1 to 3 can be met by them alone, while 10 has to be
  // filled up with messages that match only the common words. "das ich" consists of nothing but
  // common words, so leaving them out would leave no query.
  const Case cases[] = {{"Das ich Druckertreiber?", 1}, {"Das ich Druckertreiber?", 2},
                        {"Das ich Druckertreiber?", 3}, {"Das ich Druckertreiber?", 10},
                        {"das ich", 3},                 {"DAS Antwort 17", 3}};
  for (auto& c : cases) {
    auto hits = s.ok("search_past_messages", {{"query", c.query}, {"currentSessionId", here}, {"limit", c.limit}});
    json ids = json::array();
    for (auto& h : hits) ids.push_back(h["id"]);
    EXPECT_EQ(ids, reference(c.query, c.limit)) << c.query << " / " << c.limit;
    // Two empty lists would be equal too, so an answer is required as well.
    EXPECT_FALSE(ids.empty()) << c.query;
  }
  EXPECT_EQ(s.ok("search_past_messages", {{"query", "Das ich Druckertreiber?"}, {"limit", 1}})[0]["id"], "m47");
}

TEST(Recall, SnippetCutsOnACharacterBoundary) {
  std::string exact(240, 'a');
  EXPECT_EQ(tw::session::recall_snippet(exact), exact);
  std::string ascii(300, 'b');
  EXPECT_EQ(tw::session::recall_snippet(ascii), std::string(240, 'b') + "…");
  // A cut at 240 bytes would fall inside é, so the whole character is dropped and 239 bytes remain
  // before the ellipsis. compaction_entry decides such a case the other way and keeps the
  // character.
  std::string split = std::string(239, 'c') + "é" + "dd";  // "é" occupies bytes 239 and 240
  EXPECT_EQ(tw::session::recall_snippet(split), std::string(239, 'c') + "…");
}

TEST(Recall, RebuildAddsTheMissingAndDropsTheOrphans) {
  StoreApp s;
  auto id = new_session(s);
  EXPECT_EQ(s.ok("rebuild_messages_fts"), 0);
  // Without this trigger the saves below no longer reach the index, which gives the rebuild three
  // messages to add.
  s.exec("DROP TRIGGER messages_fts_ai");
  for (int i = 0; i < 3; ++i)
    s.ok("save_message", {{"message", msg("m" + std::to_string(i), id, "assistant", "wort" + std::to_string(i),
                                          "2026-01-01T00:00:00.000Z")}});
  // No message has row number 999, so this index row is an orphan.
  s.exec("INSERT INTO messages_fts(rowid, content) VALUES (999, 'waise')");
  // The answer counts the rows that were added; dropping the orphan is not included. The second
  // run finds nothing left to do.
  EXPECT_EQ(s.ok("rebuild_messages_fts"), 3);
  EXPECT_EQ(s.ok("rebuild_messages_fts"), 0);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM messages_fts"), 3);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH 'waise'"), 0);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH 'wort2'"), 1);
}

TEST(Compaction, FoldsTheOldestIntoOneSummaryFirstInLine) {
  StoreApp s;
  auto id = new_session(s);
  auto ts = [](int i) { return fmt::format("2026-01-01T00:{:02}:{:02}.000Z", i / 60, i % 60); };
  for (int i = 0; i < 31; ++i)
    s.ok("save_message", {{"message", msg("m" + std::to_string(i), id, i % 2 ? "assistant" : "user",
                                          "text " + std::to_string(i), ts(i))}});
  // Keeping as many messages as there are leaves nothing to fold, so no summary is made.
  EXPECT_EQ(s.ok("compact_session", {{"sessionId", id}, {"keepLast", 31}}), 0);

  // A failure in the middle (the summary cannot be stored) leaves all 31.
  s.exec("CREATE TRIGGER no_summary BEFORE INSERT ON messages WHEN new.role = 'system' "
         "BEGIN SELECT RAISE(ABORT, 'Zusammenfassung kaputt'); END");
  EXPECT_EQ(s.err("compact_session", {{"sessionId", id}}), "Zusammenfassung kaputt");
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM messages"), 31);
  s.exec("DROP TRIGGER no_summary");

  testing::internal::CaptureStdout();
  // Without keepLast 30 messages are kept, so 31 - 30 = 1 is folded. The summary takes its place,
  // and the list has 31 rows again.
  EXPECT_EQ(s.ok("compact_session", {{"sessionId", id}}), 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "📦 Session " + id + " kompaktiert: 1 Nachrichten zusammengefasst\n");
  auto list = s.ok("load_messages", {{"sessionId", id}});
  ASSERT_EQ(list.size(), 31u);
  EXPECT_EQ(list[0]["role"], "system");
  // The summary gets the start of 1970 as its time, which sorts it before the messages that are
  // kept.
  EXPECT_EQ(list[0]["timestamp"], "1970-01-01T00:00:00Z");
  EXPECT_EQ(list[0]["content"], "📦 **Kompaktierter Kontext** (1 Nachrichten)\n\n[user] text 0");
  for (int i = 1; i < 31; ++i) EXPECT_EQ(list[i]["id"], "m" + std::to_string(i));
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM messages_fts"), 31);

  // The earlier summary counts as a row like any other. Of the 31 rows 29 are kept, so it is
  // folded together with m1, and its text, heading included, becomes the first entry of the new
  // one. The number in the heading is the rows folded this time, not the original messages.
  EXPECT_EQ(s.ok("compact_session", {{"sessionId", id}, {"keepLast", 29}}), 2);
  auto again = s.ok("load_messages", {{"sessionId", id}});
  EXPECT_EQ(again[0]["content"].get<std::string>().rfind("📦 **Kompaktierter Kontext** (2 Nachrichten)\n\n[system] "
                                                        "📦 **Kompaktierter Kontext** (1 Nachrichten)\n\n[user] text 0"
                                                        "\n\n---\n\n[assistant] text 1",
                                                        0),
            0u);
  // Keeping none folds all 30 rows that are left, and the conversation becomes a single summary.
  EXPECT_EQ(s.ok("compact_session", {{"sessionId", id}, {"keepLast", 0}}), 30);
  EXPECT_EQ(s.ok("load_messages", {{"sessionId", id}}).size(), 1u);
  EXPECT_EQ(s.ok("compact_session", {{"sessionId", "keine"}}), 0);
  EXPECT_NE(s.err("compact_session", {{"sessionId", id}, {"keepLast", -1}}).find("invalid args `keepLast`"),
            std::string::npos);
}

TEST(Compaction, EntriesAreCutAfterTheCharacterAtByte199) {
  struct Case {
    std::string content;
    std::string kept;
  };
  // A text of up to 200 bytes stays whole. A longer one keeps each character that begins before
  // byte 200: in the third case é occupies bytes 199 and 200 and stays, while z goes. In the last
  // case € runs from byte 198 to 200, so the text has 201 bytes; nothing is lost, but the length
  // still adds the dots.
  const Case cases[] = {
      {std::string(200, 'a'), std::string(200, 'a')},
      {std::string(201, 'a'), std::string(200, 'a') + "..."},
      {std::string(199, 'a') + "éz", std::string(199, 'a') + "é..."},
      {std::string(198, 'a') + "€", std::string(198, 'a') + "€..."},  // ends in a character begun before 200
  };
  for (auto& c : cases) EXPECT_EQ(tw::session::compaction_entry("user", c.content), "[user] " + c.kept);
}

TEST(OfflineQueue, QueueListCountClear) {
  StoreApp s;
  EXPECT_EQ(s.ok("queue_count"), 0);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM sqlite_master WHERE name = 'offline_queue'"), 1);

  testing::internal::CaptureStdout();
  auto q1 = s.ok("queue_message", {{"message", std::string(60, 'x') + "ende"}});
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "📥 Nachricht gequeuet (offline): " + std::string(50, 'x') + "\n");
  // No session was ever active in this store, so the queued message has null. Once the setting
  // exists as "", that empty text is taken over as it stands.
  EXPECT_TRUE(q1["session_id"].is_null());
  EXPECT_EQ(twtest::keys_of(q1), (std::vector<std::string>{"id", "message", "session_id", "created_at"}));
  EXPECT_TRUE(std::regex_match(q1["created_at"].get<std::string>(), kLocalStamp));
  // Queueing sends one event, and its payload is the same record that the command answers.
  auto events = s.app->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "message-queued");
  EXPECT_EQ(events[0].payload, q1);

  s.ok("set_setting", {{"key", "active_session_id"}, {"value", ""}});
  auto q2 = s.ok("queue_message", {{"message", ""}});
  EXPECT_EQ(q2["session_id"], "");
  // Order is the text order of created_at, not insertion order.
  s.exec("UPDATE offline_queue SET created_at = '2000-01-01T00:00:00+00:00' WHERE id = '" +
         q2["id"].get<std::string>() + "'");
  auto list = s.ok("list_queued_messages");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], q2["id"]);
  EXPECT_EQ(s.ok("queue_count"), 2);
  // Clearing answers how many messages it removed, so a second call gives 0.
  EXPECT_EQ(s.ok("clear_offline_queue"), 2);
  EXPECT_EQ(s.ok("clear_offline_queue"), 0);
  // The preview is limited to 50 bytes, not characters: ä takes two, which leaves room for 48 of
  // the 49 letters.
  EXPECT_EQ(tw::session::preview("ä" + std::string(49, 'y')), "ä" + std::string(48, 'y'));
}

TEST(SettingsAndStats, AbsentIsNullAndTheShapesHold) {
  StoreApp s;
  // A setting that was never written is null, while one stored as "" further down reads back as
  // "".
  EXPECT_TRUE(s.ok("get_setting", {{"key", "agent_mode"}}).is_null());
  EXPECT_EQ(s.ok("get_all_settings"), json::object());
  s.ok("set_setting", {{"key", "agent_mode"}, {"value", "solo"}});
  s.ok("set_setting", {{"key", "agent_mode"}, {"value", "experten"}});
  s.ok("set_setting", {{"key", "leer"}, {"value", ""}});
  EXPECT_EQ(s.ok("get_setting", {{"key", "leer"}}), "");
  // The second write to agent_mode replaced the first, so one value per key is listed.
  EXPECT_EQ(s.ok("get_all_settings"), json({{"agent_mode", "experten"}, {"leer", ""}}));

  auto stats = s.ok("get_db_stats");
  EXPECT_EQ(twtest::keys_of(stats),
            (std::vector<std::string>{"permissions", "audit_entries", "memory_entries", "patterns", "db_size_kb"}));
  EXPECT_EQ(stats["permissions"], 0);
  EXPECT_GT(stats["db_size_kb"].get<int64_t>(), 0);
  // Initialising a store that is already open changes nothing; it answers the same figures as
  // get_db_stats.
  EXPECT_EQ(s.ok("init_database"), stats);
}
