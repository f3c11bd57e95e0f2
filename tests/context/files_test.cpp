// Reading, resolving and finding files for mentions, on temp trees.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <fmt/core.h>

#include "context/files.hpp"
#include "context_app.hpp"

using tw::json;
using namespace tw::context;
namespace fs = std::filesystem;

namespace {

void write(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

std::string read_error(const std::string& path, std::optional<std::string> range = std::nullopt) {
  try {
    read_file_content(path, range);
  } catch (const tw::CommandError& e) {
    return e.what();
  }
  return "<kein Fehler>";
}

std::vector<std::string> names(const std::vector<FileMatch>& m) {
  std::vector<std::string> out;
  for (auto& x : m) out.push_back(x.path);
  return out;
}

}  // namespace

TEST(FileRead, LineRanges) {
  twtest::TempDir d("lines");
  auto file = (d.path / "l.txt").string();
  write(file, "L1\nL2\nL3\nL4\nL5\n");
  struct Case {
    const char* range;
    const char* out;
  } cases[] = {
      {"2-4", "L2\nL3\nL4"}, {"3", "L3"},     {"0", "L1"},   {"1", "L1"},
      {"4-", "L4\nL5"},      {"-2", "L1\nL2"}, {"-", "L1\nL2\nL3\nL4\nL5"},
      {"2-99", "L2\nL3\nL4\nL5"}, {"x", "L1"}, {"", "L1"},  {"a-", "L1\nL2\nL3\nL4\nL5"},
      {"x-y", "L1\nL2\nL3\nL4\nL5"}, {"+2", "L2"}, {"2-3-5", "L2\nL3"}, {"6", ""}, {" 2", "L1"},
      {"3-1", ""}, {"7", ""}, {"99999999999999999999999", "L1"},
  };
  for (auto& c : cases) EXPECT_EQ(read_file_content(file, std::string(c.range)), c.out) << '"' << c.range << '"';

  write(file, "a\r\nb\rc\r\nlast\r");
  EXPECT_EQ(read_file_content(file, std::string("-")), "a\nb\rc\nlast\r");
  EXPECT_EQ(read_file_content(file, std::nullopt), "a\r\nb\rc\r\nlast\r");
  write(file, "");
  EXPECT_EQ(read_file_content(file, std::string("-")), "");
}

TEST(FileRead, WholeFileCutAtFiftyThousandBytesOnACharacter) {
  twtest::TempDir d("whole");
  auto file = (d.path / "f").string();
  std::string exact(50000, 'a');
  write(file, exact);
  EXPECT_EQ(read_file_content(file, std::nullopt), exact);
  write(file, exact + "b");
  EXPECT_EQ(read_file_content(file, std::nullopt), exact + "\n... (abgeschnitten bei 50KB)");
  // "€" (3 bytes) across the mark: the character is kept whole.
  write(file, std::string(49999, 'a') + "€" + std::string(100000, 'z'));
  auto text = read_file_content(file, std::nullopt);
  EXPECT_EQ(text, std::string(49999, 'a') + "€\n... (abgeschnitten bei 50KB)");
  // Bad UTF-8 far behind the cut still fails the read, as does a character
  // split across the read chunks at the very end.
  write(file, std::string(200000, 'a') + "\xff");
  EXPECT_EQ(read_error(file), "Datei lesen fehlgeschlagen: stream did not contain valid UTF-8");
  write(file, std::string(65535, 'a') + "€");
  EXPECT_EQ(read_file_content(file, std::nullopt).size(), 50029u);
  write(file, std::string(65535, 'a') + "\xe2\x82");
  EXPECT_EQ(read_error(file, "1"), "Datei lesen fehlgeschlagen: stream did not contain valid UTF-8");
}

// A line range is bound like a whole file: whole lines while they fit in
// 50,000 bytes, then a note that names the lines that came.
TEST(FileRead, LineRangeCutAtFiftyThousandBytesWithANote) {
  twtest::TempDir d("range-cut");
  auto file = (d.path / "big.txt").string();
  std::string text;
  for (int i = 1; i <= 200000; ++i) text += fmt::format("L{:06}\n", i);  // 8 bytes a line
  write(file, text);
  auto out = read_file_content(file, std::string("10-20000000"));
  // Lines 10 … 6259: 6,250 lines of 7 bytes and 6,249 line feeds = 49,999 bytes.
  const std::string note = "\n... (gekürzt auf 50KB: nur die Zeilen 10–6259)";
  ASSERT_GT(out.size(), note.size());
  EXPECT_EQ(out.substr(out.size() - note.size()), note);
  auto body = out.substr(0, out.size() - note.size());
  EXPECT_EQ(body.size(), 49999u);
  EXPECT_EQ(body.substr(0, 15), "L000010\nL000011");
  EXPECT_EQ(body.substr(body.size() - 7), "L006259");
  // A range that fits stays as it was, without a note.
  EXPECT_EQ(read_file_content(file, std::string("199999-20000000")), "L199999\nL200000");

  struct Case {
    std::string content, range, out;
  } cases[] = {
      // Exactly the bound (the "\r" of "\r\n" is not counted): no note.
      {std::string(50000, 'a') + "\r\n", "1-9", std::string(50000, 'a')},
      {std::string(50000, 'a') + "\r\nb\n", "1-9", std::string(50000, 'a') + "\n... (gekürzt auf 50KB: nur Zeile 1)"},
      // One line longer than the bound: its start, the "€" across the mark kept whole.
      {"kurz\n" + std::string(49999, 'x') + "€" + std::string(30000000, 'y') + "\nnoch\n", "2-3",
       std::string(49999, 'x') + "€\n... (gekürzt auf 50KB: nur der Anfang von Zeile 2)"},
  };
  for (auto& c : cases) {
    write(file, c.content);
    EXPECT_EQ(read_file_content(file, c.range), c.out) << c.range << " " << c.content.size();
  }
  // What is left out is still checked: bad UTF-8 behind the cut fails the read.
  write(file, std::string(60000, 'a') + "\n\xff\n");
  EXPECT_EQ(read_error(file, "1-2"), "Datei lesen fehlgeschlagen: stream did not contain valid UTF-8");
}

TEST(FileRead, OnlyRegularFilesAreRead) {
  twtest::TempDir d("special");
  auto fifo = (d.path / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(read_error(fifo), "Datei lesen fehlgeschlagen: keine reguläre Datei");
  EXPECT_EQ(read_error("/dev/zero", "1-2"), "Datei lesen fehlgeschlagen: keine reguläre Datei");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(read_error(d.path.string()), "Datei lesen fehlgeschlagen: Is a directory");
  EXPECT_EQ(read_error((d.path / "nope").string()), "Datei lesen fehlgeschlagen: No such file or directory");
}

TEST(FilePaths, JoinAndResolve) {
  struct Case {
    const char* base;
    const char* rel;
    const char* out;
  } joins[] = {
      {".", "src/main.rs", "./src/main.rs"}, {"/home/u/app/", "src/main.rs", "/home/u/app/src/main.rs"},
      {"/home/u/app", "src/main.rs", "/home/u/app/src/main.rs"}, {"/x", "/etc/hosts", "/etc/hosts"},
      {"", "a", "a"}, {"b", "../a", "b/../a"},
  };
  for (auto& j : joins) EXPECT_EQ(join_path(j.base, j.rel), j.out);

  twtest::ContextApp s;
  twtest::TempDir d("resolve");
  write(d.path / "src/main.rs", "fn main() {}");
  fs::create_symlink(d.path / "fehlt", d.path / "dangling");
  EXPECT_EQ(s.ok("resolve_file_path", {{"relativePath", "/etc/hosts"}}), "/etc/hosts");
  s.shared->lock()->set_setting("working_dir", d.path.string() + "/");
  EXPECT_EQ(s.ok("resolve_file_path", {{"relativePath", "src/main.rs"}}), d.path.string() + "/src/main.rs");
  EXPECT_EQ(s.ok("resolve_file_path", {{"relativePath", "src"}}), d.path.string() + "/src");
  EXPECT_EQ(s.err("resolve_file_path", {{"relativePath", "nope.txt"}}), "Datei nicht gefunden: nope.txt");
  EXPECT_EQ(s.err("resolve_file_path", {{"relativePath", "dangling"}}), "Datei nicht gefunden: dangling");
}

TEST(FileSearch, WorkedScores) {
  struct Case {
    std::u32string name, query;
    int score;
  } cases[] = {
      {U"main.rs", U"ma", 35}, {U"main.rs", U"mr", 40}, {U"main.rs", U"main", 67}, {U"lib.rs", U"rs", 31},
      {U"ab", U"b", 9},        {U"v" + std::u32string(27, U'x'), U"v", 1},      {U"a-b", U"ab", 44},
  };
  for (auto& c : cases) EXPECT_EQ(fuzzy_score(c.name, c.query), c.score);
  EXPECT_FALSE(fuzzy_score(U"main.rs", U"mx"));
  EXPECT_FALSE(fuzzy_score(U"", U"a"));
  EXPECT_FALSE(fuzzy_score(U"a", U""));
  EXPECT_FALSE(fuzzy_score(U"ba", U"ab"));  // order matters
}

TEST(FileSearch, WalkSkipsBuildFoldersAndDotDirectoriesAndEndsOnLinkLoops) {
  twtest::TempDir d("walk");
  auto& b = d.path;
  write(b / "src/main.rs", "");
  write(b / "Main.markdown", "");
  write(b / ".env", "");
  for (auto* skipped : {"node_modules", "target", "dist", "build", "vendor", "__pycache__", ".git", ".svelte-kit"})
    write(b / skipped / "main.rs", "");
  write(b / "Build/main2.rs", "");  // the names are case-sensitive
  fs::create_directories(b / "loop");
  fs::create_directory_symlink(b / "loop", b / "loop/self");
  fs::create_directory_symlink(b, b / "loop/up");
  fs::create_symlink(b / "fehlt", b / "main-dangling");
  ASSERT_EQ(::mkfifo((b / "main.fifo").c_str(), 0600), 0);

  auto start = std::chrono::steady_clock::now();
  auto found = fuzzy_search_files(b.string(), "MAIN").files;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(found[0].name, "main.rs");
  auto paths = names(found);
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"Build/main2.rs", "Main.markdown", "main-dangling", "main.fifo", "src/main.rs"}));
  for (auto& m : found) EXPECT_EQ(m.full_path, b.string() + "/" + m.path);
  EXPECT_EQ(names(fuzzy_search_files(b.string(), ".env").files), std::vector<std::string>{".env"});
  EXPECT_TRUE(fuzzy_search_files(b.string(), "").files.empty());
  EXPECT_TRUE(fuzzy_search_files((b / "fehlt").string(), "main").files.empty());
}

