// The knowledge subsystem's pure parts: keywords and project detection, the
// project table file, cuts, the hint blocks, the tool term table and the cache.
#include <gtest/gtest.h>

#include <fstream>

#include "common/unicode.hpp"
#include "knowledge/connection.hpp"
#include "knowledge/hints.hpp"
#include "knowledge/keywords.hpp"
#include "knowledge/mariadb_library.hpp"
#include "knowledge/site_data.hpp"
#include "knowledge/store.hpp"

using namespace tw::knowledge;
using Strings = std::vector<std::string>;

// The lists are compared element by element, so order counts too: in the first row the project and
// the added rule words lead, then come the neighbour pairs, then the single words in text order.
TEST(Keywords, TableOfTexts) {
  struct Case {
    std::string text;
    Strings expected;
  };
  // "Cambridge" yields "tallowick", so a project phrase may match inside a longer word. In the
  // last row the folder "Mein Shop" becomes the project "mein-shop", while the two-letter "rs" is
  // too short to survive as a word.
  const std::vector<Case> cases = {
      {"Die Rechnung in Dolibarr zeigt falsche Beträge",
       {"dolibarr", "invoice", "facture", "dolibarr zeigt", "zeigt falsche", "falsche beträge", "rechnung", "zeigt",
        "falsche", "beträge"}},
      {"Cambridge", {"tallowick", "cambridge"}},
      {"", {}},
      {"die und 2024 !!! ... ist", {}},
      // Digits only never count; "k8" is too short for a single word; "fts5" is a term.
      {"k8 2024 fts5", {"fts5"}},
      // A kept 2-byte "ä" stands between the two words: no pair.
      {"Lampe ä Tisch", {"lampe", "tisch"}},
      // A removed stop word does not separate neighbours.
      {"Lampe und Tisch", {"lampe tisch", "lampe", "tisch"}},
      // A rule word that also comes from the text stays at its first place.
      {"Docker Container", {"docker", "container", "docker container"}},
      // Unicode lower-casing; the NixOS row and its term.
      {"ÄRGER mit NIXOS", {"nixos", "ärger nixos", "ärger"}},
      // "mein" is a stop word: "projekte" and "shop" become neighbours.
      {"Datei ~/Projekte/Mein Shop/src/main.rs", {"mein-shop", "datei projekte", "projekte shop", "datei", "projekte", "shop", "src", "main"}},
  };
  for (auto& c : cases) EXPECT_EQ(extract_keywords(c.text), c.expected) << c.text;
}

TEST(Keywords, CutAfterTwelveInOrderOfFirstAddition) {
  // Fourteen words give thirteen pairs. The twelfth pair is "lima mike", so the limit drops "mike
  // november" and all fourteen single words.
  auto kw = extract_keywords("alpha bravo charlie delta echo foxtrot golf hotel india juliett kilo lima mike november");
  // A shorter list must end the test here, because front() and back() on an empty vector are
  // undefined.
  ASSERT_EQ(kw.size(), 12u);
  EXPECT_EQ(kw.front(), "alpha bravo");  // the pairs come before the single words
  EXPECT_EQ(kw.back(), "lima mike");
}

TEST(Keywords, LogLineShowsCountAndFirstSix) {
  // The log line goes to stdout as a side effect of the extraction, so capturing has to start
  // before the call. The returned list is not needed here.
  testing::internal::CaptureStdout();
  extract_keywords("Die Rechnung in Dolibarr zeigt falsche Beträge");
  // The number in brackets is the full count of ten, although the list after it stops at six. The
  // closing newline belongs to the compared text.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "🔎 Keywords extrahiert (10): [\"dolibarr\", \"invoice\", \"facture\", \"dolibarr zeigt\", "
            "\"zeigt falsche\", \"falsche beträge\"]\n");
}

TEST(ProjectDetection, TableOfTexts) {
  struct Case {
    std::string text;
    std::optional<std::string> expected;
  };
  // The folder after "projekte" counts when a slash closes it and its name is long enough: "shop"
  // without a slash gives nothing, "ab/" is too short, "abc/" is accepted. A text that fits two
  // rows, such as Dolibarr with Home Assistant, gets the earlier row of the table.
  const std::vector<Case> cases = {
      {"the bridge at Cambridge", "tallowick"},
      {"Dolibarr und Home Assistant", "dolibarr"},
      {"lovelace karte", "homeassistant"},
      // "mein" is a stop word: "projekte" and "shop" become neighbours.
      {"Datei ~/Projekte/Mein Shop/src/main.rs", "mein-shop"},
      {"/home/x/projekte/shop", std::nullopt},
      {"/home/x/projekte/ab/", std::nullopt},
      {"/home/x/projekte/abc/", "abc"},
      {"nichts Besonderes", std::nullopt},
  };
  for (auto& c : cases) EXPECT_EQ(detect_project(c.text), c.expected) << c.text;
}

