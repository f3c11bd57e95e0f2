// Screenshots (fake tools on a temp PATH) and the virtual display (real Xvfb,
// scrot and xdpyinfo on free displays).
#include <gtest/gtest.h>

#include "../fixtures/desktop.hpp"
#include "common/ids.hpp"
#include "programs/screenshots.hpp"

using namespace twtest;
using tw::json;
using Args = std::vector<std::string>;

namespace {

std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  return out;
}

// A failed decoding is recorded without ending the test, and the caller goes on with whatever is
// in out.
std::string decode(const json& b64) {
  std::string out;
  EXPECT_TRUE(tw::base64_decode(b64.get<std::string>(), out));
  return out;
}

// Width and height from a PNG's header.
std::pair<uint32_t, uint32_t> png_size(const std::string& png) {
  // PNG stores its numbers with the highest byte first: 00 00 05 00 gives 5 * 256 = 1280. The cast
  // to uint8_t comes first because a plain char of 0x80 or more may be negative and would fill the
  // upper bits with ones.
  auto be = [&](size_t at) {
    return (uint32_t(uint8_t(png[at])) << 24) | (uint32_t(uint8_t(png[at + 1])) << 16) |
           (uint32_t(uint8_t(png[at + 2])) << 8) | uint32_t(uint8_t(png[at + 3]));
  };
  // The width starts at byte 16 and the height at 20, so 24 bytes are the least that can be read.
  // Other input gives 0 by 0, which fails the size comparison.
  if (png.size() < 24 || png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return {0, 0};
  return {be(16), be(20)};
}

struct ScreenshotTools : ::testing::Test {
  FakeBin fake;
  TempDir tmp{"shots"};
  // The picture lies beside the temp directory and not in it, so that the tests can require the
  // directory to be empty. The process id keeps test processes running side by side apart.
  fs::path picture = tmp.path / ".." / ("tw-picture-" + std::to_string(::getpid()));
  // The two are set in SetUp, hence optional. Being declared after fake and tmp, they are
  // destroyed before them.
  std::optional<ScopedEnv> path, tmpdir;
  Commands c;
  void SetUp() override {
    // The explicit length of 17 keeps the bytes behind the NUL, so a screenshot read as a C string
    // would come back shortened. The temporary stream closes at the end of the statement, which
    // puts the bytes on disk before a fake needs them.
    std::ofstream(picture, std::ios::binary) << std::string("\x89PNG fake \0 bytes", 17);
    path.emplace("PATH", fake.bin.string());
    tmpdir.emplace("TMPDIR", tmp.path.string());
  }
  void TearDown() override { fs::remove(picture); }
};

}  // namespace

TEST_F(ScreenshotTools, TheFirstInstalledToolThatWritesAFileWins) {
  fake.add("gnome-screenshot");
  ScopedEnv file("FAKE_GNOME_SCREENSHOT_FILE", picture.string());
  auto shot = c.ok("capture_screenshot", {{"region", false}});
  EXPECT_EQ(decode(shot), read_text(picture));
  auto runs = fake.runs("gnome-screenshot");
  ASSERT_EQ(runs.size(), 1u);
  ASSERT_EQ(runs[0].size(), 2u);
  EXPECT_EQ(runs[0][0], "-f");
  auto name = fs::path(runs[0][1]).filename().string();
  EXPECT_EQ(fs::path(runs[0][1]).parent_path(), tmp.path);
  // The fixed part is 22 characters and the generated id 36, which makes 58 in all.
  ASSERT_EQ(name.size(), std::string("claude-screenshot-.png").size() + 36) << name;
  EXPECT_EQ(name.rfind("claude-screenshot-", 0), 0u);
  EXPECT_TRUE(entries(tmp.path).empty());

  // Region absent counts as true.
  c.ok("capture_screenshot");
  // The first run had two arguments, -f and the target; the option for choosing a region is added
  // at the end.
  EXPECT_EQ(fake.runs("gnome-screenshot")[1].back(), "-a");
}

TEST_F(ScreenshotTools, FailingToolsAreSkippedAndLeaveNoFile) {
  fake.add("spectacle");
  fake.add("scrot");
  fake.add("gnome-screenshot");
  ScopedEnv spectacle_code("FAKE_SPECTACLE_EXIT", "1");
  // scrot writes its picture and then fails: the file must not stay.
  ScopedEnv scrot_file("FAKE_SCROT_FILE", picture.string());
  ScopedEnv scrot_code("FAKE_SCROT_EXIT", "2");
  ScopedEnv gnome_file("FAKE_GNOME_SCREENSHOT_FILE", picture.string());
  // The tools are tried in the order spectacle, scrot, gnome-screenshot, and the picture of the
  // third is the answer. A null region counts as true, which is why the failed tools got -r and
  // -s.
  EXPECT_EQ(decode(c.ok("capture_screenshot", {{"region", nullptr}})), read_text(picture));
  auto spectacle = fake.runs("spectacle");
  ASSERT_EQ(spectacle.size(), 1u);
  EXPECT_EQ(spectacle[0][0], "-b");
  EXPECT_EQ(spectacle[0].back(), "-r");
  EXPECT_EQ(fake.runs("scrot")[0][0], "-s");
  EXPECT_TRUE(entries(tmp.path).empty());

  // spectacle and scrot are still installed but fail, and the answer is the same text as with no
  // tool at all.
  fs::remove(fake.bin / "gnome-screenshot");
  EXPECT_EQ(c.err("capture_screenshot", {{"region", false}}),
            "Kein Screenshot-Tool gefunden. Installiere spectacle (KDE), scrot oder gnome-screenshot.");
  EXPECT_TRUE(entries(tmp.path).empty());
}

