/*
 * Claims and removes a lock file on the real file system and compares the messages and the file
 * left behind. Each test works in a folder of its own, puts the old state there, then calls
 * claim(), which stores both output streams in the fixture. A claim ends either with our pid in
 * the file or with a warning on stderr and the path left as it was. The messages are compared with
 * their symbols and German wording, so a new text has to be changed here too.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/lock_file.hpp"

namespace fs = std::filesystem;

namespace {

struct LockFileTest : ::testing::Test {
  fs::path dir, path;
  std::string out, err;
  void SetUp() override {
    // Pid and test name keep runs at the same time apart. A folder left by an earlier process with
    // the same pid is cleared first.
    dir = fs::temp_directory_path() / ("tw-lock-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    // Otherwise the mode would follow the umask, and a folder open to others makes the claim fail,
    // as a test below shows.
    fs::permissions(dir, fs::perms::owner_all);  // a runtime folder is the user's alone
    path = dir / "tallowick.lock";
  }
  void TearDown() override { fs::remove_all(dir); }
  void write(const std::string& s) { std::ofstream(path, std::ios::binary) << s; }
  std::string content() {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Both captures have to be fetched before the next claim, because gtest allows one open capture
  // per stream.
  void claim() {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    tw::claim_lock_file(path);
    out = testing::internal::GetCapturedStdout();
    err = testing::internal::GetCapturedStderr();
  }
  std::string created_line() {
    return "🔒 Lock-Datei erstellt: " + path.string() + " (PID " + std::to_string(::getpid()) + ")\n";
  }
};

// A pid that surely names no process: a child that has been reaped.
pid_t dead_pid() {
  // The pid stays taken until waitpid collects the child. _exit skips the exit handlers and stream
  // buffers that the child has copied from the test.
  pid_t p = fork();
  if (p == 0) _exit(0);
  waitpid(p, nullptr, 0);
  return p;
}

}  // namespace

TEST_F(LockFileTest, FirstStartWritesOwnPidWithoutLineEnd) {
  claim();
  EXPECT_EQ(out, created_line());
  EXPECT_EQ(err, "");
  // Compared without trimming, so a line end after the number would fail.
  EXPECT_EQ(content(), std::to_string(::getpid()));
}

TEST_F(LockFileTest, LiveForeignOwnerWarnsThenTakesOver) {
  write("1\n");  // pid 1 always runs
  claim();
  // The warning does not stop the claim: the file carries our pid afterwards.
  EXPECT_EQ(err, "⚠️ Lock-Datei existiert und Prozess 1 lebt noch — möglicherweise zweite Instanz!\n");
  EXPECT_EQ(out, created_line());
  EXPECT_EQ(content(), std::to_string(::getpid()));
}

TEST_F(LockFileTest, LeftoversAreReportedAndReplaced) {
  // `shown` is filled in below from `content`, since a second call of dead_pid() may give another
  // number.
  struct Case {
    std::string content, shown;
  } cases[] = {
      {std::to_string(dead_pid()), ""},
      {" +" + std::to_string(dead_pid()) + " ", ""},  // parsed as the pid; the line shows the trimmed text
      {std::to_string(::getpid()), std::to_string(::getpid())},
  };
  cases[0].shown = cases[0].content;
  // Cuts one blank from each end: " +123 " has six characters, and four from index 1 give "+123".
  // The plus sign stays in the message.
  cases[1].shown = cases[1].content.substr(1, cases[1].content.size() - 2);
  for (auto& c : cases) {
    write(c.content);
    claim();
    EXPECT_EQ(out, "🧹 Stale Lock-Datei aus vorherigem Crash gefunden (PID " + c.shown + ") — wird ersetzt\n" +
                       created_line())
        << c.content;
    EXPECT_EQ(err, "") << c.content;
    EXPECT_EQ(content(), std::to_string(::getpid()));
  }
}

TEST_F(LockFileTest, NonNumbersAreRemovedSilently) {
  // 4294967296 is 2^32 and would turn into 0 if cut to 32 bits. The last entry is not valid UTF-8.
  for (const std::string& bad : std::vector<std::string>{"abc", "", "-17", "12345678901", "4294967296", "1 2", std::string("\xff\xfe")}) {
    write(bad);
    claim();
    EXPECT_EQ(out, created_line()) << bad;
    EXPECT_EQ(err, "") << bad;
    EXPECT_EQ(content(), std::to_string(::getpid())) << bad;
  }
}

TEST_F(LockFileTest, SymlinkIsNotFollowed) {
  auto target = dir / "victim";
  std::ofstream(target) << "unberuehrt";
  fs::create_symlink(target, path);
  claim();
  // The reason behind the colon is left open here; the target file read below shows that nothing
  // was written through the link.
  EXPECT_NE(err.find("⚠️ Lock-Datei konnte nicht erstellt werden: "), std::string::npos) << err;
  EXPECT_EQ(out, "");
  std::ifstream in(target);
  std::string s;
  std::getline(in, s);
  EXPECT_EQ(s, "unberuehrt");
}

TEST_F(LockFileTest, DirectoryAtThePathGivesTheWriteWarning) {
  fs::create_directory(path);
  claim();
  EXPECT_EQ(out, "");
  EXPECT_NE(err.find("⚠️ Lock-Datei konnte nicht erstellt werden: "), std::string::npos);
  EXPECT_NE(err.find("App läuft trotzdem weiter"), std::string::npos);
}

TEST_F(LockFileTest, FolderOpenToOthersIsRefusedAndLeftAsItIs) {
  // 0700 with read (4) and execute (1) for others is 0705, the number the message names.
  fs::permissions(dir, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  claim();
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "⚠️ Lock-Datei konnte nicht erstellt werden: Laufzeitordner " + dir.string() +
                     " ist für andere zugänglich (Rechte 705, erwartet 700) — App läuft trotzdem weiter\n");
  // The refusal comes before a file is made.
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(LockFileTest, AnotherUsersFileIsNamedAndNeitherReadNorReplaced) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user's file needs root to make";
  write("kein pid");  // would be dropped as garbage if it were ours
  ASSERT_EQ(::chown(path.c_str(), 4242, 4242), 0);
  claim();
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "⚠️ Lock-Datei " + path.string() +
                     " gehört einem anderen Benutzer (UID 4242) und wird nicht beschrieben — App läuft trotzdem weiter\n");
  // Root could read and overwrite this file, so unchanged content shows that the owner decided and
  // not a failed open.
  EXPECT_EQ(content(), "kein pid");
}

TEST_F(LockFileTest, RemoveOnlyWhileItHoldsOurPid) {
  claim();
  testing::internal::CaptureStdout();
  tw::remove_lock_file(path);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "🔓 Lock-Datei entfernt: " + path.string() + "\n");
  EXPECT_FALSE(fs::exists(path));

  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  tw::remove_lock_file(path);  // missing: silent
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  // Anything but our own pid has to keep the file in place, or leaving would drop the lock of the
  // instance that took over.
  write("1");  // taken over by another instance
  testing::internal::CaptureStdout();
  tw::remove_lock_file(path);
  // Fetched just to end the capture; the text is not checked.
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(content(), "1");
}