TEST(FileSearch, AtMostTenInWalkOrderAndRelativeToTheBase) {
  twtest::TempDir d("ten");
  for (int i = 0; i < 12; ++i) write(d.path / "f" / ("n" + std::to_string(i) + ".ts"), "");
  auto found = fuzzy_search_files(d.path.string(), "n").files;
  // n0 … n9 score 21, n10 and n11 20: the ten best, ties in listing order.
  std::vector<std::string> listed;
  for (auto& e : fs::directory_iterator(d.path / "f"))
    if (e.path().filename().string().size() == 5) listed.push_back("f/" + e.path().filename().string());
  EXPECT_EQ(names(found), listed);

  twtest::ContextApp s;  // base "." when working_dir is unset
  auto here = fs::current_path();
  fs::current_path(d.path);
  auto r = s.ok("fuzzy_search_files", {{"query", "n10"}});
  fs::current_path(here);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].dump(), R"({"name":"n10.ts","path":"f/n10.ts","full_path":"./f/n10.ts"})");
}

// Mentions search and resolve in the folder of the shown session, else of the
// chosen project; the folder the program runs in only when neither names one.
TEST(FileSearch, MentionsUseTheShownSessionsFolderThenTheChosenProjects) {
  twtest::TempDir here("cwd"), project("project"), other("other");
  write(here.path / "cwd_only.ts", "");
  write(here.path / "common.ts", "");
  write(project.path / "src/proj_only.ts", "");
  write(project.path / "common.ts", "");
  write(other.path / "other_only.ts", "");
  auto cwd = fs::current_path();
  fs::current_path(here.path);
  struct Restore {
    fs::path to;
    ~Restore() { fs::current_path(to); }
  } restore{cwd};

  twtest::ContextApp s;
  auto paths = [&](const std::string& query) {
    std::vector<std::string> out;
    for (auto& m : s.ok("fuzzy_search_files", {{"query", query}})) out.push_back(m["full_path"]);
    std::sort(out.begin(), out.end());
    return out;
  };
  // Nothing chosen yet: the program's own folder.
  EXPECT_EQ(paths("common"), std::vector<std::string>{"./common.ts"});

  auto session = s.ok("create_session", {{"title", "P"}, {"workingDir", project.path.string()}});
  s.ok("resume_session", {{"id", session["id"]}});
  EXPECT_EQ(paths("common"), std::vector<std::string>{project.path.string() + "/common.ts"});
  EXPECT_TRUE(paths("cwd_only").empty());
  EXPECT_EQ(paths("proj_only"), std::vector<std::string>{project.path.string() + "/src/proj_only.ts"});
  EXPECT_EQ(s.ok("resolve_file_path", {{"relativePath", "src/proj_only.ts"}}),
            project.path.string() + "/src/proj_only.ts");
  EXPECT_EQ(s.err("resolve_file_path", {{"relativePath", "cwd_only.ts"}}), "Datei nicht gefunden: cwd_only.ts");

  // Switching to another project shows none of the old folder's sessions:
  // the project's folder is searched.
  json p = {{"id", "o"},           {"name", "Other"}, {"working_dir", other.path.string()},
            {"last_used", "2026"}, {"created_at", "2026"}, {"session_count", 0}};
  s.ok("save_project", {{"project", p}});
  s.ok("switch_project", {{"projectId", "o"}});
  EXPECT_EQ(s.text("SELECT value FROM settings WHERE key = 'active_session_id'"), "");
  EXPECT_EQ(paths("only"), std::vector<std::string>{other.path.string() + "/other_only.ts"});
  EXPECT_EQ(s.ok("resolve_file_path", {{"relativePath", "other_only.ts"}}), other.path.string() + "/other_only.ts");

  // Resuming a session shows its folder again, whichever project is chosen.
  s.ok("resume_session", {{"id", session["id"]}});
  EXPECT_EQ(paths("only"), std::vector<std::string>{project.path.string() + "/src/proj_only.ts"});
  // One in the project's own folder stays shown when that project is chosen again.
  auto mine = s.ok("create_session", {{"title", "O"}, {"workingDir", other.path.string()}});
  s.ok("switch_project", {{"projectId", "o"}});
  EXPECT_EQ(s.text("SELECT value FROM settings WHERE key = 'active_session_id'"), mine["id"].get<std::string>());
  EXPECT_EQ(paths("only"), std::vector<std::string>{other.path.string() + "/other_only.ts"});
}

