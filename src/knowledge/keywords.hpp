#pragma once
// What a chat message is about: at most 12 lower-case keywords and, where the
// text names one, the project. Pure functions of the text.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "knowledge/site_data.hpp"

namespace tw::knowledge {

inline constexpr size_t kMaxKeywords = 12;

// Appends `word` unless a byte-wise equal string is already in `list`.
void push_unique(std::vector<std::string>& list, std::string_view word);

// The project the text is about: the first row of `rows` with a phrase in the
// lower-cased text, else the segment after "projekte/" up to the next "/"
// (blanks as "-", longer than 2 bytes).
std::optional<std::string> detect_project(std::string_view text, const std::vector<ProjectRow>& rows);
std::optional<std::string> detect_project(std::string_view text);

// Keywords in the order project, expansion words, tech terms, word pairs,
// single words; prints "🔎 Keywords extrahiert (…)".
std::vector<std::string> extract_keywords(std::string_view text, const std::vector<ProjectRow>& rows);
std::vector<std::string> extract_keywords(std::string_view text);

// ["a", "b"] as the log lines show lists.
std::string debug_list(const std::vector<std::string>& items, size_t max);

}  // namespace tw::knowledge
