/*
 * Wraps an SQLite connection and maps the stored records to structs and JSON. Database opens the
 * file, brings the schema up to date and lends out prepared statements from a cache keyed by their
 * SQL text; a Statement binds values, steps through rows, reads columns and returns its handle
 * when it ends. It keeps a plain pointer to its Database and so must end first. The record readers
 * take columns by position, so a SELECT list and its reader have to change together. SQLite
 * failures surface as DbError. The connection has no mutex of its own: its users must take turns,
 * which the Shared wrapper's lock provides.
 */
#include "db/database.hpp"

#include "common/utf8.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>

#include "common/args.hpp"
#include "common/time.hpp"

namespace tw::db {

namespace {

// Words for the messages of type_error. SQLite has five storage types, so the default case is the
// blob.
const char* type_name(int t) {
  switch (t) {
    case SQLITE_NULL: return "Null";
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    default: return "Blob";
  }
}

// Counts idle statements only: prepare takes a lent one out of the cache.
constexpr size_t kCacheLimit = 64;

}  // namespace

// ---------------------------------------------------------------- Statement

Statement::Statement(Database* db, sqlite3_stmt* stmt, std::string sql) : db_(db), stmt_(stmt), sql_(std::move(sql)) {}

// The source gives up its handle, since otherwise both destructors would return the same statement
// to the cache.
Statement::Statement(Statement&& o) noexcept : db_(o.db_), stmt_(o.stmt_), sql_(std::move(o.sql_)) { o.stmt_ = nullptr; }

Statement::~Statement() {
  if (!stmt_) return;
  // Reset ends a read that was left half way, so it no longer holds its lock. It keeps the bound
  // values, so these are cleared separately; the next borrower would otherwise inherit them. A
  // failure repeated by reset was already thrown by step.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  db_->give_back(std::move(sql_), stmt_);
}

static void check_bind(sqlite3* conn, int rc) {
  if (rc != SQLITE_OK) throw DbError(sqlite3_errmsg(conn), rc);
}

Statement& Statement::bind(int index, const std::string& v) { return bind(index, std::string_view(v)); }
Statement& Statement::bind(int index, std::string_view v) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes at once, so temporaries such as value.dump() may
  // be bound. Indexes start at 1. A view with a null pointer is stored as NULL, an empty
  // std::string as empty text.
  check_bind(db_->conn_, sqlite3_bind_text64(stmt_, index, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}
Statement& Statement::bind(int index, int64_t v) {
  check_bind(db_->conn_, sqlite3_bind_int64(stmt_, index, v));
  return *this;
}
Statement& Statement::bind(int index, double v) {
  check_bind(db_->conn_, sqlite3_bind_double(stmt_, index, v));
  return *this;
}
Statement& Statement::bind(int index, std::nullopt_t) {
  check_bind(db_->conn_, sqlite3_bind_null(stmt_, index));
  return *this;
}
// An empty optional is stored as NULL, which opt_text turns back into an empty optional.
Statement& Statement::bind(int index, const std::optional<std::string>& v) {
  return v ? bind(index, std::string_view(*v)) : bind(index, std::nullopt);
}
Statement& Statement::bind(int index, const std::optional<int64_t>& v) {
  return v ? bind(index, *v) : bind(index, std::nullopt);
}
Statement& Statement::bind_blob(int index, std::string_view bytes) {
  // Stored with the blob type, which blob() insists on when reading. The bytes are copied here
  // too.
  check_bind(db_->conn_, sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT));
  return *this;
}

// True means that a row can be read, false that the statement is finished. Every other result
// throws, including a lock still held elsewhere after the busy timeout.
bool Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  throw DbError(sqlite3_errmsg(db_->conn_), rc);
}

// Steps to the end and drops any rows. Binding alone executes nothing, so a write has to pass
// through here or through step.
void Statement::run() {
  while (step()) {
  }
}

// The number is kept per connection, not per statement: another write in between would replace it.
int Statement::changes() const { return sqlite3_changes(db_->conn_); }
// Makes the statement ready to run again. Bound values stay until they are bound anew.
void Statement::reset() {
  sqlite3_reset(stmt_);
}

