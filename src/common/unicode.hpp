#pragma once
// Unicode case mapping and character classes (ICU, root locale), and cuts of
// UTF-8 text at character boundaries.
#include <string>
#include <string_view>

namespace tw::unicode {

// The full lower-case mapping of every character ("Ä" → "ä", "İ" → "i̇").
// Invalid sequences are replaced by U+FFFD.
std::string to_lower(std::string_view s);

// Letters and numeric characters of any script (ASCII digits included).
bool is_alphanumeric(char32_t c);
// Numeric characters only (decimal digits, letter numbers, other numbers).
bool is_numeric(char32_t c);

// Calls f(code point, byte offset, byte length) for each character of valid
// UTF-8 text; an invalid byte is passed as U+FFFD of length 1.
template <typename F>
void for_each_char(std::string_view s, F&& f);

// The longest beginning of at most `max` bytes that ends on a character boundary.
std::string_view cut_bytes(std::string_view s, size_t max);
// The beginning up to the first character boundary at or after byte `at`
// (the whole text when it is not longer).
std::string_view cut_after(std::string_view s, size_t at);

// ---------------------------------------------------------------------------

namespace detail {
// Length of the sequence starting at s[i] and its code point; 1 and U+FFFD
// for a byte that starts no valid sequence.
size_t decode(std::string_view s, size_t i, char32_t& cp);
}  // namespace detail

template <typename F>
void for_each_char(std::string_view s, F&& f) {
  size_t i = 0;
  while (i < s.size()) {
    char32_t cp;
    size_t len = detail::decode(s, i, cp);
    f(cp, i, len);
    i += len;
  }
}

}  // namespace tw::unicode
