// Knowledge benchmarks: the per-message hints engine against a private
// MariaDB server (ms per run, connection included), and keyword extraction
// of a 2 kB message (µs per call).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "knowledge/hints.hpp"
#include "knowledge/keywords.hpp"
#include "../tests/knowledge/private_server.hpp"

using Clock = std::chrono::steady_clock;

namespace {

// Takes the vector by value, so sorting leaves the caller's run order alone. It must not be empty;
// 200 runs give index 100.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Keeps the engine's and the extractor's log lines out of the figures.
struct Quiet {
  // The member initialiser runs before the constructor body, so this duplicate still refers to the
  // original standard output.
  int saved = dup(1);
  Quiet() { freopen("/dev/null", "w", stdout); }
  // The flush has to come before dup2, or log lines left in the buffer would appear on the
  // restored output.
  ~Quiet() {
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
  }
};

}  // namespace

int main() {
  std::string why;
  auto* server = twtest::PrivateServer::get(&why);
  if (!server) {
    std::fprintf(stderr, "Privater MariaDB-Server nicht gestartet: %s\n", why.c_str());
    return 1;
  }
  server->use_in_process();
  const char* words[] = {"bridge", "socket", "dolibarr", "rechnung", "migration", "timeout", "session", "svelte"};
  // Every fifth row is a "fehler", 400 in all. The content pairs two words: i = 3 gives "rechnung"
  // and, from 9 % 8, "socket".
  for (int i = 0; i < 2000; ++i) {
    std::string w = words[i % 8];
    server->add(i % 5 ? "pattern" : "fehler", "Eintrag " + std::to_string(i) + " " + w,
                "Inhalt " + w + " Nummer n" + std::to_string(i) + " " + words[(i * 3) % 8], std::string("tag,") + w,
                1 + i % 4, "active", i % 60);
  }

  const std::string message = "Die Bridge verliert nach dem Session-Wechsel den Socket und die Rechnung in Dolibarr";
  std::vector<double> runs;
  {
    Quiet q;
    for (int i = 0; i < 200; ++i) {
      // The reset falls on even i and stands before the clock starts, so its own cost is not in
      // the figure.
      if (i % 2 == 0) tw::knowledge::reset_session_topic();  // every run queries the server
      auto t0 = Clock::now();
      tw::knowledge::build_message_hints(message);
      runs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
  }

  std::string text;
  // Appending until at least 2048 bytes are there means the resize below can only shorten the
  // text, not pad it with zero bytes.
  while (text.size() < 2048)
    text += "Beim Deploy der AppImage hängt die Seite, der Build-Fehler im Log zeigt einen Timeout der Datenbank. ";
  text.resize(2048);
  while ((static_cast<unsigned char>(text.back()) & 0xC0) == 0x80) text.pop_back();
  std::vector<double> kw;
  {
    Quiet q;
    for (int i = 0; i < 2000; ++i) {
      auto t0 = Clock::now();
      auto k = tw::knowledge::extract_keywords(text);
      kw.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
  }
  // Both Quiet blocks have ended, so the figures reach the real output. The p90 is element 180 of
  // the 200 sorted runs, taken from a copy.
  std::printf("build_smart_hints (2000 Zeilen, Verbindung je Lauf): median %.2f ms, p90 %.2f ms\n", median(runs),
              [&] { auto v = runs; std::sort(v.begin(), v.end()); return v[v.size() * 9 / 10]; }());
  std::printf("extract_keywords (2 kB): median %.1f µs\n", median(kw));
  twtest::PrivateServer::stop_shared();
  return 0;
}
