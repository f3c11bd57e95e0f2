/*
 * Walks a gzip-compressed tar archive from front to back without unpacking it. Each round of the
 * main loop reads one 512-byte header and checks its sum. Headers that only carry a long name,
 * link target or size for the next member are collected; a real member is then judged by its
 * effective name, type and link target, and its data is skipped. The first objection ends the walk
 * and is returned as text.
 */
#include "update/tar_check.hpp"

#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <vector>

namespace tw::update {

namespace {

constexpr size_t kBlock = 512;
constexpr uint64_t kMaxMetaSize = 1024 * 1024;  // long names and pax records

// Owns the gzip stream; the destructor closes it on each of the many early returns.
struct Gz {
  gzFile f;
  explicit Gz(const char* path) : f(gzopen(path, "rb")) {}
  ~Gz() {
    if (f) gzclose(f);
  }
  // Exactly n bytes, or false.
  bool read(void* buf, size_t n) {
    auto* p = static_cast<char*>(buf);
    while (n > 0) {
      // Asks for at most 1 MiB at a time, so the count fits gzread's unsigned argument and its int
      // result. Zero (end of data) and negative (error) both count as failure.
      int got = gzread(f, p, static_cast<unsigned>(std::min<size_t>(n, 1 << 20)));
      if (got <= 0) return false;
      p += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }
  // Reads and drops the bytes, so a stream that ends too early is noticed.
  bool skip(uint64_t n) {
    char buf[8192];
    while (n > 0) {
      size_t step = static_cast<size_t>(std::min<uint64_t>(n, sizeof buf));
      if (!read(buf, step)) return false;
      n -= step;
    }
    return true;
  }
};

// A header field that fills its full width has no closing zero byte, hence the bound n.
std::string field(const char* p, size_t n) {
  size_t len = 0;
  while (len < n && p[len]) ++len;
  return std::string(p, len);
}

// Reads a numeric header field: octal text, or binary when the top bit of the first byte is set.
// "0000644" gives 6*64 + 4*8 + 4 = 420; a blank field gives 0.
std::optional<uint64_t> number(const unsigned char* p, size_t n) {
  if (p[0] & 0x80) {  // base-256
    uint64_t v = p[0] & 0x7f;
    for (size_t i = 1; i < n; ++i) {
      // The next shift by 8 would push set bits out of the 64, so the number is refused.
      if (v >> 56) return std::nullopt;
      v = (v << 8) | p[i];
    }
    return v;
  }
  uint64_t v = 0;
  size_t i = 0;
  while (i < n && (p[i] == ' ' || p[i] == 0)) ++i;
  bool any = false;
  for (; i < n && p[i] >= '0' && p[i] <= '7'; ++i) {
    v = v * 8 + (p[i] - '0');
    any = true;
  }
  for (; i < n; ++i)
    if (p[i] != ' ' && p[i] != 0) return std::nullopt;
  if (!any) return uint64_t{0};
  return v;
}

bool checksum_ok(const unsigned char* h) {
  auto stored = number(h + 148, 8);
  if (!stored) return false;
  uint64_t sum = 0;
  // The checksum field itself, bytes 148 to 155, counts as eight blanks, as the tar format
  // prescribes.
  for (size_t i = 0; i < kBlock; ++i) sum += (i >= 148 && i < 156) ? ' ' : h[i];
  return sum == *stored;
}

// "len key=value\n" records of a pax header.
std::map<std::string, std::string> pax_records(const std::string& data) {
  std::map<std::string, std::string> out;
  size_t pos = 0;
  while (pos < data.size()) {
    size_t sp = data.find(' ', pos);
    if (sp == std::string::npos) break;
    size_t len = std::strtoull(data.substr(pos, sp - pos).c_str(), nullptr, 10);
    if (len == 0 || pos + len > data.size()) break;
    // len counts the whole record, its own digits and the newline included. For "12 path=a/b\n"
    // the blank is at 2, so 12 - 2 - 1 = 9 characters are taken: "path=a/b" and the newline.
    std::string rec = data.substr(sp + 1, pos + len - sp - 1);
    if (!rec.empty() && rec.back() == '\n') rec.pop_back();
    size_t eq = rec.find('=');
    if (eq != std::string::npos) out[rec.substr(0, eq)] = rec.substr(eq + 1);
    pos += len;
  }
  return out;
}

// Empty parts are kept: "a//b" gives "a", "", "b". Even an empty path gives one part, so the
// result is never empty.
std::vector<std::string> parts_of(const std::string& path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

bool name_safe(const std::string& name) {
  if (name.empty() || name[0] == '/') return false;
  // Compares whole parts, so "a..b" passes while "a/../b" is refused, although it would stay
  // inside.
  for (auto& p : parts_of(name))
    if (p == "..") return false;
  return true;
}

// A link target, read from the link's own folder, stays inside the root.
bool link_stays_inside(const std::string& name, const std::string& target) {
  if (target.empty() || target[0] == '/') return false;
  std::vector<std::string> at;
  auto parts = parts_of(name);
  parts.pop_back();  // the link itself
  for (auto& p : parts)
    if (!p.empty() && p != ".") at.push_back(p);
  // Follows the target step by step from the link's folder. For the link "app/lib/x", "../../y"
  // goes up twice and ends at "y"; one more ".." finds the list empty and is refused.
  for (auto& p : parts_of(target)) {
    if (p.empty() || p == ".") continue;
    if (p == "..") {
      if (at.empty()) return false;
      at.pop_back();
    } else {
      at.push_back(p);
    }
  }
  return true;
}

std::string unsafe(const std::string& name) { return "Bundle abgelehnt: unsicherer Eintrag " + name; }

}  // namespace

std::optional<std::string> unsafe_bundle_member(const std::filesystem::path& archive) {
  Gz gz(archive.c_str());
  auto unreadable = [](const std::string& why) { return "Bundle abgelehnt: kein lesbares tar.gz-Archiv (" + why + ")"; };
  if (!gz.f) return unreadable("nicht zu öffnen");
  std::optional<std::string> long_name, long_link, pax_path, pax_link;
  std::optional<uint64_t> pax_size;
  unsigned char h[kBlock];
  bool any = false;
  for (;;) {
    if (!gz.read(h, kBlock)) return unreadable("Archiv endet mitten in einem Eintrag");
    bool zero = true;
    for (unsigned char c : h)
      if (c) {
        zero = false;
        break;
      }
    // Has to come before the checksum test, which a zero block fails: its sum is 256 for the eight
    // blanks, its stored value 0.
    if (zero) break;  // end of archive
    if (!checksum_ok(h)) return unreadable("Prüfsumme eines Kopfblocks falsch");
    auto size = number(h + 124, 12);
    if (!size) return unreadable("Größe eines Eintrags unlesbar");
    char type = static_cast<char>(h[156]);
    std::string magic = field(reinterpret_cast<char*>(h) + 257, 6);
    std::string name = field(reinterpret_cast<char*>(h), 100);
    // GNU headers have blanks after "ustar" and may use the prefix area for other data, so they do
    // not match here.
    if (magic == "ustar" && h[263] == '0' && h[264] == '0') {  // POSIX: prefix field
      std::string prefix = field(reinterpret_cast<char*>(h) + 345, 155);
      if (!prefix.empty()) name = prefix + "/" + name;
    }
    std::string link = field(reinterpret_cast<char*>(h) + 157, 100);

    if (type == 'L' || type == 'K' || type == 'x' || type == 'g') {
      // The size comes from the archive and decides how much memory is allocated next.
      if (*size > kMaxMetaSize) return unreadable("Kopfdaten zu groß");
      std::string data(static_cast<size_t>(*size), '\0');
      if (!gz.read(data.data(), data.size())) return unreadable("Archiv endet mitten in einem Eintrag");
      // Data is padded to full blocks: 700 bytes leave 188 in the second block, so 324 are
      // skipped; for 1024 the outer remainder makes it 0.
      if (!gz.skip((kBlock - *size % kBlock) % kBlock)) return unreadable("Archiv endet mitten in einem Eintrag");
      if (type == 'L') long_name = field(data.data(), data.size());
      else if (type == 'K') long_link = field(data.data(), data.size());
      else {
        auto rec = pax_records(data);
        if (type == 'g') {
          // Settings for every later member: a name or size there is refused.
          if (rec.count("path") || rec.count("linkpath") || rec.count("size")) return unsafe("(globaler pax-Kopf)");
          continue;
        }
        if (rec.count("path")) pax_path = rec["path"];
        if (rec.count("linkpath")) pax_link = rec["linkpath"];
        if (rec.count("size")) {
          char* end = nullptr;
          pax_size = std::strtoull(rec["size"].c_str(), &end, 10);
          if (!end || *end) return unreadable("Größe eines Eintrags unlesbar");
        }
      }
      continue;
    }
    // A pax path wins over a GNU long name, and that over the header's own field.
    if (pax_path) name = *pax_path;
    else if (long_name) name = *long_name;
    if (pax_link) link = *pax_link;
    else if (long_link) link = *long_link;
    // A pax size replaces the header's. With the wrong one, the next header would be read from the
    // wrong place.
    uint64_t data_size = pax_size.value_or(*size);
    // The collected values belong to this member only; kept, they would rename the next one.
    long_name.reset();
    long_link.reset();
    pax_path.reset();
    pax_link.reset();
    pax_size.reset();

    if (!name_safe(name)) return unsafe(name);
    if (type == '0' || type == '\0' || type == '5') {
      // a file or a folder
    } else if (type == '2') {
      if (!link_stays_inside(name, link)) return unsafe(name);
    } else {
      // Hard links, devices and all other types are refused.
      return unsafe(name);
    }
    any = true;
    if (!gz.skip(data_size + (kBlock - data_size % kBlock) % kBlock))
      return unreadable("Archiv endet mitten in einem Eintrag");
  }
  // Also reached when the archive held nothing but extra headers.
  if (!any) return unreadable("keine Einträge");
  return std::nullopt;
}

}  // namespace tw::update