namespace {

// An empty file, made quickly.
void touch(const fs::path& p) {
  int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << p;
  ::close(fd);
}

// `count` empty files in folders of 500 below `dir`; answers the entries made
// (files and folders).
size_t fill(const fs::path& dir, size_t count, const std::string& stem) {
  size_t made = 0;
  for (size_t i = 0; i < count; ++i) {
    auto sub = dir / fmt::format("d{:03}", i / 500);
    if (i % 500 == 0) {
      fs::create_directories(sub);
      ++made;
    }
    touch(sub / fmt::format("{}{:05}.ts", stem, i));
    ++made;
  }
  return made;
}

// The bounds for tests that mean the entry bound, not the clock.
constexpr SearchBounds kNoClock{200000, std::chrono::seconds(60)};

}  // namespace

// A big project: every one of 20 names hidden among 30,000 files is found and
// comes first, before a name that only scores higher; the big node_modules and
// .git are not walked.
TEST(FileSearch, EveryExactNameIsFoundInABigTree) {
  twtest::TempDir d("big");
  auto& b = d.path;
  size_t entries = fill(b / "src", 30000, "modul");
  ++entries;  // src itself
  fill(b / "node_modules", 20000, "paket");
  fill(b / ".git/objects", 20000, "objekt");
  entries += 2;  // node_modules and .git, listed but not walked
  std::vector<std::string> wanted;
  for (int i = 0; i < 20; ++i) {
    std::string name = fmt::format("Ziel{:02}.cfg", i);
    auto dir = b / "src" / fmt::format("d{:03}", (i * 7) % 60);
    touch(dir / name);
    // The same letters with "_" between them score higher than the name itself.
    std::string spread;
    for (char ch : name) spread += std::string(spread.empty() ? "" : "_") + ch;
    touch(dir / spread);
    touch(b / "node_modules/d000" / name);
    touch(b / ".git" / name);
    entries += 2;
    wanted.push_back((fs::path("src") / fmt::format("d{:03}", (i * 7) % 60) / name).string());
  }

  for (int i = 0; i < 20; ++i) {
    auto r = fuzzy_search_files(b.string(), fmt::format("ziel{:02}.CFG", i), kNoClock);
    EXPECT_FALSE(r.truncated);
    EXPECT_EQ(r.entries, entries);
    ASSERT_EQ(r.files.size(), 2u) << i;
    EXPECT_EQ(r.files[0].path, wanted[i]);
    EXPECT_EQ(r.files[1].name.size(), 2 * r.files[0].name.size() - 1);
  }
  EXPECT_GT(fuzzy_score(U"z_i_e_l_0_0_._c_f_g", U"ziel00.cfg"), fuzzy_score(U"ziel00.cfg", U"ziel00.cfg"));

  // Beyond ASCII the name is lowered by Unicode's rules, and shown as listed.
  touch(b / "src/d059/Übersicht.md");
  auto r = fuzzy_search_files(b.string(), "ÜBERSICHT.MD", kNoClock);
  ASSERT_EQ(r.files.size(), 1u);
  EXPECT_EQ(r.files[0].name, "Übersicht.md");
}

