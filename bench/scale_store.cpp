// A large store for the scale benchmarks, written through the program's own
// open (schema batch and migration) in a few big transactions, then its
// recall index built the way the program builds a missing one.
//   scale_store DATA_DIR SESSIONS PROJECTS SHOWN TOTAL PROJECT_ROOT [--no-index]
// DATA_DIR is the program's data folder (the one holding tallowick.db);
// SESSIONS sessions over PROJECTS projects (their folders are made under
// PROJECT_ROOT); the newest session, the one the window shows at start, holds
// SHOWN messages, the other sessions share the rest of TOTAL in turn. Every
// date lies in the past; messages alternate question and answer, answers with
// Markdown (a list, sometimes a code block). Built by bench/scale_store.py.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "db/database.hpp"
#include "db/recall_index.hpp"

using namespace tw;

namespace {

const char* const kWords[] = {
    "Datei",    "Funktion", "Fehler",  "Speicher", "Sitzung", "Ordner",  "Aufruf",   "Antwort", "Frage",
    "Liste",    "Zeile",    "Wert",    "Schritt",  "Test",    "Modul",   "Klasse",   "Server",  "Anfrage",
    "Ergebnis", "Zweig",    "Version", "Pfad",     "Knoten",  "Puffer",  "Schleife", "Zähler",  "Tabelle",
    "Spalte",   "Index",    "Rahmen",  "Fenster",  "Ansicht", "Eingabe", "Ausgabe",  "Grenze",  "Zeichen",
    "Block",    "Rechner",  "Kanal",   "Signal",   "Prozess", "Thread",  "Sperre",   "Warteschlange"};
constexpr size_t kWordCount = sizeof(kWords) / sizeof(kWords[0]);

std::string words(std::mt19937_64& rng, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i) out += ' ';
    out += kWords[rng() % kWordCount];
    if (rng() % 7 == 0) out += std::to_string(rng() % 1000);
  }
  return out;
}

std::string answer(std::mt19937_64& rng, long i) {
  std::string t = "Antwort " + std::to_string(i) + ": " + words(rng, 12 + static_cast<int>(rng() % 30)) +
                  ".\n\n- **" + words(rng, 2) + "**: " + words(rng, 6) + "\n- `" + kWords[rng() % kWordCount] +
                  "()` " + words(rng, 5) + "\n";
  if (i % 5 == 1) t += "\n```ts\nexport function f(x: number) {\n  return x * 2;\n}\n```\n";
  return t;
}

// A date `seconds` after 2025-01-01, in the store's message form.
std::string stamp(long seconds) {
  std::time_t t = 1735689600 + seconds;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S.000Z", &tm);
  return buf;
}

