// The whole road through the test twin of hostcall, as a user's check would
// run it: check, download and swap in one process, ending in "RESTART".
#include <gtest/gtest.h>

#include "server.hpp"

using namespace twtest;

namespace {

// `args` is taken by value because the program's path is put in front of it. The time limit keeps
// a hanging child from blocking the test run.
tw::process::Result hostcall(const std::string& program, std::vector<std::string> args,
                             const std::map<std::string, std::string>& env) {
  args.insert(args.begin(), std::string(TW_BUILD_DIR) + "/" + program);
  tw::process::Options o;
  o.timeout = std::chrono::seconds(60);
  o.env_set = env;
  return tw::process::run(args, o);
}

}  // namespace

TEST(UpdateHostcall, CheckDownloadSwapRestart) {
  UpdateServer server;
  TempDir home{"update-hostcall"};
  // The literal is split because "\x7fELF" would read the E as a further hex digit. The file has 4
  // + 5000 = 5004 bytes, the number expected in the progress event.
  const std::string elf = std::string("\x7f" "ELF", 4) + std::string(5000, 'z');
  const std::string sha = tw::sha256_hex(elf);
  server.put("Tallowick-20260502-2251.AppImage", elf);
  server.put_manifest(manifest("20260502-2251", "Tallowick-20260502-2251.AppImage", sha, R"(,"notes":"Neu")"));
  const fs::path target = home.path / "apps" / "Tallowick.AppImage";
  write_file(target, "\x7f" "ELF old");
  const std::string url = server.base() + "Tallowick-20260502-2251.AppImage";
  // With `XDG_CACHE_HOME` empty, the cache is expected under `.cache` in `HOME`.
  const fs::path cache = home.path / ".cache" / tw::kAppIdentifier;
  std::map<std::string, std::string> env{
      {"HOME", home.path.string()},
      {"XDG_DATA_HOME", (home.path / "data").string()},
      {"XDG_CACHE_HOME", ""},
      {"TALLOWICK_UPDATE_HOST", server.host()},
      {"TALLOWICK_UPDATE_OWNER", server.owner},
      {"TALLOWICK_UPDATE_TOKEN", server.token},
      {"TALLOWICK_UPDATE_PUBLIC_KEY", SigningKey::get().public_b64},
      {"TALLOWICK_TEST_CA_FILE", server.ca().string()},
      {"APPIMAGE", target.string()},
  };
  // Command names and their JSON arguments alternate. All three must run in one process and in
  // this order: the download accepts only a pair the check has remembered, and the swap only a
  // file downloaded in the same session. The cache path is therefore worked out beforehand.
  const std::vector<std::string> args{
      "--events", "check_for_update", "{}",
      "download_update", tw::json{{"downloadUrl", url}, {"expectedSha256", sha}}.dump(),
      "apply_update", tw::json{{"updatePath", (cache / "Tallowick-20260502-2251.AppImage").string()}}.dump()};
  auto r = hostcall("hostcall-test", args, env);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("OK {\"available\":true,"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("EVENT update-progress {\"downloaded\":" + std::to_string(elf.size()) + ",\"total\":" +
                       std::to_string(elf.size()) + ",\"percent\":100.0}\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("OK \"" + (cache / "Tallowick-20260502-2251.AppImage").string() + "\"\n"), std::string::npos);
  auto preparing = r.out.find("EVENT update-preparing null\n");
  auto restart = r.out.find("RESTART " + target.string() + "\n");
  // `npos` is the largest value, so both finds are checked before their positions are compared.
  EXPECT_NE(preparing, std::string::npos) << r.out;
  EXPECT_NE(restart, std::string::npos) << r.out;
  EXPECT_LT(preparing, restart);
  EXPECT_EQ(read_file(target), elf);
  EXPECT_FALSE(fs::exists(target.string() + ".backup"));
  // The token goes only into the Authorization header of our own server.
  EXPECT_EQ(r.out.find(server.token), std::string::npos);
  EXPECT_EQ(r.err.find(server.token), std::string::npos);
  // This covers the requests for manifest, signature and file alike.
  for (auto& req : server.requests())
    EXPECT_EQ(req["authorization"], "Basic " + tw::base64_encode(server.owner + ":" + server.token));

  // The release hostcall does not know the test CA: the check fails on TLS.
  auto release = hostcall("hostcall", {"check_for_update", "{}"}, env);
  EXPECT_NE(release.out.find("Update-Check fehlgeschlagen (Netzwerk): "), std::string::npos) << release.out;
}
