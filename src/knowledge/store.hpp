#pragma once
// The `knowledge` table as the page sees it: the records, the row reader and
// the knowledge commands' work, each one pass of connect, statements, close.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/args.hpp"
#include "common/json.hpp"
#include "knowledge/connection.hpp"

namespace tw::knowledge {

struct KnowledgeEntry {
  int64_t id = 0;
  std::string category;
  std::string title;
  std::string content;
  std::optional<std::string> tags;
  int32_t priority = 0;
  std::string status;
  std::optional<std::string> related_ids;
  std::optional<std::string> source;
  std::string created_at;  // "%Y-%m-%d %H:%M:%S"
  std::string updated_at;
};
json to_json(const KnowledgeEntry& e);

struct KnowledgeSearchResult {
  KnowledgeEntry entry;
  double relevance = 0;
};
json to_json(const KnowledgeSearchResult& r);

struct KnowledgeCategoryCount {
  std::string name;
  int64_t count = 0;
};
json to_json(const KnowledgeCategoryCount& c);

struct NewKnowledge {
  std::string category;
  std::string title;
  std::string content;
  std::optional<std::string> tags;
  std::optional<int32_t> priority;
  std::optional<std::string> source;
};
// Six keys read, any others ignored; throws ConvertError naming the field.
void from_arg(const json& v, NewKnowledge& out);

// A row that does not convert; the text names the entry's id.
class RowError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The 11 columns id … updated_at, in this order.
KnowledgeEntry knowledge_entry_from_row(const Row& row);

// Connects with the settings read now (within kConnectWait), runs `work`,
// closes. A connection failure throws CommandError with `prefix` + the
// client's text; statement failures come out as CommandError too.
void with_connection(const std::function<void(Connection&)>& work, const std::string& prefix = "");

std::vector<KnowledgeSearchResult> search_knowledge(const std::string& query, const std::optional<std::string>& category,
                                                    uint64_t limit);
std::optional<KnowledgeEntry> get_knowledge(int64_t id);
std::vector<KnowledgeEntry> get_recent_knowledge(uint64_t limit, const std::optional<std::string>& category);
std::vector<KnowledgeCategoryCount> get_knowledge_categories();
int64_t save_knowledge(const NewKnowledge& entry);
std::string test_knowledge_connection();
void track_knowledge_hit(int64_t id);

// Appends an occurrence to the pattern entry of the hash, or inserts one.
int64_t auto_save_error_pattern(const std::string& hash, const std::string& message, const std::string& tool,
                                int32_t count);
// The texts of a new pattern entry.
std::string pattern_title(const std::string& message, const std::string& tool);
std::string pattern_content(const std::string& hash, const std::string& message, const std::string& tool,
                            int32_t count);
std::string pattern_tags(const std::string& hash, const std::string& tool);

}  // namespace tw::knowledge