TEST(ProjectTable, ShippedFileHoldsTheDefaultRowsInOrder) {
  // The path is built from the source directory, so the test does not depend on where it is
  // started. A file that cannot be opened makes the JSON parser throw, which fails the test.
  std::ifstream in(std::string(TW_SOURCE_DIR) + "/config/knowledge.json");
  auto parsed = parse_site_data(nlohmann::json::parse(in));
  Strings names;
  for (auto& r : site_data().projects) names.push_back(r.name);
  EXPECT_EQ(names, (Strings{"tallowick", "dolibarr", "nixos", "homeassistant"}));
  // The row counts must agree before row 1 is read below, since operator[] on a vector does no
  // range check.
  ASSERT_EQ(parsed.projects.size(), site_data().projects.size());
  EXPECT_EQ(parsed.projects[1].phrases, (Strings{"dolibarr", "custom module"}));
  EXPECT_EQ(site_data().kunden_phrase, "");
}

TEST(ProjectTable, OwnTableDecidesInRowOrder) {
  // The rows are arranged so that table order and text order disagree. In "ffmpeg bridge" the word
  // "ffmpeg" comes first, yet "tallowick" wins because its row stands above "medien".
  auto d = parse_site_data(nlohmann::json::parse(R"({
    "projects": [
      {"name": "tallowick", "phrases": ["bridge"]},
      {"name": "medien", "phrases": ["ffmpeg", "schnitt"]},
      {"name": "nixos", "phrases": ["nixos"]}
    ],
    "kundenPhrase": "kunden portal"})"));
  EXPECT_EQ(d.kunden_phrase, "kunden portal");
  EXPECT_EQ(detect_project("ffmpeg unter NixOS", d.projects), "medien");
  EXPECT_EQ(detect_project("ffmpeg bridge", d.projects), "tallowick");
  // "medien" does not occur in the text. It is found through the phrase "schnitt" and still takes
  // the first place among the keywords.
  EXPECT_EQ(extract_keywords("Schnitt kaputt", d.projects).front(), "medien");
}

TEST(ProjectTable, RefusesMalformedFiles) {
  // Each pair holds a malformed file and a fragment its error message must contain. Some fragments
  // name the exact place, such as projects[0].phrases[0], so the message has to point to the
  // faulty element and not just refuse the whole file.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"([])", "Objekt"},
      {R"({})", "projects"},
      {R"({"projects": [{"phrases": ["x"]}]})", "projects[0].name fehlt"},
      {R"({"projects": [{"name": "Shop", "phrases": ["x"]}]})", "klein"},
      {R"({"projects": [{"name": "a,b", "phrases": ["x"]}]})", "Komma"},
      {R"({"projects": [{"name": "shop", "phrases": []}]})", "phrases"},
      {R"({"projects": [{"name": "shop", "phrases": ["Laden"]}]})", "projects[0].phrases[0]"},
      {R"({"projects": [{"name": "shop", "phrases": [3]}]})", "Text erwartet"},
      {R"({"projects": [], "kundenPhrase": 1})", "kundenPhrase"},
  };
  for (auto& [text, part] : cases) {
    try {
      parse_site_data(nlohmann::json::parse(text));
      // Reached when the parser accepts a malformed file. An exception of another type, such as
      // one from the JSON library, is not caught below and fails the test as well.
      ADD_FAILURE() << "angenommen: " << text;
    } catch (const SiteDataError& e) {
      EXPECT_NE(std::string(e.what()).find(part), std::string::npos) << text << " → " << e.what();
    }
  }
}

TEST(Cuts, CutAfterKeepsTheCharacterSpanningTheByte) {
  // The euro sign takes three bytes, here bytes 300 to 302, so the first result is 302 bytes long:
  // the limit may be exceeded to finish a character. When a character ends exactly at byte 300,
  // nothing more is added.
  std::string s299(299, 'a');
  EXPECT_EQ(tw::unicode::cut_after(s299 + "€rest", 300), s299 + "€");  // the character spanning byte 300 stays
  EXPECT_EQ(tw::unicode::cut_after(std::string(300, 'a') + "b", 300), std::string(300, 'a'));
}

