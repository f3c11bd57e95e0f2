// The bridge bundle: checked members, unpacked beside the folder, packages
// installed with the real npm (offline: the bundle has no dependencies),
// then moved into place; every failure leaves the folder as it was.
#include <gtest/gtest.h>

#include "server.hpp"
#include "update/bundle.hpp"
#include "update/tar_check.hpp"

using namespace twtest;

namespace {

// The postinstall script would write a file named POSTINSTALL, which lets a test see whether npm
// ran package scripts.
const char* kPackage = R"({"name":"bridge","version":"1.0.0","private":true,
  "scripts":{"postinstall":"node -e \"require('fs').writeFileSync('POSTINSTALL','ran')\""}})";
// npm ci needs a lock file that agrees with package.json, so name and version are the same in
// both. The root package is the single entry, which leaves nothing to download.
const char* kLock = R"({"name":"bridge","version":"1.0.0","lockfileVersion":3,"requires":true,
  "packages":{"":{"name":"bridge","version":"1.0.0"}}})";

// Describes one archive entry as JSON; publish() passes the whole list to the tool that writes the
// tar file.
tw::json member(const std::string& name, const std::string& data) { return {{"name", name}, {"data", data}}; }
tw::json link_member(const std::string& name, const std::string& target, const std::string& type = "symlink") {
  return {{"name", name}, {"type", type}, {"target", target}};
}

// Every file below `dir` with its contents ("->target" for links).
std::map<std::string, std::string> tree(const fs::path& dir) {
  std::map<std::string, std::string> out;
  // A missing folder gives an empty map, where the iterator would throw.
  if (!fs::exists(dir)) return out;
  for (auto& e : fs::recursive_directory_iterator(dir)) {
    auto rel = e.path().lexically_relative(dir).string();
    // Links are tested first because is_regular_file() follows them: lib/current.js would
    // otherwise be listed with the contents of util.js.
    if (e.is_symlink()) out[rel] = "->" + fs::read_symlink(e.path()).string();
    else if (e.is_regular_file()) out[rel] = read_file(e.path());
    else out[rel] = "/";
  }
  return out;
}

// Gives each test its own update server, home and temporary folder, and points the process
// environment at them. A test first calls publish(), which builds the archive and lets the app
// read the manifest, and then update() with the returned URL and `sha`.
class Bundle : public testing::Test {
 protected:
  void SetUp() override {
    env.point_at(server);
    // The value "1" turns bundle updates on; StandardModeDoesNothing shows that "true" does not.
    env.set("TALLOWICK_NIX_WRAPPER", "1");
    env.set("HOME", home.path.string());
    env.set("TMPDIR", tmp.path.string());
    // The cache lies inside the temporary folder, which is why expect_no_leftovers() lets paths
    // with "npm-cache" pass.
    env.set("npm_config_cache", (tmp.path / "npm-cache").string());
    env.set("npm_config_offline", "true");
    env.set("npm_config_update_notifier", "false");
    env.set("npm_config_audit", "false");
    env.set("npm_config_fund", "false");
    // Three files to tell replacing from merging: the bundle brings a new claude-bridge.js, but
    // neither the model nor only-old.txt, and those two must survive an update.
    write_file(folder() / "models" / "voice.onnx", "model");
    write_file(folder() / "claude-bridge.js", "old bridge");
    write_file(folder() / "only-old.txt", "stays");
  }
  fs::path folder() const { return home.path / ".local/share/tallowick"; }
  // A signed manifest naming the archive made of `members`.
  std::string publish(const tw::json& members) {
    fs::path out = server.dir.path / "files" / "bundle.tar.gz";
    fs::create_directories(out.parent_path());
    tool({"tar", out.string(), members.dump()});
    // Taken from the finished archive, so the manifest and the later update() call name the same
    // digest.
    sha = tw::sha256_hex(read_file(out));
    server.put_manifest(manifest("20260502-2251", "T.AppImage", "aa",
                                 R"(,"binary_filename":"bin","binary_sha256":"bb",)"
                                 R"("bundle_filename":"bundle.tar.gz","bundle_sha256":")" + sha + "\""));
    // The app accepts a bundle only if a signed manifest it has read names it, so this check has
    // to run before update().
    auto r = app.call("check_for_update");
    EXPECT_TRUE(r.ok && r.value["bundle_url"].is_string()) << r.value.dump();
    return server.base() + "bundle.tar.gz";
  }
  tw::Reply update(const std::string& url, tw::json digest) {
    return app.call("apply_bundle_update", {{"bundleUrl", url}, {"expectedSha256", digest}});
  }
  tw::json good_bundle() {
    // The link points to a neighbour inside the bundle, so the successful install also shows that
    // links staying within the tree are accepted.
    return tw::json::array({member("package.json", kPackage), member("package-lock.json", kLock),
                            member("claude-bridge.js", "new bridge"), member("lib/util.js", "util"),
                            link_member("lib/current.js", "util.js")});
  }
  // Nothing of a run stays in TMPDIR or beside the folder.
  void expect_no_leftovers() {
    for (auto& e : fs::recursive_directory_iterator(tmp.path))
      EXPECT_TRUE(e.is_directory() || e.path().string().find("npm-cache") != std::string::npos) << e.path();
    // New contents are unpacked beside the folder, so a forgotten working copy would show up as a
    // second entry in its parent.
    for (auto& e : fs::directory_iterator(folder().parent_path()))
      EXPECT_EQ(e.path().filename(), "tallowick") << e.path();
  }

  UpdateServer server;
  Env env;
  App app;
  TempDir home{"bundle-home"};
  TempDir tmp{"bundle-tmp"};
  std::string sha;
};

}  // namespace

