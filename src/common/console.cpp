/*
 * Writes whole lines to standard output or standard error under one mutex for both, flushing each.
 */
#include "common/console.hpp"

#include <atomic>
#include <cstdio>
#include <mutex>

namespace tw::console {
namespace {
// Built on first use, so a line written during static initialisation finds it ready.
std::mutex& io_mutex() {
  static std::mutex m;
  return m;
}
void write_line(FILE* f, std::string_view line) {
  // Held until the flush, so no other line gets between text and line break.
  std::lock_guard lock(io_mutex());
  std::fwrite(line.data(), 1, line.size(), f);
  std::fputc('\n', f);
  std::fflush(f);
}
std::atomic<bool> logs_on_stderr{false};
}  // namespace

void out_line(std::string_view line) { write_line(logs_on_stderr.load() ? stderr : stdout, line); }
void err_line(std::string_view line) { write_line(stderr, line); }
void logs_to_stderr() { logs_on_stderr.store(true); }
void result_line(std::string_view line) { write_line(stdout, line); }

}  // namespace tw::console