TEST(HintBlocks, MessageAndSessionBlock) {
  // The three rows differ in their tags: filled, empty and absent. The last two must look the same
  // in the block, without a "Tags:" line. The two numbers at the end of each row do not appear in
  // the text.
  std::vector<KnowledgeHint> rows = {
      {7, "pattern", "Titel A", "Vorschau A", std::string("a,b"), 2, 3.0},
      {9, "fehler", "Titel B", "Vorschau B", std::string(""), 1, 2.0},
      {11, "setup", "Titel C", "Vorschau C", std::nullopt, 1, 2.0},
  };
  EXPECT_EQ(render_hints_block(rows),
            "<knowledge-hints>\nRelevante KB-Einträge (3 Treffer):\n\n**#7** [pattern] Titel A\nVorschau A\nTags: a,b\n"
            "\n**#9** [fehler] Titel B\nVorschau B\n\n**#11** [setup] Titel C\nVorschau C\n</knowledge-hints>");
}

TEST(HintBlocks, ToolBlockCutsContentAfterByte300) {
  KnowledgeEntry whole;
  whole.title = "Genau";
  whole.category = "pattern";
  // Exactly 300 bytes is the longest content shown without the "..." mark.
  whole.content = std::string(300, 'x');
  KnowledgeEntry longer = whole;
  longer.title = "Lang";
  // "ü" covers bytes 300 and 301, so it stays whole and "danach" is replaced by the dots.
  longer.content = std::string(299, 'y') + "ü" + "danach";
  EXPECT_EQ(format_tool_hints("Bash", {whole, longer}),
            "<knowledge-hints>\nRelevante Informationen für Bash:\n\n**Genau** (pattern)\n" + std::string(300, 'x') +
                "\n\n**Lang** (pattern)\n" + std::string(299, 'y') + "ü...\n</knowledge-hints>");
  // Without entries the result is an empty text and not a block with a heading and nothing under
  // it.
  EXPECT_EQ(format_tool_hints("Bash", {}), "");
}

TEST(ToolHints, TermTableQueries) {
  struct Case {
    std::string tool;
    std::optional<std::string> command, context;
    std::string expected;
  };
  // Added terms follow the table and not the command: "cargo build && git status" gives "git"
  // before "cargo". The tool name is matched with its case, so "bash" gets no terms. From the
  // context, the rows show words of three and four letters falling away, while longer ones are
  // added in lower case.
  const std::vector<Case> cases = {
      {"Bash", "cargo build && git status", {}, "Bash git cargo rust"},
      {"Edit", "src/routes/+page.svelte", {}, "Edit svelte"},
      {"Read", "app/Main.tsx", {}, "Read svelte"},
      {"Write", "htdocs/dolibarr/x.php", {}, "Write dolibarr php"},
      {"Bash", {}, {}, "Bash"},
      {"bash", "git status", {}, "bash"},
      {"Bash", "Docker ps", {}, "Bash"},
      {"Bash", "node x && npm i", {}, "Bash npm"},
      {"Bash", "mysql -e 1", {}, "Bash mysql sql"},
      {"Grep", "cargo", {}, "Grep"},
      {"", {}, {}, ""},
      {"Bash", "git log", "bitte prüfe die Konfiguration der Datenbank", "Bash git bitte prüfe konfiguration datenbank"},
      {"Bash", {}, "GIT Bash eins zweit dritt viert fünft sechs siebt achte neunt zehnt elfte", "Bash zweit dritt viert fünft sechs siebt achte"},
  };
  for (auto& c : cases) EXPECT_EQ(tool_hints_query(c.tool, c.command, c.context), c.expected) << c.tool;
}

TEST(SessionHints, QueryTexts) {
  EXPECT_EQ(session_hints_query(std::nullopt), "fehler workaround aktiv");
  // The given name stays in front with its own spelling, terms matched to it follow, and the fixed
  // words "fehler workaround aktiv" close the query. A name without a match gets just the fixed
  // words.
  EXPECT_EQ(session_hints_query("Dolibarr-Berichte"), "Dolibarr-Berichte dolibarr bericht modul fehler workaround aktiv");
  EXPECT_EQ(session_hints_query("claude-app"), "claude-app tallowick tauri fehler workaround aktiv");
  EXPECT_EQ(session_hints_query("Kunden"), "Kunden fehler workaround aktiv");  // no site phrase shipped
}

