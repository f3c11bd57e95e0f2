// MCP server entries in ~/.claude.json.
#include <sys/stat.h>

#include "harness.hpp"

using namespace twtest;

namespace {
// st_mode also holds the file type; the mask 0777 keeps just the permission bits, so the result
// compares directly with an octal literal such as 0600.
mode_t mode_of(const fs::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}
}  // namespace

TEST(McpServers, AddWritesTheFileKeepingEverythingElse) {
  BridgeHarness h;
  fs::path cfg = h.dir / ".claude.json";
  // Both calls need the file to be absent, so they must stay ahead of the add that creates it.
  // Listing then gives an empty array, removing gives a plain text.
  EXPECT_EQ(h.call("list_mcp_servers").value, json::array());
  EXPECT_EQ(h.call("remove_mcp_server", {{"name", "x"}}).value, "~/.claude.json nicht vorhanden");

  auto r = h.call("add_mcp_server", {{"name", "fs"}, {"command", "npx"}, {"args", {"-y", "srv"}}, {"env", {{"K", "v"}}}});
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.value, "MCP-Server 'fs' hinzugefügt");
  // The whole text is pinned: two-space indent, keys sorted at each level, no final line break.
  // The caller passed no "type"; the command adds "stdio" itself.
  EXPECT_EQ(slurp(cfg),
            "{\n  \"mcpServers\": {\n    \"fs\": {\n      \"args\": [\n        \"-y\",\n        \"srv\"\n      ],\n"
            "      \"command\": \"npx\",\n      \"env\": {\n        \"K\": \"v\"\n      },\n      \"type\": \"stdio\"\n"
            "    }\n  }\n}");
  EXPECT_EQ(mode_of(cfg), 0600u);

  // The agent's own keys survive, sorted; the file's own mode stays.
  spit(cfg, R"({"zeta":{"b":1,"a":[1,2.5,"x"]},"mcpServers":{"old":{"type":"sse","url":"u","args":[1,"a"],"env":{"A":"1","B":2}}},"alpha":"ü"})");
  ::chmod(cfg.c_str(), 0640);
  ASSERT_TRUE(h.call("add_mcp_server", {{"name", "fs"}, {"command", "c"}, {"args", json::array()}, {"env", json::object()}}).ok);
  auto root = json::parse(slurp(cfg));
  EXPECT_EQ(root["zeta"].dump(), R"({"a":[1,2.5,"x"],"b":1})");
  EXPECT_EQ(root["alpha"], "ü");
  // json keeps keys in the order it read them, so this is the first key in the file itself:
  // "alpha", although the input began with "zeta".
  EXPECT_EQ(root.begin().key(), "alpha");
  EXPECT_EQ(mode_of(cfg), 0640u);
  // Listing fills gaps and filters: "old" has no command and gets "", args [1,"a"] shrinks to
  // ["a"], env loses the number under "B", and the url is not reported.
  EXPECT_EQ(h.call("list_mcp_servers").value.dump(),
            R"([{"name":"fs","type":"stdio","command":"c","args":[],"env":{}},)"
            R"({"name":"old","type":"sse","command":"","args":["a"],"env":{"A":"1"}}])");

  EXPECT_EQ(h.call("remove_mcp_server", {{"name", "nope"}}).value, "MCP-Server 'nope' nicht gefunden");
  EXPECT_EQ(h.call("remove_mcp_server", {{"name", "fs"}}).value, "MCP-Server 'fs' entfernt");
  EXPECT_EQ(h.call("remove_mcp_server", {{"name", "old"}}).value, "MCP-Server 'old' entfernt");
  // Removing the last server leaves an empty object behind, not a missing key.
  EXPECT_EQ(json::parse(slurp(cfg))["mcpServers"], json::object());
}

