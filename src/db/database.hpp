#pragma once
// The one connection to the local SQLite store, its schema, the records it
// reads and writes whole, and the strict column reading rules.
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "common/chat_images.hpp"
#include "common/json.hpp"
#include "common/shared.hpp"

namespace tw::memory {
struct MemoryEntry;
}

namespace tw::db {

// A database failure; the text is SQLite's own message (or the column rule
// that a stored value broke). Commands pass it on as their error text.
class DbError : public std::runtime_error {
 public:
  explicit DbError(std::string text, int code = SQLITE_ERROR) : std::runtime_error(std::move(text)), code_(code) {}
  int code() const noexcept { return code_; }

 private:
  int code_;
};

struct Session {
  std::string id;
  std::optional<std::string> claude_session_id;
  std::string title;
  std::optional<std::string> working_dir;
  int64_t message_count = 0;
  int64_t token_input = 0;
  int64_t token_output = 0;
  double cost_usd = 0;
  std::string status;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> last_message;
};

struct ChatMessage {
  std::string id;
  std::string session_id;
  std::string role;
  std::string content;
  std::optional<std::string> model;
  std::optional<std::string> agent_id;
  std::string timestamp;
};

struct Project {
  std::string id;
  std::string name;
  std::string working_dir;
  std::optional<std::string> claude_md_path;
  std::optional<std::string> description;
  std::string last_used;
  std::string created_at;
  int64_t session_count = 0;
};

struct MonitorEvent {
  std::string id;
  std::string timestamp;
  std::string event_type;
  std::string summary;
  std::optional<std::string> details;
  std::optional<std::string> agent_id;
  std::optional<std::string> session_id;
  std::optional<int64_t> duration_ms;
  std::optional<std::string> error;
};

struct MessageSearchHit {
  std::string id;
  std::string session_id;
  std::string role;
  std::string snippet;
  std::string timestamp;
  std::optional<std::string> session_title;
};

struct DbStats {
  uint64_t permissions = 0;
  uint64_t audit_entries = 0;
  uint64_t memory_entries = 0;
  uint64_t patterns = 0;
  uint64_t db_size_kb = 0;
};

// JSON forms: every key in field order, absent values as null.
void to_json(json& j, const Session& s);
void to_json(json& j, const ChatMessage& m);
void to_json(json& j, const Project& p);
void to_json(json& j, const MonitorEvent& e);
void to_json(json& j, const MessageSearchHit& h);
void to_json(json& j, const DbStats& s);
// Records read from a command argument (optional fields may be left out;
// unknown keys are ignored). Throw tw::ConvertError.
void from_arg(const json& v, Session& s);
void from_arg(const json& v, ChatMessage& m);
void from_arg(const json& v, MonitorEvent& e);
void from_arg(const json& v, Project& p);

class Database;

// A prepared statement with numbered parameters ?1, ?2, …. Moving only; on
// destruction it is reset and handed back to the database's cache.
class Statement {
 public:
  Statement(Database* db, sqlite3_stmt* stmt, std::string sql);
  Statement(Statement&& o) noexcept;
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  ~Statement();

  Statement& bind(int index, const std::string& v);
  Statement& bind(int index, const char* v) { return bind(index, std::string_view(v)); }
  Statement& bind(int index, std::string_view blob_or_text);  // binds as TEXT
  Statement& bind(int index, int64_t v);
  Statement& bind(int index, int v) { return bind(index, static_cast<int64_t>(v)); }
  Statement& bind(int index, double v);
  Statement& bind(int index, std::nullopt_t);
  Statement& bind(int index, const std::optional<std::string>& v);
  Statement& bind(int index, const std::optional<int64_t>& v);
  Statement& bind_blob(int index, std::string_view bytes);

  // True: a row is ready. False: the statement is done. Throws DbError.
  bool step();
  // Steps until done (for writes); throws DbError.
  void run();
  int changes() const;
  void reset();

  // Loose reads: NULL gives nothing, other types are converted by SQLite.
  std::optional<std::string> column_text(int i);
  std::optional<int64_t> column_int64(int i);
  std::optional<double> column_double(int i);
  std::optional<std::string> column_blob(int i);
  int column_type(int i);  // SQLITE_NULL, SQLITE_TEXT, …
  int column_count() const;
  std::string column_name(int i) const;

  // Strict reads by field kind (the row mapping rules); each throws DbError
  // naming the column's position and name and the kind of value found.
  std::string text(int i);
  std::optional<std::string> opt_text(int i);
  // A text column's bytes as the store holds them, unchecked (the caller
  // reads them as it must): valid until the next step or reset. None for NULL.
  std::optional<std::string_view> opt_text_view(int i);
  int64_t i64(int i);
  std::optional<int64_t> opt_i64(int i);
  int32_t i32(int i);
  uint64_t u64(int i);
  double f64(int i);
  std::string blob(int i);