TEST_F(Bundle, InstallsBesideAndMovesIntoPlace) {
  auto url = publish(good_bundle());
  auto r = update(url, sha);
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_TRUE(r.value.is_null());
  std::vector<std::string> steps;
  for (auto& e : app.app->events())
    if (e.name == "bundle-progress") steps.push_back(e.payload.get<std::string>());
  // The steps must come in this order, each reported once.
  EXPECT_EQ(steps, (std::vector<std::string>{"download", "extract", "npm-install", "done"}));
  auto files = tree(folder());
  EXPECT_EQ(files["claude-bridge.js"], "new bridge");
  EXPECT_EQ(files["lib/util.js"], "util");
  EXPECT_EQ(files["lib/current.js"], "->util.js");
  EXPECT_EQ(files["models/voice.onnx"], "model");
  EXPECT_EQ(files["only-old.txt"], "stays");
  EXPECT_FALSE(files.count("POSTINSTALL"));  // package scripts never run
  expect_no_leftovers();
}

TEST_F(Bundle, UnsafeMembersAreRefused) {
  // Taken once for all cases: since each refusal must leave the folder untouched, the same
  // snapshot serves every round.
  const auto before = tree(folder());
  struct Case {
    tw::json extra;
    std::string name;
  };
  // "lib/../../x" climbs one level above the root, and so does the target "../../x" seen from lib.
  // Hard links and pipes are refused for their type, even when the link's target is inside the
  // bundle. The last name has 128 characters, more than the 100 bytes of a tar header's name
  // field, so the message can only be right if the longer form is read too.
  for (auto& c : std::vector<Case>{
           {member("../x", "evil"), "../x"},
           {member("lib/../../x", "evil"), "lib/../../x"},
           {member("/tmp/abs", "evil"), "/tmp/abs"},
           {link_member("etc", "/etc"), "etc"},
           {link_member("lib/up", "../../x"), "lib/up"},
           {link_member("hard", "package.json", "hardlink"), "hard"},
           {tw::json{{"name", "pipe"}, {"type", "fifo"}}, "pipe"},
           {member(std::string(120, 'd') + "/../../x", "evil"), std::string(120, 'd') + "/../../x"},
       }) {
    auto members = good_bundle();
    // The bad entry comes last, after valid ones, so one such entry must be enough to refuse the
    // whole archive.
    members.push_back(c.extra);
    auto url = publish(members);
    auto r = update(url, sha);
    ASSERT_FALSE(r.ok) << c.name;
    EXPECT_EQ(r.value.get<std::string>(), "Bundle abgelehnt: unsicherer Eintrag " + c.name);
    EXPECT_EQ(tree(folder()), before) << c.name;
    // The place "../x" would reach, seen from the application folder or from a folder beside it.
    EXPECT_FALSE(fs::exists(home.path / ".local/share/x"));
    expect_no_leftovers();
  }
}

