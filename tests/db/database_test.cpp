// Opening, schema, settings, the strict row rules and whole-record access,
// on real database files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <set>

#include "../fixtures/old_store.hpp"
#include "temp_db.hpp"

using namespace tw::db;
using twtest::count;

namespace {

// Checks the store on real files in temp directories: several tests open a database, damage or age
// it, open it again and compare what the opening repaired with what it left alone. schema_names
// and dump_rows give the two views compared, structure and content, and a block scope around a
// Database closes it before the next opening. The later tests read and write settings, sessions
// and messages, and provoke the errors that strict reading must raise. SQLite's own sqlite_
// objects, such as automatic indexes, are filtered out of the names.
std::set<std::string> schema_names(Database& db, const char* type) {
  std::set<std::string> out;
  auto st = db.prepare("SELECT name FROM sqlite_master WHERE type = ?1 AND name NOT LIKE 'sqlite_%'");
  st.bind(1, type);
  while (st.step()) out.insert(*st.column_text(0));
  return out;
}

// Gives the permission bits alone, without file type or sticky bits. A path that can't be read
// gives -1, which equals no mode, so a missing file fails the comparison.
int mode_of(const std::filesystem::path& p) {
  struct stat sb{};
  if (::stat(p.c_str(), &sb) != 0) return -1;
  return sb.st_mode & 0777;
}

// Writes one line per row, so two dumps are equal only if the tables hold the same values in the
// same rowid order. An empty table adds nothing to the text.
std::string dump_rows(Database& db) {
  std::string out;
  for (auto& t : schema_names(db, "table")) {
    // Skips the tables in which the full-text index keeps its internal data. messages_fts itself
    // lacks the trailing underscore and stays in the dump.
    if (t.rfind("messages_fts_", 0) == 0) continue;
    auto st = db.prepare("SELECT * FROM " + t + " ORDER BY rowid");
    while (st.step()) {
      out += t + ":";
      // NULL and empty text must differ in the dump: they print as "∅|" and "|".
      for (int i = 0; i < st.column_count(); ++i) out += st.column_text(i).value_or("∅") + "|";
      out += "\n";
    }
  }
  return out;
}

}  // namespace

TEST(DatabaseOpen, FreshStartCreatesTheWholeSchemaInWalWithPrivateModes) {
  twtest::TempDir tmp;
  auto dir = tmp.path / "io.tallowick.test";
  auto shared = open_app_database(dir);
  auto db = shared->lock();

  auto st = db->prepare("PRAGMA journal_mode");
  ASSERT_TRUE(st.step());
  EXPECT_EQ(*st.column_text(0), "wal");
  // SQLite keeps this switch per connection, not in the file, so the opening code has to turn it
  // on every time.
  auto fk = db->prepare("PRAGMA foreign_keys");
  fk.step();
  EXPECT_EQ(*fk.column_int64(0), 1);

  // FTS5 creates these five tables itself for messages_fts. They are taken out so that the
  // expected set names only what the schema declares, and so that the emptiness check below skips
  // them: some hold rows from the start.
  std::set<std::string> tables = schema_names(*db, "table");
  for (auto t : {"messages_fts_config", "messages_fts_content", "messages_fts_data", "messages_fts_docsize",
                 "messages_fts_idx"})
    tables.erase(t);
  EXPECT_EQ(tables, (std::set<std::string>{"permissions", "audit_log", "memory", "patterns", "sessions", "settings",
                                           "messages", "messages_fts", "message_images", "monitor_events",
                                           "projects", "error_tracker", "checkpoints"}));
  EXPECT_EQ(schema_names(*db, "trigger"),
            (std::set<std::string>{"messages_fts_ai", "messages_fts_ad", "messages_fts_au", "message_images_ad",
                                   "cleanup_old_monitor_events"}));
  EXPECT_EQ(schema_names(*db, "index"),
            (std::set<std::string>{"idx_audit_timestamp", "idx_audit_category", "idx_memory_category",
                                   "idx_memory_sticky", "idx_sessions_updated", "idx_sessions_status",
                                   "idx_messages_session", "idx_monitor_timestamp", "idx_monitor_type",
                                   "idx_projects_last_used", "idx_error_tracker_count", "idx_checkpoints_session",
                                   "idx_sessions_dir_updated", "idx_sessions_status_updated"}));
  for (auto& t : tables) EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM " + t), 0) << t;
  EXPECT_EQ(count(*db, "PRAGMA user_version"), kSchemaVersion);

  db->set_setting("k", "v");  // makes the WAL file exist
  // The folder did not exist before, since TempDir makes only its parent, so this mode comes from
  // open_app_database.
  EXPECT_EQ(mode_of(dir), 0700);
  for (const char* f : {"tallowick.db", "tallowick.db-wal", "tallowick.db-shm"})
    EXPECT_EQ(mode_of(dir / f), 0600) << f;
}

