/*
 * Turns the site's JSON into a SiteData and stops at the first fault with a SiteDataError that
 * names its place, such as "projects[2].phrases[0]". The two text helpers check single strings,
 * and parse_site_data checks the structure around them and keeps the rows in file order.
 */
#include "knowledge/site_data.hpp"

#include "common/unicode.hpp"
#include "common/utf8.hpp"

namespace tw::knowledge {

namespace {

std::string text_at(const nlohmann::json& j, const std::string& where) {
  if (!j.is_string()) throw SiteDataError(where + ": Text erwartet");
  std::string s = j.get<std::string>();
  if (!valid_utf8(s)) throw SiteDataError(where + ": kein gültiges UTF-8");
  return s;
}

// An empty phrase would be found in every text, and one with capitals never in lower-cased text,
// so both are refused.
std::string lower_text_at(const nlohmann::json& j, const std::string& where) {
  std::string s = text_at(j, where);
  if (s.empty()) throw SiteDataError(where + ": leer");
  if (unicode::to_lower(s) != s) throw SiteDataError(where + ": muss klein geschrieben sein: " + s);
  return s;
}

}  // namespace

SiteData parse_site_data(const nlohmann::json& j) {
  if (!j.is_object()) throw SiteDataError("Objekt erwartet");
  SiteData d;
  auto p = j.find("projects");
  if (p == j.end() || !p->is_array()) throw SiteDataError("projects: Liste erwartet");
  for (size_t i = 0; i < p->size(); ++i) {
    const auto& row = (*p)[i];
    std::string where = "projects[" + std::to_string(i) + "]";
    if (!row.is_object()) throw SiteDataError(where + ": Objekt erwartet");
    if (!row.contains("name")) throw SiteDataError(where + ".name fehlt");
    ProjectRow r;
    r.name = lower_text_at(row["name"], where + ".name");
    // Tags are stored as a comma list, where a comma in the name would split it into two tags.
    if (r.name.find_first_of(" \t\r\n,") != std::string::npos)
      throw SiteDataError(where + ".name: ein Wort ohne Leerzeichen und Komma erwartet: " + r.name);
    auto ph = row.find("phrases");
    if (ph == row.end() || !ph->is_array() || ph->empty())
      throw SiteDataError(where + ".phrases: nicht leere Liste erwartet");
    for (size_t k = 0; k < ph->size(); ++k)
      r.phrases.push_back(lower_text_at((*ph)[k], where + ".phrases[" + std::to_string(k) + "]"));
    d.projects.push_back(std::move(r));
  }
  // Optional, and read with text_at because it may be empty or contain capitals.
  if (auto k = j.find("kundenPhrase"); k != j.end()) d.kunden_phrase = text_at(*k, "kundenPhrase");
  return d;
}

}  // namespace tw::knowledge
