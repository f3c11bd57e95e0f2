// The user's runtime folder on real folders: which one the rule picks, and
// which folders and files it refuses (links, other users', open to others).
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "common/runtime_dir.hpp"

namespace fs = std::filesystem;

namespace {

// A uid no one on the machine has.
constexpr uid_t kOther = 4242;

// Gives each test a fresh folder and restores XDG_RUNTIME_DIR afterwards, because the tests change
// it for the whole process.
struct RuntimeDirTest : ::testing::Test {
  fs::path dir;
  // Empty means the variable was not set, which is different from set to an empty text; TearDown
  // then unsets it.
  std::optional<std::string> saved;
  void SetUp() override {
    // An array and not a pointer to a literal, since mkdtemp writes the drawn name over the six X.
    // The new folder has mode 0700.
    char tmpl[] = "/tmp/tw-run-XXXXXX";
    dir = ::mkdtemp(tmpl);
    if (const char* x = std::getenv("XDG_RUNTIME_DIR")) saved = x;
  }
  void TearDown() override {
    if (saved) ::setenv("XDG_RUNTIME_DIR", saved->c_str(), 1);
    else ::unsetenv("XDG_RUNTIME_DIR");
    // The overload with an error code does not throw, so a failed clean-up does not spoil the
    // test's result.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  fs::path fallback() const { return "/tmp/tallowick-" + std::to_string(::geteuid()); }
  // Changing the owner needs root; the tests that do so are skipped otherwise.
  static bool root() { return ::geteuid() == 0; }
  static int mode(const fs::path& p) {
    // lstat looks at a link itself and not at its target. The mask drops the file type and keeps
    // the permission bits together with setuid, setgid and sticky; a missing path gives 0.
    struct stat st{};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
  }
};

}  // namespace

TEST_F(RuntimeDirTest, XdgRuntimeDirOnlyWhenAnAbsoluteFolderOfThisUser) {
  fs::path file = dir / "file";
  std::ofstream(file) << "x";
  fs::path other = dir / "other";
  fs::create_directory(other);
  if (root()) {
    ASSERT_EQ(::chown(other.c_str(), kOther, kOther), 0);
  }

  struct Case {
    const char* name;
    std::optional<std::string> value;
    bool picked;
  } cases[] = {
      {"unset", std::nullopt, false},
      {"empty", "", false},
      {"relative", "run/user", false},
      {"missing", (dir / "missing").string(), false},
      {"a file", file.string(), false},
      {"own folder", dir.string(), true},
  };
  // The variable changes from round to round within one process, so the answer may not be kept
  // from the first call.
  for (const auto& c : cases) {
    if (c.value) ::setenv("XDG_RUNTIME_DIR", c.value->c_str(), 1);
    else ::unsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(tw::runtime_dir(), c.picked ? dir / "tallowick" : fallback()) << c.name;
  }
  ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  EXPECT_EQ(tw::runtime_file("claude-bridge.sock"), dir / "tallowick" / "claude-bridge.sock");
  if (root()) {
    ::setenv("XDG_RUNTIME_DIR", other.c_str(), 1);
    // This folder is absolute and exists, and root could use it, so the owner alone leads to the
    // fallback.
    EXPECT_EQ(tw::runtime_dir(), fallback()) << "another user's folder";
  }
}

TEST_F(RuntimeDirTest, MissingFolderIsMadeClosedToOthers) {
  fs::path run = dir / "tallowick";
  // With no bits masked, a folder made with the usual 0777 would show up as such in the check
  // below. The old mask is put back before the assertions, so a failed one cannot leave it at 0.
  mode_t old = ::umask(0);  // the folder's mode does not depend on the umask
  auto err = tw::prepare_runtime_folder(run);
  ::umask(old);
  ASSERT_FALSE(err) << *err;
  EXPECT_TRUE(fs::is_directory(run));
  EXPECT_EQ(mode(run), 0700);
  EXPECT_FALSE(tw::prepare_runtime_folder(run)) << "an existing folder of ours is taken as it is";

  // The parent "no" does not exist, and missing parents are not made along the way.
  EXPECT_EQ(tw::prepare_runtime_folder(dir / "no" / "tallowick"),
            "Laufzeitordner " + (dir / "no" / "tallowick").string() +
                " konnte nicht angelegt werden: " + std::strerror(ENOENT));  // the system's text, in the locale's language
}

TEST_F(RuntimeDirTest, FoldersThatAreNotOursAloneAreRefused) {
  fs::path open = dir / "open", group = dir / "group", link = dir / "link", file = dir / "file", real = dir / "real";
  // The modes are set by chmod after creation, because the umask would otherwise have a say in
  // them.
  fs::create_directory(open);
  ::chmod(open.c_str(), 0755);
  // 0710 gives the group a single bit, which is enough for a refusal.
  fs::create_directory(group);
  ::chmod(group.c_str(), 0710);
  fs::create_directory(real);
  ::chmod(real.c_str(), 0700);
  // The target has mode 0700 and is ours, so it is the link itself that is refused.
  fs::create_directory_symlink(real, link);
  std::ofstream(file) << "x";

  EXPECT_EQ(tw::prepare_runtime_folder(open),
            "Laufzeitordner " + open.string() + " ist für andere zugänglich (Rechte 755, erwartet 700)");
  EXPECT_EQ(tw::prepare_runtime_folder(group),
            "Laufzeitordner " + group.string() + " ist für andere zugänglich (Rechte 710, erwartet 700)");
  EXPECT_EQ(tw::prepare_runtime_folder(link), "Laufzeitordner " + link.string() + " ist ein symbolischer Link");
  EXPECT_EQ(tw::prepare_runtime_folder(file), "Laufzeitordner " + file.string() + " ist kein Ordner");
  EXPECT_EQ(mode(open), 0755) << "a refused folder is left as it was";

  // The skip stands behind the checks that need no root, so those have run by now and their
  // failures still count.
  if (!root()) GTEST_SKIP() << "another user's folder needs root to make";
  fs::path theirs = dir / "theirs";
  fs::create_directory(theirs);
  ::chmod(theirs.c_str(), 0700);
  // The mode is already 0700, which leaves the owner as the sole reason for the refusal.
  ASSERT_EQ(::chown(theirs.c_str(), kOther, kOther), 0);
  EXPECT_EQ(tw::prepare_runtime_folder(theirs),
            "Laufzeitordner " + theirs.string() + " gehört einem anderen Benutzer (UID 4242)");
}

TEST_F(RuntimeDirTest, FilesOfAnotherUserAreRefusedByName) {
  fs::path run = dir / "tallowick";
  fs::path sock = run / "claude-bridge.sock", pid = run / "claude-bridge.pid";
  // Neither file exists yet, which is fine: the call makes the folder they share and returns no
  // error.
  EXPECT_FALSE(tw::prepare_runtime_files({{sock, "Bridge-Socket"}, {pid, "PID-Datei"}}));
  EXPECT_TRUE(fs::is_directory(run));
  EXPECT_FALSE(tw::foreign_owner(sock)) << "a missing file belongs to no one";

  // A folder refused for one file stops the check there.
  ::chmod(run.c_str(), 0750);
  EXPECT_EQ(tw::prepare_runtime_files({{sock, "Bridge-Socket"}}),
            "Laufzeitordner " + run.string() + " ist für andere zugänglich (Rechte 750, erwartet 700)");
  ::chmod(run.c_str(), 0700);

  if (!root()) GTEST_SKIP() << "another user's files need root to make";
  {
    // A real socket, as another user's daemon would leave it.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The path is 47 characters long, and Linux gives sun_path 108 bytes with the ending zero.
    std::strcpy(a.sun_path, sock.c_str());
    // bind makes the socket file, and closing the descriptor does not remove it.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(fd);
  }
  ASSERT_EQ(::lchown(sock.c_str(), kOther, kOther), 0);
  EXPECT_EQ(tw::foreign_owner(sock), kOther);
  // The error names the file by the label passed with it. The pid file is still missing here and
  // gives no cause for complaint.
  EXPECT_EQ(tw::prepare_runtime_files({{sock, "Bridge-Socket"}, {pid, "PID-Datei"}}),
            "Bridge-Socket " + sock.string() + " gehört einem anderen Benutzer (UID 4242)");
  // With the socket gone, the check gets as far as the pid file.
  fs::remove(sock);
  std::ofstream(pid) << "1\n";
  ASSERT_EQ(::chown(pid.c_str(), kOther, kOther), 0);
  EXPECT_EQ(tw::prepare_runtime_files({{sock, "Bridge-Socket"}, {pid, "PID-Datei"}}),
            "PID-Datei " + pid.string() + " gehört einem anderen Benutzer (UID 4242)");
  // A link is judged by its own owner, not its target's.
  fs::rename(pid, dir / "theirs.pid");
  // The new link belongs to this process, while the file it points to keeps the uid 4242.
  fs::create_symlink(dir / "theirs.pid", pid);
  EXPECT_FALSE(tw::foreign_owner(pid));
}
