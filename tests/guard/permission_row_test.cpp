/*
 * Checks how rows of an SQLite permissions table become permanent rules in a GuardRails object,
 * without an app around it. Each test builds an in-memory Db, adjusts its rows or its table by SQL
 * and hands it to load, which runs load_permanent_rules and gives back the count and the captured
 * console text. The tests compare that count with the printed line, and where rules load, with
 * permanent_permissions as well.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "guard/permission_row.hpp"

using namespace tw::guard;

namespace {

struct Db {
  sqlite3* db = nullptr;
  Db() {
    sqlite3_open(":memory:", &db);
    exec("CREATE TABLE permissions (id TEXT PRIMARY KEY, pattern TEXT NOT NULL, tool TEXT, path_pattern TEXT, "
         "action TEXT NOT NULL DEFAULT 'allow', created_at TEXT NOT NULL, use_count INTEGER DEFAULT 0, last_used TEXT)");
  }
  ~Db() { sqlite3_close(db); }
  // ASSERT_EQ leaves only exec, not the calling test: a failed statement marks the test as failed,
  // but the test body runs on. The macro also needs exec to return void.
  void exec(const std::string& sql) {
    char* e = nullptr;
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &e), SQLITE_OK) << (e ? e : "");
  }
};

// Capture starts right before the load and ends right after it, so out holds only what the load
// printed and can be compared as a whole.
size_t load(Db& d, GuardRails& g, std::string& out) {
  testing::internal::CaptureStdout();
  size_t n = load_permanent_rules(d.db, g);
  out = testing::internal::GetCapturedStdout();
  return n;
}

}  // namespace

TEST(PermissionRows, ReadsColumnsAndFilesAsPermanent) {
  Db d;
  // Between them the two rows leave tool, path_pattern and last_used NULL once and filled once.
  d.exec("INSERT INTO permissions VALUES ('a','npm *','Bash',NULL,'deny','2026-01-01T10:00:00+01:00',3,NULL),"
         "('b','ls',NULL,'/tmp/*','allow','2026-01-02T10:00:00+01:00',-2,'2026-01-03T00:00:00+01:00')");
  GuardRails g;
  std::string out;
  EXPECT_EQ(load(d, g, out), 2u);
  EXPECT_EQ(out, "🛡️ 2 permanente Permissions geladen\n");
  ASSERT_EQ(g.permanent_permissions.size(), 2u);
  auto& a = g.permanent_permissions[0];
  EXPECT_EQ(a.id, "a");
  EXPECT_EQ(a.tool.value_or(""), "Bash");
  EXPECT_FALSE(a.path_pattern);
  EXPECT_EQ(a.action, PermissionAction::Deny);
  EXPECT_EQ(a.use_count, 3);
  EXPECT_EQ(a.permission_type, PermissionType::Permanent);
  auto& b = g.permanent_permissions[1];
  EXPECT_EQ(b.action, PermissionAction::Allow);
  // A negative count is a readable value and is kept as it stands, not clamped to zero.
  EXPECT_EQ(b.use_count, -2);
  EXPECT_EQ(b.path_pattern.value_or(""), "/tmp/*");
  EXPECT_EQ(b.last_used.value_or(""), "2026-01-03T00:00:00+01:00");
  EXPECT_TRUE(g.session_permissions.empty());
}

TEST(PermissionRows, EmptyTablePrintsZero) {
  Db d;
  GuardRails g;
  std::string out;
  EXPECT_EQ(load(d, g, out), 0u);
  EXPECT_EQ(out, "🛡️ 0 permanente Permissions geladen\n");
}

TEST(PermissionRows, AnUnreadableRowIsSkippedWithOneWarningAndTheOthersLoad) {
  struct Case {
    const char* values;
    const char* why;
  } cases[] = {
      {"('bad','p',NULL,NULL,'allow','t',NULL,NULL)", "use_count NULL"},
      {"('bad','p',NULL,NULL,'allow','t',4294967296,NULL)", "use_count too large"},
      {"('bad','p',NULL,NULL,'allow','t','7',NULL)", "use_count as text"},
      {"('bad','p',5,NULL,'allow','t',0,NULL)", "tool not text"},
      {"('bad','p',NULL,NULL,'allow','t',0,X'00')", "last_used a blob"},
      // Only the two stored forms: a "DENY" must not load as an allow rule.
      {"('bad','p',NULL,NULL,'DENY','t',0,NULL)", "action in capitals"},
      {"('bad','p',NULL,NULL,'Deny','t',0,NULL)", "action as variant name"},
      {"('bad','p',NULL,NULL,'','t',0,NULL)", "action empty"},
  };
  for (auto& c : cases) {
    Db d;
    // SQLite's type affinity would turn '7' into 7 in an INTEGER column: use a plain table.
    d.exec("DROP TABLE permissions");
    d.exec("CREATE TABLE permissions (id, pattern, tool, path_pattern, action, created_at, use_count, last_used)");
    d.exec("INSERT INTO permissions VALUES ('a','p',NULL,NULL,'deny','t',0,NULL)");
    // The bad row goes in between two good ones, so a load that stopped at the first unreadable
    // row would return 1 instead of 2.
    d.exec(std::string("INSERT INTO permissions VALUES ") + c.values);
    d.exec("INSERT INTO permissions VALUES ('z','q',NULL,NULL,'allow','t',1,NULL)");
    GuardRails g;
    std::string out;
    EXPECT_EQ(load(d, g, out), 2u) << c.why;
    EXPECT_NE(out.find("⚠️ Permission bad übersprungen"), std::string::npos) << c.why << out;
    EXPECT_NE(out.find("🛡️ 2 permanente Permissions geladen\n"), std::string::npos) << c.why;
    // The asserts below index 0 and 1, so a wrong size has to end the test here.
    ASSERT_EQ(g.permanent_permissions.size(), 2u);
    EXPECT_EQ(g.permanent_permissions[0].id, "a");
    EXPECT_EQ(g.permanent_permissions[1].id, "z");
  }
}

// A missing table differs from an empty one: both load 0 rules, but only the empty table prints
// the count line.
TEST(PermissionRows, MissingTableLoadsNothingSilently) {
  Db d;
  d.exec("DROP TABLE permissions");
  GuardRails g;
  std::string out;
  EXPECT_EQ(load(d, g, out), 0u);
  EXPECT_EQ(out, "");
}
