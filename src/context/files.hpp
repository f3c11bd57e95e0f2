#pragma once
// File access for "@" mentions in chat messages: reading a file whole or by
// line range, joining a mention to the working directory, and the fuzzy
// file-name search under it.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/unique_fd.hpp"

namespace tw::context {

inline constexpr size_t kWholeFileLimit = 50000;
inline constexpr const char* kCutNote = "\n... (abgeschnitten bei 50KB)";
inline constexpr size_t kSearchResults = 10;

// A line range "a", "a-b", "a-", "-b" as 0-based [first, end); no end: to
// the last line.
struct LineRange {
  size_t first = 0;
  std::optional<size_t> end;
};
LineRange parse_line_range(std::string_view text);

// Opens a regular file for reading without ever blocking on a FIFO or
// touching a device; anything else gives an invalid descriptor and the
// reason in `why` (the system's text, or "keine reguläre Datei").
UniqueFd open_regular_file(const std::string& path, std::string& why);

// The file as UTF-8 text: whole (cut after 50,000 bytes, on a character,
// with the note) or the selected lines joined by "\n". The selected lines
// are bound the same way: whole lines while they fit in 50,000 bytes (a
// longer first line cut on a character), then a note naming the lines that
// are there. Only regular files are read (opened without blocking). Throws
// CommandError "Datei lesen fehlgeschlagen: …".
std::string read_file_content(const std::string& path, const std::optional<std::string>& range);

// Base and relative path joined: an absolute path replaces the base,
// otherwise "/" goes between them unless the base is empty or ends in "/".
std::string join_path(const std::string& base, const std::string& relative);

// The joined path when something exists there (links followed); throws
// CommandError "Datei nicht gefunden: {relative}".
std::string resolve_file_path(const std::string& base, const std::string& relative);

struct FileMatch {
  std::string name;
  std::string path;       // below the base
  std::string full_path;  // the base joined with it
};
void to_json(json& j, const FileMatch& m);

// Score of a file name against the lowered query (see the search), none
// when not every query character was consumed.
std::optional<int32_t> fuzzy_score(std::u32string_view lowered_name, std::u32string_view lowered_query);

// How much of a tree one search may look at: listed entries (files and
// folders, skipped folders included) and time. Either one ends the walk.
struct SearchBounds {
  size_t entries = 200000;
  std::chrono::milliseconds time{150};
};

struct SearchResult {
  std::vector<FileMatch> files;
  bool truncated = false;  // a bound ended the walk before the tree was seen
  size_t entries = 0;      // entries looked at
};

// At most 10 files under the base whose names match the query, best first:
// names equal to the query (ignoring case) before all others, then by score,
// ties in walk order. Dot-directories and the build and dependency folders
// are skipped; every directory is opened once (links back up the tree are
// not walked again).
SearchResult fuzzy_search_files(const std::string& base, const std::string& query, const SearchBounds& bounds = {});

}  // namespace tw::context
