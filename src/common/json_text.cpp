#include "common/json_text.hpp"

#include <cstdint>
#include <cstring>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/json.hpp"

namespace tw {

namespace {

// Objects with more keys than this find a repeated key through a set.
constexpr size_t kKeysScanned = 32;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether the 8 bytes at `p` are all ASCII that a string keeps as it is:
// none below 0x20, no quote, no backslash, none from 0x80 on.
bool plain_word(const char* p) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHighs = 0x8080808080808080ull;
  uint64_t x;
  std::memcpy(&x, p, 8);
  auto zero_byte = [&](uint64_t v) { return (v - kOnes) & ~v & kHighs; };
  uint64_t below_space = (x - 0x20 * kOnes) & ~x & kHighs;
  return ((x & kHighs) | below_space | zero_byte(x ^ ('"' * kOnes)) | zero_byte(x ^ ('\\' * kOnes))) == 0;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One pass over the text, writing as it reads. Every function answers false
// at the first thing it does not take; the caller then drops what was written.
class Pass {
 public:
  Pass(std::string_view text, std::string& out) : p_(text.data()), end_(text.data() + text.size()), out_(out) {}

  bool document() {
    space();
    if (p_ == end_ || *p_ != '{') return false;
    if (!object(1)) return false;
    space();
    return p_ == end_;
  }

 private:
  const char* p_;
  const char* end_;
  std::string& out_;

  void space() {
    while (p_ != end_ && is_space(*p_)) ++p_;
  }

  // `depth`: the nesting level of the array or object starting here (1 for
  // the document).
  bool value(size_t depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{': return object(depth);
      case '[': return array(depth);
      case '"': return string();
      case 't': return word("true");
      case 'f': return word("false");
      case 'n': return word("null");
      default: return (*p_ == '-' || is_digit(*p_)) && number();
    }
  }

  bool word(std::string_view w) {
    if (static_cast<size_t>(end_ - p_) < w.size() || std::memcmp(p_, w.data(), w.size()) != 0) return false;
    out_.append(w);
    p_ += w.size();
    return true;
  }

  bool object(size_t depth) {
    if (depth > kMaxJsonDepth) return false;
    ++p_;
    out_ += '{';
    space();
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      out_ += '}';
      return true;
    }
    // Where each key stands in `out_` (written as dump writes it, so two keys
    // are the same key exactly when their written forms are equal).
    std::vector<std::pair<size_t, size_t>> keys;
    std::unordered_set<std::string> many;
    for (;;) {
      space();
      if (p_ == end_ || *p_ != '"') return false;
      size_t at = out_.size();
      if (!string()) return false;
      size_t length = out_.size() - at;
      if (!many.empty()) {
        if (!many.insert(out_.substr(at, length)).second) return false;
      } else {
        for (auto [k, n] : keys)
          if (n == length && out_.compare(k, n, out_, at, length) == 0) return false;
        keys.emplace_back(at, length);
        if (keys.size() > kKeysScanned)
          for (auto [k, n] : keys) many.insert(out_.substr(k, n));
      }
      space();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      out_ += ':';
      space();
      if (!value(depth + 1)) return false;
      space();
      if (p_ == end_) return false;
      if (*p_ == '}') {
        ++p_;
        out_ += '}';
        return true;
      }
      if (*p_ != ',') return false;
      ++p_;
      out_ += ',';
    }
  }

  bool array(size_t depth) {
    if (depth > kMaxJsonDepth) return false;
    ++p_;
    out_ += '[';
    space();
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      out_ += ']';
      return true;
    }
    for (;;) {
      space();
      if (!value(depth + 1)) return false;
      space();
      if (p_ == end_) return false;
      if (*p_ == ']') {
        ++p_;
        out_ += ']';
        return true;
      }
      if (*p_ != ',') return false;
      ++p_;
      out_ += ',';
    }
  }