TEST(DatabaseOpen, ReopeningChangesNoRowAndRenewsTheRetentionTrigger) {
  twtest::TempDir tmp;
  auto file = tmp.path / "t.db";
  std::string before;
  {
    Database db(file);
    twtest::insert_session(db, twtest::session_row("s1"));
    db.save_message(twtest::message("m1", "s1", "user", "hallo welt"));
    db.set_setting("a", "b");
    // Removes the trigger so that its presence after reopening proves it was created again, not
    // merely kept.
    db.exec("DROP TRIGGER cleanup_old_monitor_events");
    before = dump_rows(db);
  }
  Database db(file);
  EXPECT_EQ(dump_rows(db), before);
  EXPECT_EQ(schema_names(db, "trigger").count("cleanup_old_monitor_events"), 1u);
}

TEST(DatabaseOpen, AStoreFromBeforePicturesGainsTheirTableAndKeepsItsRows) {
  twtest::TempDir tmp;
  auto file = tmp.path / "t.db";
  std::string before;
  {
    Database db(file);
    twtest::insert_session(db, twtest::session_row("s1"));
    db.save_message(twtest::message("m1", "s1", "user", "hallo welt"));
    // Takes the store back to the shape it had without pictures. The dump is taken after this, so
    // it describes the old store.
    db.exec("DROP TRIGGER message_images_ad; DROP TABLE message_images;");
    before = dump_rows(db);
  }
  Database db(file);
  EXPECT_EQ(schema_names(db, "table").count("message_images"), 1u);
  EXPECT_EQ(schema_names(db, "trigger").count("message_images_ad"), 1u);
  // The dumps can match although a table was added, because the new table is empty and contributes
  // no line.
  EXPECT_EQ(dump_rows(db), before);
  // Checks that the restored parts work together: an image belonging to m1 has to disappear when
  // its message is deleted.
  db.exec("INSERT INTO message_images VALUES ('m1', 0, 'image/png', x'89')");
  db.exec("DELETE FROM messages WHERE id = 'm1'");
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM message_images"), 0);
}

