// Cost of the depth bound on outside JSON text: one large ordinary bridge line
// (a tool result with a file's text and many small entries), parsed
//   - by nlohmann's own parser, unbounded (the floor),
//   - by tw::parse_json (the bounded builder the host uses),
//   - by a bracket pre-scan outside strings followed by nlohmann's parser,
//   - by nlohmann's parser with a callback that throws past the bound.
// The same for many small text event lines. Prints the median of each over
// the runs, in milliseconds and MB/s.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/json.hpp"

using clk = std::chrono::steady_clock;
using tw::json;

namespace {

std::string large_line() {
  std::string file;
  for (int i = 0; file.size() < 4u << 20; ++i)
    file += "    if (zeile[" + std::to_string(i) + "] == \"äöü\\t\") { return \"Ergebnis\"; } // Kommentar\n";
  json entries = json::array();
  for (int i = 0; i < 40000; ++i)
    entries.push_back(json{{"name", "datei_" + std::to_string(i) + ".cpp"}, {"line", i}, {"score", i * 0.25},
                           {"hit", i % 3 == 0}, {"tags", json::array({"a", "b"})}});
  json line = {{"type", "event"},
               {"event", "tool-result"},
               {"payload", {{"id", "toolu_1"}, {"content", file}, {"entries", entries}}}};
  return line.dump();
}

bool prescan_ok(std::string_view s) {
  size_t depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > tw::kMaxJsonDepth) return false;
    } else if (c == ']' || c == '}') {
      if (depth) --depth;
    }
  }
  return true;
}

template <typename F>
double median_ms(int runs, F&& f) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    auto a = clk::now();
    f();
    t.push_back(std::chrono::duration<double, std::milli>(clk::now() - a).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

void run(const char* title, const std::string& line, int runs, int reps) {
  size_t sink = 0;
  auto report = [&](const char* what, double ms) {
    std::printf("  %-34s %9.3f ms  %7.1f MB/s\n", what, ms, line.size() * reps / 1e6 / (ms / 1e3));
  };
  auto each = [&](auto&& f) { return [&, f] { for (int i = 0; i < reps; ++i) f(); }; };
  std::printf("%s: %zu bytes x %d, median of %d runs\n", title, line.size(), reps, runs);
  report("nlohmann parse (unbounded)", median_ms(runs, each([&] { sink += json::parse(line).size(); })));
  report("tw::parse_json (bounded builder)", median_ms(runs, each([&] { sink += tw::parse_json(line).size(); })));
  report("pre-scan + nlohmann parse", median_ms(runs, each([&] {
           if (!prescan_ok(line)) throw std::runtime_error("deep");
           sink += json::parse(line).size();
         })));
  report("nlohmann parse + depth callback", median_ms(runs, each([&] {
           sink += json::parse(line, [](int depth, json::parse_event_t, json&) {
                     if (static_cast<size_t>(depth) > tw::kMaxJsonDepth) throw std::runtime_error("deep");
                     return true;
                   }).size();
         })));
  report("pre-scan alone", median_ms(runs, each([&] { sink += prescan_ok(line); })));
  if (sink == 0) std::printf("(nothing parsed)\n");
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 15;
  run("large tool result line", large_line(), runs, 1);
  std::string text = json{{"type", "event"}, {"event", "text"},
                          {"payload", {{"text", "Ein Stück gestreamter Antwort mit etwas Länge, äöü. "}}}}
                         .dump();
  run("small text event lines", text, runs, 20000);
  return 0;
}
