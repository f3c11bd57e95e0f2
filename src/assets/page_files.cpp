#include "assets/page_files.hpp"

#include <brotli/decode.h>
#include <fmt/core.h>

#include "assets/page_table.hpp"

namespace tw::assets {

namespace {

const detail::PageEntry* find(std::string_view key) {
  uint32_t i = phash::candidate(detail::kPageLayout, key);
  if (i == phash::kEmpty || i >= detail::kPageEntryCount) return nullptr;
  const auto& e = detail::kPageEntries[i];
  return e.key == key ? &e : nullptr;
}

bool decompress(const detail::PageEntry& e, std::string& out) {
  out.assign(e.raw_size, '\0');
  size_t size = e.raw_size;
  auto r = BrotliDecoderDecompress(e.size, e.data, &size, reinterpret_cast<uint8_t*>(out.data()));
  return r == BROTLI_DECODER_RESULT_SUCCESS && size == e.raw_size;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not one.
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

std::string percent_decode(std::string_view s) {
  std::string bytes;
  bytes.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    int h, l;
    if (s[i] == '%' && i + 2 < s.size() && (h = hex_value(s[i + 1])) >= 0 && (l = hex_value(s[i + 2])) >= 0) {
      bytes += static_cast<char>(h * 16 + l);
      i += 2;
    } else {
      bytes += s[i];
    }
  }
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    if (size_t n = utf8_sequence(bytes, i)) {
      out.append(bytes, i, n);
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      i += invalid_prefix(bytes, i);
    }
  }
  return out;
}

std::string_view content_type_for(std::string_view path) {
  auto ends = [&](std::string_view ext) { return path.ends_with(ext); };
  if (ends(".html")) return "text/html";
  if (ends(".js")) return "text/javascript";
  if (ends(".css")) return "text/css";
  if (ends(".json")) return "application/json";
  return "application/octet-stream";
}

std::string requested_name(std::string_view request_path) {
  std::string_view p = request_path;
  if (size_t cut = p.find_first_of("?#"); cut != std::string_view::npos) p = p.substr(0, cut);
  if (p.ends_with('/')) p.remove_suffix(1);
  std::string path = percent_decode(p);
  if (path.empty()) {
    path = "index.html";
  } else if (path.front() == '/') {
    path.erase(0, 1);
  }
  return path;
}

Served serve(std::string_view request_path) {
  std::string path = requested_name(request_path);

  const detail::PageEntry* hit = nullptr;
  for (auto key : {"/" + path, "/" + path + ".html", "/" + path + "/index.html", std::string("/index.html")}) {
    if ((hit = find(key))) break;
  }
  Served s;
  if (!hit) {
    s.error = fmt::format("asset not found: {}", path);
    return s;
  }
  if (!decompress(*hit, s.body)) {
    s.body.clear();
    s.error = fmt::format("Seitendatei beschädigt: {}", hit->key);
    return s;
  }
  s.found = true;
  s.content_type = content_type_for(hit->key);
  return s;
}

std::string_view content_security_policy() { return detail::kContentSecurityPolicy; }

std::optional<std::string> lookup(std::string_view key) {
  const detail::PageEntry* e = find(key);
  if (!e) return std::nullopt;
  std::string out;
  if (!decompress(*e, out)) return std::nullopt;
  return out;
}

std::vector<std::string_view> keys() {
  std::vector<std::string_view> out;
  for (size_t i = 0; i < detail::kPageEntryCount; ++i) out.push_back(detail::kPageEntries[i].key);
  return out;
}

}  // namespace tw::assets
