#pragma once
// The form of the generated configuration data (written by tools/gen_config.cpp).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "appconfig/app_config.hpp"
#include "assets/perfect_hash.hpp"

namespace tw::appconfig::detail {

AppConfig make_app_config();

extern const std::string_view kDefaultIconRgba;

struct AclEntry {
  std::string_view command;  // "plugin:event|listen"
  uint32_t windows;          // bit i: kAclWindows[i] may call it
};

extern const std::string_view kAclWindows[];
extern const size_t kAclWindowCount;
extern const AclEntry kAclEntries[];
extern const size_t kAclEntryCount;
extern const phash::Layout kAclLayout;

}  // namespace tw::appconfig::detail