TEST_F(ScreenshotTools, EmptyPicturesAndMissingTools) {
  EXPECT_EQ(c.err("capture_screenshot"),
            "Kein Screenshot-Tool gefunden. Installiere spectacle (KDE), scrot oder gnome-screenshot.");
  fake.add("scrot");
  // A picture of /dev/null makes the tool succeed with an empty file. From scrot that is an empty
  // answer, from spectacle it is a cancelled selection. The error below also shows that spectacle
  // goes first and that its cancellation does not fall through to scrot, which would have answered
  // "".
  ScopedEnv empty("FAKE_SCROT_FILE", "/dev/null");
  EXPECT_EQ(c.ok("capture_screenshot"), "");
  fake.add("spectacle");
  ScopedEnv spectacle_empty("FAKE_SPECTACLE_FILE", "/dev/null");
  EXPECT_EQ(c.err("capture_screenshot"), "Screenshot abgebrochen (keine Auswahl)");
  EXPECT_TRUE(entries(tmp.path).empty());
  // Installed (which finds it) but not startable.
  fs::remove(fake.bin / "spectacle");
  // Starting a script whose interpreter does not exist fails with the same "No such file or
  // directory" as a missing program, although the file is there and executable.
  std::ofstream(fake.bin / "spectacle") << "#!/nonexistent/interpreter\n";
  fs::permissions(fake.bin / "spectacle", fs::perms::owner_all);
  EXPECT_EQ(c.err("capture_screenshot"), "spectacle Fehler: No such file or directory");
}

TEST(VirtualDisplay, StartScreenshotAndStop) {
  TempDir tmp{"xvfb"};
  ScopedEnv tmpdir("TMPDIR", tmp.path.string());
  Commands c;
  EXPECT_EQ(c.ok("xvfb_status"),
            (json{{"running", false}, {"display_num", 1}, {"pid", nullptr}, {"resolution", "1920x1080x24"}}));
  int n = unused_display();
  auto started = c.ok("xvfb_start", {{"displayNum", n}, {"resolution", "1280x720x24"}});
  ASSERT_EQ(started["running"], true) << started;
  EXPECT_EQ(started["display_num"], n);
  EXPECT_EQ(started["resolution"], "1280x720x24");
  auto pid = started["pid"].get<uint32_t>();
  EXPECT_EQ(c.ok("xvfb_status"), started);
  // One server is kept at a time: a start on another display is refused too, and the error names
  // the running one.
  EXPECT_EQ(c.err("xvfb_start", {{"displayNum", n + 1}}),
            "Xvfb läuft bereits auf :" + std::to_string(n) + " (PID " + std::to_string(pid) + ")");

  // Its command line, and the cookie it wants.
  auto cmdline = read_text("/proc/" + std::to_string(pid) + "/cmdline");
  Args argv;
  // The kernel ends each argument in cmdline with a NUL, so the loop takes the text in front of
  // each one and continues behind it.
  for (size_t at = 0, e; (e = cmdline.find('\0', at)) != std::string::npos; at = e + 1)
    argv.push_back(cmdline.substr(at, e - at));
  ASSERT_GE(argv.size(), 9u);
  EXPECT_EQ(Args(argv.begin() + 1, argv.begin() + 5), (Args{":" + std::to_string(n), "-screen", "0", "1280x720x24"}));
  auto at = [&](const std::string& flag) { return std::find(argv.begin(), argv.end(), flag); };
  ASSERT_NE(at("-nolisten"), argv.end());
  EXPECT_EQ(*(at("-nolisten") + 1), "tcp");
  ASSERT_NE(at("-auth"), argv.end());
  std::string auth = *(at("-auth") + 1);
  struct stat st{};
  ASSERT_EQ(::stat(auth.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The same client call is made twice, first with an authority file that does not exist and then
  // with the server's own. Only the pair shows that the refusal comes from the cookie and not from
  // a server that is down.
  tw::process::Options no_cookie;
  no_cookie.env_set = {{"XAUTHORITY", (tmp.path / "none").string()}};
  no_cookie.timeout = 10s;
  EXPECT_NE(tw::process::run({"xdpyinfo", "-display", ":" + std::to_string(n)}, no_cookie).exit_code, 0);
  tw::process::Options cookie;
  cookie.env_set = {{"XAUTHORITY", auth}};
  cookie.timeout = 10s;
  EXPECT_EQ(tw::process::run({"xdpyinfo", "-display", ":" + std::to_string(n)}, cookie).exit_code, 0);

  auto png = decode(c.ok("xvfb_screenshot", {{"displayNum", n}}));
  EXPECT_EQ(png_size(png), (std::pair<uint32_t, uint32_t>{1280, 720}));

  EXPECT_EQ(c.ok("xvfb_stop"),
            (json{{"running", false}, {"display_num", n}, {"pid", nullptr}, {"resolution", "1280x720x24"}}));
  // An ended child that was not reaped would still have its entry in /proc, so this also shows
  // that the stop waited for it.
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid)));
  EXPECT_TRUE(entries(tmp.path).empty());
  EXPECT_EQ(c.ok("xvfb_stop")["running"], false);

  // Nothing listens any more: every tool fails, the last one tried is named.
  auto err = c.err("xvfb_screenshot", {{"displayNum", n}});
  EXPECT_EQ(err.rfind("Screenshot fehlgeschlagen. Installiere eines: scrot / imagemagick / ffmpeg.\nLetzter Fehler: ", 0),
            0u)
      << err;
  EXPECT_TRUE(entries(tmp.path).empty());
}

