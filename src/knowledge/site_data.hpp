#pragma once
// The site's data for the knowledge hints: the ordered project-detection
// table and the session-hints phrase for "kunden" projects. It comes from
// config/knowledge.json, checked and compiled in at build time.
#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>
#include <vector>

namespace tw::knowledge {

struct ProjectRow {
  std::string name;                  // lower case; also what tags carry
  std::vector<std::string> phrases;  // lower case; any one suffices
};

struct SiteData {
  std::vector<ProjectRow> projects;  // first matching row wins
  std::string kunden_phrase;         // empty: adds nothing
};

class SiteDataError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads and checks the file's JSON; throws SiteDataError naming the fault.
SiteData parse_site_data(const nlohmann::json& j);

// The compiled-in table.
const SiteData& site_data();

}  // namespace tw::knowledge
