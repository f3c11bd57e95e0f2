/*
 * Turns a request path into a page file: the path is reduced to a name, up to four keys made from
 * it are tried in the table, and the hit is unpacked into a new string. lookup skips the name
 * handling and the fallbacks and needs the exact key.
 */
#include "assets/page_files.hpp"

#include <brotli/decode.h>
#include <fmt/core.h>

#include "assets/page_table.hpp"
#include "common/utf8.hpp"

namespace tw::assets {

namespace {

const detail::PageEntry* find(std::string_view key) {
  uint32_t i = phash::candidate(detail::kPageLayout, key);
  if (i == phash::kEmpty || i >= detail::kPageEntryCount) return nullptr;
  const auto& e = detail::kPageEntries[i];
  return e.key == key ? &e : nullptr;
}

// Succeeds only when the stream unpacks to exactly raw_size bytes. After a failure `out` still has
// its full length, which is why serve clears the body.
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

}  // namespace

std::string percent_decode(std::string_view s) {
  std::string bytes;
  bytes.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    int h, l;
    // Both digits must lie inside the text: in "%41", i + 2 is 2 and the size 3, giving 4 * 16 + 1
    // = 65, an "A". A cut-off or non-hex escape such as "%4" stays as written.
    if (s[i] == '%' && i + 2 < s.size() && (h = hex_value(s[i + 1])) >= 0 && (l = hex_value(s[i + 2])) >= 0) {
      bytes += static_cast<char>(h * 16 + l);
      i += 2;
    } else {
      bytes += s[i];
    }
  }
  return utf8_lossy(bytes);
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
  // Cut before decoding, so an encoded "%3F" stays part of the name instead of starting a query.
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
  // For "chat" the keys are "/chat", "/chat.html", "/chat/index.html" and "/index.html", and the
  // first hit wins.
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
  // Taken from the key that matched: a route answered with the entry document has no extension of
  // its own.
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
