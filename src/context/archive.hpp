#pragma once
// The compacting archive: decisions, open TODOs and mentioned files pulled
// out of a conversation right before it is compacted.
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/json.hpp"
#include "db/database.hpp"

namespace tw::context {

struct Decision {
  std::string topic;
  std::string decision;
  std::optional<std::string> reason;
};

// One row of compacting_archive without its id.
struct ArchiveEntry {
  std::string session_id;
  std::string extracted_at;
  std::vector<Decision> decisions;
  std::vector<std::string> open_questions;
  std::vector<std::string> key_insights;
  std::vector<std::string> mentioned_files;
  std::vector<std::string> mentioned_tools;
};

void to_json(json& j, const Decision& d);
void to_json(json& j, const ArchiveEntry& e);

// The newest row of the session (greatest extracted_at), none without rows.
// A JSON column that is NULL or not an array of the right elements reads as
// an empty list; a column that is not text fails (db::DbError).
std::optional<ArchiveEntry> load_latest_archive(db::Database& db, const std::string& session_id);

// Applies the fixed text rules to message contents, one after another:
// decision lines, TODO and FIXME lines, path-like words (each once).
struct Extraction {
  ArchiveEntry entry;
  std::unordered_set<std::string> seen_files;
  void scan(std::string_view content);
};

// The content of one element of the page's message list: the string member
// "content" of an object, otherwise the empty text.
std::string_view message_content(const json& element);

}  // namespace tw::context