// The column_ readers are lenient: SQLite converts the value, so a stored 42 is read as "42". NULL
// gives an empty optional, and UTF-8 is not checked.
std::optional<std::string> Statement::column_text(int i) {
  // The type is asked first, because it is undefined once a conversion has taken place.
  if (sqlite3_column_type(stmt_, i) == SQLITE_NULL) return std::nullopt;
  auto p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
  // The length is asked after the text, since fetching the text may convert the value and change
  // its size.
  return std::string(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(stmt_, i)));
}
// Text that is not a number is converted to 0 here; i64 refuses it instead.
std::optional<int64_t> Statement::column_int64(int i) {
  if (sqlite3_column_type(stmt_, i) == SQLITE_NULL) return std::nullopt;
  return sqlite3_column_int64(stmt_, i);
}
std::optional<double> Statement::column_double(int i) {
  if (sqlite3_column_type(stmt_, i) == SQLITE_NULL) return std::nullopt;
  return sqlite3_column_double(stmt_, i);
}
std::optional<std::string> Statement::column_blob(int i) {
  if (sqlite3_column_type(stmt_, i) == SQLITE_NULL) return std::nullopt;
  auto p = static_cast<const char*>(sqlite3_column_blob(stmt_, i));
  // SQLite returns a null pointer for a blob of length zero, and std::string must not be built
  // from one.
  return std::string(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(stmt_, i)));
}
int Statement::column_type(int i) { return sqlite3_column_type(stmt_, i); }
int Statement::column_count() const { return sqlite3_column_count(stmt_); }
std::string Statement::column_name(int i) const {
  const char* n = sqlite3_column_name(stmt_, i);
  return n ? n : "";
}

// Does not return; the strict readers rely on that and go on without a check. A NULL title at
// index 2 reads "Invalid column type Null at index: 2, name: title".
void Statement::type_error(int i) {
  throw DbError(fmt::format("Invalid column type {} at index: {}, name: {}", type_name(column_type(i)), i,
                            column_name(i)));
}

// The strict readers from here on accept the stored type as it is and convert nothing. NULL is an
// error too, unless the opt_ form is used.
std::string Statement::text(int i) {
  if (column_type(i) != SQLITE_TEXT) type_error(i);
  auto p = sqlite3_column_text(stmt_, i);
  size_t n = static_cast<size_t>(sqlite3_column_bytes(stmt_, i));
  // SQLite stores text bytes without checking them, so broken UTF-8 is stopped here before it
  // reaches a record.
  if (!valid_utf8(std::string_view(reinterpret_cast<const char*>(p), n)))
    throw DbError(fmt::format("Conversion error from type Text at index: {}, invalid utf-8 sequence", i));
  return std::string(reinterpret_cast<const char*>(p), n);
}
std::optional<std::string> Statement::opt_text(int i) {
  if (column_type(i) == SQLITE_NULL) return std::nullopt;
  return text(i);
}
// Gives the column's own memory without a copy and without the UTF-8 check. The view ends with the
// next step, a reset or the statement itself, so it must be used or copied before that.
std::optional<std::string_view> Statement::opt_text_view(int i) {
  int type = column_type(i);
  if (type == SQLITE_NULL) return std::nullopt;
  if (type != SQLITE_TEXT) type_error(i);
  auto p = sqlite3_column_text(stmt_, i);
  return std::string_view(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(stmt_, i)));
}
int64_t Statement::i64(int i) {
  if (column_type(i) != SQLITE_INTEGER) type_error(i);
  return sqlite3_column_int64(stmt_, i);
}
std::optional<int64_t> Statement::opt_i64(int i) {
  if (column_type(i) == SQLITE_NULL) return std::nullopt;
  return i64(i);
}
int32_t Statement::i32(int i) {
  int64_t v = i64(i);
  // Refused, not cut off: 3000000000 fits the 64-bit column but not the result.
  if (v < INT32_MIN || v > INT32_MAX) throw DbError(fmt::format("Integer {} out of range at index {}", v, i));
  return static_cast<int32_t>(v);
}
uint64_t Statement::u64(int i) {
  int64_t v = i64(i);
  // A plain cast would turn -1 into 18446744073709551615.
  if (v < 0) throw DbError(fmt::format("Integer {} out of range at index {}", v, i));
  return static_cast<uint64_t>(v);
}
std::string Statement::blob(int i) {
  if (column_type(i) != SQLITE_BLOB) type_error(i);
  auto p = static_cast<const char*>(sqlite3_column_blob(stmt_, i));
  return std::string(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(stmt_, i)));
}
double Statement::f64(int i) {
  int t = column_type(i);
  // Integers are accepted because SQLite may hold a whole number as one: a stored 3 is read as
  // 3.0. Text, blobs and NULL are refused.
  if (t != SQLITE_FLOAT && t != SQLITE_INTEGER) type_error(i);
  return t == SQLITE_INTEGER ? static_cast<double>(sqlite3_column_int64(stmt_, i)) : sqlite3_column_double(stmt_, i);
}

