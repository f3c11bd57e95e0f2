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
#include "lib/dispatcher.hpp"
#include "lib/headless_app.hpp"
#include "session/commands.hpp"

using namespace tw;
using Clock = std::chrono::steady_clock;

namespace {

const char* kWords[] = {
    "drucker", "datei", "fehler", "projekt", "server", "verbindung", "einstellung", "nachricht", "sitzung",
    "datenbank", "abfrage", "index", "tabelle", "schlüssel", "benutzer", "rechte", "ordner", "pfad", "skript",
    "befehl", "ausgabe", "eingabe", "prozess", "speicher", "netzwerk", "paket", "version", "update", "fenster",
    "knopf", "ansicht", "liste", "eintrag", "wert", "zahl", "text", "zeile", "spalte", "funktion", "klasse",
    "methode", "variable", "schleife", "bedingung", "test", "bericht", "protokoll", "zeit", "datum", "größe",
    "grenze", "anfang", "ende", "lösung", "problem", "frage", "antwort", "hinweis", "beispiel", "regel", "muster",
    "modell", "agent", "werkzeug", "kontext", "zusammenfassung", "rückgabe", "parameter", "argument", "typ",
    "fehlermeldung", "stapel", "puffer", "kanal", "socket", "thread", "sperre", "warteschlange", "ereignis",
    "signal", "timer", "cache", "kompilieren", "bauen", "starten", "stoppen", "prüfen", "ändern", "löschen",
    "speichern", "laden", "senden", "empfangen", "lesen", "schreiben", "öffnen", "schließen", "suchen", "finden"};
constexpr size_t kWordCount = sizeof(kWords) / sizeof(kWords[0]);

std::string text(std::mt19937_64& rng, int min_words, int max_words) {
  // A few common words, a long tail of rare ones (word-number pairs).
  std::uniform_int_distribution<int> n(min_words, max_words);
  std::geometric_distribution<int> rare(0.02);
  std::string out;
  int k = n(rng);
  for (int i = 0; i < k; ++i) {
    if (i) out += ' ';
    int r = rare(rng);
    out += kWords[static_cast<size_t>(r) % kWordCount];
    if (r % 7 == 3) out += std::to_string(r);
  }
  return out;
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
  auto marker = big / ("filled-" + std::to_string(count));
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
    std::string q = text(rng, 3, 12);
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
