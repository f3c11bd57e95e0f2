#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "ipc/command.hpp"

namespace tw::session {

// Sessions, chat messages, recall, compaction, the offline queue, settings
// and statistics.
void register_commands(CommandTable& table);

// The recall query: every kept word quoted, joined with " OR "; empty when
// nothing is left to search.
std::string recall_expression(std::string_view query);
std::string recall_expression(const std::vector<std::string>& words);
// The words of a recall query that are searched (at most eight).
std::vector<std::string> recall_words(std::string_view query);
// The start of a message text for a recall hit (240 bytes, "…").
std::string recall_snippet(const std::string& text);
// One summarised message in a compaction summary.
std::string compaction_entry(const std::string& role, const std::string& content);
// The first 50 bytes on a character boundary (log previews).
std::string preview(const std::string& text);

}  // namespace tw::session
