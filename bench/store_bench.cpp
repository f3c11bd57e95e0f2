// Store benchmarks: recall over a large store against its plain statement,
// recall with queries shaped like the page's (warm, and cold after the
// store's files were dropped from the page cache and opened anew), saves
// alone and while recalls run, the index repair the page runs at every start,
// saves against their floor (a plain INSERT with the full-text trigger).
// Prints one line per figure, then one verdict line per goal; exits 1 when a
// goal is missed. Built with -DSTORE_BENCH_BEFORE against an older core
// library it measures that one.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <chrono>
#include <cstring>
#include <functional>
#include <cstdio>
#include <filesystem>
#include <memory>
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
// kStop is an array of pointers, so dividing the sizes gives its number of words. The
// distributions below include both their bounds, which is why they draw from 0 to kStopCount - 1.
constexpr size_t kStopCount = sizeof(kStop) / sizeof(kStop[0]);
const char* kSyll[] = {"dru", "cker", "da", "tei", "feh", "ler", "pro", "jekt", "ser", "ver", "bin", "dung", "ein",
                       "stel", "lung", "nach", "richt", "sit", "zung", "bank", "ab", "fra", "ge", "in", "dex", "ta",
                       "bel", "le", "schlüs", "sel", "be", "nut", "zer", "rech", "te", "ord", "pfad", "skript", "fehl"};
constexpr size_t kSyllCount = sizeof(kSyll) / sizeof(kSyll[0]);
// This sizes both the word list and the Zipf table. The two must stay equally long, because an
// index drawn by zipf() goes straight into vocabulary() without a range check.
constexpr size_t kVocabulary = 30000;

// Built once, on the first call, by the initializer of a static, which C++ runs under a guard;
// text() may therefore be called from the saver threads too. The fixed seed gives the same words
// in each run, so a store filled earlier still matches the questions asked now.
std::vector<std::string>& vocabulary() {
  static std::vector<std::string> words = [] {
    std::vector<std::string> v;
    std::mt19937_64 rng(1);
    std::uniform_int_distribution<size_t> syl(0, kSyllCount - 1);
    std::uniform_int_distribution<int> parts(2, 4);
    for (size_t i = 0; i < kVocabulary; ++i) {
      std::string w;
      for (int k = parts(rng); k > 0; --k) w += kSyll[syl(rng)];
      // The number makes repeats of the same two to four syllables rarer: word 100 ends in 3 (100
      // - 97). Repeats remain possible and merely make that word somewhat more frequent.
      v.push_back(w + std::to_string(i % 97));
    }
    return v;
  }();
  return words;
}

// Zipf over the vocabulary (exponent 1), by inverse transform on a table.
size_t zipf(std::mt19937_64& rng) {
  // Word i has the weight 1 / (i + 1). The running sums are divided by the total, so the table
  // rises to exactly 1 and the search below finds an entry for any u from 0 to 1. The total is
  // about 10.89, so the first word gets about 9.2 % of the draws: u = 0.05 gives index 0, u = 0.1
  // gives index 1.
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

// Both word counts are inclusive. Everything is drawn from the caller's generator, so the text
// depends on its seed and on how many draws came before; inserting a call shifts all later texts
// from that generator.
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
  // "wie" is in kStop as well, so a question starts with two terms that the stored texts are full
  // of. The two to five content words follow the same Zipf skew as the messages, so common words
  // turn up in questions as often as in the store.
  std::string q = std::string("wie ") + kStop[stop(rng)];
  for (int i = n(rng); i > 0; --i) q += " " + vocabulary()[zipf(rng)];
  return q + "?";
}

// The program's store and commands inside this process: the database and the index are put into
// the app's states, and call() runs a registered command against them without a transport between.
// A call therefore costs the command's own work plus the handling of its JSON arguments.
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
    // The index is opened on the database handle from above, so the database has to come first. It
    // may still be building when the constructor returns; a caller that wants to measure the
    // finished index waits with wait_ready().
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
  // The name must be one that the two register_commands() calls put into the table, as the result
  // of find() is dereferenced directly. A command's failure comes back in the reply's ok field,
  // which the callers test.
  Reply call(const std::string& name, json args) {
    return run_command(*table.find(name), Payload::of(std::move(args)), *app);
  }
};

