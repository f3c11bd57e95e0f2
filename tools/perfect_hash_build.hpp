#pragma once
// Build-time placement of keys into a perfect hash (hash and displace): the
// keys are grouped in buckets by their hash, and each bucket, largest first,
// gets the first seed that puts all of its keys into free slots.
#include <algorithm>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include "assets/perfect_hash.hpp"

namespace tw::phash {

struct Built {
  std::vector<uint32_t> seeds;
  std::vector<uint32_t> slots;
};

inline Built build(const std::vector<std::string>& keys) {
  Built out;
  size_t n = keys.size();
  size_t buckets = std::max<size_t>(1, (n + 3) / 4);
  size_t slots = std::max<size_t>(1, n + n / 4 + 1);
  out.seeds.assign(buckets, 0);
  out.slots.assign(slots, kEmpty);
  std::vector<std::vector<uint32_t>> members(buckets);
  std::vector<uint64_t> hashes(n);
  for (size_t i = 0; i < n; ++i) {
    hashes[i] = hash_key(keys[i]);
    for (size_t j = 0; j < i; ++j)
      if (hashes[j] == hashes[i]) throw std::runtime_error("Schlüssel-Hash doppelt: " + keys[i]);
    members[hashes[i] % buckets].push_back(uint32_t(i));
  }
  std::vector<size_t> order(buckets);
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return members[a].size() > members[b].size(); });
  for (size_t b : order) {
    if (members[b].empty()) continue;
    for (uint32_t seed = 1;; ++seed) {
      if (seed > 10'000'000) throw std::runtime_error("keine Hash-Verteilung gefunden");
      std::vector<size_t> taken;
      bool ok = true;
      for (uint32_t k : members[b]) {
        size_t s = mix(hashes[k], seed) % slots;
        if (out.slots[s] != kEmpty || std::find(taken.begin(), taken.end(), s) != taken.end()) {
          ok = false;
          break;
        }
        taken.push_back(s);
      }
      if (!ok) continue;
      for (size_t i = 0; i < taken.size(); ++i) out.slots[taken[i]] = members[b][i];
      out.seeds[b] = seed;
      break;
    }
  }
  return out;
}

inline std::string cxx_array(const std::string& name, const std::vector<uint32_t>& v) {
  std::string s = "const uint32_t " + name + "[] = {";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i % 12 == 0) s += "\n ";
    s += " " + std::to_string(v[i]) + "u,";
  }
  return s + "\n};\n";
}

// A C++ string literal holding any bytes.
inline std::string cxx_string(std::string_view bytes) {
  static const char* hex = "0123456789abcdef";
  std::string s = "\"";
  for (unsigned char c : bytes) {
    if (c == '"' || c == '\\') {
      s += '\\';
      s += char(c);
    } else if (c >= 0x20 && c < 0x7f && c != '?') {
      s += char(c);
    } else {
      s += "\\x";
      s += hex[c >> 4];
      s += hex[c & 15];
      s += "\"\"";  // ends the escape so a following hex digit is not taken into it
    }
  }
  return s + "\"";
}

}  // namespace tw::phash