// ----------------------------------------------------------------- Database

Database::Database(const std::filesystem::path& file) : path_(file) {
  // NOMUTEX leaves out SQLite's own locking of the connection, so two threads must not use it at
  // the same time.
  int rc = sqlite3_open_v2(file.c_str(), &conn_,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  // A constructor that throws gets no destructor call, so the handler below has to free the
  // connection itself.
  try {
    // A failed open usually still yields a handle, which carries the message and must be closed.
    // It is null only when no memory was left for it, and then the code's general text is used.
    if (rc != SQLITE_OK) throw DbError(conn_ ? sqlite3_errmsg(conn_) : sqlite3_errstr(rc), rc);
    // Lets errors carry the precise code, such as a violated unique constraint and not just a
    // constraint.
    sqlite3_extended_result_codes(conn_, 1);
    // Waits up to five seconds for another connection's lock. Set before the first statement, so
    // that the switch to WAL and the schema batch wait as well.
    rc = sqlite3_busy_timeout(conn_, 5000);
    if (rc != SQLITE_OK) throw DbError(sqlite3_errmsg(conn_), rc);
    // WAL lets readers go on while one connection writes, and is remembered in the file. Foreign
    // keys are a setting of the connection and have to be switched on at each open.
    exec("PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON;");
    exec(kSchema);
    upgrade_schema(*this);
  } catch (...) {
    // The upgrade may already have left statements in the cache; they are finalized before the
    // connection is closed.
    for (auto& [_, s] : cache_) sqlite3_finalize(s);
    cache_.clear();
    sqlite3_close_v2(conn_);
    conn_ = nullptr;
    throw;
  }
}

Database::Database(const std::filesystem::path& file, ReadOnly) : path_(file) {
  // Without the create flag a missing file is an error. Neither the schema nor the upgrade runs
  // here, so the caller meets the tables as they are.
  int rc = sqlite3_open_v2(file.c_str(), &conn_, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc == SQLITE_OK) {
    sqlite3_extended_result_codes(conn_, 1);
    rc = sqlite3_busy_timeout(conn_, 5000);
  }
  if (rc != SQLITE_OK) {
    // Built before the close, because the message text belongs to the connection.
    DbError e(conn_ ? sqlite3_errmsg(conn_) : sqlite3_errstr(rc), rc);
    sqlite3_close_v2(conn_);
    conn_ = nullptr;
    throw e;
  }
}

Database::~Database() {
  // Reaches idle statements only. One still lent out would later return its handle to a destroyed
  // cache, so none may outlive the database.
  for (auto& [_, s] : cache_) sqlite3_finalize(s);
  cache_.clear();
  if (conn_) sqlite3_close_v2(conn_);
}

void Database::fail() { throw DbError(sqlite3_errmsg(conn_), sqlite3_extended_errcode(conn_)); }

Statement Database::prepare(std::string_view sql) {
  std::string key(sql);
  auto it = cache_.find(key);
  // The entry is taken out, not shared: a second statement with the same text, opened while the
  // first is still being read, gets a handle of its own.
  if (it != cache_.end()) {
    sqlite3_stmt* s = it->second;
    cache_.erase(it);
    return Statement(this, s, std::move(key));
  }
  sqlite3_stmt* s = nullptr;
  // The persistent flag tells SQLite that the statement will be kept for long. Only the first
  // statement of the text is compiled; batches belong in exec.
  int rc = sqlite3_prepare_v3(conn_, key.data(), static_cast<int>(key.size()), SQLITE_PREPARE_PERSISTENT, &s, nullptr);
  if (rc != SQLITE_OK) throw DbError(sqlite3_errmsg(conn_), rc);
  // Blank text or a lone comment compiles without an error but gives no statement.
  if (!s) throw DbError("leere SQL-Anweisung", SQLITE_MISUSE);
  return Statement(this, s, std::move(key));
}

// Expects a statement already reset and cleared, as the destructor of Statement leaves it. With 64
// idle ones present it is finalized instead of kept.
void Database::give_back(std::string sql, sqlite3_stmt* stmt) {
  if (cache_.size() >= kCacheLimit) {
    sqlite3_finalize(stmt);
    return;
  }
  cache_.emplace(std::move(sql), stmt);
}

// Compiles and runs the batch one statement at a time. Outside a transaction, those that ran
// before a failing one stay in effect.
void Database::exec(std::string_view batch) {
  const char* p = batch.data();
  const char* end = batch.data() + batch.size();
  while (p < end) {
    sqlite3_stmt* s = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(conn_, p, static_cast<int>(end - p), &s, &tail);
    if (rc != SQLITE_OK) throw DbError(sqlite3_errmsg(conn_), rc);
    // Moved on before the test for an empty statement, since a comment would otherwise be compiled
    // again without end.
    p = tail;
    if (!s) continue;  // blanks or a comment
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) {
      // Copied first, because finalizing may change the connection's message.
      std::string msg = sqlite3_errmsg(conn_);
      sqlite3_finalize(s);
      throw DbError(msg, rc);
    }
    sqlite3_finalize(s);
  }
}