TEST(HintsCacheTest, HitExpiryEvictionAndClear) {
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  // The clock reads the local variable by reference, so advancing "now" moves the cache's time
  // without any waiting.
  HintsCache cache([&] { return now; });
  cache.store("a:5", "");
  EXPECT_EQ(cache.lookup("a:5"), std::optional<std::string>(""));  // empty texts answer too
  now += std::chrono::milliseconds(14999);
  // This hit at 14999 ms must not renew the entry: one millisecond later it has expired, counted
  // from when it was stored.
  EXPECT_TRUE(cache.lookup("a:5"));
  now += std::chrono::milliseconds(1);
  EXPECT_FALSE(cache.lookup("a:5"));  // 15 s old: expired, but still held
  EXPECT_EQ(cache.size(), 1u);

  for (int i = 1; i < 100; ++i) {
    // A separate millisecond for each key gives every entry its own age, so there is one clear
    // oldest entry. Keys k1 to k99 together with "a:5" fill the cache to 100.
    now += std::chrono::milliseconds(1);
    cache.store("k" + std::to_string(i), "t");
  }
  EXPECT_EQ(cache.size(), 100u);
  now += std::chrono::milliseconds(1);
  cache.store("k100", "t");  // the 101st key: the oldest goes first
  // An expired key fails lookup() even while it is still held, so lookup() could not show that
  // "a:5" was really evicted.
  EXPECT_FALSE(cache.contains("a:5"));
  EXPECT_TRUE(cache.contains("k1"));
  EXPECT_EQ(cache.size(), 100u);
  // The return value is the number of entries removed.
  EXPECT_EQ(cache.clear(), 100u);
}

TEST(ErrorPatterns, TextsOfANewEntry) {
  // "ä" covers bytes 60 and 61. The title drops it whole and keeps the 59 letters before it, the
  // opposite of cut_after(), which keeps a character that spans the limit.
  std::string message = std::string(59, 'e') + "ä" + std::string(600, 'z');
  EXPECT_EQ(pattern_title(message, "Bash"), "Auto-Pattern: " + std::string(59, 'e') + " Fehler in Bash");
  EXPECT_EQ(pattern_tags("err_1", "ÄrgerTool"), "auto-pattern,fehler,ärgertool,err_1");
  // The count is printed as given, even when negative, and appears in two places. The line break
  // of the message stays inside the fenced block.
  auto content = pattern_content("err_1", "kaputt\nzweite Zeile", "Bash", -1);
  EXPECT_EQ(content,
            "## Automatisch erkanntes Fehler-Pattern\n\n**Tool:** Bash\n**Häufigkeit:** -1x aufgetreten\n"
            "**Fehlermeldung:**\n```\nkaputt\nzweite Zeile\n```\n\n**Hash:** `err_1`\n\n> Dieses Pattern wurde "
            "automatisch erstellt nachdem der Fehler -1x aufgetreten ist.\n> Bitte Lösung/Workaround ergänzen.");
  auto long_content = pattern_content("h", message, "Bash", 3);
  // The message has 661 bytes, and its 500-byte prefix is 59 + 2 + 439. Searching with the closing
  // fence attached proves that nothing of the message follows the cut.
  EXPECT_NE(long_content.find("```\n" + std::string(tw::utf8_prefix(message, 500)) + "\n```"), std::string::npos);
}

TEST(Records, NewKnowledgeReadsSixKeys) {
  NewKnowledge n;
  // "status" and "related_ids" are present but raise no error. An empty title is accepted, whereas
  // a missing one is refused below.
  from_arg(tw::json::parse(R"({"category":"c","title":"","content":"x","status":"inactive","related_ids":"1"})"), n);
  EXPECT_EQ(n.title, "");
  EXPECT_FALSE(n.priority);
  EXPECT_FALSE(n.tags);
  // 3000000000 lies above the 32-bit signed maximum of 2147483647, and 1.5 is not whole. Both must
  // be refused rather than wrapped or rounded.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {R"({"category":"c","content":"x"})", "missing field `title`"},
      {R"({"category":"c","title":"t","content":"x","priority":3000000000})", "priority"},
      {R"({"category":"c","title":"t","content":"x","priority":1.5})", "priority"},
      {R"({"category":"c","title":"t","content":"x","tags":5})", "tags"},
  };
  for (auto& [text, part] : bad) {
    try {
      from_arg(tw::json::parse(text), n);
      ADD_FAILURE() << text;
    } catch (const tw::ConvertError& e) {
      EXPECT_NE(e.message.find(part), std::string::npos) << e.message;
    }
  }
}

