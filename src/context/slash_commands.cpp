/*
 * Builds the list of slash commands from a fixed table and from two folders below the home
 * directory. Markdown files in the commands folder and subfolders with a SKILL.md become further
 * entries, each described by the first non-blank line of its file. Only a bounded head of each
 * file is read, and an unreadable file keeps its entry with a fixed text as description. The
 * combined list is sorted by category and then by name.
 */
#include "context/slash_commands.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/unicode.hpp"
#include "common/utf8.hpp"
#include "context/files.hpp"
#include "context/lines.hpp"

namespace tw::context {

namespace {

// The bound on what head_of reads of one file; a first line beyond it is not found.
constexpr size_t kDescriptionBytes = 64 * 1024;
constexpr const char* kUnreadable = "Datei nicht lesbar";

const SlashCommand kBuiltins[] = {
    {"help", "Hilfe und verfügbare Commands anzeigen", "builtin", "builtin"},
    {"clear", "Chat-Verlauf leeren", "builtin", "builtin"},
    {"compact", "Konversation kompaktieren (Token sparen)", "builtin", "builtin"},
    {"model", "KI-Modell wechseln (Sonnet/Opus/Haiku)", "builtin", "builtin"},
    {"cost", "Aktuelle Token-Kosten anzeigen", "builtin", "builtin"},
    {"doctor", "System-Diagnose und Health-Check", "builtin", "builtin"},
    {"review", "Code-Review für aktuelles Projekt", "builtin", "builtin"},
};

// The sort order of the categories. An unknown one ranks behind the three known.
int category_rank(const std::string& c) {
  if (c == "builtin") return 0;
  if (c == "custom") return 1;
  if (c == "skill") return 2;
  return 3;
}

// stat follows links, so a linked folder counts as one, while a broken link or an unreadable path
// gives false.
bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Entry names of a directory ("." and ".." left out); the listing ends at
// its first read error.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  // A folder that cannot be opened is treated like an empty one.
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    out.emplace_back(e->d_name);
  }
  ::closedir(d);
  return out;
}

// The first bytes of a regular file, or none.
std::optional<std::string> head_of(const std::string& path) {
  std::string why;
  UniqueFd fd = open_regular_file(path, why);
  if (!fd.valid()) return std::nullopt;
  std::string out(kDescriptionBytes, '\0');
  size_t have = 0;
  bool more = false;
  // A read may deliver less than asked for, so the loop goes on until the buffer is full or the
  // file ends.
  while (have < out.size()) {
    ssize_t n = ::read(fd.get(), out.data() + have, out.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  if (have == out.size()) {
    char probe;
    // Only a byte beyond the bound shows that the file was cut. A file of exactly 65,536 bytes is
    // complete, so an unfinished character at its end is kept and later fails the UTF-8 check.
    more = ::read(fd.get(), &probe, 1) == 1;
  }
  out.resize(have);
  // A character cut by the bound is dropped, not counted as bad text.
  if (more) out.resize(out.size() - incomplete_utf8_tail(out));
  return out;
}

}  // namespace

void to_json(json& j, const SlashCommand& c) {
  j = json::object();
  j["name"] = c.name;
  j["description"] = c.description;
  j["category"] = c.category;
  j["source"] = c.source;
}

// A first line "## Deploy app" gives "Deploy app": the outer blanks go first, then the leading "#"
// signs, then the blanks behind them. A first line made only of "#" gives an empty description, as
// the search does not move on to the next line.
std::string read_command_description(const std::string& path) {
  auto text = head_of(path);
  // Bad UTF-8 anywhere in the head counts as unreadable, even behind a good first line.
  if (!text || !valid_utf8(*text)) return kUnreadable;
  for (auto line : split_lines(*text)) {
    auto trimmed = unicode::trim(line);
    if (trimmed.empty()) continue;
    while (!trimmed.empty() && trimmed.front() == '#') trimmed.remove_prefix(1);
    return std::string(unicode::trim(trimmed));
  }
  return "Keine Beschreibung";
}

std::vector<SlashCommand> find_slash_commands(const std::optional<std::string>& home) {
  std::vector<SlashCommand> out(std::begin(kBuiltins), std::end(kBuiltins));
  // Without a home folder the table is returned in its written order, because the sort below is
  // not reached.
  if (!home) return out;

  std::string commands = *home + "/.claude/commands";
  if (is_directory(commands)) {
    for (auto& name : entries(commands)) {
      // The suffix is compared with its case, and a file named just ".md" is left out since no
      // command name would remain.
      if (name.size() <= 3 || name.compare(name.size() - 3, 3, ".md") != 0) continue;
      std::string path = commands + "/" + name;
      // The raw name is used to open the file; only the texts that are shown go through
      // utf8_lossy.
      out.push_back(SlashCommand{utf8_lossy(name.substr(0, name.size() - 3)), read_command_description(path),
                                 "custom", utf8_lossy(path)});
    }
  }
  std::string skills = *home + "/.claude/skills";
  if (is_directory(skills)) {
    for (auto& name : entries(skills)) {
      std::string dir = skills + "/" + name;
      std::string file = dir + "/SKILL.md";
      // Plain files in the skills folder and folders without a SKILL.md give no entry.
      if (!is_directory(dir) || !exists(file)) continue;
      out.push_back(SlashCommand{utf8_lossy(name), read_command_description(file), "skill", utf8_lossy(file)});
    }
  }
  // The built-in commands are sorted as well, so "clear" comes before "help". Names compare by
  // bytes, which puts capitals before small letters, and entries equal in both respects keep the
  // order they were added in.
  std::stable_sort(out.begin(), out.end(), [](const SlashCommand& a, const SlashCommand& b) {
    int ra = category_rank(a.category), rb = category_rank(b.category);
    if (ra != rb) return ra < rb;
    return a.name < b.name;
  });
  return out;
}

}  // namespace tw::context
