/*
 * Feeds texts to the JSON reader and compares the values it builds with those of the library's own
 * parser, then checks what it refuses. A refusal is a JsonError that carries a kind, a line, a
 * column and a German message. The helpers nested() and kind_of() supply the deep texts and turn a
 * thrown error into a value to compare. The tests hold the messages character for character, so a
 * new wording in the reader has to be followed here.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "../fixtures/german_locale.hpp"
#include "common/args.hpp"
#include "common/json.hpp"

using tw::json;
using tw::JsonError;

namespace {

// Wraps a single 0 in `depth` containers: depth 2 gives [[0]] or {"a":{"a":0}}.
std::string nested(size_t depth, bool objects) {
  std::string s;
  // An object level takes five characters to open and one to close, so the text fits without
  // growing.
  s.reserve(depth * 6 + 2);
  for (size_t i = 0; i < depth; ++i) s += objects ? "{\"a\":" : "[";
  s += "0";
  for (size_t i = 0; i < depth; ++i) s += objects ? "}" : "]";
  return s;
}

// Accepted text is recorded as a failure, and Syntax is then returned just to have a value.
// Exceptions of other types pass through to the test.
JsonError::Kind kind_of(const std::string& text) {
  try {
    tw::parse_json(text);
  } catch (const JsonError& e) {
    return e.kind();
  }
  ADD_FAILURE() << "accepted: " << text.substr(0, 40);
  return JsonError::Kind::Syntax;
}

}  // namespace

TEST(Json, BuildsTheSameValueAsTheLibraryParser) {
  // Strings are moved out of the reader's buffer: every one must keep its own text.
  std::string text = R"({"b":[1,-2,3.5,1e3,18446744073709551615,true,false,null,"",
    "zwei","\u00e4\n\"x\"",[],{}],"a":{"k":"v","k2":["tief",{"x":[[["y"]]]}]},
    "dup":1,"z":"Grüße 𝄞","dup":2})";
  json ours = tw::parse_json(text);
  EXPECT_EQ(ours, json::parse(text));
  EXPECT_EQ(ours.dump(), json::parse(text).dump()) << "key order and values";
  EXPECT_EQ(ours["dup"], 2) << "a repeated key keeps its last value";
  EXPECT_EQ(tw::parse_json_sorted(text), tw::sorted_json::parse(text));
  // "b" comes first in the text, so "a" in front shows that this reader orders by key.
  EXPECT_EQ(tw::parse_json_sorted(text).begin().key(), "a");
  EXPECT_EQ(tw::parse_json(" 7 "), 7);
}

TEST(Json, KeysAreSeenWithTheirDepth) {
  std::vector<std::pair<size_t, std::string>> seen;
  tw::parse_json(R"({"a":{"b":[{"c":1}]},"a":2})",
                 [&](size_t depth, const std::string& key) { seen.emplace_back(depth, key); });
  // Arrays count as levels too: "c" sits in the root object, the object of "a", the array of "b"
  // and one more object, which makes 4. The second "a" is reported again although it repeats a
  // key.
  EXPECT_EQ(seen, (std::vector<std::pair<size_t, std::string>>{{1, "a"}, {2, "b"}, {4, "c"}, {1, "a"}}));
}

TEST(Json, NestingIsBoundedWhileParsing) {
  // The bound is inclusive: exactly kMaxJsonDepth levels pass, one more is refused.
  EXPECT_NO_THROW(tw::parse_json(nested(tw::kMaxJsonDepth, false)));
  EXPECT_NO_THROW(tw::parse_json(nested(tw::kMaxJsonDepth, true)));
  EXPECT_EQ(kind_of(nested(tw::kMaxJsonDepth + 1, false)), JsonError::Kind::TooDeep);
  EXPECT_EQ(kind_of(nested(tw::kMaxJsonDepth + 1, true)), JsonError::Kind::TooDeep);
  // Brackets inside text are not nesting.
  std::string in_text = "[\"" + std::string(100000, '[') + "\"]";
  EXPECT_EQ(tw::parse_json(in_text)[0].get_ref<const std::string&>().size(), 100000u);

  // Far deeper than a thread's stack would survive once built: refused early
  // and quickly, also when the text never closes.
  auto start = std::chrono::steady_clock::now();
  // The third text is also an unfinished document. TooDeep instead of a syntax error shows that
  // the depth is checked before the end is reached.
  for (auto& text : {nested(100000, false), nested(100000, true), std::string(10'000'000, '[')}) {
    try {
      tw::parse_json(text);
      ADD_FAILURE() << "accepted";
    } catch (const JsonError& e) {
      EXPECT_EQ(e.kind(), JsonError::Kind::TooDeep);
      EXPECT_STREQ(e.what(), "JSON zu tief verschachtelt (mehr als 512 Ebenen)");
    }
    EXPECT_THROW(tw::parse_json_sorted(text), JsonError);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(Json, SyntaxErrorsNameLineAndColumnButNeverTheText) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Lines and columns count from 1. An early end is placed one past the last character:
  // `{"pw":"geheim` has 13 characters and gives column 14. A number out of range is placed at its
  // last digit, column 8 in `[1e99999]`.
  for (auto& c : std::vector<Case>{
           {"{geheim", "Syntaxfehler in Zeile 1, Spalte 2"},
           {"{\n  \"token\": sk-geheim-123\n}", "Syntaxfehler in Zeile 2, Spalte 12"},
           {"{\"k\": \"ä\", geheim}", "Syntaxfehler in Zeile 1, Spalte 12"},  // columns count characters
           {"{\"a\":1} geheim", "Syntaxfehler in Zeile 1, Spalte 9"},
           {"[\"geheim\u0001\"]", "Syntaxfehler in Zeile 1, Spalte 9"},
           {"{\"pw\":\"geheim", "JSON endet unerwartet in Zeile 1, Spalte 14"},
           {"", "JSON endet unerwartet in Zeile 1, Spalte 1"},
           {"[1,\n2,\n", "JSON endet unerwartet in Zeile 3, Spalte 1"},
           {"[1e99999]", "Zahl außerhalb des Wertebereichs in Zeile 1, Spalte 8"},
       }) {
    try {
      tw::parse_json(c.text);
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const JsonError& e) {
      EXPECT_EQ(e.kind(), JsonError::Kind::Syntax);
      // The whole message is compared, so a piece of the input slipping into it would fail the
      // test.
      EXPECT_EQ(e.what(), c.error) << c.text;
    }
  }
  try {
    tw::parse_json("{\n\n   x");
  } catch (const JsonError& e) {
    EXPECT_EQ(e.line(), 3u);
    EXPECT_EQ(e.column(), 4u);
  }
}

// GTK sets the user's locale at start, and de_DE writes 33,5 where C writes
// 33.5: numbers read from JSON, written into it and printed by fmt keep the
// C form all the same.
TEST(Json, NumbersKeepTheirFormUnderAGermanLocale) {
  twtest::GermanLocale german;
  // The test stops here without the locale, because under the C locale the checks below would
  // prove nothing.
  ASSERT_TRUE(german.ok()) << german.error();
  auto v = tw::parse_json(R"({"a":33.5,"b":-2.5e-4,"c":1e300,"d":[0.1]})");
  // A conversion that follows the locale would stop at the point and yield 33.
  EXPECT_EQ(v["a"].get<double>(), 33.5);
  EXPECT_EQ(v["b"].get<double>(), -2.5e-4);
  EXPECT_EQ(v["c"].get<double>(), 1e300);
  // The dump has its own number form, so -2.5e-4 comes back as -0.00025 and 1e300 as 1e+300.
  EXPECT_EQ(v.dump(), R"({"a":33.5,"b":-0.00025,"c":1e+300,"d":[0.1]})");
  EXPECT_EQ(tw::parse_json_sorted("[2.5]").dump(), "[2.5]");
  EXPECT_EQ(fmt::format("{} {:.1f}", 2.5, 1.5), "2.5 1.5");
  EXPECT_EQ(tw::describe_json(json(0.5)), "floating point `0.5`");
}
