// The program's own switches: which bridge it would start, and the agent
// program that `tallowick --login` asks the bridge's scripts/agent-program.js for.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "app/cli.hpp"

namespace fs = std::filesystem;

namespace {

// Gives each test an empty install tree with bin and share side by side, the layout in which the
// bridge is looked for from the executable's path. The process id keeps concurrent runs apart, and
// removing the folder first clears what an aborted run may have left.
struct CliTest : ::testing::Test {
  fs::path root;
  void SetUp() override {
    root = fs::temp_directory_path() / ("tw-cli-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "share/tallowick/scripts");
    fs::create_directories(root / "bin");
  }
  void TearDown() override { fs::remove_all(root); }
  void write(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }
};

TEST_F(CliTest, TheInstalledBridgeIsFoundBeforeTheSourceTree) {
  const fs::path script = root / "share/tallowick/scripts/claude-bridge.js";
  std::vector<fs::path> searched;
  auto found = tw::find_bridge_script(root / "bin/tallowick", std::nullopt, &searched);
  // Nothing installed: the sources this program was built from.
  ASSERT_TRUE(found);
  // The two paths may be spelled differently, for instance with ".." inside, so both are
  // normalised before comparing.
  EXPECT_EQ(fs::weakly_canonical(*found), fs::weakly_canonical(fs::path(TW_SOURCE_DIR) / "scripts/claude-bridge.js"));
  EXPECT_EQ(searched.size(), 4u);
  // An empty file is enough: the same call now returns the installed path, which shows that
  // existence decides and that this place comes before the source tree.
  write(script, "");
  EXPECT_EQ(tw::find_bridge_script(root / "bin/tallowick", std::nullopt), script);
}

// Each row writes a small Node script as the finder and checks either the path it prints or a part
// of the error. A script that exits with 3 and prints nothing must be reported by its exit status.
TEST_F(CliTest, AgentProgramAsTheFinderNamesIt) {
  const fs::path script = root / "share/tallowick/scripts/claude-bridge.js";
  const fs::path finder = script.parent_path() / "agent-program.js";
  struct Case {
    std::string finder;  // empty: no finder at all
    std::optional<std::string> program;
    std::string error_part;
  };
  for (const Case& c : std::vector<Case>{
           {"console.log('/opt/sdk/claude');", "/opt/sdk/claude", ""},
           {"console.error('❌ Agenten-Programm nicht gefunden'); process.exit(1);", std::nullopt,
            "❌ Agenten-Programm nicht gefunden"},
           {"process.exit(3);", std::nullopt, "exit status: 3"},
           {"", std::nullopt, "agent-program.js"},
       }) {
    // Without this the last row, which writes no finder, would still meet the script of the row
    // before it.
    fs::remove(finder);
    if (!c.finder.empty()) write(finder, c.finder);
    std::string error;
    auto program = tw::agent_program_beside(script, error);
    if (c.program) {
      ASSERT_TRUE(program) << c.finder << ": " << error;
      EXPECT_EQ(*program, *c.program);
    } else {
      EXPECT_FALSE(program) << c.finder;
      EXPECT_NE(error.find(c.error_part), std::string::npos) << c.finder << ": " << error;
    }
  }
}

}  // namespace
