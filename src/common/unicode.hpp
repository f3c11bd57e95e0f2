#pragma once
// Unicode text rules that do not depend on the machine's locale: full
// lower-case mapping, the White_Space, alphanumeric and numeric character
// classes (ICU, root locale), and a cut of UTF-8 text after a character
// boundary (utf8.hpp has the cut before one).
#include <string>
#include <string_view>
#include <vector>

#include "common/utf8.hpp"

namespace tw::unicode {

// Full lower-case mapping of UTF-8 text ("ẞ" → "ß", "İ" → "i̇"). Ill-formed
// sequences come back as U+FFFD.
std::string to_lower(std::string_view text);

// Splits at runs of Unicode white space; leading and trailing white space
// gives no empty words.
std::vector<std::string> split_whitespace(std::string_view text);

// Letters and numeric characters of any script (ASCII digits included).
bool is_alphanumeric(char32_t c);
// Numeric characters only (decimal digits, letter numbers, other numbers).
bool is_numeric(char32_t c);

// Calls f(code point, byte offset, byte length) for each character (as
// utf8_decode reads them).
template <typename F>
void for_each_char(std::string_view s, F&& f) {
  size_t i = 0;
  while (i < s.size()) {
    size_t len = 1;
    char32_t cp = utf8_decode(s, i, len);
    f(cp, i, len);
    i += len;
  }
}

// The beginning up to the first character boundary at or after byte `at`
// (the whole text when it is not longer).
std::string_view cut_after(std::string_view s, size_t at);

}  // namespace tw::unicode
