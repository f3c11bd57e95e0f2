/*
 * Answers questions about characters and changes case on UTF-8 text, using ICU tables where ASCII
 * rules do not suffice. The scanning functions share one decoder, next, which moves a byte offset
 * past a character and turns bad input into U+FFFD, so their loops end on any bytes. Trimming and
 * cutting return views into the caller's text, which must outlive them; splitting and lowering
 * return copies.
 */
#include "common/unicode.hpp"

#include <unicode/uchar.h>
#include <unicode/ucasemap.h>
#include <unicode/utf8.h>

#include <memory>

#include "common/utf8.hpp"

namespace tw::unicode {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes the character at `i` (advancing it); U+FFFD for a bad sequence.
char32_t next(std::string_view s, size_t& i) {
  UChar32 c;
  int32_t pos = static_cast<int32_t>(i);
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), pos, static_cast<int32_t>(s.size()), c);
  i = static_cast<size_t>(pos);
  // U8_NEXT reports an ill-formed sequence as a negative value, having already moved the offset
  // forward.
  return c < 0 ? kReplacement : static_cast<char32_t>(c);
}

struct CaseMapCloser {
  void operator()(UCaseMap* m) const { ucasemap_close(m); }
};

}  // namespace

std::string to_lower(std::string_view utf8) {
  // Plain ASCII needs no table.
  bool ascii = true;
  for (char ch : utf8)
    if (static_cast<unsigned char>(ch) >= 0x80) {
      ascii = false;
      break;
    }
  if (ascii) {
    std::string out(utf8);
    for (auto& ch : out)
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    return out;
  }
  // Repaired first, so the text handed to ICU is valid, and so is the copy returned if ICU fails.
  std::string src = utf8_lossy(utf8);
  UErrorCode status = U_ZERO_ERROR;
  // One case map per thread, opened at the first non-ASCII text and closed when the thread ends.
  thread_local std::unique_ptr<UCaseMap, CaseMapCloser> map(ucasemap_open("", U_FOLD_CASE_DEFAULT, &status));
  // Spare room because lowering can lengthen the text: "İ" takes two bytes, its lower-case form
  // three.
  std::string out(src.size() + 16, '\0');
  status = U_ZERO_ERROR;
  int32_t n = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()), src.data(),
                                   static_cast<int32_t>(src.size()), &status);
  // On overflow ICU still reports the full length needed, so a second pass with exactly that size
  // has room. The status must be reset first, since ICU functions do nothing when handed a
  // failure.
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    out.assign(static_cast<size_t>(n), '\0');
    status = U_ZERO_ERROR;
    n = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()), src.data(),
                             static_cast<int32_t>(src.size()), &status);
  }
  if (U_FAILURE(status)) return src;
  out.resize(static_cast<size_t>(n));
  return out;
}

std::u32string code_points(std::string_view utf8) {
  std::u32string out;
  // The byte count is an upper bound, as each code point uses at least one byte.
  out.reserve(utf8.size());
  size_t i = 0;
  while (i < utf8.size()) {
    unsigned char b = static_cast<unsigned char>(utf8[i]);
    if (b < 0x80) {
      out.push_back(b);
      ++i;
    } else {
      out.push_back(next(utf8, i));
    }
  }
  return out;
}

bool is_white_space(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  return u_isUWhiteSpace(static_cast<UChar32>(c));
}

std::string_view trim(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t i = begin;
    if (!is_white_space(next(s, i))) break;
    begin = i;
  }
  size_t end = s.size();
  while (end > begin) {
    // Step back to the start of the last character.
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    size_t i = start;
    char32_t c = next(s, i);
    // Decoding forward from the found start must land exactly on the end; otherwise the tail is
    // not one whole character and trimming stops. "a" followed by C2 A0 steps back to C2, decodes
    // U+00A0 and drops both bytes.
    if (i != end || !is_white_space(c)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::vector<std::string> split_whitespace(std::string_view s) {
  std::vector<std::string> out;
  // word is the offset where the current word began, or npos between words, so a run of spaces
  // emits nothing.
  size_t i = 0, word = std::string_view::npos;
  while (i < s.size()) {
    size_t start = i;
    bool ws = is_white_space(next(s, i));
    if (ws) {
      if (word != std::string_view::npos) out.emplace_back(s.substr(word, start - word));
      word = std::string_view::npos;
    } else if (word == std::string_view::npos) {
      word = start;
    }
  }
  if (word != std::string_view::npos) out.emplace_back(s.substr(word));
  return out;
}

bool is_numeric(char32_t c) {
  auto t = u_charType(static_cast<UChar32>(c));
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

bool is_alphanumeric(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  // Alphabetic does not cover digits or signs such as "½"; the numeric test adds them.
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) || is_numeric(c);
}

std::string_view cut_after(std::string_view s, size_t at) {
  // In "äb" a cut at 1 falls inside "ä" and moves forward to 2, giving "ä".
  if (s.size() <= at) return s;
  size_t n = at;
  while (n < s.size() && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) ++n;
  return s.substr(0, n);
}

}  // namespace tw::unicode