// When a bound ends the walk before the tree is seen, the answer says so;
// a walk that saw everything does not, even when it ends right on the bound.
TEST(FileSearch, ABoundThatEndsTheWalkIsReported) {
  twtest::TempDir d("bound");
  size_t all = fill(d.path, 1200, "f");  // 3 folders and 1,200 files
  ASSERT_EQ(all, 1203u);

  auto r = fuzzy_search_files(d.path.string(), "f", SearchBounds{100, std::chrono::seconds(60)});
  EXPECT_TRUE(r.truncated);
  EXPECT_EQ(r.entries, 100u);
  EXPECT_EQ(r.files.size(), kSearchResults);
  r = fuzzy_search_files(d.path.string(), "f", SearchBounds{all, std::chrono::seconds(60)});
  EXPECT_FALSE(r.truncated);
  EXPECT_EQ(r.entries, all);
  r = fuzzy_search_files(d.path.string(), "f", SearchBounds{all, std::chrono::milliseconds(0)});
  EXPECT_TRUE(r.truncated);
  EXPECT_EQ(r.entries, 0u);

  // The command answers the array as before; asked for it, with the status.
  twtest::ContextApp s;
  s.shared->lock()->set_setting("working_dir", (d.path / "d000").string());
  EXPECT_EQ(s.ok("fuzzy_search_files", {{"query", "f00007.ts"}}).dump(),
            fmt::format(R"([{{"name":"f00007.ts","path":"f00007.ts","full_path":"{}/d000/f00007.ts"}}])", d.path.string()));
  auto status = s.ok("fuzzy_search_files", {{"query", "f00007.ts"}, {"withStatus", true}});
  EXPECT_EQ(status["files"].size(), 1u);
  EXPECT_EQ(status["truncated"], false);
  EXPECT_EQ(status["entries"], 500);
}
