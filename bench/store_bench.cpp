// Store benchmarks: recall over a large store, save throughput, the index
// repair the page runs at every start. Prints one line per figure.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "common/ids.hpp"
#include "db/commands.hpp"
#include "db/database.hpp"
#include "ipc/dispatcher.hpp"
#include "ipc/headless_app.hpp"
#include "session/commands.hpp"

using namespace tw;
using Clock = std::chrono::steady_clock;

namespace {

// Text shaped like chat: German function words in nearly every message and
// a long Zipf tail of content words.
const char* kStop[] = {"ich", "du", "wir", "das", "die", "der", "den", "und", "ist", "nicht", "mit", "auf", "für",
                       "ein", "eine", "es", "zu", "im", "wie", "was", "kann", "noch", "dann", "so", "bei", "auch"};
constexpr size_t kStopCount = sizeof(kStop) / sizeof(kStop[0]);
const char* kSyll[] = {"dru", "cker", "da", "tei", "feh", "ler", "pro", "jekt", "ser", "ver", "bin", "dung", "ein",
                       "stel", "lung", "nach", "richt", "sit", "zung", "bank", "ab", "fra", "ge", "in", "dex", "ta",
                       "bel", "le", "schlüs", "sel", "be", "nut", "zer", "rech", "te", "ord", "pfad", "skript", "fehl"};
constexpr size_t kSyllCount = sizeof(kSyll) / sizeof(kSyll[0]);
constexpr size_t kVocabulary = 30000;

std::vector<std::string>& vocabulary() {
  static std::vector<std::string> words = [] {
    std::vector<std::string> v;
    std::mt19937_64 rng(1);
    std::uniform_int_distribution<size_t> syl(0, kSyllCount - 1);
    std::uniform_int_distribution<int> parts(2, 4);
    for (size_t i = 0; i < kVocabulary; ++i) {
      std::string w;
      for (int k = parts(rng); k > 0; --k) w += kSyll[syl(rng)];
      v.push_back(w + std::to_string(i % 97));
    }
    return v;
  }();
  return words;
}

// Zipf over the vocabulary (exponent 1), by inverse transform on a table.
size_t zipf(std::mt19937_64& rng) {
  static std::vector<double> cdf = [] {
    std::vector<double> c(kVocabulary);
    double sum = 0;
    for (size_t i = 0; i < kVocabulary; ++i) c[i] = (sum += 1.0 / static_cast<double>(i + 1));
    for (auto& x : c) x /= sum;
    return c;
  }();
  double u = std::uniform_real_distribution<double>(0, 1)(rng);
  return static_cast<size_t>(std::lower_bound(cdf.begin(), cdf.end(), u) - cdf.begin());
}

std::string text(std::mt19937_64& rng, int min_words, int max_words) {
  std::uniform_int_distribution<int> n(min_words, max_words);
  std::uniform_int_distribution<size_t> stop(0, kStopCount - 1);
  std::bernoulli_distribution function_word(0.45);
  std::string out;
  for (int i = n(rng); i > 0; --i) {
    if (!out.empty()) out += ' ';
    out += function_word(rng) ? kStop[stop(rng)] : vocabulary()[zipf(rng)];
  }
  return out;
}

// A question as the page sends it: a few function words, a few content words.
std::string question(std::mt19937_64& rng) {
  std::uniform_int_distribution<size_t> stop(0, kStopCount - 1);
  std::uniform_int_distribution<int> n(2, 5);
  std::string q = std::string("wie ") + kStop[stop(rng)];
  for (int i = n(rng); i > 0; --i) q += " " + vocabulary()[zipf(rng)];
  return q + "?";
}

struct App {
  std::shared_ptr<HeadlessApp> app = std::make_shared<HeadlessApp>();
  CommandTable table;
  SharedPtr<db::Database> shared;
  explicit App(const std::filesystem::path& dir) {
    shared = db::open_app_database(dir);
    app->states().manage(shared);
    db::register_commands(table);
    session::register_commands(table);
  }
  Reply call(const std::string& name, json args) {
    return run_command(*table.find(name), Payload::of(std::move(args)), *app);
  }
};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void fill(const std::filesystem::path& dir, long count) {
  auto shared = db::open_app_database(dir);
  auto db = shared->lock();
  std::mt19937_64 rng(42);
  const int sessions = 2000;
  db->transaction([&] {
    auto s = db->prepare(
        "INSERT INTO sessions (id, title, status, created_at, updated_at) VALUES (?1, ?2, 'active', ?3, ?3)");
    for (int i = 0; i < sessions; ++i) {
      s.bind(1, "s" + std::to_string(i)).bind(2, "Sitzung " + std::to_string(i)).bind(3, "2026-01-01T00:00:00+00:00");
      s.run();
      s.reset();
    }
  });
  auto m = db->prepare(
      "INSERT INTO messages (id, session_id, role, content, model, agent_id, timestamp) VALUES (?1, ?2, ?3, ?4, NULL, NULL, ?5)");
  const long batch = 50000;
  for (long done = 0; done < count; done += batch) {
    db->transaction([&] {
      for (long i = done; i < std::min(count, done + batch); ++i) {
        bool assistant = i % 2;
        m.bind(1, "m" + std::to_string(i)).bind(2, "s" + std::to_string(i % sessions));
        m.bind(3, assistant ? "assistant" : "user");
        m.bind(4, assistant ? text(rng, 20, 120) : text(rng, 4, 20));
        m.bind(5, "2026-01-01T00:00:00.000Z");
        m.run();
        m.reset();
      }
    });
    std::fprintf(stderr, "\r  %ld Nachrichten angelegt", std::min(count, done + batch));
  }
  std::fprintf(stderr, "\n");
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path work = argc > 1 ? argv[1] : "build/bench-store";
  long count = argc > 2 ? std::stol(argv[2]) : 1000000;
  std::filesystem::create_directories(work);
  auto big = work / "big";
  auto marker = big / ("filled-zipf-" + std::to_string(count));
  if (!std::filesystem::exists(marker)) {
    std::filesystem::remove_all(big);
    auto t0 = Clock::now();
    fill(big, count);
    std::printf("store: filled %ld messages in %.1f s\n", count, ms(Clock::now() - t0) / 1000);
    std::FILE* f = std::fopen(marker.c_str(), "w");
    if (f) std::fclose(f);
  }

  App a(big);
  // Recall: queries as the page sends them (the newest user message).
  std::mt19937_64 rng(7);
  std::vector<double> times;
  size_t hits = 0;
  for (int i = 0; i < 300; ++i) {
    std::string q = question(rng);
    auto t0 = Clock::now();
    auto r = a.call("search_past_messages", {{"query", q}, {"currentSessionId", "s1"}, {"limit", 1}});
    times.push_back(ms(Clock::now() - t0));
    if (!r.ok) {
      std::printf("store: search failed: %s\n", r.value.dump().c_str());
      return 1;
    }
    hits += r.value.size();
  }
  std::sort(times.begin(), times.end());
  std::printf("store: search_past_messages over %ld messages: median %.2f ms, p99 %.2f ms (%zu of 300 with a hit)\n",
              count, times[times.size() / 2], times[times.size() * 99 / 100], hits);

  // Side by side on the same questions: the command against its one plain
  // statement over every query word.
  {
    std::mt19937_64 again(7);
    std::vector<double> cmd, plain;
    for (int i = 0; i < 60; ++i) {
      std::string q = question(again);
      auto t0 = Clock::now();
      a.call("search_past_messages", {{"query", q}, {"currentSessionId", "s1"}, {"limit", 1}});
      cmd.push_back(ms(Clock::now() - t0));
      auto db = a.shared->lock();
      t0 = Clock::now();
      auto st = db->prepare(
          "SELECT m.id, m.session_id, m.role, m.content, m.timestamp, s.title FROM messages_fts "
          "JOIN messages m ON m.rowid = messages_fts.rowid LEFT JOIN sessions s ON s.id = m.session_id "
          "WHERE messages_fts MATCH ?1 AND m.role = 'assistant' AND length(m.content) > 100 "
          "AND (?2 IS NULL OR m.session_id != ?2) ORDER BY rank LIMIT ?3");
      st.bind(1, session::recall_expression(q)).bind(2, "s1").bind(3, int64_t{1});
      while (st.step()) {
      }
      plain.push_back(ms(Clock::now() - t0));
    }
    std::sort(cmd.begin(), cmd.end());
    std::sort(plain.begin(), plain.end());
    std::printf("store: same 60 questions: command median %.1f ms, plain statement median %.1f ms (ratio %.2f)\n",
                cmd[30], plain[30], cmd[30] / plain[30]);
  }

  {
    auto t0 = Clock::now();
    auto r = a.call("rebuild_messages_fts", json::object());
    std::printf("store: rebuild_messages_fts over %ld messages (nothing to repair): %.0f ms, answer %s\n", count,
                ms(Clock::now() - t0), r.value.dump().c_str());
  }

  // Saves: through the command (arguments, lock, statement) and the method alone.
  auto small = work / "small";
  std::filesystem::remove_all(small);
  App s(small);
  auto sid = s.call("create_session", {{"title", "bench"}}).value["id"].get<std::string>();
  const int n = 5000;
  auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) {
    auto r = s.call("save_message", {{"message",
                                      {{"id", "c" + std::to_string(i)},
                                       {"session_id", sid},
                                       {"role", "assistant"},
                                       {"content", text(rng, 20, 120)},
                                       {"timestamp", "2026-01-01T00:00:00.000Z"}}}});
    if (!r.ok) return 1;
  }
  double cmd = n / (ms(Clock::now() - t0) / 1000);
  t0 = Clock::now();
  for (int i = 0; i < n; ++i) {
    auto r = s.call("save_message", {{"message",
                                      {{"id", "c" + std::to_string(i)},
                                       {"session_id", sid},
                                       {"role", "assistant"},
                                       {"content", text(rng, 20, 120)},
                                       {"timestamp", "2026-01-01T00:00:01.000Z"}}}});
    if (!r.ok) return 1;
  }
  double resave = n / (ms(Clock::now() - t0) / 1000);
  t0 = Clock::now();
  {
    auto db = s.shared->lock();
    for (int i = 0; i < n; ++i)
      db->save_message(db::ChatMessage{"d" + std::to_string(i), sid, "user", text(rng, 4, 20), std::nullopt,
                                       std::nullopt, "2026-01-01T00:00:00.000Z"});
  }
  double direct = n / (ms(Clock::now() - t0) / 1000);
  std::printf("store: save_message: %.0f calls/s new, %.0f calls/s saving again, %.0f/s Database::save_message alone\n",
              cmd, resave, direct);
  return 0;
}
