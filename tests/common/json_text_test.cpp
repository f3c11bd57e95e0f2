// Stored JSON passed on as text: written exactly as the value read from it
// is dumped, or left to the reader.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "common/json_read.hpp"
#include "common/json_text.hpp"

using tw::json;

namespace {

// The -1 asks for no line breaks or indentation, false leaves characters beyond ASCII unescaped,
// and `replace` writes a replacement character for broken UTF-8 where the default would throw.
std::string dumped(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

// What the reader makes of the text, as the answer held it: the object's
// dump, or nothing when it is not one readable object.
std::optional<std::string> through_reader(std::string_view text) {
  auto read = tw::read_json(text);
  // Readable text such as [1,2] or 42 counts as nothing too, because the pass takes objects.
  if (!read.value || !read.value->is_object()) return std::nullopt;
  return dumped(*read.value);
}

// Checks the pass against the reader: taken, it writes what the reader's
// value dumps to; refused, it leaves `out` as it was.
void agrees(std::string_view text, bool taken) {
  SCOPED_TRACE(std::string(text.substr(0, 200)));
  // The filled string shows two things at once: a taken text is appended behind what was there,
  // and a refused one leaves no half-written piece.
  std::string out = "vorher";
  bool ok = tw::append_dumped_object(out, text);
  // A wrong answer does not end the check: what the pass did with `out` is still compared below.
  EXPECT_EQ(ok, taken);
  if (ok) {
    auto want = through_reader(text);
    // ASSERT returns from the function, so *want is not touched when the reader got nothing from
    // the text.
    ASSERT_TRUE(want.has_value());
    EXPECT_EQ(out, "vorher" + *want);
  } else {
    EXPECT_EQ(out, "vorher");
  }
}

TEST(JsonText, ObjectsAreWrittenAsTheirValueDumps) {
  const char* taken[] = {
      R"({})",
      R"(  { }  )",
      "{\"a\" :\t1 ,\r\n \"b\": [ ] , \"c\":{ }}",
      R"({"z":1,"a":2,"m":{"y":true,"b":false,"n":null}})",
      R"({"parts": [{"type": "text", "content": "ge\u00e4ndert \u20ac \ud83d\ude00"}]})",
      R"({"e":"\"\\\/\b\f\n\r\t","c":"\u0000\u0001\u001F\u001f\u007f\u0020\u0041"})",
      R"({"u":"\u00C4\u00e4\uFFFF\uDBFF\uDFFF"})",
      "{\"raw\":\"Grüße € 😀 \x7f\"}",
      R"({"n":[0,-0,1,-1,123456789012345678,-123456789012345678,1234567890123456789,-9223372036854775808]})",
      R"({"n":[18446744073709551615,18446744073709551616,-9223372036854775809,99999999999999999999999]})",
      R"({"f":[0.0,-0.0,1.0,1.5,-2.25,1e3,1E3,1e+3,1e-3,2.5E-300,0.1,3.141592653589793238462643]})",
      R"({"f":[1.7976931348623157e308,5e-324,123.456e7,1.00000000000000000001]})",
      R"({"":"","k\u0000":"\u0000"})",
      R"({"a":"x","A":"x","a ":"x","\u0061b":"x"})",
  };
  for (auto* t : taken) agrees(t, true);
}