// IMMEDIATE takes the write lock at the start, so a transaction that reads first cannot fail later
// when it turns to writing. SQLite refuses a BEGIN inside another transaction, so these do not
// nest.
Database::Transaction::Transaction(Database& db) : db_(db) { db_.exec("BEGIN IMMEDIATE"); }
Database::Transaction::~Transaction() {
  if (done_) return;
  char* err = nullptr;
  // Called directly and not through exec, which would throw, and a destructor must not. The result
  // is ignored, since SQLite may already have rolled back by itself.
  sqlite3_exec(db_.conn_, "ROLLBACK", nullptr, nullptr, &err);
  sqlite3_free(err);
}
void Database::Transaction::commit() {
  db_.exec("COMMIT");
  // Reached only after COMMIT succeeded. If it fails, the exception leaves done_ false and the
  // destructor rolls back.
  done_ = true;
}

// ----------------------------------------------------------------- Settings

std::optional<std::string> Database::get_setting(const std::string& key) {
  auto st = prepare("SELECT value FROM settings WHERE key = ?1");
  st.bind(1, key);
  // No row and an empty value are different answers: switch_project stores "" to say that no
  // session is shown.
  if (!st.step()) return std::nullopt;
  return st.text(0);
}

void Database::set_setting(const std::string& key, const std::string& value) {
  auto st = prepare("INSERT OR REPLACE INTO settings (key, value, updated_at) VALUES (?1, ?2, ?3)");
  st.bind(1, key).bind(2, value).bind(3, timefmt::now_local());
  st.run();
}

std::vector<std::pair<std::string, std::string>> Database::all_settings() {
  auto st = prepare("SELECT key, value FROM settings");
  std::vector<std::pair<std::string, std::string>> out;
  while (st.step()) {
    auto k = st.text(0);
    out.emplace_back(std::move(k), st.text(1));
  }
  return out;
}

// ------------------------------------------------------------------ Records

Session read_session(Statement& st) {
  // The numbers follow kSessionColumns; a column inserted there shifts those after it. The strict
  // readers report a shift only when the types differ, so two swapped text columns would go
  // unnoticed.
  Session s;
  s.id = st.text(0);
  s.claude_session_id = st.opt_text(1);
  s.title = st.text(2);
  s.working_dir = st.opt_text(3);
  s.message_count = st.i64(4);
  s.token_input = st.i64(5);
  s.token_output = st.i64(6);
  // A cost stored as a whole number is accepted too, because f64 also takes integers.
  s.cost_usd = st.f64(7);
  s.status = st.text(8);
  s.created_at = st.text(9);
  s.updated_at = st.text(10);
  s.last_message = st.opt_text(11);
  return s;
}

ChatMessage read_message(Statement& st) {
  ChatMessage m;
  m.id = st.text(0);
  m.session_id = st.text(1);
  m.role = st.text(2);
  m.content = st.text(3);
  m.model = st.opt_text(4);
  m.agent_id = st.opt_text(5);
  m.timestamp = st.text(6);
  return m;
}

