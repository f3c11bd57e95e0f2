// Store benchmarks: recall over a large store against its plain statement,
// saves while recalls run, the index repair the page runs at every start,
// save throughput. Prints one line per figure. Built with
// -DSTORE_BENCH_BEFORE against an older core library it measures that one.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "common/ids.hpp"
#include "db/commands.hpp"
#include "db/database.hpp"
#ifndef STORE_BENCH_BEFORE
#include "db/recall_index.hpp"
#endif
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
#ifndef STORE_BENCH_BEFORE
  std::shared_ptr<db::RecallIndex> index;
#endif
  explicit App(const std::filesystem::path& dir, bool with_index = true) {
    shared = db::open_app_database(dir);
    app->states().manage(shared);
#ifndef STORE_BENCH_BEFORE
    if (with_index) {
      index = db::open_recall_index(shared, dir);
      app->states().manage_plain(index);
    }
#else
    (void)with_index;
#endif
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


// Median and p99 of a list of times.
struct Spread {
  double p50 = 0, p99 = 0, max = 0;
};
Spread spread(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)], v.back()};
}

// The recall statement on a read connection of its own: what the command
// must answer, measured beside it.
struct Plain {
  sqlite3* conn = nullptr;
  sqlite3_stmt* st = nullptr;
  explicit Plain(const std::filesystem::path& file) {
    sqlite3_open_v2(file.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_prepare_v2(conn,
                       "SELECT m.id FROM messages_fts JOIN messages m ON m.rowid = messages_fts.rowid "
                       "LEFT JOIN sessions s ON s.id = m.session_id WHERE messages_fts MATCH ?1 "
                       "AND m.role = 'assistant' AND length(m.content) > 100 AND (?2 IS NULL OR m.session_id != ?2) "
                       "ORDER BY rank LIMIT ?3",
                       -1, &st, nullptr);
  }
  ~Plain() {
    sqlite3_finalize(st);
    sqlite3_close(conn);
  }
  std::vector<std::string> ids(const std::string& q, const char* current, int limit) {
    auto expr = session::recall_expression(q);
    sqlite3_bind_text(st, 1, expr.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, current, -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(st, 3, limit);
    std::vector<std::string> out;
    while (sqlite3_step(st) == SQLITE_ROW) out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    sqlite3_reset(st);
    return out;
  }
};

std::vector<std::string> ids_of(const json& hits) {
  std::vector<std::string> out;
  for (auto& h : hits) out.push_back(h["id"].get<std::string>());
  return out;
}

uint64_t folder_bytes(const std::filesystem::path& p) {
  uint64_t n = 0;
  std::error_code ec;
  if (std::filesystem::is_regular_file(p, ec)) return std::filesystem::file_size(p, ec);
  for (auto& e : std::filesystem::recursive_directory_iterator(p, ec))
    if (e.is_regular_file(ec)) n += e.file_size(ec);
  return n;
}

json bench_message(int i, const std::string& text) {
  return {{"message",
           {{"id", "bench" + std::to_string(i)},
            {"session_id", "s7"},
            {"role", "assistant"},
            {"content", text},
            {"timestamp", "2026-01-01T00:00:00.000Z"}}}};
}

// One store of `count` messages: start (repair check, index), recall against
// the statement, saves while recalls run.
bool large_store(const std::filesystem::path& work, long count, bool saves_during_recall) {
  auto big = work / (count == 1000000 ? std::string("big") : "big-" + std::to_string(count));
  auto marker = big / ("filled-zipf-" + std::to_string(count));
  if (!std::filesystem::exists(marker)) {
    std::filesystem::remove_all(big);
    auto t0 = Clock::now();
    fill(big, count);
    std::printf("store: filled %ld messages in %.1f s\n", count, ms(Clock::now() - t0) / 1000);
    std::FILE* f = std::fopen(marker.c_str(), "w");
    if (f) std::fclose(f);
  }
  const char* tag = count == 1000000 ? "1M" : "100k";
  bool fresh_index = !std::filesystem::exists(big / "recall-index");
  auto t_start = Clock::now();
  App a(big);
  // Start: the page's repair call, with saves going on beside it.
  {
    std::atomic<bool> done{false};
    std::vector<double> saves;
    std::thread saver([&] {
      std::mt19937_64 r(3);
      for (int i = 0; !done; ++i) {
        auto t0 = Clock::now();
        a.call("save_message", bench_message(5000 + i % 100, text(r, 20, 60)));
        saves.push_back(ms(Clock::now() - t0));
      }
    });
    auto t0 = Clock::now();
    auto r = a.call("rebuild_messages_fts", json::object());
    double took = ms(Clock::now() - t0);
    done = true;
    saver.join();
    auto s = spread(saves);
    std::printf("store %s: rebuild_messages_fts at start: %.0f ms, answer %s; %zu saves beside it, max %.1f ms\n", tag,
                took, r.value.dump().c_str(), saves.size(), s.max);
  }
#ifndef STORE_BENCH_BEFORE
  if (!a.index->wait_ready(std::chrono::minutes(30))) {
    std::printf("store %s: recall index not ready\n", tag);
    return false;
  }
  std::printf("store %s: recall index %s in %.1f s; index %.0f MB beside a database of %.0f MB\n", tag,
              fresh_index ? "built" : "opened", ms(Clock::now() - t_start) / 1000, folder_bytes(big / "recall-index") / 1e6,
              (folder_bytes(big / "tallowick.db") + folder_bytes(big / "tallowick.db-wal")) / 1e6);
#else
  (void)fresh_index;
  (void)t_start;
#endif

  // Recall: 200 questions as the page sends them, the command and the
  // statement one after the other on each.
  Plain plain(big / "tallowick.db");
  std::mt19937_64 rng(7);
  std::vector<double> cmd, stmt;
  int equal = 0;
  const int queries = 200;
  for (int i = 0; i < queries; ++i) {
    std::string q = question(rng);
    int limit = i % 4 == 0 ? 3 : 1;
    auto t0 = Clock::now();
    auto r = a.call("search_past_messages", {{"query", q}, {"currentSessionId", "s1"}, {"limit", limit}});
    cmd.push_back(ms(Clock::now() - t0));
    if (!r.ok) {
      std::printf("store: search failed: %s\n", r.value.dump().c_str());
      return false;
    }
    t0 = Clock::now();
    auto want = plain.ids(q, "s1", limit);
    stmt.push_back(ms(Clock::now() - t0));
    equal += ids_of(r.value) == want;
  }
  auto c = spread(cmd), p = spread(stmt);
  std::printf("store %s: search_past_messages p50 %.2f ms, p99 %.2f ms; statement p50 %.1f ms, p99 %.1f ms; "
              "same ids and order %d/%d\n",
              tag, c.p50, c.p99, p.p50, p.p99, equal, queries);

  if (saves_during_recall) {
    // 1,000 saves while recalls run in a loop (at most one minute).
    std::atomic<bool> done{false};
    std::vector<double> during;
    std::thread searcher([&] {
      std::mt19937_64 r(9);
      while (!done) {
        auto t0 = Clock::now();
        a.call("search_past_messages", {{"query", question(r)}, {"currentSessionId", "s1"}, {"limit", 1}});
        during.push_back(ms(Clock::now() - t0));
      }
    });
    std::vector<double> saves;
    std::mt19937_64 r(11);
    auto t_end = Clock::now() + std::chrono::minutes(1);
    for (int i = 0; i < 1000 && Clock::now() < t_end; ++i) {
      auto t0 = Clock::now();
      auto rep = a.call("save_message", bench_message(i, text(r, 20, 120)));
      saves.push_back(ms(Clock::now() - t0));
      if (!rep.ok) return false;
    }
    done = true;
    searcher.join();
    auto s = spread(saves), d = spread(during);
    std::printf("store %s: %zu saves while recalls ran: p50 %.2f ms, p99 %.2f ms, max %.1f ms; %zu recalls meanwhile, "
                "p50 %.2f ms, p99 %.2f ms\n",
                tag, saves.size(), s.p50, s.p99, s.max, during.size(), d.p50, d.p99);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path work = argc > 1 ? argv[1] : "build/bench-store";
  long count = argc > 2 ? std::stol(argv[2]) : 1000000;
  std::filesystem::create_directories(work);
  if (!large_store(work, count, true)) return 1;
  if (count > 100000 && !large_store(work, 100000, false)) return 1;

  // Saves: through the command (arguments, lock, statement) and the method alone.
  std::mt19937_64 rng(13);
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
