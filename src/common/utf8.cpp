/*
 * Checks, decodes, cuts and repairs UTF-8 byte by byte without any tables or state. valid_utf8
 * reads a whole text and reports where it breaks; utf8_lossy calls it repeatedly, copying each
 * good stretch and skipping the bad part after it. The functions that look at a single position
 * need i to lie inside the text, since they read s[i] unchecked.
 */
#include "common/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace tw {

bool valid_utf8(std::string_view s, size_t* bad_offset) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size(), i = 0;
  while (i < n) {
    // Runs of ASCII, eight bytes at a time.
    while (i + 8 <= n) {
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      // A set top bit in any of the eight bytes means non-ASCII, which the code below handles
      // singly.
      if (w & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= n) break;
    unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp;
    // C0 and C1 could only begin overlong forms, and 80 to BF only continue a character, so they
    // all reach the failing branch.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      if (bad_offset) *bad_offset = i;
      return false;
    }
    if (i + len > n) {
      if (bad_offset) *bad_offset = i;
      return false;
    }
    for (size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) {
        if (bad_offset) *bad_offset = i;
        return false;
      }
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    // Rejects values that their length does not allow: E0 80 80 decodes to 0, below 0x800, and ED
    // A0 80 to the surrogate 0xD800.
    if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
      if (bad_offset) *bad_offset = i;
      return false;
    }
    i += len;
  }
  return true;
}

size_t utf8_sequence(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    // Narrowing the second byte's range rules out overlong forms, surrogates and values above
    // U+10FFFF without computing the code point.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return 0;
    unsigned char x = b(i + k);
    if (k == 1 ? (x < lo || x > hi) : (x < 0x80 || x > 0xBF)) return 0;
  }
  return need + 1;
}

uint32_t utf8_decode(std::string_view s, size_t i, size_t& len) {
  auto c = static_cast<unsigned char>(s[i]);
  len = utf8_sequence(s, i);
  if (len <= 1) {
    len = 1;
    return c;
  }
  // The shift leaves the lead byte's payload bits: length 2 gives the mask 0x1F. C3 A9 becomes 3
  // << 6 | 0x29 = 0xE9.
  uint32_t cp = c & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return cp;
}

size_t utf8_floor(std::string_view s, size_t limit) {
  if (limit >= s.size()) return s.size();
  // s[limit] is the first byte left out; if it continues a character, the cut moves back before
  // that character.
  size_t i = limit;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}

std::string_view utf8_prefix(std::string_view s, size_t max) { return s.substr(0, utf8_floor(s, max)); }

namespace {

// Bytes of the longest start of a sequence at s[i] that could still be valid
// (at least 1): they are replaced by one U+FFFD together.
size_t invalid_prefix(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t need = (c >= 0xC2 && c <= 0xDF) ? 1 : (c >= 0xE0 && c <= 0xEF) ? 2 : (c >= 0xF0 && c <= 0xF4) ? 3 : 0;
  unsigned char lo = c == 0xE0 ? 0xA0 : c == 0xF0 ? 0x90 : 0x80;
  unsigned char hi = c == 0xED ? 0x9F : c == 0xF4 ? 0x8F : 0xBF;
  size_t k = 1;
  for (; k <= need && i + k < s.size(); ++k) {
    unsigned char x = static_cast<unsigned char>(s[i + k]);
    if (k == 1 ? (x < lo || x > hi) : (x < 0x80 || x > 0xBF)) break;
  }
  return k;
}

}  // namespace

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t bad = 0;
    if (valid_utf8(s.substr(i), &bad)) {
      out.append(s.substr(i));
      break;
    }
    out.append(s.substr(i, bad));
    out.append("\xEF\xBF\xBD");
    // For E2 82 41 the bad part is E2 82: one U+FFFD is written and reading resumes at 41. At
    // least one byte is skipped, so the loop always advances.
    i += bad + invalid_prefix(s, i + bad);
  }
  return out;
}

size_t incomplete_utf8_tail(std::string_view s) {
  for (size_t back = 1; back <= 3 && back <= s.size(); ++back) {
    unsigned char c = static_cast<unsigned char>(s[s.size() - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    // A text ending in E2 82 finds the lead byte at back = 2 with length 3, so 2 bytes are held
    // back; once AC follows, back is 3 and the answer 0.
    return len > back ? back : 0;
  }
  // Reached for an empty text or when only continuation bytes were seen, as after a complete
  // four-byte character.
  return 0;
}

}  // namespace tw