Project read_project(Statement& st) {
  // Follows kProjectColumns, which list_projects and switch_project both select.
  Project p;
  p.id = st.text(0);
  p.name = st.text(1);
  p.working_dir = st.text(2);
  p.claude_md_path = st.opt_text(3);
  p.description = st.opt_text(4);
  p.last_used = st.text(5);
  p.created_at = st.text(6);
  p.session_count = st.i64(7);
  return p;
}

MonitorEvent read_monitor_event(Statement& st) {
  // Follows kMonitorColumns, which is kept with the monitor commands, so a new column needs a
  // change in both places.
  MonitorEvent e;
  e.id = st.text(0);
  e.timestamp = st.text(1);
  e.event_type = st.text(2);
  e.summary = st.text(3);
  e.details = st.opt_text(4);
  e.agent_id = st.opt_text(5);
  e.session_id = st.opt_text(6);
  e.duration_ms = st.opt_i64(7);
  e.error = st.opt_text(8);
  return e;
}

std::optional<Session> Database::get_session(const std::string& id) {
  auto st = prepare(std::string(kSessionColumns) + "FROM sessions WHERE id = ?1");
  st.bind(1, id);
  if (!st.step()) return std::nullopt;
  return read_session(st);
}

void Database::update_session(const Session& s) {
  // The folder and created_at are not written, so changes to them in `s` are lost. updated_at
  // comes from the clock, not from the record. An unknown id changes no row and raises no error.
  auto st = prepare(
      "UPDATE sessions SET claude_session_id = ?2, title = ?3, message_count = ?4, "
      "token_input = ?5, token_output = ?6, cost_usd = ?7, status = ?8, "
      "updated_at = ?9, last_message = ?10 WHERE id = ?1");
  st.bind(1, s.id)
      .bind(2, s.claude_session_id)
      .bind(3, s.title)
      .bind(4, s.message_count)
      .bind(5, s.token_input)
      .bind(6, s.token_output)
      .bind(7, s.cost_usd)
      .bind(8, s.status)
      .bind(9, timefmt::now_local())
      .bind(10, s.last_message);
  st.run();
}

std::optional<Session> Database::get_active_session() {
  // Goes by the status column, not by the active_session_id setting. If several sessions are
  // active, the one updated last is taken.
  auto st = prepare(std::string(kSessionColumns) +
                    "FROM sessions WHERE status = 'active' ORDER BY updated_at DESC LIMIT 1");
  if (!st.step()) return std::nullopt;
  return read_session(st);
}

void Database::save_message(const ChatMessage& m, const std::optional<std::string>& parts) {
  // An upsert keeps the row (and its row number), so the update trigger keeps
  // the full-text index exact; a REPLACE would leave an orphan index row.
  auto st = prepare(
      "INSERT INTO messages (id, session_id, role, content, model, agent_id, timestamp, parts) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) "
      "ON CONFLICT(id) DO UPDATE SET session_id = excluded.session_id, role = excluded.role, "
      "content = excluded.content, model = excluded.model, agent_id = excluded.agent_id, "
      "timestamp = excluded.timestamp, parts = excluded.parts");
  st.bind(1, m.id).bind(2, m.session_id).bind(3, m.role).bind(4, m.content).bind(5, m.model).bind(6, m.agent_id).bind(
      7, m.timestamp);
  // The parts are not a field of ChatMessage. Saving a known message without them sets the stored
  // ones to NULL.
  st.bind(8, parts);
  st.run();
}

void Database::replace_message_images(const std::string& message_id, const std::vector<ChatImage>& images) {
  // Old rows go first, so a shorter list leaves no surplus: three stored images replaced by one
  // leave a single row at position 0. An empty list just deletes. The statements form one unit
  // only within a transaction of the caller.
  prepare("DELETE FROM message_images WHERE message_id = ?1").bind(1, message_id).run();
  for (size_t i = 0; i < images.size(); ++i) {
    auto st = prepare("INSERT INTO message_images (message_id, position, media_type, data) VALUES (?1, ?2, ?3, ?4)");
    st.bind(1, message_id).bind(2, static_cast<int64_t>(i)).bind(3, images[i].media_type).bind_blob(4, images[i].bytes);
    st.run();
  }
}

