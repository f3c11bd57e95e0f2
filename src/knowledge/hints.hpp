#pragma once
// The three hint builders over the knowledge table: per message (with the
// session topic), per session start (with the 15 s cache) and per tool.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "knowledge/store.hpp"

namespace tw::knowledge {

// A hints text, or an error text (only a failed statement gives one).
struct HintsOutcome {
  bool ok = true;
  std::string text;
  static HintsOutcome hints(std::string t) { return {true, std::move(t)}; }
  static HintsOutcome error(std::string t) { return {false, std::move(t)}; }
};

struct KnowledgeHint {
  int64_t id = 0;
  std::string category;
  std::string title;
  std::string content_preview;
  std::optional<std::string> tags;
  int32_t priority = 0;
  double relevance = 0;
};

// The "<knowledge-hints>" block of the message and session hints.
std::string render_hints_block(const std::vector<KnowledgeHint>& rows);

// ---- per-message hints ----------------------------------------------------

struct SessionTopic {
  std::vector<int64_t> shown_ids;  // oldest first, at most 30
  std::optional<std::string> current_project;
  std::map<std::string, uint32_t> keyword_counts;
  uint32_t message_count = 0;
};

// A copy of the process-wide topic.
SessionTopic session_topic_snapshot();
void reset_session_topic();
std::string kb_session_status();

// Hints for the text of a message and the maximum the caller asks for.
HintsOutcome build_smart_hints(const std::string& text, int requested);
// The send pipeline's call: the maximum 5.
HintsOutcome build_message_hints(const std::string& text);

// ---- session hints ---------------------------------------------------------

class HintsCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit HintsCache(Clock clock = &std::chrono::steady_clock::now) : clock_(std::move(clock)) {}

  static constexpr std::chrono::seconds kTtl{15};
  static constexpr size_t kCapacity = 100;

  // A copy of the text stored under `key` within the last 15 s.
  std::optional<std::string> lookup(const std::string& key);
  // Makes room (the oldest goes) when full, then inserts or overwrites.
  void store(const std::string& key, std::string text);
  size_t clear();
  size_t size();
  bool contains(const std::string& key);

 private:
  struct Entry {
    std::string text;
    std::chrono::steady_clock::time_point stored;
  };
  Clock clock_;
  std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
};

HintsCache& hints_cache();

// The query text for a project name (terms, then "fehler workaround aktiv").
std::string session_hints_query(const std::optional<std::string>& project);
HintsOutcome build_session_hints(const std::optional<std::string>& project);
HintsOutcome build_session_hints(const std::optional<std::string>& project, HintsCache& cache);
size_t invalidate_kb_cache();

// ---- tool hints ------------------------------------------------------------

// The query text: the tool, its term-table terms, up to 10 context words.
std::string tool_hints_query(const std::string& tool, const std::optional<std::string>& command,
                             const std::optional<std::string>& context);
// Throws CommandError with the client's text.
std::vector<KnowledgeEntry> find_tool_hints(const std::string& tool, const std::optional<std::string>& command,
                                            const std::optional<std::string>& context);
std::string format_tool_hints(const std::string& tool, const std::vector<KnowledgeEntry>& entries);

}  // namespace tw::knowledge
