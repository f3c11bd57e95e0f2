// Every command that takes a path or a file name refuses one holding a NUL,
// as a user reaches it: through hostcall, on a store under a temp HOME. The
// system would take such a path only up to the NUL ("/x/notiz\0.png" reads
// /x/notiz), so the command must act on nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../db/temp_db.hpp"
#include "common/json.hpp"
#include "common/process.hpp"

namespace fs = std::filesystem;
using tw::json;
using namespace std::string_literals;

namespace {

// One row is one call that must be refused, with the parts refusal() needs to build the expected
// answer. If the path sits inside a record, key names the record and field the member within it.
struct Case {
  const char* command;
  json args;
  const char* key;      // the argument the answer names
  std::string refused;  // the text that holds the NUL
  const char* field;    // the record field it stands in, or nullptr
};

// The position in the answer counts bytes from 0: for "notiz\0.png" it is 5, for "no\0tiz" it is
// 2. The refused text must contain a NUL, or find() would yield npos and the expected line would
// be nonsense.
std::string refusal(const Case& c) {
  auto at = std::to_string(c.refused.find('\0'));
  std::string cause = c.field ? "ungültiger Pfad oder Dateiname in Feld `"s + c.field + "`: NUL-Zeichen an Byte " + at
                              : "ungültiger Pfad oder Dateiname: NUL-Zeichen an Byte " + at;
  return "ERR invalid args `"s + c.key + "` for command `" + c.command + "`: " + cause;
}

}  // namespace

