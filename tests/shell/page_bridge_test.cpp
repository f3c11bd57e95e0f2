/*
 * Tests the plain functions and types between a page and the shell, with no web view involved.
 * They decide which URIs are own pages, build page URLs and event scripts, check event names, keep
 * listener ids and parse the calls a page sends. A refused call is checked by its empty result
 * together with the error text it leaves behind.
 */
#include "shell/page_bridge.hpp"

#include <gtest/gtest.h>

namespace tw::shell {
namespace {

TEST(PageBridge, OwnPagesAreExactlyOurOrigin) {
  struct Case {
    const char* uri;
    bool own;
  } cases[] = {
      {"tallowick://localhost/", true},
      {"tallowick://localhost", true},
      {"tallowick://localhost/chat-window", true},
      {"tallowick://localhost?x=1", true},
      {"tallowick://localhost#f", true},
      {"tallowick://localhost.evil/", false},
      {"tallowick://localhost:8080/", false},
      {"tallowick://other/", false},
      {"TALLOWICK://localhost/", false},
      {"http://localhost/", false},
      {"about:blank", false},
      {"data:text/html,tallowick://localhost/", false},
      {"", false},
  };
  for (auto& c : cases) EXPECT_EQ(is_own_page(c.uri), c.own) << c.uri;
}

TEST(PageBridge, PageUrlOfAWindowRoute) {
  // "index.html" and the empty route both mean the root. A leading slash is optional, and the
  // result has one slash after the host either way.
  EXPECT_EQ(page_url("index.html"), "tallowick://localhost/");
  EXPECT_EQ(page_url(""), "tallowick://localhost/");
  EXPECT_EQ(page_url("/chat-window"), "tallowick://localhost/chat-window");
  EXPECT_EQ(page_url("presentation"), "tallowick://localhost/presentation");
}

TEST(PageBridge, EventNames) {
  // The accepted names are made of ASCII letters, digits, '-', '_', '/' and ':'. Quotes, spaces,
  // line breaks and non-ASCII letters are refused.
  for (const char* ok : {"claude-text", "a", "tool/start", "ns:event_1", "A-Z_0-9"}) EXPECT_TRUE(valid_event_name(ok)) << ok;
  for (const char* bad : {"", "with space", "quote\"", "semi;colon", "ümlaut", "new\nline", "paren()"})
    EXPECT_FALSE(valid_event_name(bad)) << bad;
}

TEST(PageBridge, EventScriptEmbedsNameAndPayloadAsJson) {
  // The leading `window.__tw_event &&` makes the script do nothing on a page that has not defined
  // the function.
  EXPECT_EQ(event_script("claude-text", json{{"text", "a\"b</script>"}}),
            R"(window.__tw_event && window.__tw_event("claude-text", {"text":"a\"b</script>"}))");
  EXPECT_EQ(event_script("focus-chat-input", nullptr), R"(window.__tw_event && window.__tw_event("focus-chat-input", null))");
  // Invalid UTF-8 in a payload is replaced rather than thrown.
  EXPECT_NO_THROW(event_script("x", json(std::string("\xff\xfe"))));
}

TEST(PageBridge, ListenerBookTracksIdsPerEvent) {
  ListenerBook book;
  book.add("a", 1);
  book.add("a", 2);
  book.add("b", 3);
  // An event is listened to until its last id is gone: "a" holds 1 and 2, so it outlives the
  // removal of 1 but not that of 2.
  book.remove("a", 1);
  EXPECT_TRUE(book.listens("a"));
  book.remove("a", 2);
  EXPECT_FALSE(book.listens("a"));
  book.remove("a", 99);  // unknown ids are ignored
  EXPECT_TRUE(book.listens("b"));
  book.clear();
  EXPECT_FALSE(book.listens("b"));
}

TEST(PageBridge, PageCallMessages) {
  std::string error;
  auto call = parse_page_call(json{{"cmd", "get_current_version"}}, &error);
  ASSERT_TRUE(call);
  EXPECT_EQ(call->cmd, "get_current_version");
  // A call without args gets an empty object, not null.
  EXPECT_EQ(call->args, json::object());
  call = parse_page_call(json{{"cmd", "x"}, {"args", {{"k", 1}}}}, &error);
  ASSERT_TRUE(call);
  EXPECT_EQ(call->args, (json{{"k", 1}}));
  EXPECT_FALSE(call->answer_as_text);
  // Only a boolean true asks for the answer as JSON text.
  for (const auto& [text, as_text] : std::vector<std::pair<json, bool>>{{true, true}, {false, false}, {"ja", false}, {1, false}}) {
    call = parse_page_call(json{{"cmd", "x"}, {"text", text}}, &error);
    ASSERT_TRUE(call);
    EXPECT_EQ(call->answer_as_text, as_text) << text.dump();
  }
  // Likewise for fetching a large answer.
  EXPECT_FALSE(call->answer_by_fetch);
  for (const auto& [fetch, by_fetch] : std::vector<std::pair<json, bool>>{{true, true}, {false, false}, {"ja", false}}) {
    call = parse_page_call(json{{"cmd", "x"}, {"text", true}, {"fetch", fetch}}, &error);
    ASSERT_TRUE(call);
    EXPECT_EQ(call->answer_by_fetch, by_fetch) << fetch.dump();
  }
  // Refused are null, a bare string, a cmd that is not a string, and an object without cmd.
  for (const json& bad : {json(nullptr), json("get_current_version"), json{{"cmd", 1}}, json{{"args", {}}}}) {
    // Cleared so that a message from the previous case cannot satisfy the check below.
    error.clear();
    EXPECT_FALSE(parse_page_call(bad, &error)) << bad.dump();
    EXPECT_FALSE(error.empty());
  }
}

TEST(PageBridge, CallTextNestedTooDeepIsRefusedBeforeItIsBuilt) {
  std::string error;
  auto call = parse_page_call_text(R"({"cmd":"x","args":{"k":[1]}})", &error);
  ASSERT_TRUE(call);
  // The inner braces build an array, so this equals {"k":[1]}.
  EXPECT_EQ(call->args, (json{{"k", {1}}}));
  std::string deep = R"({"cmd":"search_past_messages","args":{"query":)" + std::string(100000, '[') +
                     std::string(100000, ']') + "}}";
  EXPECT_FALSE(parse_page_call_text(deep, &error));
  EXPECT_EQ(error, "Ungültiger Aufruf: JSON zu tief verschachtelt (mehr als 512 Ebenen)");
  EXPECT_FALSE(parse_page_call_text("{kaputt", &error));
  // Malformed text gets the general message about the expected shape, not the one about depth.
  EXPECT_EQ(error, "Ungültiger Aufruf: erwartet wird { cmd: Text, args: Objekt }");
}

}  // namespace
}  // namespace tw::shell
