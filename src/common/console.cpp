#include "common/console.hpp"

#include <cstdio>
#include <mutex>

namespace tw::console {
namespace {
std::mutex& io_mutex() {
  static std::mutex m;
  return m;
}
void write_line(FILE* f, std::string_view line) {
  std::lock_guard lock(io_mutex());
  std::fwrite(line.data(), 1, line.size(), f);
  std::fputc('\n', f);
  std::fflush(f);
}
}  // namespace

void out_line(std::string_view line) { write_line(stdout, line); }
void err_line(std::string_view line) { write_line(stderr, line); }

}  // namespace tw::console
