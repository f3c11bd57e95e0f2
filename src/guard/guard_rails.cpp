#include "guard/guard_rails.hpp"

namespace tw::guard {

std::vector<std::string> default_blocked_patterns() {
  return {
      "rm -rf /",
      "rm -rf /*",
      "rm -rf ~",
      "git push --force origin main",
      "git push --force origin master",
      "git push -f origin main",
      "DROP DATABASE",
      "DROP TABLE",
      "TRUNCATE TABLE",
      "> /dev/sda",
      "mkfs.",
      "dd if=/dev/zero",
      ":(){:|:&};:",
  };
}

}  // namespace tw::guard