std::string session_stamp(long seconds) {
  std::time_t t = 1735689600 + seconds;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S+00:00", &tm);
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 7) {
    std::fprintf(stderr, "Aufruf: %s DATENORDNER SITZUNGEN PROJEKTE GEZEIGT GESAMT PROJEKTORDNER [--no-index]\n",
                 argv[0]);
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  const long sessions = std::max(1L, std::atol(argv[2]));
  const long projects = std::max(1L, std::atol(argv[3]));
  const long shown = std::max(0L, std::atol(argv[4]));
  const long total = std::max(shown, std::atol(argv[5]));
  const std::filesystem::path root = argv[6];
  const bool index = !(argc > 7 && std::string(argv[7]) == "--no-index");
  std::filesystem::create_directories(dir);
  std::vector<std::string> project_dirs;
  for (long p = 0; p < projects; ++p) {
    project_dirs.push_back((root / ("projekt-" + std::to_string(p))).string());
    std::filesystem::create_directories(project_dirs.back());
  }
  try {
    auto shared = db::open_app_database(dir);
    {
      auto db = shared->lock();
      db->exec("PRAGMA synchronous = OFF");
      db->exec("PRAGMA cache_size = -262144");  // 256 MiB: the full-text index merges in memory
      std::mt19937_64 rng(36);
      // Message counts per session: the shown one first, the rest in turn.
      std::vector<long> counts(sessions, 0);
      counts[0] = shown;
      for (long k = 0, rest = total - shown; k < rest; ++k) counts[sessions > 1 ? 1 + k % (sessions - 1) : 0]++;
      std::vector<long> per_project(projects, 0);
      db->transaction([&] {
        auto p = db->prepare(
            "INSERT INTO projects (id, name, working_dir, last_used, created_at, session_count) "
            "VALUES (?1, ?2, ?3, ?4, ?4, 0)");
        for (long k = 0; k < projects; ++k) {
          p.bind(1, "projekt-" + std::to_string(k)).bind(2, "Projekt " + std::to_string(k)).bind(3, project_dirs[k]);
          p.bind(4, session_stamp(86400L * 300 - k * 60));
          p.run();
          p.reset();
        }
        auto s = db->prepare(
            "INSERT INTO sessions (id, title, working_dir, message_count, status, created_at, updated_at, "
            "last_message) VALUES (?1, ?2, ?3, ?4, 'active', ?5, ?6, ?7)");
        for (long k = 0; k < sessions; ++k) {
          // Session 0 is the newest, so the window shows it at start.
          const long project = k % projects;
          per_project[project]++;
          s.bind(1, "sitzung-" + std::to_string(k)).bind(2, "Sitzung " + std::to_string(k) + ": " + words(rng, 3));
          s.bind(3, project_dirs[project]).bind(4, static_cast<int64_t>(counts[k]));
          s.bind(5, session_stamp(86400L * 200 - k * 120)).bind(6, session_stamp(86400L * 300 - k * 120));
          s.bind(7, counts[k] ? "Antwort mit **Markdown**" : "");
          s.run();
          s.reset();
        }
        // The shown session and its project, as choosing them in the window leaves them.
        auto set = db->prepare("INSERT OR REPLACE INTO settings (key, value, updated_at) VALUES (?1, ?2, ?3)");
        const std::pair<const char*, std::string> settings[] = {{"active_session_id", "sitzung-0"},
                                                                 {"current_project_id", "projekt-0"},
                                                                 {"current_project_name", "Projekt 0"},
                                                                 {"working_dir", project_dirs[0]}};
        for (const auto& [key, value] : settings) {
          set.bind(1, key).bind(2, value).bind(3, session_stamp(86400L * 300));
          set.run();
          set.reset();
        }
        auto u = db->prepare("UPDATE projects SET session_count = ?1 WHERE id = ?2");
        for (long k = 0; k < projects; ++k) {
          u.bind(1, static_cast<int64_t>(per_project[k])).bind(2, "projekt-" + std::to_string(k));
          u.run();
          u.reset();
        }
      });
      auto m = db->prepare(
          "INSERT INTO messages (id, session_id, role, content, model, agent_id, timestamp) "
          "VALUES (?1, ?2, ?3, ?4, NULL, NULL, ?5)");
      long written = 0;
      const long batch = 50000;
      long session = 0, within = 0;
      while (written < total) {
        db->transaction([&] {
          for (long b = 0; b < batch && written < total; ++b, ++written) {
            while (within >= counts[session]) {
              ++session;
              within = 0;
            }
            const bool assistant = within % 2 == 1;
            m.bind(1, "m-" + std::to_string(session) + "-" + std::to_string(within));
            m.bind(2, "sitzung-" + std::to_string(session));
            m.bind(3, assistant ? "assistant" : "user");
            m.bind(4, assistant ? answer(rng, within) : "Frage " + std::to_string(within) + ": " + words(rng, 8) + "?");
            m.bind(5, stamp(within * 3));
            m.run();
            m.reset();
            ++within;
          }
        });
        std::fprintf(stderr, "\r  %ld von %ld Nachrichten", written, total);
      }
      if (total) std::fprintf(stderr, "\n");
      db->exec("PRAGMA synchronous = NORMAL");
    }
    if (index) {
      auto recall = db::open_recall_index(shared, dir);
      if (!recall->wait_ready(std::chrono::minutes(30))) {
        std::fprintf(stderr, "Der Erinnerungsindex wurde in 30 Minuten nicht fertig\n");
        return 1;
      }
      recall->flush();
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Speicher nicht angelegt: %s\n", e.what());
    return 1;
  }
  return 0;
}