TEST(VirtualDisplay, FailedStartsAndAServerThatEnds) {
  TempDir tmp{"xvfb"};
  ScopedEnv tmpdir("TMPDIR", tmp.path.string());
  Commands c;
  // A resolution is exactly three numbers joined by x. Trailing text and a fourth number are both
  // refused, and the error repeats the input unchanged.
  EXPECT_EQ(c.err("xvfb_start", {{"resolution", "1280x720;touch /tmp/x"}}),
            "Ungültige Auflösung: 1280x720;touch /tmp/x");
  EXPECT_EQ(c.err("xvfb_start", {{"resolution", "1280x720x24x8"}}), "Ungültige Auflösung: 1280x720x24x8");
  EXPECT_NE(c.err("xvfb_start", {{"displayNum", 70000}}).find("displayNum"), std::string::npos);

  XDisplay taken;
  // Another server already holds the display, so the new one exits by itself. The start has to
  // notice that, answer with the exit status and leave neither a running state nor a file behind.
  EXPECT_EQ(c.err("xvfb_start", {{"displayNum", taken.number}}), "Xvfb-Start fehlgeschlagen: exit status: 1");
  EXPECT_EQ(c.ok("xvfb_status")["running"], false);
  EXPECT_TRUE(entries(tmp.path).empty());

  int n = unused_display();
  auto started = c.ok("xvfb_start", {{"displayNum", n}, {"resolution", "320x200x16"}});
  ASSERT_EQ(started["running"], true);
  ::kill(static_cast<pid_t>(started["pid"].get<uint32_t>()), SIGKILL);
  json status;
  // Nothing tells the test when the killed server is gone; status is polled for up to two seconds.
  // The last display and resolution stay in the answer, and the temp directory has to be empty as
  // after a normal stop.
  for (int i = 0; i < 100; ++i) {
    status = c.ok("xvfb_status");
    if (status["running"] == false) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(status, (json{{"running", false}, {"display_num", n}, {"pid", nullptr}, {"resolution", "320x200x16"}}));
  EXPECT_TRUE(entries(tmp.path).empty());
}

TEST(VirtualDisplay, ScreenshotWithoutTools) {
  FakeBin fake;
  ScopedEnv path("PATH", fake.bin.string());
  Commands c;
  EXPECT_EQ(c.err("xvfb_screenshot"),
            "Screenshot fehlgeschlagen. Installiere eines: scrot / imagemagick / ffmpeg.\nLetzter Fehler: 'ffmpeg' nicht "
            "installiert");
  EXPECT_EQ(c.err("xvfb_start"), "Xvfb nicht installiert. Auf NixOS: nixpkgs.xorg.xvfb");
  fake.add("scrot");
  ScopedEnv code("FAKE_SCROT_EXIT", "4");
  ScopedEnv err("FAKE_SCROT_STDERR", "kaputt");
  // scrot now fails with its own message and import fails through /bin/false, but the error text
  // still names ffmpeg, because the last tool tried decides it. The single run in scrot's log
  // shows that it was not passed over.
  fake.link("import", "/bin/false");
  auto text = c.err("xvfb_screenshot");
  EXPECT_NE(text.find("Letzter Fehler: 'ffmpeg' nicht installiert"), std::string::npos);
  EXPECT_EQ(fake.runs("scrot").size(), 1u);
}