std::unordered_map<std::string, std::vector<std::string>> Database::message_image_urls(
    const std::vector<std::string>& ids) {
  std::unordered_map<std::string, std::vector<std::string>> out;
  // Messages without images are absent from the map, so callers must expect missing ids.
  if (ids.empty()) return out;
  // The ids go in as one JSON array, bound like any other value.
  auto st = prepare(
      "SELECT i.message_id, i.media_type, i.data FROM message_images i "
      "WHERE i.message_id IN (SELECT value FROM json_each(?1)) ORDER BY i.message_id, i.position");
  // One parameter for any number of ids keeps the SQL text constant, so the cached statement can
  // be reused and the limit on parameters does not matter.
  st.bind(1, json(ids).dump());
  while (st.step()) {
    auto id = st.text(0);
    auto type = st.text(1);
    // Rows arrive by position within a message, so appending keeps the order in which the images
    // were saved.
    out[id].push_back(image_data_url(type, st.blob(2)));
  }
  return out;
}

std::vector<Project> Database::list_projects() {
  auto st = prepare(std::string(kProjectColumns) + "FROM projects ORDER BY last_used DESC");
  std::vector<Project> out;
  while (st.step()) out.push_back(read_project(st));
  return out;
}

DbStats Database::get_stats() {
  auto count = [&](const char* sql) {
    auto st = prepare(sql);
    if (!st.step()) throw DbError(fmt::format("Keine Zeile für {}", sql));
    return st.u64(0);
  };
  DbStats s;
  s.permissions = count("SELECT COUNT(*) FROM permissions");
  s.audit_entries = count("SELECT COUNT(*) FROM audit_log");
  s.memory_entries = count("SELECT COUNT(*) FROM memory");
  s.patterns = count("SELECT COUNT(*) FROM patterns");
  uint64_t pages = count("PRAGMA page_count");
  uint64_t size = count("PRAGMA page_size");
  // Bytes to KiB, rounded down: 300 pages of 4096 bytes are 1228800 bytes, which gives 1200.
  s.db_size_kb = (pages * size) >> 10;
  return s;
}

// ---------------------------------------------------------------- JSON forms

void to_json(json& j, const Session& s) {
  // Unset optional fields stay in the object as null, so the keys are the same for every session.
  j = json::object();
  j["id"] = s.id;
  j["claude_session_id"] = or_null(s.claude_session_id);
  j["title"] = s.title;
  j["working_dir"] = or_null(s.working_dir);
  j["message_count"] = s.message_count;
  j["token_input"] = s.token_input;
  j["token_output"] = s.token_output;
  j["cost_usd"] = s.cost_usd;
  j["status"] = s.status;
  j["created_at"] = s.created_at;
  j["updated_at"] = s.updated_at;
  j["last_message"] = or_null(s.last_message);
}

void to_json(json& j, const ChatMessage& m) {
  j = json::object();
  j["id"] = m.id;
  j["session_id"] = m.session_id;
  j["role"] = m.role;
  j["content"] = m.content;
  j["model"] = or_null(m.model);
  j["agent_id"] = or_null(m.agent_id);
  j["timestamp"] = m.timestamp;
}

void to_json(json& j, const Project& p) {
  j = json::object();
  j["id"] = p.id;
  j["name"] = p.name;
  j["working_dir"] = p.working_dir;
  j["claude_md_path"] = or_null(p.claude_md_path);
  j["description"] = or_null(p.description);
  j["last_used"] = p.last_used;
  j["created_at"] = p.created_at;
  j["session_count"] = p.session_count;
}

void to_json(json& j, const MonitorEvent& e) {
  j = json::object();
  j["id"] = e.id;
  j["timestamp"] = e.timestamp;
  j["event_type"] = e.event_type;
  j["summary"] = e.summary;
  j["details"] = or_null(e.details);
  j["agent_id"] = or_null(e.agent_id);
  j["session_id"] = or_null(e.session_id);
  j["duration_ms"] = or_null(e.duration_ms);
  j["error"] = or_null(e.error);
}

void to_json(json& j, const MessageSearchHit& h) {
  j = json::object();
  j["id"] = h.id;
  j["session_id"] = h.session_id;
  j["role"] = h.role;
  j["snippet"] = h.snippet;
  j["timestamp"] = h.timestamp;
  j["session_title"] = or_null(h.session_title);
}

void to_json(json& j, const DbStats& s) {
  j = json::object();
  j["permissions"] = s.permissions;
  j["audit_entries"] = s.audit_entries;
  j["memory_entries"] = s.memory_entries;
  j["patterns"] = s.patterns;
  j["db_size_kb"] = s.db_size_kb;
}

