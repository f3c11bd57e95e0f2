#pragma once
// The form of the generated page-file table (written by tools/embed_page.cpp).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "assets/perfect_hash.hpp"

namespace tw::assets::detail {

struct PageEntry {
  std::string_view key;        // "/index.html"
  const unsigned char* data;   // one complete Brotli stream
  uint32_t size;               // compressed bytes
  uint32_t raw_size;           // uncompressed bytes
};

extern const PageEntry kPageEntries[];
extern const size_t kPageEntryCount;
extern const phash::Layout kPageLayout;
extern const std::string_view kContentSecurityPolicy;

}  // namespace tw::assets::detail