  // The bytes of one UTF-8 sequence starting at p_ (a lead byte from 0x80
  // on), as the reader takes them: well-formed, no surrogates, none past
  // U+10FFFF. 0 for a sequence it refuses.
  size_t utf8_length() const {
    auto at = [&](size_t i) -> int { return p_ + i < end_ ? static_cast<unsigned char>(p_[i]) : -1; };
    auto in = [&](size_t i, int lo, int hi) {
      int b = at(i);
      return b >= lo && b <= hi;
    };
    int lead = at(0);
    if (lead >= 0xC2 && lead <= 0xDF) return in(1, 0x80, 0xBF) ? 2 : 0;
    if (lead == 0xE0) return in(1, 0xA0, 0xBF) && in(2, 0x80, 0xBF) ? 3 : 0;
    if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF)
      return in(1, 0x80, 0xBF) && in(2, 0x80, 0xBF) ? 3 : 0;
    if (lead == 0xED) return in(1, 0x80, 0x9F) && in(2, 0x80, 0xBF) ? 3 : 0;
    if (lead == 0xF0) return in(1, 0x90, 0xBF) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
    if (lead >= 0xF1 && lead <= 0xF3) return in(1, 0x80, 0xBF) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
    if (lead == 0xF4) return in(1, 0x80, 0x8F) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
    return 0;
  }

  // Four hex digits after "\u" at p_ (p_ on the backslash); -1 when not.
  int escaped_unit() const {
    if (end_ - p_ < 6 || p_[0] != '\\' || p_[1] != 'u') return -1;
    int v = 0;
    for (int i = 2; i < 6; ++i) {
      int h = hex_value(p_[i]);
      if (h < 0) return -1;
      v = v * 16 + h;
    }
    return v;
  }

  // A code point given as \u escapes, written as dump writes it.
  void code_point(uint32_t cp) {
    static constexpr char kHex[] = "0123456789abcdef";
    switch (cp) {
      case 0x08: out_ += "\\b"; return;
      case 0x09: out_ += "\\t"; return;
      case 0x0A: out_ += "\\n"; return;
      case 0x0C: out_ += "\\f"; return;
      case 0x0D: out_ += "\\r"; return;
      case 0x22: out_ += "\\\""; return;
      case 0x5C: out_ += "\\\\"; return;
      default: break;
    }
    if (cp <= 0x1F) {
      char u[] = {'\\', 'u', '0', '0', kHex[cp >> 4], kHex[cp & 0xF]};
      out_.append(u, sizeof u);
    } else if (cp < 0x80) {
      out_ += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out_ += static_cast<char>(0xC0 | (cp >> 6));
      out_ += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out_ += static_cast<char>(0xE0 | (cp >> 12));
      out_ += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out_ += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out_ += static_cast<char>(0xF0 | (cp >> 18));
      out_ += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out_ += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out_ += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  bool string() {
    ++p_;
    out_ += '"';
    for (;;) {
      // A run of bytes that stay as they are.
      const char* run = p_;
      while (end_ - p_ >= 8 && plain_word(p_)) p_ += 8;
      while (p_ != end_) {
        auto b = static_cast<unsigned char>(*p_);
        if (b < 0x20 || b == '"' || b == '\\') break;
        if (b < 0x80) {
          ++p_;
          continue;
        }
        size_t n = utf8_length();
        if (n == 0) return false;
        p_ += n;
      }
      out_.append(run, p_ - run);
      if (p_ == end_) return false;
      char c = *p_;
      if (c == '"') {
        ++p_;
        out_ += '"';
        return true;
      }
      if (c != '\\' || end_ - p_ < 2) return false;  // a raw control character
      switch (p_[1]) {
        case '"': out_ += "\\\""; break;
        case '\\': out_ += "\\\\"; break;
        case '/': out_ += '/'; break;
        case 'b': out_ += "\\b"; break;
        case 'f': out_ += "\\f"; break;
        case 'n': out_ += "\\n"; break;
        case 'r': out_ += "\\r"; break;
        case 't': out_ += "\\t"; break;
        case 'u': {
          int unit = escaped_unit();
          if (unit < 0) return false;
          uint32_t cp = static_cast<uint32_t>(unit);
          if (unit >= 0xDC00 && unit <= 0xDFFF) return false;
          if (unit >= 0xD800 && unit <= 0xDBFF) {
            p_ += 6;
            int low = escaped_unit();
            if (low < 0xDC00 || low > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<uint32_t>(low) - 0xDC00);
          }
          code_point(cp);
          p_ += 6;
          continue;
        }
        default: return false;
      }
      p_ += 2;
    }
  }

  bool number() {
    const char* start = p_;
    if (*p_ == '-') ++p_;
    if (p_ == end_ || !is_digit(*p_)) return false;
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ != end_ && is_digit(*p_)) ++p_;
    }
    bool integer = true;
    if (p_ != end_ && *p_ == '.') {
      integer = false;
      ++p_;
      if (p_ == end_ || !is_digit(*p_)) return false;
      while (p_ != end_ && is_digit(*p_)) ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      integer = false;
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !is_digit(*p_)) return false;
      while (p_ != end_ && is_digit(*p_)) ++p_;
    }
    std::string_view token(start, p_ - start);
    size_t digits = token.size() - (token[0] == '-' ? 1 : 0);
    // An integer of up to 18 digits is read and written as it stands; -0
    // reads as the integer 0.
    if (integer && digits <= 18) {
      if (token == "-0")
        out_ += '0';
      else
        out_.append(token);
      return true;
    }
    // Others (a fraction, an exponent, a number past 64 bits) as the reader
    // takes them: rare, so its own reading of the token is used.
    try {
      out_ += json::parse(token).dump(-1, ' ', false, json::error_handler_t::replace);
    } catch (const json::exception&) {
      return false;
    }
    return true;
  }
};

}  // namespace

bool append_dumped_object(std::string& out, std::string_view text) {
  size_t mark = out.size();
  // The written form is about as long as the text.
  out.reserve(mark + text.size());
  if (Pass(text, out).document()) return true;
  out.resize(mark);
  return false;
}

}  // namespace tw
