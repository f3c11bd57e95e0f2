#pragma once
// Console lines: the program's German log output, one line at a time.
#include <fmt/core.h>

#include <string_view>

namespace tw::console {

void out_line(std::string_view line);  // standard output, flushed
void err_line(std::string_view line);  // standard error, flushed

// Sends the log lines of out_line to standard error too, so that standard
// output carries only what a program prints as its result (hostcall).
void logs_to_stderr();
// Writes one line of a program's result to standard output, in order with
// the log lines, flushed.
void result_line(std::string_view line);

template <typename... A>
void out(fmt::format_string<A...> f, A&&... a) {
  out_line(fmt::format(f, std::forward<A>(a)...));
}
template <typename... A>
void err(fmt::format_string<A...> f, A&&... a) {
  err_line(fmt::format(f, std::forward<A>(a)...));
}

}  // namespace tw::console