void from_arg(const json& v, Session& s) {
  // Reads the keys that to_json writes, so a session can be sent back as it was received.
  // updated_at is required here although update_session sets its own time.
  need_record(v, "Session");
  s.id = required_field<std::string>(v, "id");
  s.claude_session_id = optional_field<std::string>(v, "claude_session_id");
  s.title = required_field<std::string>(v, "title");
  s.working_dir = optional_path_field(v, "working_dir");
  s.message_count = required_field<int64_t>(v, "message_count");
  s.token_input = required_field<int64_t>(v, "token_input");
  s.token_output = required_field<int64_t>(v, "token_output");
  s.cost_usd = required_field<double>(v, "cost_usd");
  s.status = required_field<std::string>(v, "status");
  s.created_at = required_field<std::string>(v, "created_at");
  s.updated_at = required_field<std::string>(v, "updated_at");
  s.last_message = optional_field<std::string>(v, "last_message");
}

void from_arg(const json& v, ChatMessage& m) {
  need_record(v, "ChatMessage");
  m.id = required_field<std::string>(v, "id");
  m.session_id = required_field<std::string>(v, "session_id");
  m.role = required_field<std::string>(v, "role");
  m.content = required_field<std::string>(v, "content");
  m.model = optional_field<std::string>(v, "model");
  m.agent_id = optional_field<std::string>(v, "agent_id");
  m.timestamp = required_field<std::string>(v, "timestamp");
}

void from_arg(const json& v, MonitorEvent& e) {
  // The four optional fields match the columns that may be NULL in read_monitor_event.
  need_record(v, "MonitorEvent");
  e.id = required_field<std::string>(v, "id");
  e.timestamp = required_field<std::string>(v, "timestamp");
  e.event_type = required_field<std::string>(v, "event_type");
  e.summary = required_field<std::string>(v, "summary");
  e.details = optional_field<std::string>(v, "details");
  e.agent_id = optional_field<std::string>(v, "agent_id");
  e.session_id = optional_field<std::string>(v, "session_id");
  e.duration_ms = optional_field<int64_t>(v, "duration_ms");
  e.error = optional_field<std::string>(v, "error");
}

void from_arg(const json& v, Project& p) {
  // Used by save_project, which stores the fields as given, so the counter and both times must be
  // part of the argument.
  need_record(v, "Project");
  p.id = required_field<std::string>(v, "id");
  p.name = required_field<std::string>(v, "name");
  p.working_dir = required_path_field(v, "working_dir");
  p.claude_md_path = optional_path_field(v, "claude_md_path");
  p.description = optional_field<std::string>(v, "description");
  p.last_used = required_field<std::string>(v, "last_used");
  p.created_at = required_field<std::string>(v, "created_at");
  p.session_count = required_field<int64_t>(v, "session_count");
}

// -------------------------------------------------------------- App database

std::shared_ptr<Shared<Database>> open_app_database(const std::filesystem::path& data_dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // A folder that already exists is not an error; ec is set only when it could not be created.
  fs::create_directories(data_dir, ec);
  if (ec) throw DbError(fmt::format("Datenverzeichnis {} nicht anlegbar: {}", data_dir.string(), ec.message()));
  ::chmod(data_dir.c_str(), 0700);
  fs::path file = data_dir / "tallowick.db";
  // SQLite gives its -wal and -shm files the mode of the database file.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  // A failed open is not reported here, because SQLite then fails on the same file with its own
  // message. The descriptor is closed before SQLite opens the file: closing one later would drop
  // the process's POSIX locks on it.
  if (fd >= 0) ::close(fd);
  // The mode given to open applies to a new file only, so a file from an earlier run, and any -wal
  // and -shm left beside it, are set here.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    fs::path p = file.string() + suffix;
    if (fs::exists(p, ec)) ::chmod(p.c_str(), 0600);
  }
  auto db = std::make_shared<Shared<Database>>(file);
  // Opening runs the schema and may create both side files, so they are checked once more.
  for (const char* suffix : {"-wal", "-shm"}) {
    fs::path p = file.string() + suffix;
    if (fs::exists(p, ec)) ::chmod(p.c_str(), 0600);
  }
  return db;
}

}  // namespace tw::db