TEST_F(Bundle, FailuresLeaveTheFolder) {
  const auto before = tree(folder());
  auto url = publish(good_bundle());
  // A digest no manifest named, and one that does not match the archive.
  EXPECT_EQ(update(url, std::string(64, 'e')).value.get<std::string>(),
            "Update abgelehnt: " + url + " stammt aus keinem signierten Manifest");
  // Now a manifest does name the digest of 64 e's, so the request gets past the manifest check and
  // fails when the archive's real digest is compared.
  server.put_manifest(manifest("20260502-2251", "T", "aa",
                               R"(,"binary_filename":"b","binary_sha256":"bb","bundle_filename":"bundle.tar.gz","bundle_sha256":")" +
                                   std::string(64, 'e') + "\""));
  ASSERT_TRUE(app.call("check_for_update").ok);
  // The manifest has lower-case e's and the call upper-case ones: the lookup ignores case, while
  // the message repeats the caller's spelling.
  EXPECT_EQ(update(url, std::string(64, 'E')).value.get<std::string>(),
            "Bundle-SHA256-Mismatch: erwartet " + std::string(64, 'E') + ", bekommen " + sha);

  // npm fails with 25 lines on standard error: the first 10 are reported.
  url = publish(good_bundle());
  const fs::path bin = home.path / "bin";
  write_file(bin / "npm",
             "#!/bin/sh\ni=1\nwhile [ $i -le 25 ]; do echo \"npm line $i\" >&2; i=$((i+1)); done\nexit 1\n");
  // The stub has to be executable to be found and started as npm.
  fs::permissions(bin / "npm", static_cast<fs::perms>(0755));
  // tar and gzip are looked up while the old PATH still holds. Afterwards PATH leads only to this
  // folder, so the stub is the npm that runs while unpacking still works.
  for (const char* tool : {"tar", "gzip"})
    fs::create_symlink(*tw::process::find_on_path(tool), bin / tool);
  env.set("PATH", bin.string() + ":/nonexistent");
  auto r = update(url, sha);
  std::string lines;
  // Joined with line breaks between the lines but none after the last, as the message has them.
  for (int i = 1; i <= 10; ++i) lines += (i > 1 ? "\n" : "") + std::string("npm line ") + std::to_string(i);
  EXPECT_EQ(r.value.get<std::string>(), "npm ci --omit=dev schlug fehl (exit exit status: 1): " + lines);

  // Without its link tar cannot be found any more. Only the start of the message is compared,
  // since the rest is the reason for the failed start.
  fs::remove(bin / "tar");
  r = update(url, sha);
  EXPECT_EQ(r.value.get<std::string>().rfind("tar konnte nicht gestartet werden: ", 0), 0u) << r.value.dump();
  // The snapshot dates from before the first attempt, so this one comparison covers all the
  // failures above.
  EXPECT_EQ(tree(folder()), before);
  expect_no_leftovers();
}

TEST_F(Bundle, StandardModeDoesNothing) {
  auto url = publish(good_bundle());
  // Counted after publish(), whose own manifest check already sends requests to the server.
  size_t before = server.requests().size();
  env.set("TALLOWICK_NIX_WRAPPER", "true");
  auto r = update(url, sha);
  // The command still succeeds and answers null, but the checks below allow neither a request nor
  // a progress event.
  EXPECT_TRUE(r.ok && r.value.is_null());
  EXPECT_EQ(server.requests().size(), before);
  EXPECT_TRUE(app.event_names("bundle-progress").empty());
}
