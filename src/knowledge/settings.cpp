/*
 * Works out how to reach the knowledge server, taking values from environment variables first. The
 * option files are parsed here only to find a host to show: resolve_settings leaves an unset host
 * or password absent in the settings.
 */
#include "knowledge/settings.hpp"

#include <cstdlib>
#include <fstream>

#include "common/paths.hpp"
#include "common/strings.hpp"
#include "common/utf8.hpp"

namespace tw::knowledge {

namespace {


// Blanks and tabs around a line's parts (and the "\r" of a CRLF line).
std::string trim_line(std::string_view s) { return trim(s, " \t\r"); }

// Strips one pair of matching quotes. The length check keeps a lone quote character, which is both
// front and back, as it is.
std::string unquote(std::string v) {
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
    return v.substr(1, v.size() - 2);
  return v;
}

}  // namespace

std::vector<std::filesystem::path> default_option_files() {
  std::vector<std::filesystem::path> files{"/etc/my.cnf", "/etc/mysql/my.cnf"};
  if (auto h = home_dir()) files.push_back(*h / ".my.cnf");
  return files;
}

ClientOptions read_client_options(const std::vector<std::filesystem::path>& files) {
  ClientOptions o;
  for (auto& f : files) {
    std::ifstream in(f);
    if (!in) continue;
    std::string line;
    bool in_client = false;
    while (std::getline(in, line)) {
      std::string t = trim_line(line);
      if (t.empty() || t[0] == '#' || t[0] == ';') continue;
      if (t.front() == '[') {
        // For "[client]" the bracket is at 7, so 6 characters from index 1 give "client". Any
        // other group switches reading off until the next header.
        in_client = trim_line(t.substr(1, t.find(']') - 1)) == "client";
        continue;
      }
      if (!in_client) continue;
      // The first "=" splits the line, so a value may contain more of them.
      auto eq = t.find('=');
      if (eq == std::string::npos) continue;
      std::string key = trim_line(t.substr(0, eq));
      std::string val = unquote(trim_line(t.substr(eq + 1)));
      if (key == "host") o.host = val;
      else if (key == "password") o.password = val;
    }
  }
  return o;
}

ServerSettings resolve_settings() {
  ServerSettings s;
  s.user = env_text("CLAUDE_MYSQL_USER").value_or("claude");
  s.password = env_text("CLAUDE_MYSQL_PASS");
  s.host = env_text("CLAUDE_MYSQL_HOST");
  s.database = env_text("CLAUDE_MYSQL_DB").value_or("claude");
  // The files are read only when the environment names no host, and s.host stays absent even if
  // they supply one.
  if (s.host) s.display_host = *s.host;
  else s.display_host = read_client_options(default_option_files()).host.value_or("localhost");
  return s;
}

std::string ServerSettings::display_url() const {
  return "mysql://" + user + ":***@" + display_host + ":" + std::to_string(port) + "/" + database;
}

}  // namespace tw::knowledge