TEST(Records, RowConversionNamesTheId) {
  // Cells are addressed by column position, in the same order as the keys of the JSON below.
  // Columns 4, 7 and 8 stay as constructed and come out as null.
  Row row(11);
  row[0].kind = Value::Kind::Int;
  row[0].i = 42;
  for (int k : {1, 2, 3, 6}) row[k].kind = Value::Kind::Text;
  row[5].kind = Value::Kind::Int;
  row[9].kind = row[10].kind = Value::Kind::DateTime;
  row[9].t = row[10].t = DateTime{2024, 3, 5, 7, 8, 9};
  auto e = knowledge_entry_from_row(row);
  EXPECT_EQ(e.created_at, "2024-03-05 07:08:09");
  EXPECT_EQ(to_json(e).dump(),
            R"({"id":42,"category":"","title":"","content":"","tags":null,"priority":0,"status":"",)"
            R"("related_ids":null,"source":null,"created_at":"2024-03-05 07:08:09","updated_at":"2024-03-05 07:08:09"})");
  // An all-zero date in updated_at must be refused, not printed.
  row[10].t = DateTime{};
  // EXPECT_THROW does not hand over the exception, so the inner catch checks the message for the
  // id and then rethrows it for the outer check.
  EXPECT_THROW(
      {
        try {
          knowledge_entry_from_row(row);
        } catch (const RowError& err) {
          EXPECT_NE(std::string(err.what()).find("#42"), std::string::npos) << err.what();
          throw;
        }
      },
      RowError);
  // The date is made valid again first, so that the next error comes from the priority: 2^40 does
  // not fit into 32 bits.
  row[10].t = DateTime{2024, 1, 1};
  row[5].i = int64_t(1) << 40;
  EXPECT_THROW(knowledge_entry_from_row(row), RowError);
}

// The password is taken literally, special characters included, and replaced where no letter,
// digit or underscore touches it. With "e" as password, "ee e-e" becomes "ee ***-***". An empty
// password leaves the text unchanged.
TEST(Connection, ScrubRemovesThePasswordAndKeepsWords) {
  struct Case {
    const char* text;
    const char* secret;
    const char* want;
  } cases[] = {
      {"x Kb@7f/#?:x y Kb@7f/#?:x", "Kb@7f/#?:x", "x *** y ***"},
      {"nichts", "", "nichts"},
      // Whole, quoted, in a URL, as a value.
      {"geheim", "geheim", "***"},
      {"Unknown server host 'geheim' (-2)", "geheim", "Unknown server host '***' (-2)"},
      {"host \"geheim\" und `geheim`", "geheim", "host \"***\" und `***`"},
      {"mysql://claude:geheim@db:3306/claude", "geheim", "mysql://claude:***@db:3306/claude"},
      {"password=geheim;", "geheim", "password=***;"},
      {"(geheim)", "geheim", "(***)"},
      // Inside another word it is no password.
      {"Access denied for user 'claude'@'localhost' (using password: YES)", "e",
       "Access denied for user 'claude'@'localhost' (using password: YES)"},
      {"Access denied for user 'e'@'localhost'", "e", "Access denied for user '***'@'localhost'"},
      {"ee e-e", "e", "ee ***-***"},
      {"geheim2 _geheim geheimnis übergeheim", "geheim", "geheim2 _geheim geheimnis übergeheim"},
      {"aaa", "a", "aaa"},
  };
  for (auto& c : cases) EXPECT_EQ(scrub(c.text, c.secret), c.want) << c.text << " / " << c.secret;
}

// A missing file, and a library without the client's functions (the C library).
TEST(MariadbLibrary, OneThatCannotBeLoadedSaysWhy) {
  // The two names fail at different steps: the first at opening the file, the second at looking up
  // the functions.
  for (const char* soname : {"libtallowick-fehlt.so.3", "libc.so.6"}) {
    auto m = load_mariadb_library(soname);
    EXPECT_FALSE(m) << soname;
    EXPECT_EQ(m.init, nullptr) << soname;
    const std::string prefix = std::string("MariaDB-Clientbibliothek ") + soname + " nicht ladbar: ";
    // rfind with start 0 can match only at the beginning, so this is a prefix test. The size check
    // after it makes sure a reason follows the colon.
    EXPECT_EQ(m.load_error.rfind(prefix, 0), 0u) << m.load_error;
    EXPECT_GT(m.load_error.size(), prefix.size()) << m.load_error;
  }
}
