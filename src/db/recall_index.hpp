#pragma once
// Recall beside the store: a read connection of its own (recall never waits
// for a save, nor a save for recall) and a postings index in the data folder
// that answers the recall statement exactly, in milliseconds. The index is
// derived data: it follows a change log that triggers on `messages` fill in
// the same transaction as each save, and it is rebuilt from the store when
// it is missing, broken or belongs to another store. While it is built,
// recall ranks the same way from the full-text index's posting lists; while
// neither can answer (not read yet, too far behind, a word of several
// tokens), the statement itself runs.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/shared.hpp"
#include "db/database.hpp"

namespace tw::db {

// Recall's statement: ?1 the match expression, ?2 the session left out (or
// NULL), ?3 the limit.
inline constexpr const char* kRecallStatement =
    "SELECT m.id, m.session_id, m.role, m.content, m.timestamp, s.title FROM messages_fts "
    "JOIN messages m ON m.rowid = messages_fts.rowid LEFT JOIN sessions s ON s.id = m.session_id "
    "WHERE messages_fts MATCH ?1 AND m.role = 'assistant' AND length(m.content) > 100 "
    "AND (?2 IS NULL OR m.session_id != ?2) ORDER BY rank LIMIT ?3";

// The start of a message text for a hit: at most 240 bytes, cut on a
// character boundary, then "…".
std::string search_snippet(const std::string& text);

// One row of the statement's columns as a hit (the strict column rules).
MessageSearchHit read_search_hit(Statement& st);

// The change log the index follows (`recall_log`), its three triggers and
// the mark of the last check of the full-text index (`recall_marks`).
void ensure_recall_log(Database& db);

// Whether the full-text index holds exactly the row numbers of `messages`,
// on the snapshot of the read transaction open on `db`. `seq`: the log
// position the answer holds for.
struct FtsCheck {
  bool same = false;
  int64_t seq = 0;
  bool record = false;  // a new position to record with record_fts_check()
};
// In time bounded by the changes since the last recorded check: the rows the
// log names since then, and the last row number of both sides. Nothing when
// no check is recorded or the log no longer holds every change since it;
// then only the full comparison can tell.
std::optional<FtsCheck> quick_fts_check(Database& db);
// Both sides counted whole (row count and two row-number checksums).
FtsCheck full_fts_check(Database& db);
// Notes on the writing connection that both sides agreed at log position `seq`.
void record_fts_check(Database& db, int64_t seq);
// The log's last position.
int64_t recall_log_top(Database& db);

// The full-text index's row and token counts as FTS5 keeps them itself
// (read in constant time).
struct FtsTotals {
  int64_t rows = 0;
  int64_t tokens = 0;
};
FtsTotals fts_totals(Database& db);

class RecallIndex {
 public:
  // `writer`: the store's writing connection, taken only briefly (log set-up
  // and trimming); `dir`: the index folder. The index is opened, repaired or
  // built on a thread of its own; `hold_build`: a build waits for
  // hold_build(false) first, and the pass reading every message's length
  // for recall meanwhile for hold_interim(false).
  RecallIndex(SharedPtr<Database> writer, std::filesystem::path dir, bool hold_build = false);
  ~RecallIndex();
  RecallIndex(const RecallIndex&) = delete;
  RecallIndex& operator=(const RecallIndex&) = delete;

  // The statement's answer for the kept query words (`match` is their match
  // expression). Throws DbError with the database's text.
  std::vector<MessageSearchHit> search(const std::vector<std::string>& words, const std::string& match,
                                       const std::optional<std::string>& current, uint32_t limit);

  // True when the full-text index and `messages` hold the same row numbers:
  // checked since the last check when one is recorded, else on one snapshot
  // of a connection of its own (searches go on meanwhile). A match is
  // recorded for the next check.
  bool fts_rows_match_messages();

  // Waits until the index answers searches; false when `timeout` passed first.
  bool wait_ready(std::chrono::milliseconds timeout);
  bool ready() const;
  // Brings the index up to the store and writes it to disk now.
  void flush();
  // Which way the last search went: the index; while the index is built,
  // the full-text index's posting lists ranked like the index, with every
  // message's length read in one pass (interim) or, before that pass is
  // done, with the lengths of the messages that may rank (postings); or the
  // statement.
  enum class Way { statement, index, interim, postings };
  Way last_search_way() const;
  bool last_search_used_index() const;
  // Keeps a build of the index from starting while held (recall goes on as
  // while it is built).
  void hold_build(bool held);
  // Keeps that pass from starting while held.
  void hold_interim(bool held);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The recall index of the app's store: <data dir>/recall-index.
std::shared_ptr<RecallIndex> open_recall_index(SharedPtr<Database> writer, const std::filesystem::path& data_dir);

}  // namespace tw::db