TEST(PathArguments, ANulInAPathIsRefusedByEveryCommandAndNothingIsRead) {
  twtest::TempDir home{"path-args"};
  const fs::path secret = home.path / "notiz";
  std::ofstream(secret) << "geheimer Inhalt";
  // Up to the NUL this is exactly the path of the file written above, so a command that cut the
  // path there would find a real file and its content could show up in the output. The s suffix is
  // needed: a plain literal would end at the NUL and the text after it would be lost.
  const std::string nul_file = secret.string() + "\0.png"s;
  const std::string nul_dir = "/srv/projekt\0/anderswo"s;

  // The other fields are filled in with valid values, so that the refusal can only come from the
  // NUL and not from a missing or mistyped field.
  json session = {{"id", "s1"}, {"claude_session_id", nullptr}, {"title", "T"}, {"working_dir", nul_dir},
                  {"message_count", 0}, {"token_input", 0}, {"token_output", 0}, {"cost_usd", 0.0},
                  {"status", "active"}, {"created_at", "2026-01-01T00:00:00+00:00"},
                  {"updated_at", "2026-01-01T00:00:00+00:00"}, {"last_message", nullptr}};
  // Here working_dir is a good path and claude_md_path the bad one, so the answer has to name the
  // right one of two path fields.
  json project = {{"id", "p1"}, {"name", "P"}, {"working_dir", "/srv/projekt"}, {"claude_md_path", nul_file},
                  {"description", nullptr}, {"last_used", "2026-01-01"}, {"created_at", "2026-01-01"},
                  {"session_count", 0}};
  const std::string url = "https://127.0.0.1/api/packages/a/generic/tallowick/latest/T.AppImage\0x"s;
  // The order of the rows counts: the commands run in this order, and the answer on line i is
  // compared with row i.
  std::vector<Case> cases = {
      {"read_file_content", {{"filePath", nul_file}}, "filePath", nul_file, nullptr},
      {"read_file_content", {{"filePath", "/etc/hostname\0.png"s}}, "filePath", "/etc/hostname\0.png"s, nullptr},
      {"resolve_file_path", {{"relativePath", "notiz\0.png"s}}, "relativePath", "notiz\0.png"s, nullptr},
      {"fuzzy_search_files", {{"query", "no\0tiz"s}}, "query", "no\0tiz"s, nullptr},
      {"create_session", {{"title", "T"}, {"workingDir", nul_dir}}, "workingDir", nul_dir, nullptr},
      {"list_sessions", {{"workingDir", nul_dir}}, "workingDir", nul_dir, nullptr},
      {"update_session", {{"session", session}}, "session", nul_dir, "working_dir"},
      {"save_project", {{"project", project}}, "project", nul_file, "claude_md_path"},
      {"set_setting", {{"key", "working_dir"}, {"value", nul_dir}}, "value", nul_dir, nullptr},
      {"apply_update", {{"updatePath", nul_file}}, "updatePath", nul_file, nullptr},
      {"download_update", {{"downloadUrl", url}, {"expectedSha256", "00"}}, "downloadUrl", url, nullptr},
      {"apply_bundle_update", {{"bundleUrl", url}, {"expectedSha256", "00"}}, "bundleUrl", url, nullptr},
      {"dbus_run_action", {{"actionId", "kate_file"}, {"arg", nul_file}}, "arg", nul_file, nullptr},
      {"dbus_run_action", {{"actionId", "dolphin_path"}, {"arg", nul_dir}}, "arg", nul_dir, nullptr},
      {"check_action", {{"tool", "Edit"}, {"command", "x"}, {"path", "/srv/prod\0x"s}}, "path", "/srv/prod\0x"s,
       nullptr},
      {"add_mcp_server", {{"name", "n"}, {"command", "/bin/true\0x"s}, {"args", json::array()}, {"env", json::object()}},
       "command", "/bin/true\0x"s, nullptr},
  };
  std::vector<std::string> argv{std::string(TW_BUILD_DIR) + "/hostcall"};
  for (auto& c : cases) {
    argv.push_back(c.command);
    argv.push_back(c.args.dump());
  }
  // What the refused commands would have stored; a setting that is no path takes any text.
  for (auto [command, args] : std::vector<std::pair<const char*, const char*>>{
           {"list_sessions", "{}"},
           {"list_projects", "{}"},
           {"get_setting", R"({"key":"working_dir"})"},
           {"set_setting", R"({"key":"notiz","value":"a\u0000b"})"}}) {
    argv.push_back(command);
    argv.push_back(args);
  }
  tw::process::Options o;
  o.timeout = std::chrono::seconds(30);
  // Home, data and cache all lie below the temporary folder, so whatever a command wrote by
  // mistake could be looked for there.
  o.env_set = {{"HOME", home.path.string()}, {"XDG_DATA_HOME", (home.path / "data").string()},
               {"XDG_CACHE_HOME", (home.path / "cache").string()}};
  auto r = tw::process::run(argv, o);
  ASSERT_TRUE(r.started) << r.error;

  std::vector<std::string> lines;
  // The loop cuts the output at line breaks. A last line without one ends at the end of the text;
  // at then becomes size + 1 and the loop stops.
  for (size_t at = 0, end; at < r.out.size(); at = end + 1) {
    end = r.out.find('\n', at);
    if (end == std::string::npos) end = r.out.size();
    lines.push_back(r.out.substr(at, end - at));
  }
  // This must be an ASSERT, because the indexing below relies on the count: 16 refused calls and
  // the 4 that follow them.
  ASSERT_EQ(lines.size(), cases.size() + 4) << r.out << r.err;
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(lines[i], refusal(cases[i])) << cases[i].args.dump();
  EXPECT_EQ(lines[cases.size()], "OK []");
  EXPECT_EQ(lines[cases.size() + 1], "OK []");
  // The two nulls differ in meaning. This one is the answer of get_setting and says that
  // working_dir was not stored; the next is the plain success of set_setting for a key that holds
  // no path.
  EXPECT_EQ(lines[cases.size() + 2], "OK null");
  EXPECT_EQ(lines[cases.size() + 3], "OK null");
  EXPECT_EQ(r.out.find("geheimer Inhalt"), std::string::npos);
  EXPECT_FALSE(fs::exists(home.path / ".claude.json"));
  EXPECT_FALSE(fs::exists(home.path / "cache"));
}
