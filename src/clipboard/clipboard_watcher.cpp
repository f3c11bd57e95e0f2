/*
 * Sorts a clipboard text by plain substring tests, where the first matching kind wins.
 */
#include "clipboard/clipboard_watcher.hpp"

#include <array>

namespace tw::clipboard {

std::optional<Classification> classify(std::string_view text) {
  if (text.rfind("http://", 0) == 0 || text.rfind("https://", 0) == 0)
    return Classification{"Url", "URL zusammenfassen?"};
  // Comes before the error markers, so "/tmp/error.log" is a Path. A line break or 500 bytes and
  // more rule a path out.
  if (text.rfind("/", 0) == 0 && text.find('\n') == std::string_view::npos && text.size() < 500)
    return Classification{"Path", "Datei analysieren?"};
  static constexpr std::array<std::string_view, 11> error_markers = {
      "error", "Error", "ERROR", "exception", "Exception", "traceback", "Traceback", "panic", "PANIC", "at line",
      "stack trace"};
  for (auto m : error_markers)
    if (text.find(m) != std::string_view::npos) return Classification{"Error", "Fehler analysieren?"};
  static constexpr std::array<std::string_view, 19> code_markers = {
      "fn ", "function ", "def ", "class ", "import ", "const ", "let ", "var ", "pub ", "async ",
      "=>",  "->",        "<?php", "#!/",  "{",       "}",      "();",  "= {",  "= ["};
  // Counts how many different markers occur, not how often: "{}" already gives 2 and is Code,
  // while "{ {" gives 1.
  int hits = 0;
  for (auto m : code_markers)
    if (text.find(m) != std::string_view::npos) ++hits;
  // One more than the line breaks, so three breaks and a "{" are enough for Code with a single
  // marker.
  size_t lines = 1;
  for (char c : text) lines += c == '\n';
  if (hits >= 2 || (lines >= 4 && text.find('{') != std::string_view::npos))
    return Classification{"Code", "Code erklären?"};
  return std::nullopt;
}

}  // namespace tw::clipboard