TEST(DatabaseOpen, AnOlderCheckpointsTableGainsItsColumnOnce) {
  twtest::TempDir tmp;
  // Column names in SQLite ignore case, so the count does too. A Before_State beside a
  // before_state would be the same column to SQLite.
  auto column_count = [](Database& db) {
    return count(db, "SELECT COUNT(*) FROM pragma_table_info('checkpoints') WHERE name = 'before_state' COLLATE NOCASE");
  };
  auto file = tmp.path / "alt.db";
  twtest::make_old_store(file, "/tmp/datei", "vorher", "nachher");
  std::string rows;
  {
    Database db(file);
    EXPECT_EQ(column_count(db), 1);
    EXPECT_EQ(count(db, "PRAGMA user_version"), kSchemaVersion);
    // The session listing's indexes come with the upgrade.
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name IN "
                        "('idx_sessions_dir_updated', 'idx_sessions_status_updated')"), 2);
    // The row made before the column existed reads as recorded from a file that was read.
    auto st = db.prepare("SELECT before_state, content_before, content_after, status FROM checkpoints");
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.text(0) + "|" + st.text(1) + "|" + st.text(2) + "|" + st.text(3), "read|vorher|nachher|completed");
    rows = dump_rows(db);
  }
  {
    Database db(file);  // nothing left to do
    EXPECT_EQ(column_count(db), 1);
    EXPECT_EQ(dump_rows(db), rows);
  }

  // The column already there under another case, before versions were
  // recorded: not added twice.
  auto mixed = tmp.path / "gemischt.db";
  std::string ddl = twtest::kOldCheckpointsTable;
  // A replaced length of 0 makes this an insertion in front of content_after. If the fixture no
  // longer contained that text, find would return npos and replace would throw, so the test can't
  // quietly run on an unaltered table.
  ddl.replace(ddl.find("content_after TEXT,"), 0, "Before_State TEXT NOT NULL DEFAULT 'read', ");
  twtest::raw_exec(mixed, ddl);
  {
    Database db(mixed);
    EXPECT_EQ(column_count(db), 1);
    EXPECT_EQ(count(db, "PRAGMA user_version"), kSchemaVersion);
  }

  // A database of a later version keeps its number.
  twtest::raw_exec(mixed, "PRAGMA user_version = 7");
  // Opening must not write kSchemaVersion over a higher number, or a newer program would take the
  // file for an old one.
  Database db(mixed);
  EXPECT_EQ(count(db, "PRAGMA user_version"), 7);
}

TEST(DatabaseOpen, AFailingSchemaStatementFailsTheOpenAndKeepsEarlierOnes) {
  twtest::TempDir tmp;
  auto file = tmp.path / "t.db";
  {
    Database db(file);
    // The replacement messages table has only id and content, so a schema statement that needs
    // another of its columns fails on reopening. The missing settings table shows how far the
    // statements got before that.
    db.exec("DROP TABLE messages; CREATE TABLE messages (id TEXT PRIMARY KEY, content TEXT);");
    db.exec("DROP TABLE settings;");
  }
  EXPECT_THROW(Database db(file), DbError);
  // Looks at the file through plain SQLite, since a Database on it would throw again.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &raw), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(raw, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'settings'", -1, &st, nullptr);
  sqlite3_step(st);
  EXPECT_EQ(sqlite3_column_int(st, 0), 1);  // statement 12 ran again before 14 failed
  sqlite3_finalize(st);
  sqlite3_close(raw);
}

