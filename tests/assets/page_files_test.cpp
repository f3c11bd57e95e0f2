/*
 * Compares the page files packed into the program with the build output on disk and checks how
 * request paths are turned into files. lookup() takes an exact table key, while serve() first
 * cleans the path and falls back to the index page when nothing matches. The helpers read the
 * expected bytes from the build directory, so that directory must belong to the same build as the
 * table. The remaining tests cover the steps on their own: name, percent decoding, content type
 * and the script policy.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "assets/page_files.hpp"
#include "common/ids.hpp"

namespace fs = std::filesystem;
using namespace tw::assets;

namespace {

// The page build output the table was made from.
fs::path page_dir() { return fs::path(TW_BUILD_DIR) / "page"; }

// The leading slash of the key is cut off because joining a path with an absolute one would drop
// the directory. A file that cannot be opened yields an empty string.
std::string built(const std::string& key) {
  std::ifstream in(page_dir() / key.substr(1), std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A script of the page: the client entry's start module (its name carries a
// content hash, so it is looked up in the table).
std::string sample_script() {
  for (auto key : keys()) {
    std::string k(key);
    if (k.starts_with("/_app/immutable/entry/start.") && k.ends_with(".js")) return k;
  }
  // ADD_FAILURE marks the test as failed but does not stop it, so a key still has to be returned.
  ADD_FAILURE() << "kein Startmodul in der Seite";
  return "/_app/immutable/entry/start.js";
}

}  // namespace

TEST(PageFiles, EveryFileDecompressesToTheBuildOutput) {
  std::set<std::string> on_disk;
  for (auto& e : fs::recursive_directory_iterator(page_dir()))
    if (e.is_regular_file()) on_disk.insert("/" + fs::relative(e.path(), page_dir()).generic_string());
  auto table = keys();
  // Comparing sets catches both a file absent from the table and a key without a file; a key
  // listed twice would not show up.
  EXPECT_EQ(std::set<std::string>(table.begin(), table.end()), on_disk);
  for (auto key : table) {
    auto bytes = lookup(key);
    ASSERT_TRUE(bytes.has_value()) << key;
    // Written as a plain truth check so that a mismatch prints the key and not the contents of two
    // whole files.
    EXPECT_TRUE(*bytes == built(std::string(key))) << key;
  }
  EXPECT_FALSE(lookup("/nope.js").has_value());
  EXPECT_FALSE(lookup("index.html").has_value());  // keys begin with "/"
}

TEST(PageFiles, Requests) {
  const std::string js = sample_script();
  ASSERT_TRUE(lookup(js).has_value());
  ASSERT_TRUE(lookup("/_app/version.json").has_value());
  // The same name with "_" and the last "." written as escapes.
  const std::string escaped = "/%5F" + js.substr(2, js.size() - 5) + "%2Ejs";
  // Here file is the table key whose bytes must come back. For a path that matches nothing, such
  // as /favicon.png, that is the index page.
  struct Case {
    std::string path;
    std::string file;
    const char* type;
  } cases[] = {
      {"/", "/index.html", "text/html"},
      {"", "/index.html", "text/html"},
      {"/index.html", "/index.html", "text/html"},
      {"/index", "/index.html", "text/html"},  // the "{}.html" form
      {"/chat-window", "/index.html", "text/html"},
      {"/chat-window/", "/index.html", "text/html"},
      {"/presentation?x=1", "/index.html", "text/html"},
      {"/favicon.png", "/index.html", "text/html"},
      {"/no/such/file.js", "/index.html", "text/html"},
      {js, js, "text/javascript"},
      {js + "?x=1", js, "text/javascript"},
      {js + "#f", js, "text/javascript"},
      {js + "/", js, "text/javascript"},
      {js + "?x=/#y", js, "text/javascript"},
      {js + "//", "/index.html", "text/html"},  // only one trailing "/" goes
      {escaped, js, "text/javascript"},
      {"/_app%2Fversion.json", "/_app/version.json", "application/json"},
      {"/_app/version.json", "/_app/version.json", "application/json"},
  };
  for (auto& c : cases) {
    Served s = serve(c.path);
    // found is true even for unknown paths, because the index page stands in for them; it does not
    // tell whether the asked file exists.
    EXPECT_TRUE(s.found) << c.path;
    EXPECT_TRUE(s.error.empty()) << c.path;
    EXPECT_EQ(s.content_type, c.type) << c.path;
    EXPECT_TRUE(s.body == built(c.file)) << c.path;
  }
}

// The query or fragment is cut at the first ? or #, then one trailing slash goes, and an empty
// rest becomes index.html. For example /a%20b/?q becomes /a%20b/, then /a%20b, and ends as "a b"
// once the leading slash is gone and the escape decoded.
TEST(PageFiles, RequestedName) {
  struct Case {
    const char* path;
    const char* name;
  } cases[] = {
      {"", "index.html"},
      {"/", "index.html"},
      {"/chat-window/", "chat-window"},
      {"/_app/version.json?x=1#f", "_app/version.json"},
      {"/a#b?c", "a"},
      {"/a//", "a/"},
      {"//a", "/a"},
      {"/a%20b/?q", "a b"},
      {"/%2F", "/"},  // decoded after the trailing "/" was looked at
      {"?x", "index.html"},
  };
  for (auto& c : cases) EXPECT_EQ(requested_name(c.path), c.name) << c.path;
}

TEST(PageFiles, SameFileForConcurrentRequests) {
  std::string a, b;
  const std::string js = sample_script();
  // Each thread writes its own string, and both are read after the joins, so the test itself adds
  // no data race.
  std::thread t1([&] { a = serve(js).body; });
  std::thread t2([&] { b = serve(js).body; });
  t1.join();
  t2.join();
  EXPECT_FALSE(a.empty());
  EXPECT_EQ(a, b);
}

TEST(PageFiles, ContentTypes) {
  struct Case {
    const char* path;
    const char* type;
  } cases[] = {{"/a.html", "text/html"},         {"/_app/x.js", "text/javascript"},
               {"/_app/a.css", "text/css"},       {"/_app/version.json", "application/json"},
               {"/x.png", "application/octet-stream"}, {"/js", "application/octet-stream"}};
  for (auto& c : cases) EXPECT_EQ(content_type_for(c.path), c.type) << c.path;
}

// Decoding yields bytes first and repairs invalid UTF-8 after that. E2 82 is the valid start of a
// longer sequence and becomes one replacement character, whereas C0 80 and ED A0 80 can start
// nothing valid and cost one for each byte.
TEST(PageFiles, PercentDecoding) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {"abc", "abc"},
      {"%41%62", "Ab"},
      {"a%2Fb", "a/b"},
      {"%c3%a4rger", "\xC3\xA4rger"},
      {"%zz", "%zz"},  // not an escape: kept as it is
      {"%4", "%4"},
      {"100%", "100%"},
      {"%FF", "\xEF\xBF\xBD"},
      {"%E2%82x", "\xEF\xBF\xBDx"},  // a cut sequence becomes one replacement character
      {"%C0%80", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"%ED%A0%80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // no surrogates
      {"\xE2\x82\xAC", "\xE2\x82\xAC"},
  };
  for (auto& c : cases) EXPECT_EQ(percent_decode(c.in), c.out) << c.in;
}

TEST(PageFiles, PolicyAllowsExactlyTheBootScript) {
  std::string csp(content_security_policy());
  std::string html = *lookup("/index.html");
  size_t open = html.find("<script>");
  ASSERT_NE(open, std::string::npos);
  // 8 is the length of the opening tag. The policy hash covers exactly the text between the tags,
  // whitespace included.
  size_t body = open + 8, close = html.find("</script>", body);
  std::string hex = tw::sha256_hex(html.substr(body, close - body));
  std::string digest;
  // The policy wants base64 of the raw digest, not of its hex form, so each pair of hex digits is
  // turned back into one byte: 64 digits give 32 bytes.
  for (size_t i = 0; i < hex.size(); i += 2) digest += char(std::stoi(hex.substr(i, 2), nullptr, 16));
  EXPECT_NE(csp.find("script-src 'self' tallowick://localhost 'sha256-" + tw::base64_encode(digest) + "'"),
            std::string::npos)
      << csp;
  EXPECT_EQ(csp.find("unsafe-eval"), std::string::npos);
  for (auto directive : {"default-src 'self'", "connect-src 'self' tallowick://localhost;", "img-src 'self' tallowick://localhost data:;",
                         "object-src 'none'", "frame-ancestors 'none'"})
    EXPECT_NE(csp.find(directive), std::string::npos) << directive;
  // Only style attributes may be inline; scripts never.
  size_t script_src = csp.find("script-src");
  // The search is limited to the script-src directive, up to its semicolon, because the word may
  // rightly appear in the directive for styles.
  EXPECT_EQ(csp.substr(script_src, csp.find(';', script_src) - script_src).find("unsafe-inline"), std::string::npos);
}
