// Slash commands found in a temp home.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "../db/temp_db.hpp"
#include "context/slash_commands.hpp"

using namespace tw::context;
namespace fs = std::filesystem;

namespace {

// Binary mode keeps the bytes as given, which the cases with carriage returns and a broken UTF-8
// byte depend on.
void write(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

}  // namespace

// The description is the first line that is not blank, without its leading # signs and outer white
// space, Unicode spaces included. In the second case three blank lines are passed over and "##
// Titel ## " becomes "Titel ##". A line of nothing but # signs gives an empty text, not the next
// line. A bad byte further down still makes the file unreadable.
TEST(SlashCommands, Descriptions) {
  twtest::TempDir d("desc");
  struct Case {
    std::string content;
    const char* description;
  } cases[] = {
      {"# Deploy\nmehr", "Deploy"},
      {"\n  \r\n\t\n## Titel ## \n", "Titel ##"},
      {"###\nzweite", ""},
      {"---\nname: x\n---\n", "---"},
      {"\u00A0Text\u2003", "Text"},
      {"", "Keine Beschreibung"},
      {"\n \n", "Keine Beschreibung"},
      {"# ok\n\xff", "Datei nicht lesbar"},
      // Only the first 64 KiB are read; a character cut there is no fault.
      {std::string(65535, '\n') + "€ danach", "Keine Beschreibung"},
  };
  int i = 0;
  for (auto& c : cases) {
    auto file = d.path / (std::to_string(i++) + ".md");
    write(file, c.content);
    // The message shows 40 bytes at most, because one case is over 64 KiB long.
    EXPECT_EQ(read_command_description(file.string()), c.description) << c.content.substr(0, 40);
  }
  EXPECT_EQ(read_command_description((d.path / "fehlt.md").string()), "Datei nicht lesbar");
  EXPECT_EQ(read_command_description(d.path.string()), "Datei nicht lesbar");
}

TEST(SlashCommands, BuiltinsThenCustomThenSkillsByName) {
  twtest::TempDir home("home");
  auto cmds = home.path / ".claude/commands";
  write(cmds / "deploy.md", "# Ausrollen\n");
  write(cmds / "a.b.md", "A B");
  // Shares its name with a builtin. Neither replaces the other, so both appear in the list.
  write(cmds / "help.md", "eigene Hilfe");
  // Nothing is left of this name without the extension, so it is no command. The extension is also
  // case-sensitive, which rules out y.MD.
  write(cmds / ".md", "nicht");
  write(cmds / "x.txt", "nicht");
  write(cmds / "y.MD", "nicht");
  // A folder with a matching name is still listed, but as unreadable.
  fs::create_directories(cmds / "ordner.md");
  ASSERT_EQ(::mkfifo((cmds / "hang.md").c_str(), 0600), 0);
  write(home.path / ".claude/skills/pdf/SKILL.md", "---\n");
  // A skill is a folder with a SKILL.md in it; this folder lacks one, and the next entry is a
  // plain file.
  write(home.path / ".claude/skills/leer/README.md", "");
  write(home.path / ".claude/skills/datei", "");

  auto list = find_slash_commands(home.path.string());
  std::vector<std::string> got;
  // Joined into one text per entry, so a single comparison covers order, group and description.
  for (auto& c : list) got.push_back(c.category + ":" + c.name + ":" + c.description);
  EXPECT_EQ(got, (std::vector<std::string>{
                     "builtin:clear:Chat-Verlauf leeren",
                     "builtin:compact:Konversation kompaktieren (Token sparen)",
                     "builtin:cost:Aktuelle Token-Kosten anzeigen",
                     "builtin:doctor:System-Diagnose und Health-Check",
                     "builtin:help:Hilfe und verfügbare Commands anzeigen",
                     "builtin:model:KI-Modell wechseln (Sonnet/Opus/Haiku)",
                     "builtin:review:Code-Review für aktuelles Projekt",
                     "custom:a.b:A B",
                     "custom:deploy:Ausrollen",
                     "custom:hang:Datei nicht lesbar",
                     "custom:help:eigene Hilfe",
                     "custom:ordner:Datei nicht lesbar",
                     "skill:pdf:---",
                 }));
  // Builtins take 0 to 6 and a.b takes 7, so deploy is at 8.
  EXPECT_EQ(list[8].source, (cmds / "deploy.md").string());
  EXPECT_EQ(list.back().source, (home.path / ".claude/skills/pdf/SKILL.md").string());
  EXPECT_EQ(list[0].source, "builtin");

  // With no home there is nothing to merge, and the builtins come back unsorted.
  auto bare = find_slash_commands(std::nullopt);
  ASSERT_EQ(bare.size(), 7u);
  EXPECT_EQ(bare[0].name, "help");
  EXPECT_EQ(bare[6].name, "review");
}