TEST(Settings, AbsentEmptyReplacedAndCaseSensitive) {
  twtest::TempDir tmp;
  Database db(tmp.path / "t.db");
  // An absent key gives nullopt while a stored empty value gives "", and callers can tell the two
  // apart.
  EXPECT_EQ(db.get_setting("nie"), std::nullopt);
  EXPECT_TRUE(db.all_settings().empty());
  db.set_setting("k", "eins");
  db.set_setting("k", "zwei");
  // "K" is a row of its own beside "k", hence the count of 2 after three writes.
  db.set_setting("K", "");
  EXPECT_EQ(db.get_setting("k"), "zwei");
  EXPECT_EQ(db.get_setting("K"), "");
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM settings"), 2);
  auto st = db.prepare("SELECT updated_at FROM settings WHERE key = 'k'");
  st.step();
  // Accepts a fraction of 0, 3, 6 or 9 digits and demands a numeric offset such as +00:00; a
  // trailing Z would not match.
  EXPECT_TRUE(std::regex_match(*st.column_text(0),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?[+-]\d\d:\d\d)")));
  db.exec("INSERT INTO settings VALUES ('blob', x'00ff', 'x')");
  // A value of the wrong type is an error and must not pass for an absent setting.
  EXPECT_THROW(db.get_setting("blob"), DbError);
}

// The strict reading rules, one stored value at a time.
TEST(RowRules, EachFieldKindAcceptsOnlyItsStoredTypes) {
  twtest::TempDir tmp;
  Database db(tmp.path / "t.db");
  // error_part is searched for within the message and matters only where `ok` is false.
  struct Case {
    const char* sql_value;
    const char* kind;
    bool ok;
    const char* error_part;
  };
  // The pairs sit on the borders of each kind. 2147483647 is the largest 32-bit value and one more
  // is refused; f64 takes the integer 2 but not the text '2.5'; x'C328' is broken UTF-8, because
  // C3 must be followed by a continuation byte and 28 is none.
  const Case cases[] = {
      {"'abc'", "text", true, ""},
      {"NULL", "text", false, "Invalid column type Null at index: 0, name: v"},
      {"7", "text", false, "Invalid column type Integer"},
      {"x'41'", "text", false, "Invalid column type Blob"},
      {"CAST(x'C328' AS TEXT)", "text", false, "Conversion error"},
      {"NULL", "opt_text", true, ""},
      {"1.5", "opt_text", false, "Invalid column type Real"},
      {"5", "i64", true, ""},
      {"'5'", "i64", false, "Invalid column type Text"},
      {"1.5", "i64", false, "Invalid column type Real"},
      {"NULL", "opt_i64", true, ""},
      {"2147483647", "i32", true, ""},
      {"2147483648", "i32", false, "Integer 2147483648 out of range at index 0"},
      {"0", "u64", true, ""},
      {"-1", "u64", false, "out of range"},
      {"2", "f64", true, ""},
      {"2.5", "f64", true, ""},
      {"NULL", "f64", false, "Invalid column type Null"},
      {"'2.5'", "f64", false, "Invalid column type Text"},
      {"x'00FF'", "blob", true, ""},
      {"'abc'", "blob", false, "Invalid column type Text"},
      {"NULL", "blob", false, "Invalid column type Null"},
  };
  for (auto& c : cases) {
    // The alias gives the column the name v, which the first error text expects.
    auto st = db.prepare(std::string("SELECT ") + c.sql_value + " AS v");
    ASSERT_TRUE(st.step());
    std::string kind = c.kind;
    try {
      if (kind == "text") st.text(0);
      else if (kind == "opt_text") st.opt_text(0);
      else if (kind == "i64") st.i64(0);
      else if (kind == "opt_i64") st.opt_i64(0);
      else if (kind == "i32") st.i32(0);
      else if (kind == "u64") st.u64(0);
      else if (kind == "blob") EXPECT_EQ(st.blob(0), std::string("\0\xFF", 2));
      else st.f64(0);
      // Reached only if the getter did not throw. A refused value jumps to the handler, so a wrong
      // result in either direction is reported: accepting NULL as text fails here, refusing 5 as
      // i64 fails there.
      EXPECT_TRUE(c.ok) << c.sql_value << " as " << kind;
    } catch (const DbError& e) {
      EXPECT_FALSE(c.ok) << c.sql_value << " as " << kind << ": " << e.what();
      EXPECT_NE(std::string(e.what()).find(c.error_part), std::string::npos) << e.what();
    }
  }
}

TEST(Records, SessionReadWriteAndTheActiveOne) {
  twtest::TempDir tmp;
  Database db(tmp.path / "t.db");
  EXPECT_EQ(db.get_session(""), std::nullopt);
  EXPECT_EQ(db.get_active_session(), std::nullopt);

  twtest::insert_session(db, twtest::session_row("a", "2026-01-02T00:00:00+00:00"));
  twtest::insert_session(db, twtest::session_row("b", "2026-01-03T00:00:00+00:00"));
  twtest::insert_session(db, twtest::session_row("c", "2026-01-09T00:00:00+00:00", "archived"));
  db.set_setting("active_session_id", "a");
  // The setting names "a", yet "b" is the answer: it has the latest updated_at among the sessions
  // that are not archived. "c" is newer still but archived.
  EXPECT_EQ(db.get_active_session()->id, "b");

  db.exec("UPDATE sessions SET cost_usd = 2 WHERE id = 'a'");
  auto a = *db.get_session("a");
  EXPECT_EQ(a.cost_usd, 2.0);

  // The changes mix fields that update_session stores with fields it must leave alone. working_dir
  // and created_at keep their stored values, and updated_at gets a time of the store's own in
  // place of the caller's.
  a.working_dir = "/anders";
  a.created_at = "1999";
  a.updated_at = "egal";
  a.claude_session_id = "cs";
  a.token_input = 12;
  db.update_session(a);
  auto back = *db.get_session("a");
  EXPECT_EQ(back.working_dir, std::nullopt);
  EXPECT_EQ(back.created_at, "2026-01-01T00:00:00+00:00");
  EXPECT_EQ(back.claude_session_id, "cs");
  EXPECT_EQ(back.token_input, 12);
  EXPECT_NE(back.updated_at, "egal");
  // Compared as text, which works because ISO timestamps with the year first sort by time.
  EXPECT_GT(back.updated_at, "2026-01-03");
  db.update_session(twtest::session_row("keiner"));  // no row: no error

  // One unreadable column makes the whole record fail; the count is not rounded to 1 or 2.
  db.exec("UPDATE sessions SET message_count = 1.5 WHERE id = 'b'");
  EXPECT_THROW(db.get_session("b"), DbError);
}

TEST(Records, SavingAMessageAgainKeepsTheIndexExact) {
  twtest::TempDir tmp;
  Database db(tmp.path / "t.db");
  twtest::insert_session(db, twtest::session_row("s"));
  db.save_message(twtest::message("m", "s", "assistant", "alter apfeltext"));
  // The same id again replaces the row, and its old words must leave the index as well. Otherwise
  // a search for "apfeltext" would still hit a message that no longer contains it.
  db.save_message(twtest::message("m", "s", "assistant", "neuer birnentext"));
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM messages"), 1);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM messages_fts"), 1);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH 'apfeltext'"), 0);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH 'birnentext'"), 1);
  // Umlauts fold to their base letter.
  db.save_message(twtest::message("u", "s", "assistant", "Grüße aus Köln"));
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH 'koln'"), 1);

  // The session "kein" does not exist, so the foreign key refuses the message.
  EXPECT_THROW(db.save_message(twtest::message("x", "kein", "user", "t")), DbError);
  // The deletion has to travel two steps, from the session to its messages and from those to their
  // index entries.
  db.exec("DELETE FROM sessions WHERE id = 's'");
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM messages"), 0);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM messages_fts"), 0);
}