TEST(McpServers, FilesThatCannotBeChangedAreLeftAlone) {
  BridgeHarness h;
  fs::path cfg = h.dir / ".claude.json";
  // The request is valid and the same for each case, so a refusal can only come from the content
  // of the file.
  json add = {{"name", "n"}, {"command", "c"}, {"args", json::array()}, {"env", json::object()}};
  struct Case {
    std::string content;
    std::string error;
  };
  // A syntax error is placed by line and column; the bytes around it may be a secret.
  const std::string secret = "{\"mcpServers\":{\"s\":{\"env\":{\"TOKEN\":\"sk-geheim\"}}},\n  sk-geheim}";
  // The brackets balance, so this is well-formed JSON and only the nesting limit can turn it down.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  for (auto& c : std::vector<Case>{{"[1,2]", "Config ist kein Objekt"},
                                   {"{kaputt", "Parsen fehlgeschlagen: Syntaxfehler in Zeile 1, Spalte 2"},
                                   {secret, "Parsen fehlgeschlagen: Syntaxfehler in Zeile 2, Spalte 3"},
                                   {deep, "Parsen fehlgeschlagen: JSON zu tief verschachtelt (mehr als 512 Ebenen)"},
                                   {R"({"mcpServers":[1]})", "Config-Eintrag mcpServers ist kein Objekt"}}) {
    spit(cfg, c.content);
    auto r = h.call("add_mcp_server", add);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, c.error);
    EXPECT_EQ(slurp(cfg), c.content);
  }
  spit(cfg, "[1,2]");
  // The same array that add refuses counts as "no servers" when listing, because it does parse.
  EXPECT_EQ(h.call("list_mcp_servers").value, json::array());
  for (auto& [content, error] : std::vector<std::pair<std::string, std::string>>{
           {"{kaputt", "Syntaxfehler in Zeile 1, Spalte 2"},
           {secret, "Syntaxfehler in Zeile 2, Spalte 3"},
           {deep, "JSON zu tief verschachtelt (mehr als 512 Ebenen)"}}) {
    spit(cfg, content);
    EXPECT_EQ(h.call("list_mcp_servers").value, "~/.claude.json parsen fehlgeschlagen: " + error);
    EXPECT_EQ(h.call("remove_mcp_server", {{"name", "s"}}).value, "Parsen fehlgeschlagen: " + error);
  }
  // A value in env that is not text is refused before anything runs.
  EXPECT_FALSE(h.call("add_mcp_server", {{"name", "n"}, {"command", "c"}, {"args", json::array()}, {"env", {{"A", 1}}}}).ok);

  // Empty and unset HOME must behave alike; nullptr marks the unset case. This comes last because
  // from here on HOME no longer leads to the file used above.
  for (const char* home : std::vector<const char*>{"", nullptr}) {
    if (home) ::setenv("HOME", home, 1);
    else ::unsetenv("HOME");
    EXPECT_EQ(h.call("add_mcp_server", add).value, "HOME nicht gesetzt");
    EXPECT_EQ(h.call("list_mcp_servers").value, "HOME nicht gesetzt");
  }
}

TEST(McpServers, RewriteKeepsThePrivateModeAndEveryHardLink) {
  BridgeHarness h;
  fs::path cfg = h.dir / ".claude.json";
  fs::path link = h.dir / "claude-config-link.json";
  spit(cfg, R"({"geheim":"token"})");
  ::chmod(cfg.c_str(), 0600);
  fs::create_hard_link(cfg, link);
  ASSERT_TRUE(h.call("add_mcp_server", {{"name", "fs"}, {"command", "c"}, {"args", json::array()}, {"env", json::object()}}).ok);
  EXPECT_EQ(mode_of(cfg), 0600u);
  EXPECT_EQ(json::parse(slurp(cfg))["mcpServers"]["fs"]["command"], "c");
  // The other name must show the new bytes. Writing a temporary file and renaming it over cfg
  // would leave the link with the old content and the link count at 1.
  EXPECT_EQ(slurp(link), slurp(cfg));
  EXPECT_EQ(fs::hard_link_count(cfg), 2u);
}
