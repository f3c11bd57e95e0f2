/*
 * Reads files for display under a size bound and finds files by fuzzy name under a folder. Reading
 * opens a descriptor, checks that it is a regular file and streams it in chunks. Each chunk passes
 * the UTF-8 check before it is used, and the whole file is checked even when only its start or a
 * few lines are returned. The search walks the tree with an explicit stack, scores each lowered
 * file name and keeps a short sorted list of the best. Failed reads throw CommandError, whereas a
 * folder that cannot be opened during the search is passed over.
 */
#include "context/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>

#include <fmt/core.h>

#include "common/errors.hpp"
#include "common/strings.hpp"
#include "common/unicode.hpp"
#include "common/utf8.hpp"

namespace tw::context {

namespace {

// Being noreturn, it lets callers go on after the check without a return value of their own.
[[noreturn]] void read_failed(const std::string& why) { throw CommandError("Datei lesen fehlgeschlagen: " + why); }

constexpr const char* kNotUtf8 = "stream did not contain valid UTF-8";

// An unsigned decimal: digits with one optional leading "+", no overflow.
std::optional<size_t> read_index(std::string_view s) {
  // One sign at most is removed: "+5" reads as 5, while "++5", "+" and the empty text give none.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  size_t n = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return std::nullopt;
    size_t d = static_cast<size_t>(ch - '0');
    // Tested before multiplying, because unsigned arithmetic would wrap silently. The condition is
    // n * 10 + d <= SIZE_MAX solved for n.
    if (n > (SIZE_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

// Checks UTF-8 as it streams past in chunks; a character may span two.
class Utf8Check {
 public:
  // Bytes of an unfinished last character are held back and put in front of the next chunk. With
  // "é" (C3 A9) split between two chunks, C3 is carried over, then C3 A9 is checked as a whole.
  // Chunks must come in file order.
  bool feed(std::string_view chunk) {
    std::string joined;
    if (!carry_.empty()) {
      joined = carry_ + std::string(chunk);
      // The view now points into joined, which is declared outside this block so that it lives
      // until the function ends.
      chunk = joined;
    }
    size_t complete = chunk.size() - incomplete_utf8_tail(chunk);
    if (!valid_utf8(chunk.substr(0, complete))) return false;
    carry_.assign(chunk.substr(complete));
    return true;
  }
  // Must be asked after the last chunk: leftover bytes mean that the text ended inside a
  // character, which feed alone does not report.
  bool finish() const { return carry_.empty(); }

 private:
  std::string carry_;
};

// Reads the file in chunks, handing each to `sink`; throws on a read error.
template <typename Sink>
void stream_file(int fd, Sink&& sink) {
  // One buffer serves every read, so the view given to the sink holds only during that call; a
  // sink must copy what it keeps.
  std::string buf(64 * 1024, '\0');
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      // A read interrupted by a signal has failed without losing data and is simply repeated.
      if (errno == EINTR) continue;
      read_failed(errno_text(errno));
    }
    if (n == 0) return;
    sink(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
}

// Applied to folders only. Files whose names start with a dot can still be found.
bool is_skipped_dir(const char* name) {
  static const char* const kSkipped[] = {"node_modules", "target", "dist", "build", "vendor", "__pycache__"};
  if (name[0] == '.') return true;
  for (auto s : kSkipped)
    if (std::strcmp(name, s) == 0) return true;
  return false;
}

bool is_separator(char32_t c) { return c == '-' || c == '.' || c == '/' || c == '_'; }

}  // namespace

UniqueFd open_regular_file(const std::string& path, std::string& why) {
  // O_NONBLOCK keeps the open from waiting for a writer on a FIFO, and O_NOCTTY keeps a terminal
  // from becoming the controlling one.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) {
    why = errno_text(errno);
    return fd;
  }
  struct stat st {};
  // The type is asked of the open descriptor and not of the path, so the file checked is the file
  // later read. In the failing cases fd closes itself on return.
  if (::fstat(fd.get(), &st) != 0) why = errno_text(errno);
  else if (S_ISDIR(st.st_mode)) why = errno_text(EISDIR);
  else if (!S_ISREG(st.st_mode)) why = "keine reguläre Datei";
  else return fd;
  return UniqueFd();
}

LineRange parse_line_range(std::string_view text) {
  LineRange r;
  size_t dash = text.find('-');
  auto first = read_index(text.substr(0, dash));
  r.first = first && *first > 0 ? *first - 1 : 0;
  if (dash == std::string_view::npos) {
    r.end = r.first + 1;
  } else {
    auto rest = text.substr(dash + 1);
    // Text after a second dash is ignored, so "5-10-20" means "5-10". If this part is no number,
    // the range stays open to the last line.
    auto second = read_index(rest.substr(0, rest.find('-')));
    if (second) r.end = *second;
  }
  return r;
}

std::string read_file_content(const std::string& path, const std::optional<std::string>& range) {
  std::string why;
  UniqueFd file = open_regular_file(path, why);
  if (!file.valid()) read_failed(why);
  Utf8Check check;
  std::string out;

  if (!range) {
    // Whole file: keep what can be shown, check the rest as it passes.
    constexpr size_t kKeep = kWholeFileLimit + 3;
    size_t total = 0;
    stream_file(file.get(), [&](std::string_view chunk) {
      if (!check.feed(chunk)) read_failed(kNotUtf8);
      total += chunk.size();
      // Three bytes beyond the limit suffice, as a UTF-8 character has at most four: one starting
      // on the last allowed byte is still held complete. Later chunks are only counted and
      // checked.
      if (out.size() < kKeep) out.append(chunk.substr(0, kKeep - out.size()));
    });
    if (!check.finish()) read_failed(kNotUtf8);
    // Exactly 50,000 bytes is still a whole file and gets no note.
    if (total <= kWholeFileLimit) return out;
    // Cut after byte 50,000, at the end of the character it falls in.
    size_t cut = kWholeFileLimit;
    while (cut < out.size() && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) ++cut;
    // If a four-byte character starts at offset 49,999, the offsets 50,000 to 50,002 are
    // continuation bytes and the cut moves to 50,003.
    out.resize(cut);
    out += kCutNote;
    return out;
  }

  // Line range: keep only the selected lines, whole lines while they fit in
  // the bound; the rest of the file is still checked as it passes.
  LineRange r = parse_line_range(*range);
  constexpr size_t kKeep = kWholeFileLimit + 4;  // the bound and one character
  size_t line = 0;
  bool open_line = false, any = false, cut = false;
  size_t kept_first = 0, kept_last = 0;  // 1-based numbers of the kept lines
  std::string current;
  size_t current_size = 0;  // the line's whole length, kept or not
  auto selected = [&] { return line >= r.first && (!r.end || line < *r.end); };
  // Called once per line, selected or not, since it also advances the line number. The argument
  // tells whether a newline ended the line; without one a trailing "\r" is kept.
  auto close_line = [&](bool ended) {
    if (selected() && !cut) {
      // The sizes are compared because a longer line is stored only in part, and its last stored
      // byte is then not the end of the line.
      if (ended && current_size == current.size() && !current.empty() && current.back() == '\r') {
        current.pop_back();
        --current_size;
      }
      // Counts the newline that joins this line to the one before. Lines of 24,999 and 25,000
      // bytes need exactly 50,000 and fit; one byte more brings the note.
      size_t needed = (any ? 1 : 0) + current_size;
      if (out.size() + needed <= kWholeFileLimit) {
        if (any) out += '\n';
        out += current;
        if (!any) kept_first = line + 1;
        kept_last = line + 1;
        any = true;
      } else {
        // From here on no line is added, even a short one that would fit, so the kept lines stay
        // consecutive and the note is written once.
        cut = true;
        if (!any) {
          // The first line alone is too long: its start, ending on a character.
          size_t at = kWholeFileLimit;
          while (at < current.size() && (static_cast<unsigned char>(current[at]) & 0xC0) == 0x80) ++at;
          out.assign(current, 0, at);
          out += fmt::format("\n... (gekürzt auf 50KB: nur der Anfang von Zeile {})", line + 1);
        } else if (kept_first == kept_last) {
          out += fmt::format("\n... (gekürzt auf 50KB: nur Zeile {})", kept_first);
        } else {
          out += fmt::format("\n... (gekürzt auf 50KB: nur die Zeilen {}–{})", kept_first, kept_last);
        }
      }
    }
    current.clear();
    current_size = 0;
    open_line = false;
    ++line;
  };
  stream_file(file.get(), [&](std::string_view chunk) {
    if (!check.feed(chunk)) read_failed(kNotUtf8);
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      auto piece = chunk.substr(0, nl);
      // Marks a line that has text but no newline yet. It is set for unselected lines too, and
      // stays false after a final newline, so no empty extra line is closed at the end.
      if (!piece.empty()) open_line = true;
      if (selected() && !cut) {
        current_size += piece.size();
        // The stored text is capped while current_size goes on counting, so a huge line costs
        // little memory and is still known to be too long.
        if (current.size() < kKeep) current.append(piece.substr(0, kKeep - current.size()));
      }
      if (nl == std::string_view::npos) break;
      close_line(true);
      chunk.remove_prefix(nl + 1);
    }
  });
  if (!check.finish()) read_failed(kNotUtf8);
  if (open_line) close_line(false);
  return out;
}

std::string join_path(const std::string& base, const std::string& relative) {
  if (!relative.empty() && relative.front() == '/') return relative;
  if (base.empty() || base.back() == '/') return base + relative;
  return base + "/" + relative;
}

std::string resolve_file_path(const std::string& base, const std::string& relative) {
  std::string joined = join_path(base, relative);
  struct stat st {};
  // Anything that exists passes, folders included. The message shows the path as the caller gave
  // it, not the joined one.
  if (joined.empty() || ::stat(joined.c_str(), &st) != 0) throw CommandError("Datei nicht gefunden: " + relative);
  return joined;
}

void to_json(json& j, const FileMatch& m) {
  j = json::object();
  j["name"] = m.name;
  j["path"] = m.path;
  j["full_path"] = m.full_path;
}

// Takes query characters in order at their first possible place. For "main.cpp" and "mc", the
// first letter gives 25, and "c" gives 10 plus 10 for the "." before it. From these 45 the length
// difference of 6 is taken, leaving 39.
std::optional<int32_t> fuzzy_score(std::u32string_view name, std::u32string_view query) {
  if (name.empty() || query.empty()) return std::nullopt;
  int32_t score = 0;
  size_t pos = 0;
  bool previous = false;
  if (name[0] == query[0]) {
    score = 25;
    pos = 1;
    previous = true;
  }
  for (size_t i = 1; i < name.size(); ++i) {
    if (pos < query.size() && name[i] == query[pos]) {
      score += 10;
      // The bonus for a run: the character just before this one matched as well.
      if (previous) score += 5;
      if (is_separator(name[i - 1])) score += 10;
      ++pos;
      previous = true;
    } else {
      previous = false;
    }
  }
  if (pos < query.size()) return std::nullopt;
  int64_t diff = static_cast<int64_t>(name.size()) - static_cast<int64_t>(query.size());
  int64_t result = static_cast<int64_t>(score) - (diff < 0 ? -diff : diff);
  // A match scores at least 1, even when a long name outweighs its points: 10 points less a
  // difference of 29 gives 1, not -19.
  return result < 1 ? 1 : static_cast<int32_t>(result);
}

SearchResult fuzzy_search_files(const std::string& base, const std::string& query, const SearchBounds& bounds) {
  SearchResult result;
  std::u32string q = unicode::code_points(unicode::to_lower(query));
  if (q.empty()) return result;
  // Length of the base including its slash, found by joining a one-letter name: "." gives "./x"
  // and so 2. It is right whether or not the base ends in "/".
  const size_t prefix = join_path(base, "x").size() - 1;
  const auto deadline = std::chrono::steady_clock::now() + bounds.time;

  // The best so far, best first: a name equal to the query before any other,
  // then the score; a later find goes behind the ones it ties with.
  struct Scored {
    std::pair<bool, int32_t> key;
    FileMatch match;
  };
  std::vector<Scored> top;
  std::vector<std::string> stack{base};
  // Folders are known by device and inode, so one reached again through a link is recognised under
  // its other path.
  std::set<std::pair<dev_t, ino_t>> opened;
  size_t& seen = result.entries;
  bool stop = false;
  std::u32string lowered;
  auto out_of_time = [&] { return std::chrono::steady_clock::now() >= deadline; };

  while (!stack.empty() && !stop) {
    // Tested while a folder is still waiting, so running out of time here means that part of the
    // tree was not seen.
    if (out_of_time()) {
      result.truncated = true;
      break;
    }
    std::string dir = std::move(stack.back());
    stack.pop_back();
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) continue;
    struct stat st {};
    // Control passes only the first time a folder is seen. This ends the walk on link cycles,
    // which would otherwise grow the stack until a bound stopped it.
    if (::fstat(fd, &st) != 0 || !opened.emplace(st.st_dev, st.st_ino).second) {
      ::close(fd);
      continue;
    }
    // On success the stream owns the descriptor and closedir closes it; only on failure must it be
    // closed here.
    DIR* d = ::fdopendir(fd);
    if (!d) {
      ::close(fd);
      continue;
    }
    while (dirent* e = ::readdir(d)) {
      const char* name = e->d_name;
      if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
      // Something is left to look at: the bounds decide whether it is.
      if (seen >= bounds.entries || (seen % 256 == 0 && out_of_time())) {
        result.truncated = stop = true;
        break;
      }
      ++seen;
      std::string path = join_path(dir, name);
      bool is_dir = e->d_type == DT_DIR;
      // Links and file systems that report no type need a stat, which follows the link. A broken
      // link counts as no folder and is matched by its own name.
      if (e->d_type == DT_LNK || e->d_type == DT_UNKNOWN) {
        struct stat target {};
        is_dir = ::stat(path.c_str(), &target) == 0 && S_ISDIR(target.st_mode);
      }
      if (is_dir) {
        if (!is_skipped_dir(name)) stack.push_back(std::move(path));
        continue;
      }
      // Most names are ASCII: lowered here without the Unicode tables.
      size_t length = std::strlen(name);
      if (std::all_of(name, name + length, [](char ch) { return static_cast<unsigned char>(ch) < 0x80; })) {
        lowered.resize(length);
        for (size_t i = 0; i < length; ++i) lowered[i] = name[i] >= 'A' && name[i] <= 'Z' ? name[i] + 32 : name[i];
      } else {
        lowered = unicode::code_points(unicode::to_lower(utf8_lossy(name)));
      }
      auto score = fuzzy_score(lowered, q);
      if (!score) continue;
      std::pair<bool, int32_t> key{lowered == q, *score};
      // Finds the first entry with a strictly smaller key, so equal keys keep the order in which
      // they were found.
      auto at = std::find_if(top.begin(), top.end(), [&](const Scored& s) { return s.key < key; });
      // The list is full and this match would go behind its end; leaving now saves building the
      // strings.
      if (at - top.begin() >= static_cast<std::ptrdiff_t>(kSearchResults)) continue;
      std::string full = utf8_lossy(path);
      std::string rel = path.size() >= prefix ? utf8_lossy(std::string_view(path).substr(prefix)) : full;
      top.insert(at, Scored{key, FileMatch{utf8_lossy(name), std::move(rel), std::move(full)}});
      if (top.size() > kSearchResults) top.pop_back();
    }
    ::closedir(d);
  }

  for (auto& s : top) result.files.push_back(std::move(s.match));
  return result;
}

}  // namespace tw::context
