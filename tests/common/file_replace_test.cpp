// Whole-file replacement on real files: mode, owner, hard links, links that
// must not be followed, and an abandoned replacement.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "common/file_replace.hpp"

namespace fs = std::filesystem;
using tw::files::replace_file_contents;
using tw::files::ReplaceOptions;
using Outcome = tw::files::ReplaceResult::Outcome;

namespace {

struct Dir {
  fs::path path;
  Dir() {
    char tmpl[] = "/tmp/tw-replace-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~Dir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  // Nothing but the named entries: no temporary file left behind.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(path)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

void spit(const fs::path& p, const std::string& bytes) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << bytes;
}

struct stat stat_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st;
}

}  // namespace

TEST(FileReplace, KeepsModeOwnerAndEveryHardLink) {
  struct Case {
    mode_t mode;
    int links;  // names of the file
    std::string before, after;
  };
  const bool root = ::geteuid() == 0;
  for (const auto& c : std::vector<Case>{{0640, 1, "alt\n", "neu\n"},
                                         {0755, 1, "#!/bin/sh\n", ""},
                                         {0600, 2, "ein langer alter Inhalt\n", "kurz"},
                                         {0644, 3, "", std::string("\0bin\xff", 5)}}) {
    Dir d;
    fs::path f = d.path / "datei";
    spit(f, c.before);
    for (int i = 1; i < c.links; ++i) fs::create_hard_link(f, d.path / ("link" + std::to_string(i)));
    ::chmod(f.c_str(), c.mode);
    if (root) {
      ASSERT_EQ(::chown(f.c_str(), 4321, 4322), 0);
    }
    const auto names = d.names();
    const ino_t inode = stat_of(f).st_ino;

    auto r = replace_file_contents(f, c.after);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(slurp(f), c.after);
    auto st = stat_of(f);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    EXPECT_EQ(st.st_nlink, static_cast<nlink_t>(c.links));
    if (root) {
      EXPECT_EQ(st.st_uid, 4321u);
      EXPECT_EQ(st.st_gid, 4322u);
    }
    if (c.links > 1) {
      EXPECT_EQ(st.st_ino, inode);  // written through the shared inode
      for (int i = 1; i < c.links; ++i) EXPECT_EQ(slurp(d.path / ("link" + std::to_string(i))), c.after);
    }
    EXPECT_EQ(d.names(), names);
  }
}

TEST(FileReplace, NewFilesLinksAndAbandonedReplacements) {
  Dir d;
  const mode_t old_mask = ::umask(022);
  // A new file takes the given mode less the umask.
  ASSERT_TRUE(replace_file_contents(d.path / "neu", "a").ok());
  EXPECT_EQ(stat_of(d.path / "neu").st_mode & 07777, 0644u);
  ReplaceOptions priv;
  priv.new_file_mode = 0600;
  ASSERT_TRUE(replace_file_contents(d.path / "privat", "b", priv).ok());
  EXPECT_EQ(stat_of(d.path / "privat").st_mode & 07777, 0600u);
  ::umask(old_mask);

  // A symbolic link at the path is replaced, never written through.
  spit(d.path / "ziel", "unberuehrt");
  fs::create_symlink(d.path / "ziel", d.path / "verweis");
  ASSERT_TRUE(replace_file_contents(d.path / "verweis", "ersetzt").ok());
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(d.path / "verweis")));
  EXPECT_EQ(slurp(d.path / "verweis"), "ersetzt");
  EXPECT_EQ(slurp(d.path / "ziel"), "unberuehrt");

  // Abandoned, by answer or by exception, before the file is touched; the
  // check sees the new contents already complete beside it.
  fs::path f = d.path / "bleibt";
  spit(f, "original");
  fs::create_hard_link(f, d.path / "bleibt2");
  const auto names = d.names();
  ReplaceOptions no;
  size_t temp_size = 0;
  no.before_commit = [&] {
    for (auto& e : fs::directory_iterator(d.path))
      if (e.path().filename().string().find(".tw-") != std::string::npos) temp_size = fs::file_size(e.path());
    return false;
  };
  EXPECT_EQ(replace_file_contents(f, "verworfen!", no).outcome, Outcome::Abandoned);
  EXPECT_EQ(temp_size, 10u);
  ReplaceOptions boom;
  boom.before_commit = []() -> bool { throw std::runtime_error("nein"); };
  EXPECT_THROW(replace_file_contents(f, "verworfen", boom), std::runtime_error);
  EXPECT_EQ(slurp(f), "original");
  EXPECT_EQ(d.names(), names);

  // A folder that does not exist is the system's error.
  auto r = replace_file_contents(d.path / "fehlt" / "datei", "x");
  EXPECT_EQ(r.outcome, Outcome::Failed);
  EXPECT_EQ(r.error, std::strerror(ENOENT));
}