TEST(Records, StatsCountTheFourTablesAndTheFileSize) {
  twtest::TempDir tmp;
  Database db(tmp.path / "t.db");
  auto s = db.get_stats();
  EXPECT_EQ(s.permissions + s.audit_entries + s.memory_entries + s.patterns, 0u);
  auto st = db.prepare("PRAGMA page_count");
  st.step();
  // Pages are taken as 4096 bytes, so 30 pages would give 30 * 4096 / 1024 = 120 KB.
  EXPECT_EQ(s.db_size_kb, static_cast<uint64_t>(*st.column_int64(0)) * 4096 / 1024);
  db.exec("INSERT INTO memory (id, category, key, value) VALUES ('1','c','k','v'), ('2','c','k','v')");
  EXPECT_EQ(db.get_stats().memory_entries, 2u);
  tw::json j = db.get_stats();
  std::vector<std::string> keys;
  for (auto& [k, _] : j.items()) keys.push_back(k);
  // The order counts: the JSON keeps the fields as they were inserted, while sorted keys would
  // begin with audit_entries.
  EXPECT_EQ(keys, (std::vector<std::string>{"permissions", "audit_entries", "memory_entries", "patterns", "db_size_kb"}));
}

TEST(Records, TransactionRollsBackOnFailure) {
  twtest::TempDir tmp;
  Database db(tmp.path / "t.db");
  // The exception must undo the write and still reach the caller.
  EXPECT_THROW(db.transaction([&] {
    db.set_setting("a", "1");
    throw DbError("mitten drin");
  }),
               DbError);
  EXPECT_EQ(db.get_setting("a"), std::nullopt);
  // A second transaction on the same connection shows that the failed one was really ended and not
  // left open.
  db.transaction([&] { db.set_setting("a", "2"); });
  EXPECT_EQ(db.get_setting("a"), "2");
}