TEST(JsonText, WhatIsNotOneReadableObjectIsRefusedAndWhatTheReaderTakesOtherwiseIsLeftToIt) {
  // The pass refuses each of these texts, for one of two reasons that `reader_takes` tells apart:
  // the text holds no readable object, or it does and the pass leaves it to the reader.
  struct Case {
    std::string text;
    bool reader_takes;  // the reader makes an object of it
  };
  // The byte cases are forms that UTF-8 forbids: c0 af and e0 80 af are overlong, ed a0 80 encodes
  // a surrogate, f4 90 80 80 is 0x110000, one past the last code point, and c3 lacks its second
  // byte. A repeated key keeps its last value in the dump, so writing members in the order they
  // are read would leave one too many. The text with the zero byte is given its length, 13, or the
  // string would end at that byte.
  const Case cases[] = {
      {"", false},
      {"   ", false},
      {"{kaputt", false},
      {R"({"a":1)", false},
      {R"({"a":1,})", false},
      {R"({"a" 1})", false},
      {R"({,"a":1})", false},
      {R"({"a":[1,]})", false},
      {R"({"a":01})", false},
      {R"({"a":1.})", false},
      {R"({"a":.5})", false},
      {R"({"a":1e})", false},
      {R"({"a":-})", false},
      {R"({"a":+1})", false},
      {R"({"a":1e400})", false},
      {R"({"a":[-1e400]})", false},
      {R"({"a":tru})", false},
      {R"({"a":True})", false},
      {R"({"a":"\x"})", false},
      {R"({"a":"\u12"})", false},
      {R"({"a":"\ud800"})", false},
      {R"({"a":"\ud800\u0041"})", false},
      {R"({"a":"\udc00"})", false},
      {"{\"a\":\"zeile\nzwei\"}", false},
      {"{\"a\":\"\t\"}", false},
      {"{\"a\":\"\xff\"}", false},
      {"{\"a\":\"\xc3\"}", false},
      {"{\"a\":\"\xc0\xaf\"}", false},
      {"{\"a\":\"\xed\xa0\x80\"}", false},
      {"{\"a\":\"\xf4\x90\x80\x80\"}", false},
      {"{\"a\":\"\xe0\x80\xaf\"}", false},
      {R"({"a":1} {"b":2})", false},
      {R"({"a":1}x)", false},
      {"[1,2]", false},
      {R"("text")", false},
      {"42", false},
      {"null", false},
      {std::string(600, '[') + std::string(600, ']'), false},
      {"{\"a\":" + std::string(600, '[') + std::string(600, ']') + "}", false},
      // Read, but not taken here: the reader's value decides.
      {R"({"a":1,"b":2,"a":3})", true},
      {R"({"k":"x","\u006b":"y"})", true},
      {R"({"o":{"a":{},"a":[]}})", true},
      {"\xef\xbb\xbf{\"a\":1}", true},
      {std::string("{\"a\":1}\0 Rest", 13), true},  // the reader ends at a zero byte
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 80));
    agrees(c.text, false);
    EXPECT_EQ(through_reader(c.text).has_value(), c.reader_takes);
  }
  // Nested as deep as the reader allows, and one deeper.
  const size_t deepest = tw::kMaxJsonDepth;
  // {"k":{"k":…{}…}}: `deepest` objects in all.
  std::string deep;
  // The innermost {} is a level too, so the loop adds one fewer: for 3 the text is {"k":{"k":{}}}.
  for (size_t i = 1; i < deepest; ++i) deep += "{\"k\":";
  deep += "{}" + std::string(deepest - 1, '}');
  agrees(deep, true);
  agrees("{\"k\":" + deep + "}", false);
}

