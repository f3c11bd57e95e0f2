/*
 * Reads stored session archives from the database, writes them as JSON and gathers new entries
 * from message texts. Loading takes the newest row of a session and parses its list columns, where
 * a malformed column becomes an empty list instead of failing the load. Gathering goes message by
 * message: message_content picks out the text, and scan searches it for German key phrases, task
 * markers and path-like words. scan appends to the same entry on each call, so results build up
 * over a conversation.
 */
#include "context/archive.hpp"

#include "common/json_read.hpp"
#include "common/unicode.hpp"
#include "context/lines.hpp"

namespace tw::context {

namespace {

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// A JSON column as a list of strings; anything else gives an empty list.
std::vector<std::string> string_list(const std::optional<std::string>& column) {
  std::vector<std::string> out;
  if (!column) return out;
  auto r = read_json(*column);
  if (!r.value || !r.value->is_array()) return out;
  for (auto& e : *r.value) {
    // One element of another type discards the whole list, including the strings already
    // collected.
    if (!e.is_string()) return {};
    out.push_back(e.get<std::string>());
  }
  return out;
}

std::vector<Decision> decision_list(const std::optional<std::string>& column) {
  std::vector<Decision> out;
  if (!column) return out;
  auto r = read_json(*column, 1);
  // A repeated key makes the column count as malformed, like a value that is no array.
  if (!r.value || r.repeated_key || !r.value->is_array()) return out;
  for (auto& e : *r.value) {
    if (!e.is_object()) return {};
    auto topic = e.find("topic");
    auto decision = e.find("decision");
    auto reason = e.find("reason");
    if (topic == e.end() || !topic->is_string() || decision == e.end() || !decision->is_string()) return {};
    Decision d{topic->get<std::string>(), decision->get<std::string>(), std::nullopt};
    // A missing reason and a null one both leave the field empty; any other non-string empties the
    // whole list.
    if (reason != e.end() && !reason->is_null()) {
      if (!reason->is_string()) return {};
      d.reason = reason->get<std::string>();
    }
    out.push_back(std::move(d));
  }
  return out;
}

bool wrapping(char ch) { return ch == '`' || ch == '"' || ch == '\'' || ch == '(' || ch == ')'; }

}  // namespace

void to_json(json& j, const Decision& d) {
  j = json::object();
  j["topic"] = d.topic;
  j["decision"] = d.decision;
  // The key is written even without a reason, as null, which decision_list reads back as no
  // reason.
  j["reason"] = d.reason ? json(*d.reason) : json(nullptr);
}

void to_json(json& j, const ArchiveEntry& e) {
  j = json::object();
  j["session_id"] = e.session_id;
  j["extracted_at"] = e.extracted_at;
  j["decisions"] = json::array();
  for (auto& d : e.decisions) j["decisions"].push_back(d);
  j["open_questions"] = e.open_questions;
  j["key_insights"] = e.key_insights;
  j["mentioned_files"] = e.mentioned_files;
  j["mentioned_tools"] = e.mentioned_tools;
}

std::optional<ArchiveEntry> load_latest_archive(db::Database& db, const std::string& session_id) {
  auto st = db.prepare(
      "SELECT session_id, extracted_at, decisions, open_questions, key_insights, mentioned_files, mentioned_tools\n"
      "FROM compacting_archive WHERE session_id = ?1 ORDER BY extracted_at DESC LIMIT 1");
  st.bind(1, session_id);
  if (!st.step()) return std::nullopt;
  ArchiveEntry e;
  // Result columns count from 0 in the order of the SELECT list, the bound parameter from 1;
  // reordering the query means renumbering these reads.
  e.session_id = st.text(0);
  e.extracted_at = st.text(1);
  e.decisions = decision_list(st.opt_text(2));
  e.open_questions = string_list(st.opt_text(3));
  e.key_insights = string_list(st.opt_text(4));
  e.mentioned_files = string_list(st.opt_text(5));
  e.mentioned_tools = string_list(st.opt_text(6));
  return e;
}

std::string_view message_content(const json& element) {
  if (!element.is_object()) return {};
  auto it = element.find("content");
  if (it == element.end() || !it->is_string()) return {};
  // The view points into the element's own string, so the element must outlive it unchanged.
  // Anything but an object with a string content gives an empty view.
  return it->get_ref<const std::string&>();
}

void Extraction::scan(std::string_view content) {
  auto& into = entry;
  // Decisions.
  if (contains(content, "Entscheidung:") || contains(content, "Wir nehmen") || contains(content, "Ich verwende")) {
    for (auto line : split_lines(content)) {
      // The line test is looser than the one that opened this block: once "Wir nehmen" occurs
      // anywhere, a line with "Entscheidung" and no colon is taken too.
      if (!(contains(line, "Entscheidung") || contains(line, "verwende") || contains(line, "nehmen"))) continue;
      // Lengths are bytes before trimming, so indentation counts and an umlaut counts twice; 11 to
      // 199 pass.
      if (line.size() < 11 || line.size() > 199) continue;
      into.decisions.push_back(Decision{"Architektur", std::string(unicode::trim(line)), std::nullopt});
    }
  }
  // Open questions.
  if (contains(content, "TODO") || contains(content, "FIXME")) {
    for (auto line : split_lines(content)) {
      if (!(contains(line, "TODO") || contains(line, "FIXME"))) continue;
      if (line.size() < 6 || line.size() > 199) continue;
      into.open_questions.emplace_back(unicode::trim(line));
    }
  }
  // Mentioned files: path-like words, each once per call.
  for (auto& w : unicode::split_whitespace(content)) {
    std::string_view word = w;
    // Tested before the wrapping characters are peeled off, so quotes and brackets count towards
    // the 99 bytes. The slash is no wrapping character, so something always remains after peeling.
    if (!contains(word, "/") || !contains(word, ".") || word.size() > 99) continue;
    while (!word.empty() && wrapping(word.front())) word.remove_prefix(1);
    while (!word.empty() && wrapping(word.back())) word.remove_suffix(1);
    // Duplicates are judged after peeling: "(src/a.cpp)" following "src/a.cpp" is not listed
    // again.
    if (seen_files.emplace(word).second) into.mentioned_files.emplace_back(word);
  }
}

}  // namespace tw::context