// The double keeps fractions of a millisecond; with whole milliseconds most of the short calls
// measured here would round to 0.
double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Writes a store with prepared statements on the database alone. No recall index is opened here,
// so the first App on this folder has to build it. The lock is held until the end, and the seed
// makes two fills with the same count produce the same rows.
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
      // A SQLite statement that has run must be reset before it takes new values, so bind, run and
      // reset keep this order in all the insert loops.
      s.reset();
    }
  });
  auto m = db->prepare(
      "INSERT INTO messages (id, session_id, role, content, model, agent_id, timestamp) VALUES (?1, ?2, ?3, ?4, NULL, NULL, ?5)");
  const long batch = 50000;
  // One transaction per 50,000 rows saves a commit per row while keeping a single transaction from
  // growing with the store. The last one may be shorter: 120,000 messages end their batches at
  // 50,000, 100,000 and 120,000.
  for (long done = 0; done < count; done += batch) {
    db->transaction([&] {
      for (long i = done; i < std::min(count, done + batch); ++i) {
        // The number of sessions is even, so the parity of i is also the parity of its session:
        // s0, s2 and so on get user messages, s1, s3 and so on get assistant messages. At most
        // 1,000 sessions can therefore supply a query to page_queries().
        bool assistant = i % 2;
        m.bind(1, "m" + std::to_string(i)).bind(2, "s" + std::to_string(i % sessions));
        m.bind(3, assistant ? "assistant" : "user");
        // Recall considers assistant messages of more than 100 characters, so the assistant side
        // gets the long texts. User texts are short because they serve as queries later.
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
// Takes a copy because it sorts. The indexes are size / 2 and size * 99 / 100, rounded down: 200
// times give entries 100 and 198, so the slowest one lies outside p99; 50 times give entries 25
// and 49, so p99 is the slowest one. An empty list gives zeros.
Spread spread(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)], v.back()};
}

// The recall statement on a read connection of its own: what the command
// must answer, measured beside it.
struct Plain {
  // Both handles belong to this object and are released by its destructor, the statement before
  // its connection. It must not be copied, or they would be released twice.
  sqlite3* conn = nullptr;
  sqlite3_stmt* st = nullptr;
  explicit Plain(const std::filesystem::path& file) {
    // A separate read-only connection sees the committed rows without taking the lock that the
    // commands share, so it can be asked while the App is open.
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
  // A null `current` binds SQL NULL, which switches the session filter off; otherwise hits from
  // that session are left out. SQLITE_TRANSIENT makes SQLite keep copies, so the bound texts need
  // not outlive the call.
  std::vector<std::string> ids(const std::string& q, const char* current, int limit) {
    // The program's own function turns the question into the match expression, so a difference
    // from the command's answer comes from how the hits are found and ranked and not from how the
    // question was read.
    auto expr = session::recall_expression(q);
    sqlite3_bind_text(st, 1, expr.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, current, -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(st, 3, limit);
    std::vector<std::string> out;
    while (sqlite3_step(st) == SQLITE_ROW) out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    // Resetting also ends the statement's read transaction. Left open, it would keep the next call
    // on the old snapshot, blind to messages saved since.
    sqlite3_reset(st);
    return out;
  }
};

// Keeps the order of the hits, so comparing two of these lists checks the ranking as well as the
// choice. Each hit must have a string under "id".
std::vector<std::string> ids_of(const json& hits) {
  std::vector<std::string> out;
  for (auto& h : hits) out.push_back(h["id"].get<std::string>());
  return out;
}

// Takes a single file or a folder. A path that does not exist counts as 0, which matters for the
// write-ahead log: it may be absent when the database size is added up.
uint64_t folder_bytes(const std::filesystem::path& p) {
  uint64_t n = 0;
  std::error_code ec;
  if (std::filesystem::is_regular_file(p, ec)) return std::filesystem::file_size(p, ec);
  for (auto& e : std::filesystem::recursive_directory_iterator(p, ec))
    if (e.is_regular_file(ec)) n += e.file_size(ec);
  return n;
}

// The goals of this benchmark: one verdict line each, printed last.
struct Verdicts {
  struct Line {
    bool ok;
    std::string text;
  };
  std::vector<Line> lines;
  // The limit itself is a miss: 20.00 ms against 20 fails. The goal is printed without decimals,
  // so limits should be whole numbers.
  void below(const std::string& what, double value, double limit, const char* unit) {
    char buf[256];
    std::snprintf(buf, sizeof buf, "%s: %.2f %s (Ziel < %.0f %s)", what.c_str(), value, unit, limit, unit);
    lines.push_back({value < limit, buf});
  }
  // A figure that could not be measured is entered as a missed goal, so an aborted measurement
  // cannot end in exit code 0.
  void missing(const std::string& what, const std::string& why, const std::string& goal) {
    lines.push_back({false, what + ": " + why + " (Ziel " + goal + ")"});
  }
  // Prints all lines before it answers, so one missed goal does not hide the ones after it. The
  // result is meant as the exit code of the program.
  int print() const {
    bool all = true;
    for (auto& l : lines) {
      std::printf("%-7s %s\n", l.ok ? "ok" : "missed", l.text.c_str());
      all = all && l.ok;
    }
    return all ? 0 : 1;
  }
};

// Drops the store's files from the page cache (written back first, so every
// page is clean and can go); answers the share of their pages still cached
// afterwards, read with mincore.
double drop_from_page_cache(const std::filesystem::path& dir) {
  uint64_t pages = 0, resident = 0;
  const long page = ::sysconf(_SC_PAGESIZE);
  std::error_code ec;
  for (auto& e : std::filesystem::recursive_directory_iterator(dir, ec)) {
    if (!e.is_regular_file(ec)) continue;
    int fd = ::open(e.path().c_str(), O_RDONLY | O_CLOEXEC);
    // A file that cannot be opened is left out of both sums, so the share covers the files that
    // could be looked at.
    if (fd < 0) continue;
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    struct stat st{};
    // Empty files are passed over because mmap refuses a length of 0. Mapping a file does not read
    // it, so this check does not bring back the pages that were just dropped.
    if (::fstat(fd, &st) == 0 && st.st_size > 0) {
      void* map = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
      if (map != MAP_FAILED) {
        // Rounded up, because mincore writes one byte for each page begun: with pages of 4,096
        // bytes, a file of 4,097 bytes needs a list of 2.
        size_t n = (static_cast<size_t>(st.st_size) + page - 1) / page;
        std::vector<unsigned char> v(n);
        if (::mincore(map, static_cast<size_t>(st.st_size), v.data()) == 0) {
          pages += n;
          // The lowest bit says whether the page is in memory; the other bits carry no defined
          // meaning and are masked off.
          for (auto b : v) resident += b & 1;
        }
        ::munmap(map, static_cast<size_t>(st.st_size));
      }
    }
    ::close(fd);
  }
  return pages ? static_cast<double>(resident) / static_cast<double>(pages) : 0;
}

// A recall as the page asks it: the session's last stored user message as
// the query (the page skips texts under 10 characters), that session left
// out, limit 1.
struct PageQuery {
  std::string session, text;
};
// The largest rowid among a session's user messages stands for its last one, since the fill
// inserts them in order. The length is tested after that choice: a session whose last message is
// too short drops out instead of falling back to an earlier one.
std::vector<PageQuery> page_queries(const std::filesystem::path& file) {
  std::vector<PageQuery> out;
  sqlite3* conn = nullptr;
  sqlite3_stmt* st = nullptr;
  sqlite3_open_v2(file.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_prepare_v2(conn,
                     "SELECT session_id, content FROM messages WHERE rowid IN "
                     "(SELECT max(rowid) FROM messages WHERE role = 'user' GROUP BY session_id) "
                     "AND length(content) >= 10 ORDER BY session_id",
                     -1, &st, nullptr);
  while (sqlite3_step(st) == SQLITE_ROW)
    out.push_back({reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
                   reinterpret_cast<const char*>(sqlite3_column_text(st, 1))});
  sqlite3_finalize(st);
  sqlite3_close(conn);
  // The rows arrive sorted by session, so the fixed seed shuffles the same store into the same
  // order in each run. The warm and cold measurements can then take fixed slices of the list.
  std::shuffle(out.begin(), out.end(), std::mt19937_64(5));
  return out;
}

json page_args(const PageQuery& q) { return {{"query", q.text}, {"currentSessionId", q.session}, {"limit", 1}}; }

// The numbers keep the writers apart: 0 to 1999 for the timed saves, 5000 to 5099 for those beside
// the repair. The store is kept between runs, so a later run saves the same ids again instead of
// growing it further. Session s7 comes from fill().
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
bool large_store(const std::filesystem::path& work, long count, bool full, Verdicts& verdicts) {
  // main() builds the same folder name again for startup(); both have to change together.
  auto big = work / (count == 1000000 ? std::string("big") : "big-" + std::to_string(count));
  auto marker = big / ("filled-zipf-" + std::to_string(count));
  // The marker is written after the fill has returned, so a fill that was interrupted leaves none
  // and the folder is cleared and filled again. Its name holds the count; a change to the
  // generated texts needs a new name, or old stores stay in use.
  if (!std::filesystem::exists(marker)) {
    std::filesystem::remove_all(big);
    auto t0 = Clock::now();
    fill(big, count);
    std::printf("store: filled %ld messages in %.1f s\n", count, ms(Clock::now() - t0) / 1000);
    std::FILE* f = std::fopen(marker.c_str(), "w");
    if (f) std::fclose(f);
  }
  const std::string tag = count == 1000000 ? "1M" : count == 100000 ? "100k" : std::to_string(count);
  // Has to be asked before the App is opened, because opening it starts the index and creates the
  // folder. The time taken from here on also contains the repair call.
  bool fresh_index = !std::filesystem::exists(big / "recall-index");
  auto t_start = Clock::now();
  // Held by pointer so that the cold part can close this App in the middle of the function. The
  // reference `a` is dead from then on.
  auto owned = std::make_unique<App>(big);
  App& a = *owned;
  // Start: the page's repair call, with saves going on beside it.
  {
    std::atomic<bool> done{false};
    std::vector<double> saves;
    std::thread saver([&] {
      std::mt19937_64 r(3);
      // The loop runs until the repair has answered, going round 100 ids, so from the 101st save
      // on it overwrites. The list belongs to this thread until join(); the main thread reads it
      // afterwards. A very quick repair may leave it empty, which spread() answers with zeros.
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
    std::printf("store %s: rebuild_messages_fts at start: %.0f ms, answer %s; %zu saves beside it, max %.1f ms\n", tag.c_str(),
                took, r.value.dump().c_str(), saves.size(), s.max);
  }
#ifndef STORE_BENCH_BEFORE
  // The figures below are meant for the finished index, so nothing is asked before it is ready.
  // Returning false stops this store's measurement.
  if (!a.index->wait_ready(std::chrono::minutes(30))) {
    std::printf("store %s: recall index not ready\n", tag.c_str());
    return false;
  }
  std::printf("store %s: recall index %s in %.1f s; index %.0f MB beside a database of %.0f MB\n", tag.c_str(),
              fresh_index ? "built" : "opened", ms(Clock::now() - t_start) / 1000, folder_bytes(big / "recall-index") / 1e6,
              (folder_bytes(big / "tallowick.db") + folder_bytes(big / "tallowick.db-wal")) / 1e6);
#else
  (void)fresh_index;
  (void)t_start;
#endif

  // Recall: 200 questions of function words and content words, the command
  // on each and the statement beside it (on every second one at a million
  // messages, where it takes a second each).
  Plain plain(big / "tallowick.db");
  std::mt19937_64 rng(7);
  std::vector<double> cmd, stmt;
  int equal = 0, compared = 0;
  // At a million messages the statement runs for even i, which makes 100 comparisons.
  const int queries = 200, every = count >= 1000000 ? 2 : 1;
  for (int i = 0; i < queries; ++i) {
    std::string q = question(rng);
    // A quarter of the questions ask for three hits, which tests the order and not just the best
    // hit. Multiples of 4 are even, so all 50 of them are also compared when every second question
    // is skipped.
    int limit = i % 4 == 0 ? 3 : 1;
    auto t0 = Clock::now();
    auto r = a.call("search_past_messages", {{"query", q}, {"currentSessionId", "s1"}, {"limit", limit}});
    cmd.push_back(ms(Clock::now() - t0));
    if (!r.ok) {
      std::printf("store: search failed: %s\n", r.value.dump().c_str());
      return false;
    }
    if (i % every) continue;
    t0 = Clock::now();
    auto want = plain.ids(q, "s1", limit);
    stmt.push_back(ms(Clock::now() - t0));
    // Counts an answer as equal when ids and order both match. The count is printed with the
    // times; it is not one of the verdicts.
    equal += ids_of(r.value) == want;
    compared++;
  }
  auto c = spread(cmd), p = spread(stmt);
  std::printf("store %s: search_past_messages p50 %.2f ms, p99 %.2f ms; statement p50 %.1f ms, p99 %.1f ms; "
              "same ids and order %d/%d\n",
              tag.c_str(), c.p50, c.p99, p.p50, p.p99, equal, compared);

  // The smaller store is measured for comparison and stops here, without adding a verdict.
  if (!full) return true;

  // Recall shaped like the page's. Warm: 200 queries after 200 others warmed
  // the process; cold: each query on a store whose files were dropped from
  // the page cache, through a connection and an index opened anew.
  auto pages = page_queries(big / "tallowick.db");
  // The slices do not overlap: queries 0 to 199 warm up, 200 to 399 are timed warm, 400 to 449 are
  // timed cold. A store with fewer than 450 usable sessions gives no result.
  const size_t warmups = 200, warm_n = 200, cold_n = 50;
  if (pages.size() < warmups + warm_n + cold_n) {
    std::printf("store %s: only %zu page-shaped queries in the store\n", tag.c_str(), pages.size());
    return false;
  }
  std::vector<double> warm;
  int warm_hits = 0;
  for (size_t i = 0; i < warmups + warm_n; ++i) {
    auto t0 = Clock::now();
    auto r = a.call("search_past_messages", page_args(pages[i]));
    double took = ms(Clock::now() - t0);
    if (!r.ok) {
      std::printf("store: page-shaped search failed: %s\n", r.value.dump().c_str());
      return false;
    }
    if (i >= warmups) {
      warm.push_back(took);
      warm_hits += !r.value.empty();
    }
  }
  auto w = spread(warm);
  std::printf("store %s: page-shaped recall (last user message, limit 1) warm: p50 %.2f ms, p99 %.2f ms, max %.1f ms; "
              "%d/%zu with a hit\n",
              tag.c_str(), w.p50, w.p99, w.max, warm_hits, warm_n);

#ifndef STORE_BENCH_BEFORE
  // 1,000 saves alone, then 1,000 while recalls run in a loop (each at most one minute).
  auto saves = [&](bool with_recall, int first) -> std::optional<std::pair<Spread, std::pair<size_t, Spread>>> {
    // `first` moves both the ids and the seed, so the round beside recalls writes other messages
    // than the round alone. If any save fails the whole round counts for nothing, as its times
    // would mix failures with saves.
    std::atomic<bool> done{false};
    std::vector<double> during;
    std::thread searcher;
    if (with_recall)
      searcher = std::thread([&] {
        size_t k = 0;
        // Goes round the whole query list for as long as the saves last, so their number decides
        // how many recalls there are. `during` is filled here and read after the join.
        while (!done) {
          auto t0 = Clock::now();
          a.call("search_past_messages", page_args(pages[k++ % pages.size()]));
          during.push_back(ms(Clock::now() - t0));
        }
      });
    std::vector<double> took;
    std::mt19937_64 r(11 + first);
    bool ok = true;
    auto t_end = Clock::now() + std::chrono::minutes(1);
    for (int i = 0; i < 1000 && Clock::now() < t_end; ++i) {
      auto t0 = Clock::now();
      auto rep = a.call("save_message", bench_message(first + i, text(r, 20, 120)));
      took.push_back(ms(Clock::now() - t0));
      if (!rep.ok) ok = false;
    }
    // The flag must be set before the join, or the searcher would loop for ever and the join would
    // not return.
    done = true;
    if (searcher.joinable()) searcher.join();
    if (!ok) return std::nullopt;
    return std::make_pair(spread(took), std::make_pair(during.size(), spread(during)));
  };
  auto alone = saves(false, 0);
  auto beside = saves(true, 1000);
  if (!alone || !beside) return false;
  std::printf("store %s: 1000 saves alone: p50 %.2f ms, p99 %.2f ms, max %.1f ms\n", tag.c_str(), alone->first.p50,
              alone->first.p99, alone->first.max);
  std::printf("store %s: 1000 saves while recalls ran: p50 %.2f ms, p99 %.2f ms, max %.1f ms; %zu recalls meanwhile, "
              "p50 %.2f ms, p99 %.2f ms\n",
              tag.c_str(), beside->first.p50, beside->first.p99, beside->first.max, beside->second.first,
              beside->second.second.p50, beside->second.second.p99);

  // Cold: the store as after a restart with an empty page cache.
  a.index->flush();
  // Closes the App, its connection and its index, so that nothing they hold in memory can answer
  // the cold queries.
  owned.reset();
  std::vector<double> open_ms, cold;
  double cached = 0;
  int cold_hits = 0;
  for (size_t i = 0; i < cold_n; ++i) {
    // Keeps the worst share over all rounds, so the printed figure shows how cold the files were
    // at the least. The App of the previous round was destroyed at the end of its loop body,
    // before its files are dropped here.
    cached = std::max(cached, drop_from_page_cache(big));
    auto t0 = Clock::now();
    auto fresh = std::make_unique<App>(big);
    if (!fresh->index->wait_ready(std::chrono::minutes(5))) {
      std::printf("store %s: recall index not ready after a cold open\n", tag.c_str());
      return false;
    }
    open_ms.push_back(ms(Clock::now() - t0));
    // The clock starts anew, so opening and recall are separate figures. The cold goal covers the
    // first query alone, not the opening before it.
    t0 = Clock::now();
    auto r = fresh->call("search_past_messages", page_args(pages[warmups + warm_n + i]));
    cold.push_back(ms(Clock::now() - t0));
    if (!r.ok) return false;
    cold_hits += !r.value.empty();
  }
  auto o = spread(open_ms), k = spread(cold);
  std::printf("store %s: page-shaped recall cold (%zu queries, each after dropping the store's files from the page cache "
              "and opening connection and index anew; at most %.1f %% of the files' pages still cached): "
              "p50 %.2f ms, p99 %.2f ms, max %.1f ms; %d/%zu with a hit; open to index ready p50 %.0f ms, max %.0f ms\n",
              tag.c_str(), cold_n, cached * 100, k.p50, k.p99, k.max, cold_hits, cold_n, o.p50, o.max);

  verdicts.below("store: Recall bei " + tag + " Nachrichten, Anfragen wie die der Seite, warm p99", w.p99, 20, "ms");
  verdicts.below("store: Recall bei " + tag + " Nachrichten, Anfragen wie die der Seite, kalt p99", k.p99, 50, "ms");
#else
  verdicts.below("store: Recall bei " + tag + " Nachrichten, Anfragen wie die der Seite, warm p99", w.p99, 20, "ms");
#endif
  return true;
}

#ifndef STORE_BENCH_BEFORE
// Start-up as the program runs it: the store and the recall index opened,
// then the page's repair call answered; an empty store against the large one
// with its index, and the large one with its index missing (built beside the
// start, then stopped: the kept index is put back). Rounds taken in turn so
// the machine's load falls on all alike; medians count. Recall while the
// index is built: each answer against the statement's; then one whole
// build of it, timed.
void startup(const std::filesystem::path& work, const std::filesystem::path& big, const std::string& tag,
             Verdicts& verdicts) {
  // The folder is opened and closed once before the timing, so the rounds measure opening an
  // existing empty store and not creating its schema and index.
  auto empty = work / "start-empty";
  std::filesystem::remove_all(empty);
  { App warm(empty); }
  // Hands the open App back so that the caller decides when it closes; closing is outside the
  // time. Where just `.first` is taken, the App is destroyed at the end of that statement. An
  // answer other than 0 is reported but does not stop the rounds.
  auto start = [](const std::filesystem::path& dir) {
    auto t0 = Clock::now();
    auto a = std::make_unique<App>(dir);
    auto r = a->call("rebuild_messages_fts", json::object());
    double took = ms(Clock::now() - t0);
    if (!r.ok || r.value != 0) std::printf("store: repair at start answered %s\n", r.value.dump().c_str());
    return std::make_pair(took, std::move(a));
  };
  auto index = big / "recall-index";
  auto kept = big / "recall-index.kept";
  std::vector<double> t_empty, t_big, t_missing, during;
  int exact = 0, compared = 0;
  Plain plain(big / "tallowick.db");
  std::mt19937_64 rng(17);
  const int rounds = 9;
  for (int round = 0; round < rounds; ++round) {
    t_empty.push_back(start(empty).first);
    t_big.push_back(start(big).first);
    // The App of the line above is already closed here, so no one has the index folder open when
    // it is moved away. The next start finds no index and begins to build one.
    std::filesystem::rename(index, kept);
    {
      auto [took, a] = start(big);
      t_missing.push_back(took);
      // Recall while the index is built beside it.
      for (int i = 0; i < 3 && !a->index->ready(); ++i) {
        // At most three questions per round, so at most 27 in all, and fewer when the build
        // finishes first. The statement is asked after the time is taken, so its cost is not in
        // the figure.
        std::string q = question(rng);
        auto t0 = Clock::now();
        auto r = a->call("search_past_messages", {{"query", q}, {"currentSessionId", "s1"}, {"limit", 1}});
        during.push_back(ms(Clock::now() - t0));
        exact += r.ok && ids_of(r.value) == plain.ids(q, "s1", 1);
        ++compared;
      }
    }
    // The block has ended, which closed the App and stopped its build, so nothing writes into
    // these folders any more. What the build left must go before the kept index returns, because a
    // folder cannot be renamed onto one that has content.
    std::filesystem::remove_all(index);
    std::filesystem::remove_all(big / "recall-index.new");
    std::filesystem::rename(kept, index);
  }
  // One whole build of the missing index, to its end (the stretch in which
  // recall ranks from the full-text index's posting lists), into a folder of
  // its own.
  {
    // A folder of its own leaves the index of the large store as it is, ready for the next run.
    auto afresh = work / "rebuilt-index";
    std::filesystem::remove_all(afresh);
    auto shared = db::open_app_database(big);
    auto t0 = Clock::now();
    db::RecallIndex built(shared, afresh);
    bool ok = built.wait_ready(std::chrono::minutes(30));
    std::printf("store %s: missing recall index built in %.1f s%s; %.0f MB\n", tag.c_str(), ms(Clock::now() - t0) / 1000,
                ok ? "" : " (not ready)", folder_bytes(afresh) / 1e6);
  }
  // Comes after the block so that the index built there is closed before its files are deleted.
  std::filesystem::remove_all(work / "rebuilt-index");
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  double e = median(t_empty), b = median(t_big), m = median(t_missing);
  auto d = spread(during);
  std::printf("store %s: start (store and recall index opened, the page's repair call answered), median of %d: "
              "empty store %.1f ms; %s messages with the index %.1f ms (%.2fx); with the index missing %.1f ms (%.2fx)\n",
              tag.c_str(), rounds, e, tag.c_str(), b, b / e, m, m / e);
  std::printf("store %s: recall while the missing index is built: %zu queries, p50 %.1f ms, max %.1f ms; "
              "same ids as the statement %d/%d\n",
              tag.c_str(), during.size(), d.p50, d.max, exact, compared);
  // The limit depends on the empty store's median, so the line is built here instead of with
  // below(). The bound is inclusive: with 20 ms for the empty store, 22 ms still passes.
  auto ratio = [&](const std::string& what, double v) {
    char buf[256];
    std::snprintf(buf, sizeof buf, "%s: %.1f ms gegen %.1f ms leer, %.2fx (Ziel <= 1.1x)", what.c_str(), v, e, v / e);
    verdicts.lines.push_back({v <= 1.1 * e, buf});
  };
  ratio("store: Start bei " + tag + " Nachrichten mit Recall-Index", b);
  ratio("store: Start bei " + tag + " Nachrichten ohne Recall-Index", m);
  verdicts.below("store: Recall während des Neuaufbaus bei " + tag + " Nachrichten, Median", d.p50, 50, "ms");
  // Needs at least one comparison: had the index been ready before the first question in all
  // rounds, 0 of 0 would otherwise pass as exact.
  verdicts.lines.push_back({compared > 0 && exact == compared,
                            "store: Recall während des Neuaufbaus exakt: " + std::to_string(exact) + "/" +
                                std::to_string(compared) + " wie das Statement (Ziel alle)"});
}
#endif

// 50,000 sessions over 200 projects (two messages each): the commands the
// session list and the project dropdown call, each the median of 21 calls.
void many_sessions(const std::filesystem::path& work, Verdicts& verdicts) {
  auto dir = work / "sessions-50000";
  auto marker = dir / "filled-50000-200";
  if (!std::filesystem::exists(marker)) {
    std::filesystem::remove_all(dir);
    auto shared = db::open_app_database(dir);
    auto db = shared->lock();
    db->transaction([&] {
      auto p = db->prepare(
          "INSERT INTO projects (id, name, working_dir, last_used, created_at, session_count) "
          "VALUES (?1, ?2, ?3, ?4, ?4, 250)");
      // The session count of 250 in the statement is 50,000 / 200 and must agree with the way the
      // sessions are dealt out below.
      for (int i = 0; i < 200; ++i) {
        p.bind(1, "p" + std::to_string(i)).bind(2, "Projekt " + std::to_string(i));
        p.bind(3, "/home/nutzer/projekte/p" + std::to_string(i)).bind(4, "2026-01-01T00:00:00.000Z");
        p.run();
        p.reset();
      }
      auto s = db->prepare(
          "INSERT INTO sessions (id, title, working_dir, message_count, status, created_at, updated_at) "
          "VALUES (?1, ?2, ?3, 2, 'active', ?4, ?4)");
      auto m = db->prepare(
          "INSERT INTO messages (id, session_id, role, content, timestamp) VALUES (?1, ?2, ?3, ?4, ?5)");
      for (int i = 0; i < 50000; ++i) {
        char stamp[64];
        // Spreads the sessions over the year. Days stop at 28 so that the date exists in every
        // month. For i = 5000: month 1 + 1, day 1 + 33 % 28 = 6, hour 83 % 24 = 11, minute 20,
        // second 35000 % 60 = 20, so 2026-02-06T11:20:20. The days start over within a month, so a
        // higher i is not always later.
        std::snprintf(stamp, sizeof stamp, "2026-%02d-%02dT%02d:%02d:%02d.000+01:00", 1 + i / 4500 % 12, 1 + i / 150 % 28,
                      i / 60 % 24, i % 60, i * 7 % 60);
        std::string id = "session-" + std::to_string(i);
        // Deals the sessions out in turn, so session 17 and session 217 share the folder p17, the
        // one the project filter is measured with.
        s.bind(1, id).bind(2, "Sitzung " + std::to_string(i)).bind(3, "/home/nutzer/projekte/p" + std::to_string(i % 200));
        s.bind(4, stamp);
        s.run();
        s.reset();
        for (int k = 0; k < 2; ++k) {
          m.bind(1, id + "-" + std::to_string(k)).bind(2, id).bind(3, k ? "assistant" : "user");
          m.bind(4, k ? "Eine Antwort auf die Frage." : "Eine Frage.").bind(5, stamp);
          m.run();
          m.reset();
        }
      }
    });
    std::FILE* f = std::fopen(marker.c_str(), "w");
    if (f) std::fclose(f);
  }
  App a(dir);
  // Answered before the figures start, so the repair does not fall into the first one.
  a.call("rebuild_messages_fts", json::object());
  struct Figure {
    const char* name;
    std::function<json(int)> args;
  };
  const std::string folder = "/home/nutzer/projekte/p17";
  // The offset 49,950 is the last full page of 50, so it passes over all the other sessions first.
  // The last three commands vary with i where they take an id: the projects run from p0 to p20,
  // and the sessions go in steps of 2,377 up to 47,540, so the calls do not hit the same row
  // again.
  const Figure figures[] = {
      {"list_sessions (neueste 50)", [](int) { return json{{"limit", 50}}; }},
      {"list_sessions (50 eines Projekts)", [&](int) { return json{{"limit", 50}, {"workingDir", folder}}; }},
      {"list_sessions (letzte Seite)", [](int) { return json{{"limit", 50}, {"offset", 49950}}; }},
      {"list_projects", [](int) { return json::object(); }},
      {"switch_project", [](int i) { return json{{"projectId", "p" + std::to_string(i % 200)}}; }},
      {"resume_session", [](int i) { return json{{"id", "session-" + std::to_string(i * 2377 % 50000)}}; }},
      {"get_active_session", [](int) { return json::object(); }},
  };
  for (auto& f : figures) {
    std::vector<double> took;
    const char* command = f.name;
    // The name is a label and a command at once: the part before the first space is called, the
    // rest tells the variants of one command apart. A name without a space is used whole.
    std::string cmd(command, std::strcspn(command, " "));
    for (int i = 0; i < 21; ++i) {
      auto t0 = Clock::now();
      auto r = a.call(cmd, f.args(i));
      took.push_back(ms(Clock::now() - t0));
      if (!r.ok) std::printf("sessions: %s failed: %s\n", f.name, r.value.dump().c_str());
    }
    auto sp = spread(took);
    std::printf("sessions 50000/200: %s median %.2f ms, max %.2f ms\n", f.name, sp.p50, sp.max);
    verdicts.below(std::string("sessions: ") + f.name + " bei 50.000 Sessions über 200 Projekte, Median", sp.p50, 100,
                   "ms");
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path work = argc > 1 ? argv[1] : "build/bench-store";
  long count = argc > 2 ? std::stol(argv[2]) : 1000000;
  std::filesystem::create_directories(work);
  Verdicts verdicts;
  if (!large_store(work, count, true, verdicts)) {
    verdicts.missing("store: Recall", "der große Speicher ließ sich nicht messen", "p99 < 20 ms warm, < 50 ms kalt");
    // The bit makes the exit code 1 whatever the verdicts so far say.
    return verdicts.print() | 1;
  }
  if (count > 100000 && !large_store(work, 100000, false, verdicts)) return verdicts.print() | 1;
#ifndef STORE_BENCH_BEFORE
  // Runs after large_store() has returned and closed everything on this folder, which the renaming
  // of the index relies on.
  startup(work, work / (count == 1000000 ? std::string("big") : "big-" + std::to_string(count)),
          count == 1000000 ? "1M" : std::to_string(count), verdicts);
#endif
  many_sessions(work, verdicts);

  // Saves on a small store: through the command (arguments, lock, statement,
  // the recall index's change log), the method alone, and the floor: a plain
  // INSERT on a store of the same schema without the recall index, so only
  // the full-text trigger runs beside it.
  std::mt19937_64 rng(13);
  // Deleted at each run, as is the floor store, so the ids below are new and the first saves are
  // inserts.
  auto small = work / "small";
  std::filesystem::remove_all(small);
  App s(small);
  auto sid = s.call("create_session", {{"title", "bench"}}).value["id"].get<std::string>();
  auto bare = work / "floor";
  std::filesystem::remove_all(bare);
  auto floor_db = db::open_app_database(bare);
  // The session exists so that the floor's messages belong to a real row. The lock lasts for this
  // one statement.
  floor_db->lock()->exec(
      "INSERT INTO sessions (id, title, status, created_at, updated_at) "
      "VALUES ('f', 'floor', 'active', '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00')");
  // Rounds of 1,000 saves each way, taken in turn so the machine's load falls
  // on all alike; the median round counts.
  const int rounds = 5, per = 300;
  // Four ways to save, one rate per round in each list: the command with new ids, the method
  // alone, the plain INSERT, and the command with ids that exist.
  std::vector<double> cmd, direct, floor, resave;
  // Messages per second: 300 saves in 600 ms give 500. The texts are made inside the timed loops
  // of all four ways, so that cost is in each rate alike.
  auto rate = [](Clock::time_point t0) { return per / (ms(Clock::now() - t0) / 1000); };
  for (int round = 0; round < rounds; ++round) {
    auto t0 = Clock::now();
    for (int i = round * per; i < (round + 1) * per; ++i) {
      auto r = s.call("save_message", {{"message",
                                        {{"id", "c" + std::to_string(i)},
                                         {"session_id", sid},
                                         {"role", "assistant"},
                                         {"content", text(rng, 20, 120)},
                                         {"timestamp", "2026-01-01T00:00:00.000Z"}}}});
      if (!r.ok) return 1;
    }
    cmd.push_back(rate(t0));
    t0 = Clock::now();
    {
      // The lock is taken once for the round and released at the end of the block. No transaction
      // is opened around the loop, so each INSERT commits on its own, as single saves do; wrapping
      // them in one would raise the floor out of reach.
      auto db = floor_db->lock();
      auto st = db->prepare(
          "INSERT INTO messages (id, session_id, role, content, model, agent_id, timestamp) "
          "VALUES (?1, 'f', 'assistant', ?2, NULL, NULL, '2026-01-01T00:00:00.000Z')");
      for (int i = round * per; i < (round + 1) * per; ++i) {
        st.bind(1, "f" + std::to_string(i)).bind(2, text(rng, 20, 120));
        st.run();
        st.reset();
      }
    }
    floor.push_back(rate(t0));
    t0 = Clock::now();
    {
      // The same store as the command uses, but with one lock for the whole round and no JSON
      // arguments. The block gives the lock back before the commands below run.
      auto db = s.shared->lock();
      for (int i = round * per; i < (round + 1) * per; ++i)
        db->save_message(db::ChatMessage{"d" + std::to_string(i), sid, "assistant", text(rng, 20, 120),
                                         std::nullopt, std::nullopt, "2026-01-01T00:00:00.000Z"});
    }
    direct.push_back(rate(t0));
    t0 = Clock::now();
    // The same ids as the first loop of this round, with new text and a later timestamp, so these
    // saves replace rows that exist.
    for (int i = round * per; i < (round + 1) * per; ++i) {
      auto r = s.call("save_message", {{"message",
                                        {{"id", "c" + std::to_string(i)},
                                         {"session_id", sid},
                                         {"role", "assistant"},
                                         {"content", text(rng, 20, 120)},
                                         {"timestamp", "2026-01-01T00:00:01.000Z"}}}});
      if (!r.ok) return 1;
    }
    resave.push_back(rate(t0));
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  // The share of the floor is printed for information; no verdict depends on it.
  double c = median(cmd), f = median(floor);
  std::printf("store: saves per second (median of %d rounds of %d): save_message %.0f new, %.0f saving again; "
              "Database::save_message alone %.0f; floor (plain INSERT with the full-text trigger, no recall index) "
              "%.0f: the command at %.0f %% of the floor\n",
              rounds, per, c, median(resave), median(direct), f, f > 0 ? 100 * c / f : 0);
  return verdicts.print();
}
