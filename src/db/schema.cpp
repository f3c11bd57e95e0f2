// The schema batch: run at every open; creates what is missing and renews
// the monitor retention trigger. Stored rows are never touched. Then the
// columns added since a table was first created are added to older tables.
#include "db/database.hpp"

#include <fmt/core.h>

#include "common/console.hpp"

namespace tw::db {

const char* const kSchema = R"SQL(
CREATE TABLE IF NOT EXISTS permissions (
  id TEXT PRIMARY KEY,
  pattern TEXT NOT NULL,
  tool TEXT,
  path_pattern TEXT,
  action TEXT NOT NULL DEFAULT 'allow',
  created_at TEXT NOT NULL,
  use_count INTEGER DEFAULT 0,
  last_used TEXT
);
CREATE TABLE IF NOT EXISTS audit_log (
  id TEXT PRIMARY KEY,
  timestamp TEXT NOT NULL,
  category TEXT NOT NULL,
  action TEXT NOT NULL,
  item_id TEXT NOT NULL,
  item_name TEXT NOT NULL,
  old_value TEXT,
  new_value TEXT,
  reason TEXT,
  auto_corrected INTEGER DEFAULT 0,
  session_id TEXT
);
CREATE INDEX IF NOT EXISTS idx_audit_timestamp ON audit_log(timestamp DESC);
CREATE INDEX IF NOT EXISTS idx_audit_category ON audit_log(category);
CREATE TABLE IF NOT EXISTS memory (
  id TEXT PRIMARY KEY,
  category TEXT NOT NULL,
  key TEXT NOT NULL,
  value TEXT NOT NULL,
  sticky INTEGER DEFAULT 0,
  auto_load INTEGER DEFAULT 0,
  last_used TEXT,
  use_count INTEGER DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_memory_category ON memory(category);
CREATE INDEX IF NOT EXISTS idx_memory_sticky ON memory(sticky) WHERE sticky = 1;
CREATE TABLE IF NOT EXISTS patterns (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  description TEXT,
  trigger_text TEXT,
  old_approach TEXT,
  new_approach TEXT,
  reason TEXT,
  occurrence_count INTEGER DEFAULT 1,
  auto_corrected INTEGER DEFAULT 0,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS sessions (
  id TEXT PRIMARY KEY,
  claude_session_id TEXT,
  title TEXT NOT NULL,
  working_dir TEXT,
  message_count INTEGER DEFAULT 0,
  token_input INTEGER DEFAULT 0,
  token_output INTEGER DEFAULT 0,
  cost_usd REAL DEFAULT 0,
  status TEXT NOT NULL DEFAULT 'active',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  last_message TEXT
);
CREATE INDEX IF NOT EXISTS idx_sessions_updated ON sessions(updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_sessions_status ON sessions(status);
CREATE TABLE IF NOT EXISTS settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS messages (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL,
  role TEXT NOT NULL,
  content TEXT NOT NULL,
  model TEXT,
  agent_id TEXT,
  timestamp TEXT NOT NULL,
  parts TEXT,
  FOREIGN KEY (session_id) REFERENCES sessions(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_messages_session ON messages(session_id, timestamp);
CREATE VIRTUAL TABLE IF NOT EXISTS messages_fts USING fts5(
  content,
  tokenize = 'unicode61 remove_diacritics 2'
);
CREATE TRIGGER IF NOT EXISTS messages_fts_ai AFTER INSERT ON messages BEGIN
  INSERT INTO messages_fts(rowid, content) VALUES (new.rowid, new.content);
END;
CREATE TRIGGER IF NOT EXISTS messages_fts_ad AFTER DELETE ON messages BEGIN
  DELETE FROM messages_fts WHERE rowid = old.rowid;
END;
CREATE TRIGGER IF NOT EXISTS messages_fts_au AFTER UPDATE ON messages BEGIN
  UPDATE messages_fts SET content = new.content WHERE rowid = old.rowid;
END;
-- The pictures of a message, in order, as bytes; they go with its row,
-- however it is deleted. The full-text index never sees them.
CREATE TABLE IF NOT EXISTS message_images (
  message_id TEXT NOT NULL,
  position INTEGER NOT NULL,
  media_type TEXT NOT NULL,
  data BLOB NOT NULL,
  PRIMARY KEY (message_id, position)
);
CREATE TRIGGER IF NOT EXISTS message_images_ad AFTER DELETE ON messages BEGIN
  DELETE FROM message_images WHERE message_id = old.id;
END;
CREATE TABLE IF NOT EXISTS monitor_events (
  id TEXT PRIMARY KEY,
  timestamp TEXT NOT NULL,
  event_type TEXT NOT NULL,
  summary TEXT NOT NULL,
  details TEXT,
  agent_id TEXT,
  session_id TEXT,
  duration_ms INTEGER,
  error TEXT
);
CREATE INDEX IF NOT EXISTS idx_monitor_timestamp ON monitor_events(timestamp DESC);
CREATE INDEX IF NOT EXISTS idx_monitor_type ON monitor_events(event_type);
DROP TRIGGER IF EXISTS cleanup_old_monitor_events;
CREATE TRIGGER IF NOT EXISTS cleanup_old_monitor_events
AFTER INSERT ON monitor_events
WHEN (SELECT COUNT(*) FROM monitor_events) > 50000
BEGIN
  DELETE FROM monitor_events
  WHERE timestamp < strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-7 days')
     OR id IN (
       SELECT id FROM monitor_events
       ORDER BY timestamp ASC
       LIMIT MAX((SELECT COUNT(*) FROM monitor_events) - 30000, 0)
     );
END;
CREATE TABLE IF NOT EXISTS projects (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  working_dir TEXT NOT NULL,
  claude_md_path TEXT,
  description TEXT,
  last_used TEXT NOT NULL,
  created_at TEXT NOT NULL,
  session_count INTEGER DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_projects_last_used ON projects(last_used DESC);
CREATE TABLE IF NOT EXISTS error_tracker (
  error_hash TEXT PRIMARY KEY,
  error_message TEXT NOT NULL,
  tool TEXT NOT NULL,
  occurrence_count INTEGER DEFAULT 1,
  first_seen TEXT NOT NULL,
  last_seen TEXT NOT NULL,
  kb_pattern_id INTEGER,
  UNIQUE(error_hash)
);
CREATE INDEX IF NOT EXISTS idx_error_tracker_count ON error_tracker(occurrence_count DESC);
CREATE TABLE IF NOT EXISTS checkpoints (
  tool_id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL,
  tool_name TEXT NOT NULL,
  file_path TEXT NOT NULL,
  content_before TEXT NOT NULL,
  before_state TEXT NOT NULL DEFAULT 'read',
  content_after TEXT,
  status TEXT NOT NULL DEFAULT 'pending',
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_checkpoints_session ON checkpoints(session_id, created_at DESC);
)SQL";

namespace {

// A column that the CREATE TABLE above carries but tables made before
// `version` lack. Its definition must suit ALTER TABLE … ADD COLUMN (a NOT
// NULL column needs a default), and the default is what older rows mean.
struct AddedColumn {
  int64_t version;
  const char* table;
  const char* column;
  const char* definition;
};

constexpr AddedColumn kAddedColumns[] = {
    // Older rows were all recorded from a file that was read.
    {1, "checkpoints", "before_state", "TEXT NOT NULL DEFAULT 'read'"},
    // An answer's parts (text, tool calls, checkpoints) as JSON; older rows
    // have only their text.
    {2, "messages", "parts", "TEXT"},
};

// A step of the schema that older databases lack beyond columns (an index,
// say): its statements must run on any database of an older version as well
// as on a new one, so they create only what is missing.
struct AddedStep {
  int64_t version;
  const char* sql;
};

constexpr AddedStep kAddedSteps[] = {
    // A project's sessions, newest first, read from an index instead of a
    // scan and sort of all sessions; ties by row order, as in the plain
    // listing's index.
    {3, "CREATE INDEX IF NOT EXISTS idx_sessions_dir_updated ON sessions(working_dir, updated_at DESC)"},
    // The newest active session, likewise.
    {3, "CREATE INDEX IF NOT EXISTS idx_sessions_status_updated ON sessions(status, updated_at DESC)"},
};

int64_t user_version(Database& db) {
  auto st = db.prepare("PRAGMA user_version");
  if (!st.step()) throw DbError("PRAGMA user_version ohne Ergebnis");
  return st.i64(0);
}

// False as well when the table does not exist: whoever creates it later
// creates it whole.
bool lacks_column(Database& db, const char* table, const char* column) {
  auto st = db.prepare(fmt::format("PRAGMA table_info(\"{}\")", table));
  bool any = false;
  while (st.step()) {
    any = true;
    // Column names compare without regard to case, as SQLite does.
    if (sqlite3_stricmp(st.text(1).c_str(), column) == 0) return false;
  }
  return any;
}

}  // namespace

void upgrade_schema(Database& db) {
  if (user_version(db) >= kSchemaVersion) return;
  std::vector<std::string> added;
  try {
    db.transaction([&] {
      // Read again under the write lock: another instance may just have done it.
      const int64_t from = user_version(db);
      if (from >= kSchemaVersion) return;
      for (const auto& c : kAddedColumns) {
        if (c.version <= from || !lacks_column(db, c.table, c.column)) continue;
        db.exec(fmt::format("ALTER TABLE \"{}\" ADD COLUMN \"{}\" {}", c.table, c.column, c.definition));
        added.push_back(fmt::format("{}.{}", c.table, c.column));
      }
      for (const auto& step : kAddedSteps)
        if (step.version > from) db.exec(step.sql);
      db.exec(fmt::format("PRAGMA user_version = {}", kSchemaVersion));
    });
  } catch (const DbError& e) {
    throw DbError(fmt::format("Datenbank-Schema nicht aktualisierbar: {}", e.what()), e.code());
  }
  for (const auto& name : added) console::out("🗄️ Datenbank-Schema aktualisiert: Spalte {} ergänzt", name);
}

}  // namespace tw::db

namespace tw::db {

const char* const kContextSchema = R"SQL(
-- Sticky Context (Schicht 1)
CREATE TABLE IF NOT EXISTS sticky_context (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL,
  priority INTEGER DEFAULT 2,
  updated_at TEXT NOT NULL
);
-- Compacting-Archiv
CREATE TABLE IF NOT EXISTS compacting_archive (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL,
  extracted_at TEXT NOT NULL,
  decisions TEXT,
  open_questions TEXT,
  key_insights TEXT,
  mentioned_files TEXT,
  mentioned_tools TEXT
);
CREATE INDEX IF NOT EXISTS idx_archive_session ON compacting_archive(session_id);
-- Context-Failures (für Prompt-Optimierung)
CREATE TABLE IF NOT EXISTS context_failures (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL,
  timestamp TEXT NOT NULL,
  context_type TEXT NOT NULL,
  expected TEXT,
  actual TEXT,
  resolved INTEGER DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_failures_session ON context_failures(session_id);
)SQL";

void ensure_context_tables(Database& db) {
  // Outside a transaction the batch runs in one of its own (deferred): one
  // commit when tables are missing, none when they are all there.
  if (!sqlite3_get_autocommit(db.handle())) return db.exec(kContextSchema);
  db.exec("BEGIN");
  try {
    db.exec(kContextSchema);
    db.exec("COMMIT");
  } catch (...) {
    sqlite3_exec(db.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

}  // namespace tw::db
