// Context benchmarks: the file search that runs on every keystroke of a
// mention, over a 5,000-file tree, and the context text built for every
// message from 50 sticky rows and 500 memory entries. Each figure stands
// beside its floor (the bare directory walk, the bare reads).
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "context/files.hpp"
#include "context/sticky.hpp"
#include "db/database.hpp"
#include "ipc/headless_app.hpp"
#include "memory/memory_entry.hpp"

using namespace tw;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

// Times each call of f on its own and returns the middle value in µs after sorting. With an even
// count this is the upper of the two middle values: 50 runs give index 25. At least one run is
// required, because an empty vector has no element to return.
template <typename F>
double median_us(int runs, F&& f) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    auto a = Clock::now();
    f();
    t.push_back(std::chrono::duration<double, std::micro>(Clock::now() - a).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

// Walks depth first with an explicit stack instead of recursion and counts everything that is not
// a directory. A folder that cannot be opened adds nothing to the count.
size_t bare_walk(const std::string& dir) {
  size_t n = 0;
  std::vector<std::string> stack{dir};
  while (!stack.empty()) {
    auto d = stack.back();
    stack.pop_back();
    DIR* h = opendir(d.c_str());
    if (!h) continue;
    while (dirent* e = readdir(h)) {
      // Besides hidden entries this drops "." and "..", which would otherwise be pushed again and
      // again and keep the walk from ending.
      if (e->d_name[0] == '.') continue;
      // The type comes with the directory entry, which spares a stat call per file and keeps the
      // floor low.
      if (e->d_type == DT_DIR) stack.push_back(d + "/" + e->d_name);
      else ++n;
    }
    closedir(h);
  }
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path out = argc > 1 ? argv[1] : "bench-context";
  fs::create_directories(out);

  // A project tree: 5,000 files in 250 folders, 5 levels deep, plus a
  // node_modules folder that is skipped.
  fs::path tree = out / "tree";
  // The marker file is written last, so a tree left half built is removed and made again, while a
  // finished one is reused by later runs.
  if (!fs::exists(tree / "done")) {
    fs::remove_all(tree);
    const char* ext[] = {".rs", ".ts", ".svelte", ".md", ".json"};
    for (int d = 0; d < 250; ++d) {
      // Since 25 is a multiple of 5, each pkg number falls under one mod: d = 137 gives
      // src/mod2/pkg12/part137.
      fs::path dir = tree / "src" / ("mod" + std::to_string(d % 5)) / ("pkg" + std::to_string(d % 25)) /
                     ("part" + std::to_string(d));
      fs::create_directories(dir);
      // Opening the stream is enough to create an empty file. Extensions rotate, so d = 137 and f
      // = 7 make file_137_7.svelte.
      for (int f = 0; f < 20; ++f)
        std::ofstream(dir / ("file_" + std::to_string(d) + "_" + std::to_string(f) + ext[f % 5]));
    }
    fs::create_directories(tree / "node_modules/pkg");
    for (int f = 0; f < 2000; ++f) std::ofstream(tree / "node_modules/pkg" / ("dep" + std::to_string(f) + ".js"));
    std::ofstream(tree / "done");
  }
  std::string base = tree.string();
  size_t hits = 0;
  // The floor covers src alone, so neither node_modules nor the marker counts. Each run overwrites
  // hits, while the searches below add to it.
  double walk = median_us(50, [&] { hits = bare_walk(base + "/src"); });
  double search = median_us(50, [&] { hits += context::fuzzy_search_files(base, "fil1ts").files.size(); });
  // This path prefix exists in the tree, as 8 % 5 is 3 and pkg8 therefore lies in mod3.
  double search_long = median_us(50, [&] { hits += context::fuzzy_search_files(base, "mod3/pkg8/file_3").files.size(); });
  std::printf("fuzzy_search_files over 5000 files: %.2f ms per call (query of 6), %.2f ms (query of 16); "
              "bare walk %.2f ms; ratio %.1fx\n",
              search / 1000, search_long / 1000, walk / 1000, search / walk);

  // The context text: 50 sticky rows, 500 memory entries of which 100 load automatically.
  fs::remove_all(out / "data");
  // The data folder has just been removed, so the plain INSERTs below meet no rows from an earlier
  // run.
  auto shared = db::open_app_database(out / "data");
  {
    auto db = shared->lock();
    db::ensure_context_tables(*db);
    // One transaction for all 550 rows avoids a commit per insert.
    db->transaction([&] {
      for (int i = 0; i < 50; ++i) {
        // The split is one user_info, nine cred, two project and 38 rule rows. The value below
        // tests the same bounds, so change both together.
        std::string key = i == 0 ? "user_info" : i < 10 ? "cred:" + std::to_string(i) : i < 12 ? "project:" + std::to_string(i)
                                                                                               : "rule:" + std::to_string(i);
        std::string value = i == 0 ? "Anna, Backend, mag kurze Antworten"
                            : i < 10 ? R"({"name":"DB )" + std::to_string(i) + R"(","host":"db.lan","db_or_path":"shop"})"
                            : i < 12 ? R"({"id":"p","name":"Shop","current_phase":"Beta","working_dir":"/srv/shop"})"
                                     : "Regel Nummer " + std::to_string(i) + ": nie ohne Rückfrage löschen";
        db->prepare("INSERT INTO sticky_context (key, value, priority, updated_at) VALUES (?1, ?2, ?3, 'x')")
            .bind(1, key).bind(2, value).bind(3, 1 + i % 4).run();
      }
      for (int i = 0; i < 500; ++i)
        db->prepare("INSERT INTO memory (id, category, key, value, sticky, auto_load, use_count) VALUES (?1, 'Preference', ?2, ?3, 0, ?4, 0)")
            .bind(1, "m" + std::to_string(i)).bind(2, "schluessel" + std::to_string(i))
            .bind(3, R"({"wert":)" + std::to_string(i) + R"(,"text":"ein kurzer Eintrag"})").bind(4, i % 5 == 0 ? 1 : 0)
            .run();
    });
  }
  auto app = std::make_shared<HeadlessApp>();
  app->states().manage(shared);
  // The builder logs its memory line on every call; keep it off the terminal.
  std::fflush(stdout);
  int saved = ::dup(1);
  int null_fd = ::open("/dev/null", O_WRONLY);
  ::dup2(null_fd, 1);
  size_t length = 0;
  double build = median_us(1000, [&] { length = context::build_agent_context(*app).value_or("").size(); });
  // The lock is taken anew in every run, so its cost is part of the floor.
  double reads = median_us(1000, [&] {
    auto db = shared->lock();
    length += context::load_sticky_entries(*db).size() + db->list_memory_entries().size();
  });
  // One more call, untimed, gets the size for the report while standard output is still diverted.
  size_t text = context::build_agent_context(*app).value_or("").size();
  // Flushing before the descriptor is restored sends buffered log lines to /dev/null instead of
  // the terminal.
  std::fflush(stdout);
  ::dup2(saved, 1);
  ::close(null_fd);
  ::close(saved);
  std::printf(
               "build_agent_context, 50 sticky rows, 500 memory entries (100 auto-load): %.0f µs per message; "
               "bare reads %.0f µs; ratio %.2fx (%zu bytes of text)\n",
               build, reads, build / reads, text);
  return hits == 0;
}
