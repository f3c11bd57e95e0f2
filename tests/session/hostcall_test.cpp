// The store as a user reaches it: hostcall opening the database under
// XDG_DATA_HOME.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "../db/temp_db.hpp"
#include "common/process.hpp"

namespace p = tw::process;

// Runs the built hostcall program as a child process in a temporary data folder and judges it by
// its exit code, its printed replies and the files it leaves. One run takes several command and
// argument pairs in order, and a second run then reads what the first stored.
TEST(StoreHostcall, SessionsThroughTheHeadlessRunner) {
  twtest::TempDir tmp("hostcall-store");
  p::Options o;
  o.timeout = std::chrono::seconds(20);
  o.env_set = {{"XDG_DATA_HOME", tmp.path.string()}, {"HOME", tmp.path.string()}};
  auto r = p::run({std::string(TW_BUILD_DIR) + "/hostcall", "create_session", R"({"title":""})", "get_active_session",
                   "{}", "list_sessions", R"({"limit":"50"})"},
                  o);
  EXPECT_EQ(r.exit_code, 1);  // the last command was rejected
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      r.out, m,
      std::regex(R"(OK (\{"id":"[0-9a-f-]{36}","claude_session_id":null,"title":"","working_dir":null,"message_count":0,)"
                 R"("token_input":0,"token_output":0,"cost_usd":0\.0,"status":"active","created_at":"[^"]+",)"
                 R"("updated_at":"[^"]+","last_message":null\})\n)")))
      << r.out;
  std::string record = m[1];
  // The id and times differ on each run, so the expected text comes from the first reply; both
  // replies must match byte for byte.
  EXPECT_NE(r.out.find("OK " + record + "\nOK " + record + "\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("ERR invalid args `limit` for command `list_sessions`: invalid type: string \"50\", expected u32\n"),
            std::string::npos)
      << r.out;

  auto dir = tmp.path / "io.tallowick.desktop.agent-frontend";
  struct stat sb{};
  ASSERT_EQ(::stat(dir.c_str(), &sb), 0);
  // st_mode also holds the file type, so the mask keeps just the permission bits.
  EXPECT_EQ(sb.st_mode & 0777, 0700);
  ASSERT_EQ(::stat((dir / "tallowick.db").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600);

  // A second run sees the same store.
  auto again = p::run({std::string(TW_BUILD_DIR) + "/hostcall", "get_active_session", "{}"}, o);
  // The first process has ended, so the record can only come from disk.
  EXPECT_NE(again.out.find("OK " + record + "\n"), std::string::npos) << again.out;
}