TEST(JsonText, ARepeatedKeyIsFoundAmongManyKeys) {
  std::string text = "{";
  // The text stays open and ends in a comma, so the checks below can add a last member and the
  // closing brace.
  for (int i = 0; i < 100; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  agrees(text + "\"k99\":1}", false);
  agrees(text + "\"k\\u0039\\u0039\":1}", false);
  agrees(text + "\"k100\":1}", true);
}

// Random documents written the way other writers write them: spaced, keys
// in any order, any character escaped or not, numbers of every form.
class Writer {
 public:
  // The generator repeats its sequence for the same seed, so a failing document comes back on the
  // next run with the same standard library.
  explicit Writer(unsigned seed) : rng_(seed) {}

  std::string document() {
    std::string out;
    object(out, 0);
    return out;
  }

 private:
  std::mt19937 rng_;

  // Gives 0 to n - 1 and needs n of at least 1, as an empty range is not allowed for the
  // distribution.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  void space(std::string& out) {
    // The empty text is listed three times, so three gaps in seven stay closed on average. The 7
    // has to follow the length of this list.
    static const char* kSpaces[] = {"", "", "", " ", "\n  ", "\t", "\r\n"};
    out += kSpaces[pick(7)];
  }

  void code_point(std::string& out, uint32_t cp) {
    // Control characters, quotes and backslashes may not stand raw in a JSON string; other
    // characters are escaped one time in four. 0x7F may stay raw.
    bool escape = cp < 0x20 || cp == '"' || cp == '\\' || pick(4) == 0;
    if (!escape) {
      if (cp < 0x80) {
        out += static_cast<char>(cp);
      } else {
        // UTF-8 by hand: the first byte holds the length mark and the top bits, the following ones
        // six bits each. 0xE4 becomes C3 A4, and 0x20AC becomes E2 82 AC.
        if (cp < 0x800) {
          out += static_cast<char>(0xC0 | (cp >> 6));
          out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
          out += static_cast<char>(0xE0 | (cp >> 12));
          out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
          out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
          out += static_cast<char>(0xF0 | (cp >> 18));
          out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
          out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
          out += static_cast<char>(0x80 | (cp & 0x3F));
        }
      }
      return;
    }
    const char* shorts = nullptr;
    switch (cp) {
      case '"': shorts = "\\\""; break;
      case '\\': shorts = "\\\\"; break;
      case '/': shorts = "\\/"; break;
      case '\b': shorts = "\\b"; break;
      case '\f': shorts = "\\f"; break;
      case '\n': shorts = "\\n"; break;
      case '\r': shorts = "\\r"; break;
      case '\t': shorts = "\\t"; break;
      default: break;
    }
    if (shorts && pick(2) == 0) {
      out += shorts;
      return;
    }
    auto unit = [&](uint32_t u) {
      static const char* kUpper = "0123456789ABCDEF";
      static const char* kLower = "0123456789abcdef";
      const char* hex = pick(2) ? kUpper : kLower;
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += hex[(u >> shift) & 0xF];
    };
    if (cp >= 0x10000) {
      unit(0xD800 + ((cp - 0x10000) >> 10));
      unit(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      unit(cp);
    }
  }

  void string(std::string& out) {
    // Holds the values on both sides of the UTF-8 length steps, such as 0x7FF and 0x800. No
    // surrogate is listed, since code_point() would write it raw as invalid UTF-8.
    static const uint32_t kChars[] = {'a', 'Z', ' ', '/', '"', '\\', '\b', '\f', '\n', '\r', '\t', 0, 1, 0x1F,
                                      0x7F, 0xE4, 0xDF, 0x20AC, 0xFFFD, 0xFFFF, 0x1F600, 0x10FFFF, 0x800, 0x7FF};
    out += '"';
    int n = pick(12);
    for (int i = 0; i < n; ++i) code_point(out, kChars[pick(sizeof kChars / sizeof kChars[0])]);
    out += '"';
  }

  void number(std::string& out) {
    // These stay within the range of a double. A number like 1e400 would be refused and break the
    // rule that the documents here are taken.
    static const char* kNumbers[] = {"0", "-0", "7", "-12", "123456789012345678", "1234567890123456789",
                                     "18446744073709551616", "-9223372036854775808", "0.5", "-0.0", "1e5",
                                     "2.5E-3", "1.0", "6.02214076e23", "0.30000000000000004"};
    out += kNumbers[pick(sizeof kNumbers / sizeof kNumbers[0])];
  }

  void value(std::string& out, int depth) {
    // Kinds 5 and 6 open a container, so below depth 5 only plain values are drawn. That ends the
    // recursion: containers reach depth 6 at most, seven levels with the root.
    int kind = pick(depth > 5 ? 5 : 7);
    switch (kind) {
      case 0: string(out); break;
      case 1: number(out); break;
      case 2: out += "true"; break;
      case 3: out += "false"; break;
      case 4: out += "null"; break;
      case 5: object(out, depth + 1); break;
      default: array(out, depth + 1); break;
    }
  }

  void object(std::string& out, int depth) {
    out += '{';
    int n = pick(6);
    for (int i = 0; i < n; ++i) {
      if (i) out += ',';
      space(out);
      // Distinct keys, however written.
      out += "\"k" + std::to_string(i);
      // The tail comes with both quotes, and substr(1) drops the opening one because the key is
      // already open. `i` stays a single digit here, so the keys differ in their second character
      // whatever the tail holds.
      std::string tail;
      string(tail);
      out += tail.substr(1);
      space(out);
      out += ':';
      space(out);
      value(out, depth);
      space(out);
    }
    out += '}';
  }

  void array(std::string& out, int depth) {
    out += '[';
    int n = pick(5);
    for (int i = 0; i < n; ++i) {
      if (i) out += ',';
      space(out);
      value(out, depth);
      space(out);
    }
    out += ']';
  }
};

TEST(JsonText, DocumentsOfOtherWritersAreWrittenAsTheirValueDumps) {
  // The seed is fixed so that each run checks the same documents.
  Writer w(20240611);
  for (int i = 0; i < 3000; ++i) agrees(w.document(), true);
}

}  // namespace