  sqlite3_stmt* raw() { return stmt_; }

 private:
  [[noreturn]] void type_error(int i);
  Database* db_;
  sqlite3_stmt* stmt_;
  std::string sql_;
};

class Database {
 public:
  // Opens read-write-create (URI names allowed, no SQLite mutex), extended
  // result codes, busy timeout 5000 ms, WAL, foreign keys, the whole schema.
  explicit Database(const std::filesystem::path& file);
  // A second connection for long reads beside the writing one: read-only,
  // no schema run, the same busy timeout. Each read sees every save whole
  // or not at all (WAL snapshots).
  struct ReadOnly {};
  Database(const std::filesystem::path& file, ReadOnly);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  sqlite3* handle() { return conn_; }
  const std::filesystem::path& path() const { return path_; }

  Statement prepare(std::string_view sql);
  // Runs statements one after another; the first failure stops the batch.
  void exec(std::string_view sql_batch);
  [[noreturn]] void fail();  // throws the connection's current error

  // Settings.
  std::optional<std::string> get_setting(const std::string& key);
  void set_setting(const std::string& key, const std::string& value);
  std::vector<std::pair<std::string, std::string>> all_settings();

  // Whole records.
  std::optional<Session> get_session(const std::string& id);
  void update_session(const Session& s);
  std::optional<Session> get_active_session();
  // `parts` is the answer's parts as JSON text, stored as it is (none stores
  // NULL); it replaces what the row held.
  void save_message(const ChatMessage& m, const std::optional<std::string>& parts = std::nullopt);
  // Replaces the pictures of a message with `images`, in their order (none
  // removes them). Run inside the transaction that saves the message.
  void replace_message_images(const std::string& message_id, const std::vector<ChatImage>& images);
  // The pictures of the named messages as data URLs, each message's in order;
  // a message without pictures has no entry.
  std::unordered_map<std::string, std::vector<std::string>> message_image_urls(const std::vector<std::string>& ids);
  std::vector<Project> list_projects();
  DbStats get_stats();
  // Every memory entry in storage order; one row that breaks the column
  // rules fails the whole read.
  std::vector<memory::MemoryEntry> list_memory_entries();

  // Runs `f` inside one transaction (BEGIN IMMEDIATE … COMMIT); any
  // exception rolls everything back and is passed on.
  template <typename F>
  auto transaction(F&& f) -> decltype(f()) {
    Transaction t(*this);
    if constexpr (std::is_void_v<decltype(f())>) {
      f();
      t.commit();
    } else {
      auto r = f();
      t.commit();
      return r;
    }
  }

  class Transaction {
   public:
    explicit Transaction(Database& db);
    ~Transaction();
    void commit();
    Transaction(const Transaction&) = delete;

   private:
    Database& db_;
    bool done_ = false;
  };

 private:
  friend class Statement;
  void give_back(std::string sql, sqlite3_stmt* stmt);

  sqlite3* conn_ = nullptr;
  std::filesystem::path path_;
  std::unordered_multimap<std::string, sqlite3_stmt*> cache_;
};

// Row mappings (columns in the listed order).
Session read_session(Statement& st);
ChatMessage read_message(Statement& st);
Project read_project(Statement& st);
MonitorEvent read_monitor_event(Statement& st);

// Column list of the session statements.
inline constexpr const char* kSessionColumns =
    "SELECT id, claude_session_id, title, working_dir, message_count, "
    "token_input, token_output, cost_usd, status, created_at, updated_at, last_message ";

// Column list of the project statements.
inline constexpr const char* kProjectColumns =
    "SELECT id, name, working_dir, claude_md_path, description, last_used, created_at, session_count ";

// The schema batch run at every open.
extern const char* const kSchema;

// The schema's version, recorded in PRAGMA user_version; 0 is a database made
// before versions were recorded.
inline constexpr int64_t kSchemaVersion = 3;
// Run at every open after the schema batch: adds, in one transaction, the
// columns and steps (indexes) that a database of an older version lacks, and
// records the version.
// A database of a newer version is left as it is. Throws DbError.
void upgrade_schema(Database& db);

// The context tables (sticky context, compacting archive, context failures):
// not part of the start-up schema; every context step runs this batch first.
extern const char* const kContextSchema;
void ensure_context_tables(Database& db);

// Opens <data dir>/tallowick.db, the directory 0700 and the database files
// 0600; used by hostcall's setup and by the app's start-up.
std::shared_ptr<Shared<Database>> open_app_database(const std::filesystem::path& data_dir);

}  // namespace tw::db
