#pragma once
// The key hash of the compiled-in lookup tables (page files, capability table).
// The build-time generators place the keys with this same function, so a
// lookup is one hash of the key, one bucket seed and one key comparison.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tw::phash {

constexpr uint64_t hash_key(std::string_view key) {
  uint64_t h = 14695981039346656037ull;  // FNV-1a
  for (unsigned char c : key) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// Spreads a key hash with a bucket's seed into a slot number.
constexpr uint64_t mix(uint64_t h, uint32_t seed) {
  uint64_t z = h ^ (uint64_t(seed) * 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

constexpr uint32_t kEmpty = 0xFFFFFFFFu;

// The placed table: seeds per bucket, entry index per slot (kEmpty if free).
struct Layout {
  const uint32_t* seeds;
  size_t bucket_count;
  const uint32_t* slots;
  size_t slot_count;
};

// The entry index a key would have; the caller compares the key itself.
constexpr uint32_t candidate(const Layout& t, std::string_view key) {
  if (t.slot_count == 0) return kEmpty;
  uint64_t h = hash_key(key);
  uint32_t seed = t.seeds[h % t.bucket_count];
  return t.slots[mix(h, seed) % t.slot_count];
}

}  // namespace tw::phash
