#include "db/recall_index.hpp"

#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <xapian.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_map>

#include <fmt/core.h>

#include "common/console.hpp"
#include "common/crypto_library.hpp"
#include "common/utf8.hpp"

namespace tw::db {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string search_snippet(const std::string& text) {
  if (text.size() <= 240) return text;
  return text.substr(0, utf8_floor(text, 240)) + "…";
}

MessageSearchHit read_search_hit(Statement& st) {
  MessageSearchHit h;
  h.id = st.text(0);
  h.session_id = st.text(1);
  h.role = st.text(2);
  h.snippet = search_snippet(st.text(3));
  h.timestamp = st.text(4);
  h.session_title = st.opt_text(5);
  return h;
}

void ensure_recall_log(Database& db) {
  // Row 0 holds the store's tag, which the index keeps too: an index made
  // for another store (or before the log existed) is never taken as current.
  db.exec(
      "CREATE TABLE IF NOT EXISTS recall_log (seq INTEGER PRIMARY KEY, row INTEGER NOT NULL);"
      "CREATE TRIGGER IF NOT EXISTS recall_log_ai AFTER INSERT ON messages BEGIN "
      "  INSERT INTO recall_log(row) VALUES (new.rowid); END;"
      "CREATE TRIGGER IF NOT EXISTS recall_log_ad AFTER DELETE ON messages BEGIN "
      "  INSERT INTO recall_log(row) VALUES (old.rowid); END;"
      "CREATE TRIGGER IF NOT EXISTS recall_log_au AFTER UPDATE ON messages BEGIN "
      "  INSERT INTO recall_log(row) VALUES (old.rowid);"
      "  INSERT INTO recall_log(row) SELECT new.rowid WHERE new.rowid != old.rowid; END;"
      "INSERT OR IGNORE INTO recall_log(seq, row) VALUES (0, abs(random() % 1000000000000));"
      "CREATE TABLE IF NOT EXISTS recall_marks (name TEXT PRIMARY KEY, seq INTEGER NOT NULL);");
}

namespace {

// ------------------------------------------------- the store's tokenizer
// FTS5 hands out its tokenizers through a documented C interface; these are
// the parts of it used here.
struct FtsTokenizer;
struct FtsTokenizerModule {
  int (*create)(void* user, const char** args, int count, FtsTokenizer** out);
  void (*destroy)(FtsTokenizer*);
  int (*tokenize)(FtsTokenizer*, void* ctx, int flags, const char* text, int bytes,
                  int (*token)(void* ctx, int flags, const char* tok, int bytes, int start, int end));
};
struct FtsApi {
  int version;
  void* create_tokenizer;
  int (*find_tokenizer)(FtsApi*, const char* name, void** user, FtsTokenizerModule* out);
  void* create_function;
};
constexpr int kTokenizeQuery = 0x0001;
constexpr int kTokenizeDocument = 0x0004;

// The tokenizer of `messages_fts` ("unicode61 remove_diacritics 2"), so that
// the index sees exactly the tokens the full-text index sees.
class Tokenizer {
 public:
  explicit Tokenizer(sqlite3* conn) {
    FtsApi* api = nullptr;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(conn, "SELECT fts5(?1)", -1, &st, nullptr) == SQLITE_OK) {
      sqlite3_bind_pointer(st, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
      sqlite3_step(st);
    }
    sqlite3_finalize(st);
    void* user = nullptr;
    if (!api || api->version < 2 || api->find_tokenizer(api, "unicode61", &user, &module_) != SQLITE_OK)
      throw DbError("FTS5-Tokenizer unicode61 nicht verfügbar");
    const char* args[] = {"remove_diacritics", "2"};
    if (module_.create(user, args, 2, &tok_) != SQLITE_OK) throw DbError("FTS5-Tokenizer nicht anlegbar");
  }
  ~Tokenizer() {
    if (tok_) module_.destroy(tok_);
  }
  Tokenizer(const Tokenizer&) = delete;

  template <typename F>
  void run(std::string_view text, int flags, F&& f) {
    auto cb = [](void* ctx, int, const char* t, int n, int, int) -> int {
      (*static_cast<std::remove_reference_t<F>*>(ctx))(std::string_view(t, static_cast<size_t>(n)));
      return SQLITE_OK;
    };
    int rc = module_.tokenize(tok_, &f, flags, text.data(), static_cast<int>(text.size()), cb);
    if (rc != SQLITE_OK) throw DbError(sqlite3_errstr(rc), rc);
  }

 private:
  FtsTokenizerModule module_{};
  FtsTokenizer* tok_ = nullptr;
};

// A token as an index term: its shard letter ('E' messages recall may
// answer, 'O' all others), then the token; tokens too long for a term by
// their SHA-256.
std::string term_of(char shard, std::string_view token) {
  std::string t(1, shard);
  if (token.size() <= 200) return t.append(token);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  const CryptoLibrary& c = crypto();
  if (c.digest(token.data(), token.size(), md, &len, c.sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 fehlgeschlagen");
  t += '\x01';
  for (unsigned i = 0; i < len; ++i) t += fmt::format("{:02x}", md[i]);
  return t;
}

// `length` receives the document's length in tokens.
Xapian::Document make_document(Tokenizer& tok, std::string_view text, bool eligible, uint32_t& length) {
  Xapian::Document doc;
  char shard = eligible ? 'E' : 'O';
  length = 0;
  tok.run(text, kTokenizeDocument, [&](std::string_view t) {
    doc.add_term(term_of(shard, t));
    ++length;
  });
  return doc;
}

// Keeps one read transaction (one snapshot) open on a connection.
class ReadTxn {
 public:
  explicit ReadTxn(Database& db) : db_(db) { db_.exec("BEGIN"); }
  ~ReadTxn() {
    try {
      db_.exec("COMMIT");
    } catch (const DbError&) {
      sqlite3_exec(db_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
    }
  }
  ReadTxn(const ReadTxn&) = delete;

 private:
  Database& db_;
};

int64_t max_seq(Database& db) {
  auto st = db.prepare("SELECT max(seq) FROM recall_log");
  return st.step() ? st.column_int64(0).value_or(0) : 0;
}

int64_t store_tag(Database& db) {
  auto st = db.prepare("SELECT row FROM recall_log WHERE seq = 0");
  return st.step() ? st.column_int64(0).value_or(0) : 0;
}

bool fits_docid(int64_t rowid) { return rowid > 0 && rowid <= static_cast<int64_t>(UINT_MAX); }

// A varint as SQLite and FTS5 write them, from `block` at `i` (moved past it).
int64_t read_varint(std::string_view block, size_t& i) {
  uint64_t x = 0;
  for (int k = 0; k < 9 && i < block.size(); ++k) {
    auto b = static_cast<unsigned char>(block[i++]);
    if (k == 8) {
      x = (x << 8) | b;
      break;
    }
    x = (x << 7) | (b & 0x7f);
    if (!(b & 0x80)) break;
  }
  return static_cast<int64_t>(x);
}

// ------------------------------------------- the full-text index's postings
// One row of a phrase's posting list: its row number and how often the
// phrase occurs there.
struct Posting {
  Xapian::docid row;
  uint32_t freq;
};

// Where tw_recall_postings() puts the posting list of its query's phrase:
// the rows `keep` marks (by row number; all when there is none), and the
// count of all.
struct PostingSink {
  std::vector<Posting>* out = nullptr;
  const std::vector<uint8_t>* keep = nullptr;
  size_t cap = SIZE_MAX;  // rows kept at most; beyond them only counted
  int64_t rows = 0;
  bool done = false;
  int rc = SQLITE_OK;
};

int collect_posting(const Fts5ExtensionApi* api, Fts5Context* ctx, void* user) {
  auto* sink = static_cast<PostingSink*>(user);
  sqlite3_int64 row = api->xRowid(ctx);
  if (!fits_docid(row)) return SQLITE_RANGE;
  ++sink->rows;
  // The occurrences (which cost a pass over the row's positions) only of the
  // rows kept (all without `keep`).
  if (sink->keep &&
      (static_cast<size_t>(row) >= sink->keep->size() || !(*sink->keep)[static_cast<size_t>(row)]))
    return SQLITE_OK;
  if (sink->out->size() >= sink->cap) return SQLITE_OK;
  int n = 0;
  if (int rc = api->xInstCount(ctx, &n); rc != SQLITE_OK) return rc;
  sink->out->push_back({static_cast<Xapian::docid>(row), static_cast<uint32_t>(n)});
  return SQLITE_OK;
}

// tw_recall_postings(messages_fts) on the first row of a one-phrase query:
// every row of that phrase, in row order, through FTS5's own iteration
// (xQueryPhrase), without a statement step per row.
void postings_function(const Fts5ExtensionApi* api, Fts5Context* ctx, sqlite3_context* result, int, sqlite3_value**) {
  auto* sink = static_cast<PostingSink*>(api->xUserData(ctx));
  if (!sink->done) {
    sink->done = true;
    sink->rc = api->xQueryPhrase(ctx, 0, sink, collect_posting);
  }
  sqlite3_result_int(result, sink->rc);
}

void register_postings(sqlite3* conn, PostingSink* sink) {
  fts5_api* api = nullptr;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(conn, "SELECT fts5(?1)", -1, &st, nullptr) == SQLITE_OK) {
    sqlite3_bind_pointer(st, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
    sqlite3_step(st);
  }
  sqlite3_finalize(st);
  if (!api || api->iVersion < 2 ||
      api->xCreateFunction(api, "tw_recall_postings", sink, postings_function, nullptr) != SQLITE_OK)
    throw DbError("FTS5-Hilfsfunktion nicht anlegbar");
}

void make_private(const fs::path& dir) {
  ::chmod(dir.c_str(), 0700);
  std::error_code ec;
  for (auto& e : fs::directory_iterator(dir, ec))
    if (e.is_regular_file(ec)) ::chmod(e.path().c_str(), 0600);
}

using RowSignature = std::array<int64_t, 3>;

// `row`: the row number's column. The full-text index's rows are counted on
// its length table (one small row per indexed row, written and deleted
// with it), not by a scan of its content; `messages` by a covering index.
RowSignature sql_signature(Database& db, const char* table, const char* row = "rowid") {
  auto st = db.prepare(fmt::format("SELECT COUNT(*), SUM({0} % 1000003), SUM(({0} % 1000033) * 7919 % 1000033) FROM {1}",
                                   row, table));
  if (!st.step()) throw DbError("Query returned no rows");
  return {*st.column_int64(0), st.column_int64(1).value_or(0), st.column_int64(2).value_or(0)};
}

// A gap in the log larger than this is left to the index's own thread; the
// search meanwhile runs the statement.
constexpr int64_t kMaxInlineGap = 2000;
constexpr size_t kCommitEvery = 1000;
constexpr auto kCommitAfter = std::chrono::milliseconds(1000);
constexpr auto kTick = std::chrono::milliseconds(200);
// A process started by another thread (the bridge, the web view's own
// processes) holds a copy of every open file until it runs its program, the
// index's lock among them: an index closed a moment before can still read as
// locked for that long. Such a lock is gone within milliseconds, one that
// another program holds is not.
constexpr int kLockTries = 50;
constexpr auto kLockRetryAfter = std::chrono::milliseconds(10);

std::unique_ptr<Xapian::WritableDatabase> open_writable(const fs::path& path, int flags) {
  for (int attempt = 1;; ++attempt) {
    try {
      return std::make_unique<Xapian::WritableDatabase>(path.string(), flags);
    } catch (const Xapian::DatabaseLockError&) {
      if (attempt == kLockTries) throw;
      std::this_thread::sleep_for(kLockRetryAfter);
    }
  }
}

// How long a search waits for the table recall ranks from while the index
// is built (read in about a second at a million messages).
constexpr auto kInterimWait = std::chrono::milliseconds(5000);
// Rows a search looks up one by one before the Interim is read, at most
// (about 0.1 s): beyond them it waits for the Interim (or runs the
// statement when none is on its way).
constexpr size_t kLookUpRows = 40000;
// A posting list of more than one row in this many is a long one to recall
// before the Interim is read (see from_postings).
constexpr int64_t kShortListShare = 50;

// Score bounds by bucket of row numbers for the long posting lists (see
// BlockBounds): a list is long from this many messages on, or from one in
// kLongShare of all.
constexpr Xapian::docid kBucket = 64;
constexpr Xapian::doccount kLongMin = 64;
constexpr Xapian::doccount kLongShare = 64;

// FTS5's bm25 constants.
constexpr double kK1 = 1.2;
constexpr double kB = 0.75;

// The part of a word's bm25 that depends on the message:
// f / (f + k1·(1 − b + b·d/avgdl)), below 1. Times idf·(k1 + 1) it is the
// word's share of the score.
double saturation(double f, double d, double avgdl) { return f / (f + kK1 * (1 - kB) + kK1 * kB * d / avgdl); }

// For each long posting list of the messages recall may answer and each
// bucket of kBucket row numbers: the largest saturation() of the bucket's
// messages in that list, taken at the average length `avgdl` of the time it
// was made and rounded up to 1/255 (0: no message of the bucket holds the
// word). With the average at A instead, a message's saturation is at most
// this value times max(1, A/avgdl), so the bound holds whatever the store
// becomes. A message indexed later raises its buckets; one that leaves a list
// keeps them as they are (still an upper bound).
struct BlockBounds {
  double avgdl = 1;
  std::unordered_map<std::string, std::vector<uint8_t>> lists;

  static uint8_t quantum(double g) { return static_cast<uint8_t>(std::min(255.0, std::ceil(g * 255.0 + 1e-9))); }

  void raise(std::vector<uint8_t>& b, Xapian::docid id, double f, double d) const {
    size_t c = id / kBucket;
    if (c >= b.size()) b.resize(std::max<size_t>(c + 1, b.size() * 5 / 4), 0);
    b[c] = std::max(b[c], quantum(saturation(f, d, avgdl)));
  }

  // From the index as it is; `lengths` the document lengths by row number.
  static BlockBounds build(Xapian::Database& x, const std::vector<uint32_t>& lengths) {
    BlockBounds out;
    Xapian::doccount n = x.get_doccount();
    if (n == 0) return out;
    out.avgdl = static_cast<double>(x.get_total_length()) / n;
    const Xapian::doccount longer = std::max(kLongMin, n / kLongShare);
    const size_t buckets = x.get_lastdocid() / kBucket + 1;
    for (auto t = x.allterms_begin("E"); t != x.allterms_end("E"); ++t) {
      if (t.get_termfreq() < longer) continue;
      auto& b = out.lists[*t];
      b.assign(buckets, 0);
      for (auto p = x.postlist_begin(*t); p != x.postlist_end(*t); ++p) {
        Xapian::docid id = *p;
        out.raise(b, id, p.get_wdf(), id < lengths.size() ? lengths[id] : p.get_doclength());
      }
    }
    return out;
  }

  // A document (re)indexed as `id` with `length` tokens.
  void add(const Xapian::Document& doc, Xapian::docid id, uint32_t length) {
    if (lists.empty()) return;
    for (auto t = doc.termlist_begin(); t != doc.termlist_end(); ++t) {
      auto found = lists.find(*t);
      if (found != lists.end()) raise(found->second, id, t.get_wdf(), length);
    }
  }
};

std::optional<int64_t> fts_mark(Database& db) {
  auto st = db.prepare("SELECT seq FROM recall_marks WHERE name = 'fts'");
  if (!st.step()) return std::nullopt;
  return st.column_int64(0);
}

int64_t last_row(Database& db, const char* sql) {
  auto st = db.prepare(sql);
  return st.step() ? st.column_int64(0).value_or(0) : 0;
}

// How far the log may be trimmed past the last check of the full-text index
// (the next check then compares both sides whole).
constexpr int64_t kTrimPastCheck = 200000;

}  // namespace

int64_t recall_log_top(Database& db) { return max_seq(db); }

std::optional<FtsCheck> quick_fts_check(Database& db) {
  const int64_t top = max_seq(db);
  auto mark = fts_mark(db);
  if (!mark || *mark > top) return std::nullopt;
  if (*mark < top) {
    // Every change since the mark must still be in the log.
    auto first = db.prepare("SELECT min(seq) FROM recall_log WHERE seq > 0");
    if (first.step() && first.column_int64(0) && *first.column_int64(0) > *mark + 1) return std::nullopt;
  }
  FtsCheck out{true, top, *mark != top};
  if (last_row(db, "SELECT max(rowid) FROM messages") !=
      last_row(db, "SELECT rowid FROM messages_fts ORDER BY rowid DESC LIMIT 1")) {
    out.same = false;
    return out;
  }
  auto differing = db.prepare(
      "SELECT count(*) FROM (SELECT DISTINCT row FROM recall_log WHERE seq > ?1 AND seq <= ?2) r "
      "WHERE EXISTS (SELECT 1 FROM messages WHERE rowid = r.row) != "
      "EXISTS (SELECT 1 FROM messages_fts WHERE rowid = r.row)");
  differing.bind(1, *mark).bind(2, top);
  out.same = differing.step() && differing.column_int64(0).value_or(1) == 0;
  return out;
}

FtsCheck full_fts_check(Database& db) {
  FtsCheck out;
  out.seq = max_seq(db);
  out.same = sql_signature(db, "messages_fts_docsize", "id") == sql_signature(db, "messages");
  out.record = out.same;
  return out;
}

void record_fts_check(Database& db, int64_t seq) {
  auto st = db.prepare("INSERT OR REPLACE INTO recall_marks (name, seq) VALUES ('fts', ?1)");
  st.bind(1, seq);
  st.run();
}

FtsTotals fts_totals(Database& db) {
  // FTS5's averages record: the row count, then each column's token count,
  // as varints (empty while the table is).
  auto st = db.prepare("SELECT block FROM messages_fts_data WHERE id = 1");
  FtsTotals out;
  if (!st.step()) return out;
  auto block = st.column_blob(0).value_or("");
  size_t i = 0;
  if (i < block.size()) out.rows = read_varint(block, i);
  if (i < block.size()) out.tokens = read_varint(block, i);
  return out;
}

// --------------------------------------------------------------------- Impl

struct RecallIndex::Impl {
  SharedPtr<Database> writer;
  fs::path file;
  fs::path dir;
  std::string tag;

  // Everything below is used under `m` (the worker's long build excepted,
  // which works on connections and a folder of its own).
  mutable std::mutex m;
  std::condition_variable changed;
  std::unique_ptr<Database> reader;
  std::unique_ptr<Tokenizer> tok;
  std::unique_ptr<Xapian::WritableDatabase> xdb;
  int64_t applied = 0;    // the log position the index reflects
  int64_t committed = 0;  // … and has on disk
  int64_t trimmed = 0;
  size_t pending = 0;
  Clock::time_point last_change{};
  RecallIndex::Way way = RecallIndex::Way::statement;  // of the last search
  bool locked_elsewhere = false;

  std::atomic<bool> is_ready{false};
  std::atomic<bool> stop{false};
  std::atomic<bool> disabled{false};
  std::atomic<bool> build_held{false};
  std::atomic<bool> interim_held{false};
  std::thread worker;

  Impl(SharedPtr<Database> w, fs::path d, bool held)
      : writer(std::move(w)), dir(std::move(d)), build_held(held), interim_held(held) {
    // A database failure is answered after the lock is released, so that it
    // leaves the store usable.
    std::optional<DbError> failed;
    {
      auto db = writer->lock();
      try {
        ensure_recall_log(*db);
        tag = std::to_string(store_tag(*db));
        file = db->path();
      } catch (const DbError& e) {
        failed = e;
      }
    }
    if (failed) throw *failed;
    reader = std::make_unique<Database>(file, Database::ReadOnly{});
    tok = std::make_unique<Tokenizer>(reader->handle());
    register_postings(reader->handle(), &sink);
    worker = std::thread([this] { run(); });
  }

  ~Impl() {
    {
      std::lock_guard l(m);
      stop = true;
    }
    changed.notify_all();
    if (worker.joinable()) worker.join();
    if (loader.joinable()) loader.join();
  }

  // Drops the open index after a failure of its own; the worker rebuilds it.
  void drop_index(const Xapian::Error& e) {
    if (std::string_view(e.get_type()) == "RangeError") {
      // Row numbers the index cannot hold: recall runs the statement.
      console::err("Recall-Index abgeschaltet: {}", e.get_msg());
      disabled = true;
    } else {
      console::err("Recall-Index unbrauchbar, wird neu aufgebaut: {}", e.get_description());
    }
    xdb.reset();
    is_ready = false;
    changed.notify_all();
  }

  // ------------------------------------------------------------ following

  // Document lengths by row number, in memory: scoring reads one per
  // candidate.
  std::vector<uint32_t> lengths;
  BlockBounds bounds;
  void set_length(Xapian::docid id, uint32_t length) {
    if (id >= lengths.size()) lengths.resize(std::max<size_t>(id + 1, lengths.size() * 5 / 4));
    lengths[id] = length;
  }
  static std::vector<uint32_t> read_lengths(Xapian::Database& x) {
    std::vector<uint32_t> out(static_cast<size_t>(x.get_lastdocid()) + 1, 0);
    for (auto it = x.postlist_begin(""); it != x.postlist_end(""); ++it) out[*it] = it.get_doclength();
    return out;
  }
  // The lengths and bounds kept beside the index at a clean end, valid for
  // the log position `seq` the index was committed at: the next open reads
  // them instead of walking every posting list.
  fs::path state_file() const { return dir / "recall-state.bin"; }
  static constexpr uint64_t kStateMagic = 0x31657461745357ULL;

  void save_state() {
    fs::path tmp = state_file();
    tmp += ".new";
    {
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      auto put = [&](const void* p, size_t n) { out.write(static_cast<const char*>(p), static_cast<std::streamsize>(n)); };
      auto put64 = [&](uint64_t v) { put(&v, sizeof v); };
      put64(kStateMagic);
      put64(static_cast<uint64_t>(committed));
      put64(tag.size());
      put(tag.data(), tag.size());
      put(&bounds.avgdl, sizeof bounds.avgdl);
      put64(lengths.size());
      put(lengths.data(), lengths.size() * sizeof(uint32_t));
      put64(bounds.lists.size());
      for (auto& [term, b] : bounds.lists) {
        put64(term.size());
        put(term.data(), term.size());
        put64(b.size());
        put(b.data(), b.size());
      }
      if (!out) return;
    }
    std::error_code ec;
    fs::rename(tmp, state_file(), ec);
    ::chmod(state_file().c_str(), 0600);
  }

  // False when the file is missing, damaged or of another position.
  bool load_state(int64_t seq, std::vector<uint32_t>& lens, BlockBounds& blocks) const {
    std::ifstream in(state_file(), std::ios::binary);
    if (!in) return false;
    auto get = [&](void* p, size_t n) { return static_cast<bool>(in.read(static_cast<char*>(p), static_cast<std::streamsize>(n))); };
    uint64_t v = 0;
    auto get64 = [&]() -> std::optional<uint64_t> {
      if (!get(&v, sizeof v)) return std::nullopt;
      return v;
    };
    constexpr uint64_t kSane = uint64_t{1} << 32;
    if (get64() != kStateMagic || get64() != static_cast<uint64_t>(seq)) return false;
    auto tag_size = get64();
    if (!tag_size || *tag_size != tag.size()) return false;
    std::string t(*tag_size, '\0');
    if (!get(t.data(), t.size()) || t != tag) return false;
    BlockBounds b;
    if (!get(&b.avgdl, sizeof b.avgdl)) return false;
    auto n = get64();
    if (!n || *n > kSane) return false;
    std::vector<uint32_t> l(*n);
    if (!get(l.data(), l.size() * sizeof(uint32_t))) return false;
    auto lists = get64();
    if (!lists || *lists > kSane) return false;
    for (uint64_t k = 0; k < *lists; ++k) {
      auto ts = get64();
      if (!ts || *ts > 4096) return false;
      std::string term(*ts, '\0');
      if (!get(term.data(), term.size())) return false;
      auto bs = get64();
      if (!bs || *bs > kSane) return false;
      std::vector<uint8_t> bucket(*bs);
      if (!get(bucket.data(), bucket.size())) return false;
      b.lists.emplace(std::move(term), std::move(bucket));
    }
    lens = std::move(l);
    blocks = std::move(b);
    return true;
  }


  // Following the log, each changed row is looked up on both sides; from
  // log position `followed_from` on, `sides_differ` says whether any row was
  // in one and not the other (the mark of the full-text check may then move
  // on with the index, see trim_log).
  int64_t followed_from = 0;
  bool sides_differ = false;

  void reindex_row(int64_t row) {
    if (!fits_docid(row)) throw Xapian::RangeError("Zeilennummer außerhalb des Index: " + std::to_string(row));
    auto docid = static_cast<Xapian::docid>(row);
    auto text = reader->prepare("SELECT content FROM messages_fts WHERE rowid = ?1");
    text.bind(1, row);
    if (!text.step()) {
      auto message = reader->prepare("SELECT 1 FROM messages WHERE rowid = ?1");
      message.bind(1, row);
      if (message.step()) sides_differ = true;
      try {
        xdb->delete_document(docid);
      } catch (const Xapian::DocNotFoundError&) {
      }
      set_length(docid, 0);
      return;
    }
    auto content = text.column_text(0).value_or("");
    auto kind = reader->prepare(
        "SELECT m.role = 'assistant' AND length(m.content) > 100 FROM messages m WHERE m.rowid = ?1");
    kind.bind(1, row);
    bool present = kind.step();
    if (!present) sides_differ = true;
    bool eligible = present && kind.column_int64(0).value_or(0) == 1;
    uint32_t length = 0;
    auto doc = make_document(*tok, content, eligible, length);
    xdb->replace_document(docid, doc);
    set_length(docid, length);
    bounds.add(doc, docid, length);
  }

  // Applies the log up to the reader's snapshot (a read transaction must be
  // open). False when the gap is larger than `max_gap`.
  bool catch_up(int64_t max_gap) {
    int64_t top = max_seq(*reader);
    if (top < applied) throw Xapian::DatabaseCorruptError("Recall-Index ist dem Speicher voraus");
    if (top == applied) return true;
    if (top - applied > max_gap) return false;
    auto rows = reader->prepare("SELECT DISTINCT row FROM recall_log WHERE seq > ?1 AND seq <= ?2");
    rows.bind(1, applied).bind(2, top);
    size_t n = 0;
    while (rows.step()) {
      reindex_row(*rows.column_int64(0));
      ++n;
    }
    applied = top;
    pending += n;
    last_change = Clock::now();
    return true;
  }

  void commit() {
    xdb->set_metadata("tag", tag);
    xdb->set_metadata("seq", std::to_string(applied));
    xdb->commit();
    committed = applied;
    pending = 0;
    make_private(dir);
  }

  // ------------------------------------------------------------ searching

  std::vector<MessageSearchHit> statement(const std::string& match, const std::optional<std::string>& current,
                                          uint32_t limit) {
    auto st = reader->prepare(kRecallStatement);
    st.bind(1, match).bind(2, current).bind(3, static_cast<int64_t>(limit));
    std::vector<MessageSearchHit> out;
    while (st.step()) out.push_back(read_search_hit(st));
    return out;
  }

  struct Hit {
    double rank;
    Xapian::docid id;
  };
  static bool better(const Hit& a, const Hit& b) { return a.rank < b.rank || (a.rank == b.rank && a.id < b.id); }

  // Each word's one token as the index holds it; nothing when a word is not
  // exactly one token (a phrase).
  std::optional<std::vector<std::string>> single_tokens(const std::vector<std::string>& words) {
    std::vector<std::string> tokens;
    for (auto& w : words) {
      std::vector<std::string> t;
      tok->run(w, kTokenizeQuery, [&](std::string_view s) { t.emplace_back(s); });
      if (t.size() != 1) return std::nullopt;
      tokens.push_back(std::move(t[0]));
    }
    return tokens;
  }

  // The kept hits, best first, with their messages.
  void read_hits(std::vector<Hit>& heap, std::vector<MessageSearchHit>& out) {
    std::sort(heap.begin(), heap.end(), better);
    auto row = reader->prepare(
        "SELECT m.id, m.session_id, m.role, m.content, m.timestamp, s.title FROM messages m "
        "LEFT JOIN sessions s ON s.id = m.session_id WHERE m.rowid = ?1");
    for (auto& h : heap) {
      row.bind(1, static_cast<int64_t>(h.id));
      if (row.step()) out.push_back(read_search_hit(row));
      row.reset();
    }
  }

  // The statement's top hits from the index: FTS5's bm25 (k1 1.2, b 0.75,
  // one column) computed the same way, step by step, over the same counts
  // and lengths; ties by row number. Pruned by upper bounds (MaxScore): a
  // word's bound over all messages decides which lists can bring a hit on
  // their own; the bucket bounds of the long lists skip whole buckets of row
  // numbers, and single messages, that cannot beat the current last hit.
  // Every bound is compared with "<", so a message scoring level with the
  // last hit is always scored (ties go by row number). Nothing when a word
  // is not exactly one token (a phrase).
  std::optional<std::vector<MessageSearchHit>> from_index(const std::vector<std::string>& words,
                                                          const std::optional<std::string>& current,
                                                          uint32_t limit) {
    auto one_each = single_tokens(words);
    if (!one_each) return std::nullopt;
    const std::vector<std::string>& tokens = *one_each;
    std::vector<MessageSearchHit> out;
    const int64_t rows = xdb->get_doccount();
    if (rows == 0) return out;
    const double avgdl = static_cast<double>(xdb->get_total_length()) / static_cast<double>(rows);

    // Per word (phrase) its idf; per distinct token one posting list of the
    // messages recall may answer.
    struct List {
      double weight = 0;  // sum of the idf of the words with this token
      double bound = 0;   // above the list's share of any message's score
      Xapian::PostingIterator it, end;
      const std::vector<uint8_t>* blocks = nullptr;
      std::vector<double> block_bound;  // by bucket value
    };
    std::vector<double> idf(tokens.size());
    std::vector<int> list_of(tokens.size(), -1);
    std::vector<List> lists;
    std::vector<std::string> list_token;
    for (size_t i = 0; i < tokens.size(); ++i) {
      auto term = term_of('E', tokens[i]);
      const Xapian::doccount in_shard = xdb->get_termfreq(term);
      int64_t hits = in_shard + xdb->get_termfreq(term_of('O', tokens[i]));
      double v = std::log((rows - hits + 0.5) / (hits + 0.5));
      if (v <= 0.0) v = 1e-6;
      idf[i] = v;
      auto found = std::find(list_token.begin(), list_token.end(), tokens[i]);
      if (found != list_token.end()) {
        list_of[i] = static_cast<int>(found - list_token.begin());
        lists[static_cast<size_t>(list_of[i])].weight += v;
        continue;
      }
      if (in_shard == 0) continue;
      List l;
      l.weight = v;
      l.it = xdb->postlist_begin(term);
      l.end = xdb->postlist_end(term);
      if (auto b = bounds.lists.find(term); b != bounds.lists.end()) l.blocks = &b->second;
      list_of[i] = static_cast<int>(lists.size());
      lists.push_back(std::move(l));
      list_token.push_back(tokens[i]);
    }
    if (lists.empty()) return out;
    // A word adds less than idf * (k1 + 1) to any message's score; in a
    // bucket, less than that times the bucket's saturation bound.
    constexpr double kMargin = 1 + 1e-9;
    const double drift = std::max(1.0, avgdl / bounds.avgdl);
    for (auto& l : lists) {
      l.bound = l.weight * (kK1 + 1) * kMargin;
      if (!l.blocks) continue;
      l.block_bound.resize(256);
      for (int q = 0; q < 256; ++q) l.block_bound[q] = std::min(l.bound, l.bound * drift * q / 255.0);
    }
    // Lists by bound, low first; the phrase map follows the new order.
    std::vector<size_t> order(lists.size());
    for (size_t j = 0; j < order.size(); ++j) order[j] = j;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return lists[a].bound < lists[b].bound; });
    std::vector<List> sorted;
    std::vector<int> new_pos(lists.size());
    for (size_t j = 0; j < order.size(); ++j) {
      new_pos[order[j]] = static_cast<int>(j);
      sorted.push_back(std::move(lists[order[j]]));
    }
    lists = std::move(sorted);
    for (auto& p : list_of)
      if (p >= 0) p = new_pos[static_cast<size_t>(p)];
    const size_t m = lists.size();
    std::vector<double> prefix(m + 1, 0);
    for (size_t j = 0; j < m; ++j) prefix[j + 1] = prefix[j] + lists[j].bound;

    // A list's bound within bucket `c`, for messages from the current one
    // on. A list's iterator never passes a message still to come, so one
    // standing beyond the bucket has nothing in it. `at`: the bucket each
    // iterator stands in.
    std::vector<uint64_t> at(m);
    auto locate = [&] {
      for (size_t j = 0; j < m; ++j) at[j] = lists[j].it == lists[j].end ? UINT64_MAX : *lists[j].it / kBucket;
    };
    auto in_bucket = [&](size_t j, uint64_t c) -> double {
      auto& l = lists[j];
      if (at[j] > c) return 0;
      if (!l.blocks) return l.bound;
      return c < l.blocks->size() ? l.block_bound[(*l.blocks)[c]] : 0;
    };
    const uint64_t last_bucket = xdb->get_lastdocid() / kBucket;

    auto eligible = reader->prepare(
        "SELECT 1 FROM messages m WHERE m.rowid = ?1 AND m.role = 'assistant' AND length(m.content) > 100 "
        "AND (?2 IS NULL OR m.session_id != ?2)");
    std::vector<Hit> heap;  // front: the worst kept hit
    double theta = 0;       // the score to beat once the list is full
    size_t first = 0;       // lists before this one cannot make a hit alone
    std::vector<double> freq(m);
    std::vector<char> here(m);  // lists standing at the current message
    std::vector<double> bucket_prefix(m + 1, 0);  // prefix, within the bucket
    uint64_t bucket = UINT64_MAX;
    const double c0 = kK1 * (1 - kB), c1 = kK1 * kB / avgdl;
    auto part = [&](size_t j, double f, double d) {
      return lists[j].weight * ((f * (kK1 + 1)) / (f + c0 + c1 * d));
    };
    for (;;) {
      Xapian::docid cur = UINT_MAX;
      bool any = false;
      for (size_t j = first; j < m; ++j)
        if (lists[j].it != lists[j].end) {
          cur = std::min(cur, *lists[j].it);
          any = true;
        }
      if (!any) break;
      if (cur / kBucket != bucket) {
        bucket = cur / kBucket;
        locate();
        for (size_t j = 0; j < m; ++j) bucket_prefix[j + 1] = bucket_prefix[j] + in_bucket(j, bucket);
        if (heap.size() == limit && bucket_prefix[m] < theta) {
          // Nothing here can make a hit: on to the next bucket that may.
          uint64_t next = bucket + 1;
          for (; next <= last_bucket; ++next) {
            double sum = 0;
            for (size_t j = 0; j < m; ++j) sum += in_bucket(j, next);
            if (sum >= theta) break;
          }
          if (next > last_bucket) break;
          auto target = static_cast<Xapian::docid>(next * kBucket);
          for (size_t j = first; j < m; ++j)
            if (lists[j].it != lists[j].end && *lists[j].it < target) lists[j].it.skip_to(target);
          bucket = UINT64_MAX;
          continue;
        }
      }
      const size_t essential = first;
      // The bucket bounds of the lists holding this message (and of all the
      // others, which may hold it) first: most messages end here, before
      // their length is read.
      double reach = bucket_prefix[essential];
      for (size_t j = essential; j < m; ++j) {
        here[j] = lists[j].it != lists[j].end && *lists[j].it == cur;
        if (here[j]) reach += in_bucket(j, bucket);
      }
      if (heap.size() == limit && reach < theta) {
        for (size_t j = essential; j < m; ++j)
          if (here[j]) ++lists[j].it;
        continue;
      }
      std::fill(freq.begin(), freq.end(), 0.0);
      double dl = -1;
      double partial = 0;
      for (size_t j = essential; j < m; ++j)
        if (here[j]) {
          freq[j] = lists[j].it.get_wdf();
          if (dl < 0) dl = cur < lengths.size() ? lengths[cur] : lists[j].it.get_doclength();
        }
      for (size_t j = essential; j < m; ++j)
        if (freq[j] > 0) partial += part(j, freq[j], dl);
      bool pruned = false;
      for (size_t j = essential; j-- > 0;) {
        if ((partial + bucket_prefix[j + 1]) * kMargin < theta) {
          pruned = true;
          break;
        }
        auto& l = lists[j];
        if (l.it != l.end && *l.it < cur) l.it.skip_to(cur);
        if (l.it != l.end && *l.it == cur) {
          freq[j] = l.it.get_wdf();
          partial += part(j, freq[j], dl);
        }
      }
      if (!pruned && (heap.size() < limit || partial * kMargin >= theta)) {
        // The score exactly as the full-text index computes it.
        double k1 = 1.2, b = 0.75, score = 0, d = dl;
        for (size_t i = 0; i < tokens.size(); ++i) {
          double f = list_of[i] >= 0 ? freq[static_cast<size_t>(list_of[i])] : 0.0;
          score += idf[i] * ((f * (k1 + 1.0)) / (f + k1 * (1 - b + b * d / avgdl)));
        }
        Hit h{-1.0 * score, cur};
        if (heap.size() < limit || better(h, heap.front())) {
          eligible.bind(1, static_cast<int64_t>(cur)).bind(2, current);
          bool ok = eligible.step();
          eligible.reset();
          if (ok) {
            heap.push_back(h);
            std::push_heap(heap.begin(), heap.end(), better);
            if (heap.size() > limit) {
              std::pop_heap(heap.begin(), heap.end(), better);
              heap.pop_back();
            }
            if (heap.size() == limit) {
              theta = -heap.front().rank;
              while (first < m && prefix[first + 1] * kMargin < theta) ++first;
            }
          }
        }
      }
      for (size_t j = essential; j < m; ++j)
        if (here[j]) ++lists[j].it;
    }
    read_hits(heap, out);
    return out;
  }

  // --------------------------------------------------- while it is built
  // While the index is built, recall ranks from the full-text index's own
  // posting lists (see from_postings) with what the statement would
  // read of each message besides: its length in tokens (FTS5's record of
  // it) and whether recall may answer it. Those two are read for every
  // message in one pass when a build starts (on a thread of their own, on
  // one snapshot of the store) and then follow the log like the index does;
  // the score is the index's, so the answer is the finished index's.
  struct Interim {
    int64_t applied = 0;             // the log position it reflects
    std::vector<uint32_t> length;    // tokens, by row number
    std::vector<uint8_t> indexed;    // 1: the full-text index holds the row
    std::vector<uint8_t> eligible;   // 1: an answer recall may give
    int64_t rows = 0, tokens = 0;    // its totals, to hold against FTS5's

    void fit(size_t row) {
      if (row < length.size()) return;
      size_t n = std::max(row + 1, length.size() * 5 / 4);
      length.resize(n, 0);
      indexed.resize(n, 0);
      eligible.resize(n, 0);
    }
    void count() {
      rows = tokens = 0;
      for (size_t r = 0; r < length.size(); ++r)
        if (indexed[r]) {
          ++rows;
          tokens += length[r];
        }
    }
  };
  static constexpr int64_t kSparseRows = int64_t{1} << 20;
  std::unique_ptr<Interim> interim;  // under m
  bool interim_loading = false;      // under m
  int interim_loads = 0;             // since the index was last ready
  std::thread loader;
  PostingSink sink;

  // Opens `n` read connections whose read transactions all stand on the
  // same log position (one snapshot of the store, as far as recall sees it).
  void open_snapshot(size_t n, std::vector<std::unique_ptr<Database>>& srcs,
                     std::vector<std::unique_ptr<ReadTxn>>& txns, int64_t& top) {
    for (;;) {
      txns.clear();
      srcs.clear();
      bool same = true;
      for (size_t k = 0; k < n && same; ++k) {
        srcs.push_back(std::make_unique<Database>(file, Database::ReadOnly{}));
        txns.push_back(std::make_unique<ReadTxn>(*srcs[k]));
        int64_t at = max_seq(*srcs[k]);
        if (k == 0) top = at;
        same = at == top;
      }
      if (same) return;
    }
  }

  // Reads every message's length and kind into a new Interim; nothing when
  // stopped on the way. Three connections side by side: the lengths, and
  // the messages in two halves of their row numbers.
  std::unique_ptr<Interim> load_interim() {
    std::vector<std::unique_ptr<Database>> srcs;
    std::vector<std::unique_ptr<ReadTxn>> txns;
    auto out = std::make_unique<Interim>();
    open_snapshot(3, srcs, txns, out->applied);
    int64_t top_fts = last_row(*srcs[0], "SELECT max(id) FROM messages_fts_docsize");
    int64_t top_msg = last_row(*srcs[0], "SELECT max(rowid) FROM messages");
    int64_t top = std::max(top_fts, top_msg);
    // Kept by row number: row numbers far beyond the count of rows (or
    // beyond the index's) leave recall to the statement.
    if (top > static_cast<int64_t>(UINT_MAX) || top > kSparseRows + 8 * fts_totals(*srcs[0]).rows) return nullptr;
    out->fit(static_cast<size_t>(std::max<int64_t>(top, 0)));
    std::atomic<bool> stopped{false};
    std::exception_ptr failed[3];
    // Only on idle cores, like the build's threads: a search does not wait
    // for it (it reads the lengths of the rows it ranks itself meanwhile).
    auto lower = [] {
      sched_param idle{};
      if (::sched_setscheduler(0, SCHED_IDLE, &idle) != 0)
        ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10);
    };
    auto lengths = [&] {
      lower();
      auto st = srcs[0]->prepare("SELECT id, sz FROM messages_fts_docsize");
      size_t n = 0;
      while (st.step()) {
        if ((++n & 0xffff) == 0 && stop) return stopped.store(true);
        int64_t row = st.column_int64(0).value_or(0);
        if (row <= 0 || row > top) continue;
        auto sz = st.column_blob(1).value_or("");
        size_t i = 0;
        out->length[static_cast<size_t>(row)] = static_cast<uint32_t>(read_varint(sz, i));
        out->indexed[static_cast<size_t>(row)] = 1;
      }
    };
    auto kinds = [&](Database& db, int64_t lo, int64_t hi) {
      lower();
      auto st = db.prepare(
          "SELECT rowid, role = 'assistant' AND length(content) > 100 FROM messages WHERE rowid BETWEEN ?1 AND ?2");
      st.bind(1, lo).bind(2, hi);
      size_t n = 0;
      while (st.step()) {
        if ((++n & 0xffff) == 0 && stop) return stopped.store(true);
        int64_t row = st.column_int64(0).value_or(0);
        if (row > 0 && row <= top) out->eligible[static_cast<size_t>(row)] = st.column_int64(1).value_or(0) == 1;
      }
    };
    const int64_t half = top_msg / 2;
    std::thread threads[3] = {
        std::thread([&] {
          try {
            lengths();
          } catch (...) {
            failed[0] = std::current_exception();
          }
        }),
        std::thread([&] {
          try {
            kinds(*srcs[1], INT64_MIN, half);
          } catch (...) {
            failed[1] = std::current_exception();
          }
        }),
        std::thread([&] {
          try {
            kinds(*srcs[2], half + 1, INT64_MAX);
          } catch (...) {
            failed[2] = std::current_exception();
          }
        })};
    for (auto& t : threads) t.join();
    for (auto& f : failed)
      if (f) std::rethrow_exception(f);
    if (stopped) return nullptr;
    out->count();
    return out;
  }

  // Starts reading the Interim unless it is there or on its way.
  void start_interim() {
    std::lock_guard l(m);
    start_interim_locked();
  }
  // A few times at most while the index is missing: one that keeps
  // disagreeing with the full-text index leaves recall to the statement.
  void start_interim_locked() {
    if (interim || interim_loading || stop || is_ready || interim_held || interim_loads >= 3) return;
    ++interim_loads;
    interim_loading = true;
    if (loader.joinable()) loader.join();
    loader = std::thread([this] {
      std::unique_ptr<Interim> loaded;
      try {
        loaded = load_interim();
      } catch (const std::exception& e) {
        console::err("Recall ohne Zwischenstand während des Aufbaus: {}", e.what());
      }
      std::lock_guard l(m);
      if (loaded && !is_ready && !stop) interim = std::move(loaded);
      interim_loading = false;
      changed.notify_all();
    });
  }

  // One changed row read again into the Interim.
  void refresh_interim_row(int64_t row) {
    if (!fits_docid(row)) throw DbError("Zeilennummer außerhalb des Zwischenstands");
    auto& in = *interim;
    auto r = static_cast<size_t>(row);
    if (r > static_cast<size_t>(kSparseRows) + 2 * in.length.size())
      throw DbError("Zeilennummer außerhalb des Zwischenstands");
    in.fit(r);
    if (in.indexed[r]) {
      --in.rows;
      in.tokens -= in.length[r];
    }
    auto size = reader->prepare("SELECT sz FROM messages_fts_docsize WHERE id = ?1");
    size.bind(1, row);
    in.indexed[r] = size.step();
    in.length[r] = 0;
    if (in.indexed[r]) {
      auto sz = size.column_blob(0).value_or("");
      size_t i = 0;
      in.length[r] = static_cast<uint32_t>(read_varint(sz, i));
      ++in.rows;
      in.tokens += in.length[r];
    }
    auto kind = reader->prepare("SELECT role = 'assistant' AND length(content) > 100 FROM messages WHERE rowid = ?1");
    kind.bind(1, row);
    in.eligible[r] = kind.step() && kind.column_int64(0).value_or(0) == 1;
  }

  // The Interim brought to the reader's snapshot (a read transaction must
  // be open). False when it cannot follow (the log lost changes it did not
  // see, or it disagrees with FTS5's counts): it is read again.
  bool interim_catch_up() {
    auto& in = *interim;
    const int64_t top = max_seq(*reader);
    bool ok = top >= in.applied;
    if (ok && top > in.applied) {
      auto first = reader->prepare("SELECT min(seq) FROM recall_log WHERE seq > 0");
      ok = !(first.step() && first.column_int64(0) && *first.column_int64(0) > in.applied + 1);
    }
    if (ok && top > in.applied) {
      auto rows = reader->prepare("SELECT DISTINCT row FROM recall_log WHERE seq > ?1 AND seq <= ?2");
      rows.bind(1, in.applied).bind(2, top);
      while (rows.step()) refresh_interim_row(*rows.column_int64(0));
      in.applied = top;
    }
    if (ok) {
      auto fts = fts_totals(*reader);
      ok = fts.rows == in.rows && fts.tokens == in.tokens;
    }
    if (!ok) {
      interim.reset();
      return false;
    }
    return true;
  }

  // The posting list of one token's phrase from the full-text index on
  // `db` (whose postings function writes to `to`), of the rows `keep` marks
  // (all without it); `rows`: the count of all its rows.
  bool postings_of(Database& db, PostingSink& to, const std::string& token, const std::vector<uint8_t>* keep,
                   size_t cap, std::vector<Posting>& out, int64_t& rows) {
    out.clear();
    to = PostingSink{&out, keep, cap};
    std::string phrase = "\"";
    for (char c : token) {
      phrase += c;
      if (c == '"') phrase += '"';
    }
    phrase += '"';
    auto st = db.prepare("SELECT tw_recall_postings(messages_fts) FROM messages_fts WHERE messages_fts MATCH ?1 LIMIT 1");
    st.bind(1, phrase);
    st.run();
    to.out = nullptr;
    rows = to.rows;
    return to.rc == SQLITE_OK;
  }

  // Read connections beside `reader` that read the posting lists of a
  // search's words side by side, each on the reader's snapshot (the same
  // log position, as the build's parts).
  struct Side {
    std::unique_ptr<Database> db;
    PostingSink sink;
  };
  static constexpr size_t kSides = 3;
  std::vector<std::unique_ptr<Side>> sides;

  // Every token's list of the rows `keep` marks, its first `cap` of them
  // (`rows`: the count of all its rows), on the reader's snapshot at log
  // position `at`; false when one cannot be read.
  bool read_lists(const std::vector<std::string>& tokens, const std::vector<uint8_t>* keep, int64_t at,
                  std::vector<std::vector<Posting>>& lists, std::vector<int64_t>& rows, size_t cap = SIZE_MAX) {
    const size_t n = tokens.size();
    lists.assign(n, {});
    rows.assign(n, 0);
    if (n == 0) return true;
    std::vector<std::unique_ptr<ReadTxn>> txns;
    size_t helpers = 0;
    try {
      for (; helpers < std::min(n - 1, kSides); ++helpers) {
        if (helpers == sides.size()) {
          auto side = std::make_unique<Side>();
          side->db = std::make_unique<Database>(file, Database::ReadOnly{});
          register_postings(side->db->handle(), &side->sink);
          sides.push_back(std::move(side));
        }
        txns.push_back(std::make_unique<ReadTxn>(*sides[helpers]->db));
        if (max_seq(*sides[helpers]->db) != at) break;  // a save came between: fewer side by side
      }
    } catch (const DbError&) {
      // Fewer side by side.
    }
    txns.resize(std::min(txns.size(), helpers));
    const size_t ways = txns.size() + 1;
    std::vector<char> ok(n, 0);
    std::vector<std::exception_ptr> failed(ways);
    auto work = [&](size_t w) {
      try {
        Database& db = w == 0 ? *reader : *sides[w - 1]->db;
        PostingSink& to = w == 0 ? sink : sides[w - 1]->sink;
        for (size_t t = w; t < n; t += ways) ok[t] = postings_of(db, to, tokens[t], keep, cap, lists[t], rows[t]);
      } catch (...) {
        failed[w] = std::current_exception();
      }
    };
    std::vector<std::thread> threads;
    for (size_t w = 1; w < ways; ++w) threads.emplace_back(work, w);
    work(0);
    for (auto& t : threads) t.join();
    txns.clear();
    for (auto& f : failed)
      if (f) std::rethrow_exception(f);
    return std::all_of(ok.begin(), ok.end(), [](char c) { return c != 0; });
  }

  // The same answer before the Interim is read: the words' posting lists,
  // and each row's length and kind looked up where it may rank. A row's
  // score falls with its length, and a row is at least as long as its
  // occurrences of the words: its score at that length bounds it from
  // above. Rows are taken by that bound, best first, and end where the
  // bound falls below the last hit kept (a bound level with it is still
  // looked at: ties go by row number). The long lists (words found in many
  // messages, of small weight) are first only counted; the rows of the
  // short ones are ranked with the long lists' counts of just those rows,
  // and that answer stands when what the long lists' words can add at most
  // (k1 + 1 times their idf) stays below its last hit: a row holding none
  // of the short lists' words cannot reach it. Else all rows are ranked.
  // Nothing when a word is not exactly one token, or once `budget` rows
  // were looked up (words found in nearly every row, where the bound
  // decides little: the Interim answers those). With the Interim `in`
  // (brought to the reader's snapshot) the lengths and kinds are its own,
  // and nothing is looked up.
  std::optional<std::vector<MessageSearchHit>> from_postings(const std::vector<std::string>& words,
                                                             const std::optional<std::string>& current,
                                                             uint32_t limit, size_t budget, const Interim* in) {
    auto one_each = single_tokens(words);
    if (!one_each) return std::nullopt;
    const std::vector<std::string>& tokens = *one_each;
    std::vector<MessageSearchHit> out;
    const auto fts = fts_totals(*reader);
    if (fts.rows == 0 || limit == 0) return out;
    const int64_t rows = fts.rows;
    const double avgdl = static_cast<double>(fts.tokens) / static_cast<double>(rows);
    const int64_t at = max_seq(*reader);

    std::vector<std::string> list_token;
    std::vector<size_t> list_of(tokens.size());
    for (size_t i = 0; i < tokens.size(); ++i) {
      auto found = std::find(list_token.begin(), list_token.end(), tokens[i]);
      if (found == list_token.end()) {
        list_token.push_back(tokens[i]);
        found = list_token.end() - 1;
      }
      list_of[i] = static_cast<size_t>(found - list_token.begin());
    }
    const size_t m = list_token.size();
    std::vector<std::vector<Posting>> lists;
    std::vector<int64_t> list_rows;
    if (!read_lists(list_token, nullptr, at, lists, list_rows, static_cast<size_t>(std::max<int64_t>(rows / kShortListShare, 1))))
      return std::nullopt;
    std::vector<double> idf(tokens.size());
    for (size_t i = 0; i < tokens.size(); ++i) {
      int64_t hits = list_rows[list_of[i]];
      double v = std::log((rows - hits + 0.5) / (hits + 0.5));
      if (v <= 0.0) v = 1e-6;
      idf[i] = v;
    }
    // The score exactly as the full-text index computes it, step by step,
    // at length `d`.
    auto score_of = [&](const double* freq, double d) {
      double k1 = 1.2, b = 0.75, score = 0;
      for (size_t i = 0; i < tokens.size(); ++i) {
        double f = freq[list_of[i]];
        score += idf[i] * ((f * (k1 + 1.0)) / (f + k1 * (1 - b + b * d / avgdl)));
      }
      return score;
    };

    auto size = reader->prepare("SELECT sz FROM messages_fts_docsize WHERE id = ?1");
    auto eligible = reader->prepare(
        "SELECT 1 FROM messages m WHERE m.rowid = ?1 AND m.role = 'assistant' AND length(m.content) > 100 "
        "AND (?2 IS NULL OR m.session_id != ?2)");
    size_t looked = 0;
    // The best hits among the rows of `lists` (front: the worst kept);
    // false once the budget is spent.
    std::vector<Hit> heap;
    auto rank = [&]() -> bool {
      heap.clear();
      // Every row of a list with its bound; its counts kept beside it.
      struct Bound {
        double score;
        Xapian::docid row;
        uint32_t at;  // its counts: freqs[at * m ...]
      };
      std::vector<Bound> bounds;
      std::vector<double> freqs;
      {
        std::vector<size_t> pos(m, 0);
        std::vector<double> freq(m);
        for (;;) {
          Xapian::docid cur = UINT_MAX;
          bool any = false;
          for (size_t j = 0; j < m; ++j)
            if (pos[j] < lists[j].size()) {
              cur = std::min(cur, lists[j][pos[j]].row);
              any = true;
            }
          if (!any) break;
          double least = 0;
          for (size_t j = 0; j < m; ++j) {
            freq[j] = 0;
            if (pos[j] < lists[j].size() && lists[j][pos[j]].row == cur) freq[j] = lists[j][pos[j]++].freq;
            least += freq[j];
          }
          bounds.push_back({score_of(freq.data(), std::max(least, 1.0)), cur, static_cast<uint32_t>(bounds.size())});
          freqs.insert(freqs.end(), freq.begin(), freq.end());
        }
      }
      auto lower_first = [](const Bound& a, const Bound& b) {
        return a.score < b.score || (a.score == b.score && a.row > b.row);
      };
      std::make_heap(bounds.begin(), bounds.end(), lower_first);
      while (!bounds.empty()) {
        std::pop_heap(bounds.begin(), bounds.end(), lower_first);
        const Bound c = bounds.back();
        bounds.pop_back();
        if (heap.size() >= limit) {
          if (-c.score > heap.front().rank) break;
          if (!better(Hit{-c.score, c.row}, heap.front())) continue;
        }
        double d = 0;
        if (in) {
          if (c.row >= in->eligible.size() || !in->eligible[c.row] || !in->indexed[c.row]) continue;
          d = in->length[c.row];
        } else {
          if (++looked > budget) return false;
          size.bind(1, static_cast<int64_t>(c.row));
          bool indexed = size.step();
          if (indexed) {
            auto sz = size.column_blob(0).value_or("");
            size_t i = 0;
            d = static_cast<uint32_t>(read_varint(sz, i));
          }
          size.reset();
          if (!indexed) continue;
        }
        Hit h{-1.0 * score_of(&freqs[static_cast<size_t>(c.at) * m], d), c.row};
        if (heap.size() < limit || better(h, heap.front())) {
          eligible.bind(1, static_cast<int64_t>(c.row)).bind(2, current);
          bool ok = eligible.step();
          eligible.reset();
          if (!ok) continue;
          heap.push_back(h);
          std::push_heap(heap.begin(), heap.end(), better);
          if (heap.size() > limit) {
            std::pop_heap(heap.begin(), heap.end(), better);
            heap.pop_back();
          }
        }
      }
      return true;
    };

    // The long lists, the shortest first.
    std::vector<size_t> long_of;
    for (size_t j = 0; j < m; ++j)
      if (lists[j].size() < static_cast<size_t>(list_rows[j])) long_of.push_back(j);
    std::stable_sort(long_of.begin(), long_of.end(), [&](size_t a, size_t b) { return list_rows[a] < list_rows[b]; });
    for (size_t whole = 0;; ++whole) {
      // long_of[whole...] are still long; the others are read whole.
      if (whole == long_of.size()) {
        if (!rank()) return std::nullopt;
        break;
      }
      if (whole + (m - long_of.size()) > 0) {
        std::vector<uint8_t> shortlisted;
        for (size_t j = 0; j < m; ++j) {
          if (std::find(long_of.begin() + static_cast<ptrdiff_t>(whole), long_of.end(), j) != long_of.end()) continue;
          for (auto& p : lists[j]) {
            if (p.row >= shortlisted.size()) shortlisted.resize(std::max<size_t>(p.row + 1, shortlisted.size() * 2), 0);
            shortlisted[p.row] = 1;
          }
        }
        // The long lists' counts of the short lists' rows.
        std::vector<std::string> long_token;
        for (size_t k = whole; k < long_of.size(); ++k) long_token.push_back(list_token[long_of[k]]);
        std::vector<std::vector<Posting>> some;
        std::vector<int64_t> some_rows;
        if (!read_lists(long_token, &shortlisted, at, some, some_rows)) return std::nullopt;
        for (size_t k = whole; k < long_of.size(); ++k) lists[long_of[k]] = std::move(some[k - whole]);
        if (!rank()) return std::nullopt;
        double beyond = 0;  // what the long lists' words add to a score, at most
        for (size_t i = 0; i < tokens.size(); ++i)
          if (std::find(long_of.begin() + static_cast<ptrdiff_t>(whole), long_of.end(), list_of[i]) != long_of.end())
            beyond += idf[i] * (1.2 + 1.0);
        // Far enough below the last hit that no rounding of the scores' sums can close the gap.
        if (heap.size() >= limit && -heap.front().rank > beyond * (1 + 1e-9) + 1e-12) break;
      }
      // The shortest long list read whole: its rows join the ranked ones.
      std::vector<std::vector<Posting>> one;
      std::vector<int64_t> one_rows;
      if (!read_lists({list_token[long_of[whole]]}, nullptr, at, one, one_rows)) return std::nullopt;
      lists[long_of[whole]] = std::move(one[0]);
    }
    read_hits(heap, out);
    return out;
  }

  std::vector<MessageSearchHit> search(const std::vector<std::string>& words, const std::string& match,
                                       const std::optional<std::string>& current, uint32_t limit) {
    std::unique_lock l(m);
    // Before the Interim is read, from the posting lists alone; a search
    // that would look up too many rows so waits for it (at a large store it
    // is there sooner than the statement would answer).
    if (!is_ready && !interim) {
      try {
        ReadTxn txn(*reader);
        if (auto hits = from_postings(words, current, limit, kLookUpRows, nullptr)) {
          way = RecallIndex::Way::postings;
          return std::move(*hits);
        }
      } catch (const DbError& e) {
        console::err("Recall aus dem Volltextindex fehlgeschlagen: {}", e.what());
      }
    }
    if (!is_ready && interim_loading)
      changed.wait_for(l, kInterimWait, [&] { return is_ready || !interim_loading || stop; });
    ReadTxn txn(*reader);
    way = RecallIndex::Way::statement;
    if (xdb && is_ready) {
      try {
        if (catch_up(kMaxInlineGap)) {
          if (auto hits = from_index(words, current, limit)) {
            way = RecallIndex::Way::index;
            return std::move(*hits);
          }
        }
      } catch (const Xapian::Error& e) {
        drop_index(e);
      }
    } else if (interim) {
      try {
        std::optional<std::vector<MessageSearchHit>> hits;
        if (interim_catch_up()) hits = from_postings(words, current, limit, SIZE_MAX, interim.get());
        if (hits) {
          way = RecallIndex::Way::interim;
          return std::move(*hits);
        }
      } catch (const DbError& e) {
        console::err("Recall-Zwischenstand verworfen: {}", e.what());
        interim.reset();
      }
      if (!interim) start_interim_locked();
    }
    return statement(match, current, limit);
  }

  bool fts_rows_match_messages() {
    std::optional<FtsCheck> r;
    {
      std::lock_guard l(m);
      ReadTxn txn(*reader);
      r = quick_fts_check(*reader);
    }
    if (!r) {
      // Both sides counted on a connection of this call's own, so that
      // searches go on meanwhile.
      Database own(file, Database::ReadOnly{});
      ReadTxn txn(own);
      r = full_fts_check(own);
    }
    if (r->same && r->record) {
      auto db = writer->lock();
      try {
        record_fts_check(*db, r->seq);
      } catch (const DbError& e) {
        // The next check compares more, nothing else.
        console::err("Prüfstand des Volltextindex nicht gespeichert: {}", e.what());
      }
    }
    return r->same;
  }

  // An opened index that has reached the store: its document and token
  // counts against the full-text index's own, which it mirrors (constant
  // time). False, and the index dropped, when they differ: it is built anew,
  // or, right after a build (`fresh`), recall keeps to the statement.
  std::atomic<bool> rebuild_requested{false};
  bool verify(bool fresh) {
    auto fts = fts_totals(*reader);
    auto docs = static_cast<int64_t>(xdb->get_doccount());
    auto tokens = static_cast<int64_t>(xdb->get_total_length());
    if (docs == fts.rows && tokens == fts.tokens) return true;
    if (fresh) {
      console::err("Recall-Index abgeschaltet: neu aufgebaut und doch {} statt {} Einträge, {} statt {} Wörter", docs,
                   fts.rows, tokens, fts.tokens);
      disabled = true;
    } else {
      console::err("Recall-Index passt nicht zum Volltextindex ({} statt {} Einträge, {} statt {} Wörter), wird neu aufgebaut",
                   docs, fts.rows, tokens, fts.tokens);
      rebuild_requested = true;
    }
    xdb.reset();
    return false;
  }

  // ------------------------------------------------------------ the worker

  // Opens the index on disk when it is this store's, not ahead of it and
  // in step with the full-text index once it has caught up.
  bool open_existing(bool fresh = false) {
    std::unique_ptr<Xapian::WritableDatabase> x;
    try {
      x = open_writable(dir, Xapian::DB_OPEN);
    } catch (const Xapian::DatabaseLockError&) {
      // Another program of this user keeps it open: recall runs the
      // statement here until it is free.
      locked_elsewhere = true;
      return false;
    } catch (const Xapian::Error&) {
      return false;
    }
    locked_elsewhere = false;
    std::string seq = x->get_metadata("seq");
    if (x->get_metadata("tag") != tag || seq.empty()) return false;
    std::vector<uint32_t> lens;
    BlockBounds blocks;
    if (!load_state(std::stoll(seq), lens, blocks)) {
      lens = read_lengths(*x);
      blocks = BlockBounds::build(*x, lens);
    }
    std::lock_guard l(m);
    int64_t at = std::stoll(seq);
    ReadTxn txn(*reader);
    if (at > max_seq(*reader)) return false;
    xdb = std::move(x);
    lengths = std::move(lens);
    bounds = std::move(blocks);
    applied = committed = trimmed = at;
    pending = 0;
    followed_from = at;
    sides_differ = false;
    catch_up(INT64_MAX);
    if (!verify(fresh)) return false;
    make_private(dir);
    is_ready = true;
    interim.reset();
    interim_loads = 0;
    changed.notify_all();
    return true;
  }

  // Builds the messages with row numbers in [lo, hi] of the full-text index
  // into a new index at `path`, read on `src` (its read transaction open).
  // False when stopped on the way.
  bool build_range(Database& src, int64_t lo, int64_t hi, const fs::path& path, int flags, size_t& count) {
    Tokenizer tk(src.handle());
    auto opened = open_writable(path, Xapian::DB_CREATE_OR_OVERWRITE | flags);
    Xapian::WritableDatabase& x = *opened;
    make_private(path);
    auto st = src.prepare(
        "SELECT f.rowid, f.content, m.role = 'assistant' AND length(m.content) > 100 FROM messages_fts f "
        "LEFT JOIN messages m ON m.rowid = f.rowid WHERE f.rowid BETWEEN ?1 AND ?2");
    st.bind(1, lo).bind(2, hi);
    while (st.step()) {
      if ((++count & 1023) == 0 && stop) return false;
      int64_t row = *st.column_int64(0);
      if (!fits_docid(row)) throw Xapian::RangeError("Zeilennummer außerhalb des Index: " + std::to_string(row));
      uint32_t length = 0;
      x.replace_document(static_cast<Xapian::docid>(row),
                         make_document(tk, st.column_text(1).value_or(""), st.column_int64(2).value_or(0) == 1, length));
    }
    x.commit();
    x.close();
    return true;
  }

  // Builds the whole index from one snapshot of the store into a folder
  // beside it, then puts it in place. A large store is built in parts side
  // by side, each over a range of row numbers on a connection of its own (all
  // on the same log position, so one snapshot of the store), and the parts
  // merged keeping their row numbers. False when stopped on the way.
  static constexpr int64_t kRowsPerPart = 2000;
  bool build() {
    fs::path tmp = dir;
    tmp += ".new";
    fs::path parts_dir = dir;
    parts_dir += ".parts";
    std::error_code ec;
    fs::remove_all(tmp, ec);
    fs::remove_all(parts_dir, ec);
    auto t0 = Clock::now();
    const size_t cores = std::max(1u, std::thread::hardware_concurrency());
    std::vector<std::unique_ptr<Database>> srcs;
    std::vector<std::unique_ptr<ReadTxn>> txns;
    int64_t top = 0, lo = 0, hi = 0;
    size_t parts = 1;
    for (int attempt = 0;; ++attempt) {
      txns.clear();
      srcs.clear();
      srcs.push_back(std::make_unique<Database>(file, Database::ReadOnly{}));
      txns.push_back(std::make_unique<ReadTxn>(*srcs[0]));
      top = max_seq(*srcs[0]);
      lo = last_row(*srcs[0], "SELECT rowid FROM messages_fts ORDER BY rowid LIMIT 1");
      hi = last_row(*srcs[0], "SELECT rowid FROM messages_fts ORDER BY rowid DESC LIMIT 1");
      parts = attempt < 20 ? std::clamp<size_t>(static_cast<size_t>((hi - lo) / kRowsPerPart), 1,
                                                std::max<size_t>(2, std::min<size_t>(4, cores / 2)))
                           : 1;
      bool same = true;
      for (size_t k = 1; k < parts && same; ++k) {
        srcs.push_back(std::make_unique<Database>(file, Database::ReadOnly{}));
        txns.push_back(std::make_unique<ReadTxn>(*srcs[k]));
        same = max_seq(*srcs[k]) == top;
      }
      if (same) break;
    }
    const int64_t span = (hi - lo) / static_cast<int64_t>(parts) + 1;
    auto range = [&](size_t k) {
      int64_t a = lo + span * static_cast<int64_t>(k);
      return std::make_pair(a, k + 1 == parts ? INT64_MAX : a + span - 1);
    };
    std::vector<size_t> counts(parts, 0);
    bool done = true;
    if (parts == 1) {
      done = build_range(*srcs[0], INT64_MIN, INT64_MAX, tmp, 0, counts[0]);
    } else {
      fs::create_directories(parts_dir);
      ::chmod(parts_dir.c_str(), 0700);
      std::vector<std::thread> threads;
      std::vector<std::exception_ptr> failed(parts);
      std::vector<char> finished(parts, 0);
      for (size_t k = 0; k < parts; ++k)
        threads.emplace_back([&, k] {
          // Only on a core nothing else wants (the scheduler's idle class):
          // the window's start and a search running meanwhile (which ranks
          // without the index) get the CPU first, whatever their number.
          sched_param idle{};
          if (::sched_setscheduler(0, SCHED_IDLE, &idle) != 0)
            ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10);
          try {
            auto [a, b] = range(k);
            // The parts are thrown away after the merge: not synced.
            finished[k] = build_range(*srcs[k], a, b, parts_dir / std::to_string(k), Xapian::DB_NO_SYNC, counts[k]);
          } catch (...) {
            failed[k] = std::current_exception();
          }
        });
      for (auto& t : threads) t.join();
      for (auto& f : failed)
        if (f) {
          fs::remove_all(parts_dir, ec);
          std::rethrow_exception(f);
        }
      done = std::all_of(finished.begin(), finished.end(), [](char c) { return c != 0; });
      if (done) {
        Xapian::Database all;
        for (size_t k = 0; k < parts; ++k)
          if (counts[k] > 0) all.add_database(Xapian::Database((parts_dir / std::to_string(k)).string()));
        all.compact(tmp.string(), Xapian::DBCOMPACT_NO_RENUMBER);
      }
      fs::remove_all(parts_dir, ec);
    }
    txns.clear();
    srcs.clear();
    if (!done) {
      fs::remove_all(tmp, ec);
      return false;
    }
    {
      auto x = open_writable(tmp, Xapian::DB_OPEN);
      x->set_metadata("tag", tag);
      x->set_metadata("seq", std::to_string(top));
      x->commit();
      x->close();
    }
    fs::remove_all(dir, ec);
    fs::rename(tmp, dir);
    make_private(dir);
    size_t count = 0;
    for (auto c : counts) count += c;
    console::out("🔍 Recall-Index aufgebaut: {} Einträge in {:.1f} s{}", count,
                 std::chrono::duration<double>(Clock::now() - t0).count(),
                 parts > 1 ? fmt::format(", in {} Teilen nebeneinander", parts) : "");
    return true;
  }

  void trim_log() {
    int64_t upto, before, from;
    bool differ;
    {
      std::lock_guard l(m);
      if (committed - trimmed < 512) return;
      upto = committed;
      before = trimmed;
      from = followed_from;
      differ = sides_differ;
    }
    // The last applied entry stays, so the log's numbering goes on; the
    // changes since the full-text index was last checked stay too (unless
    // far too many), so that the next check reads only those. When the
    // index has looked at every change since that check and found both
    // sides alike, the check moves on to what the index has committed.
    {
      auto db = writer->lock();
      try {
        auto mark = fts_mark(*db);
        if (mark && !differ && *mark >= from && *mark < upto) {
          record_fts_check(*db, upto);
          mark = upto;
        }
        if (mark && *mark < upto && upto - *mark <= kTrimPastCheck) upto = *mark;
        if (upto - before < 512) return;
        auto st = db->prepare("DELETE FROM recall_log WHERE seq > 0 AND seq < ?1");
        st.bind(1, upto);
        st.run();
      } catch (const DbError& e) {
        console::err("Recall-Protokoll nicht gekürzt: {}", e.what());
        return;
      }
    }
    std::lock_guard l(m);
    trimmed = upto;
  }

  void tick() {
    std::lock_guard l(m);
    if (!xdb || !is_ready) return;
    try {
      {
        ReadTxn txn(*reader);
        catch_up(INT64_MAX);
      }
      if (pending > 0 && (pending >= kCommitEvery || Clock::now() - last_change >= kCommitAfter || stop)) commit();
    } catch (const Xapian::Error& e) {
      drop_index(e);
    }
  }

  void run() {
    auto wait = [&](std::chrono::milliseconds d) {
      std::unique_lock l(m);
      changed.wait_for(l, d, [&] { return stop.load(); });
    };
    while (!stop && !disabled) {
      try {
        if (!is_ready) {
          bool built = false;
          bool opened = !rebuild_requested && open_existing();
          if (!opened && !locked_elsewhere) {
            // What recall ranks from meanwhile is read first (a second at a
            // million messages), so that the build's threads do not slow it.
            start_interim();
            std::unique_lock l(m);
            changed.wait(l, [&] { return (!interim_loading && !build_held) || stop; });
          }
          if (!opened && !locked_elsewhere && !stop && (built = build())) {
            rebuild_requested = false;
            open_existing(true);
          }
          if (!is_ready) {
            wait(std::chrono::milliseconds(locked_elsewhere || built ? 5000 : 200));
            continue;
          }
        }
        tick();
        trim_log();
      } catch (const Xapian::Error& e) {
        {
          std::lock_guard l(m);
          drop_index(e);
        }
        wait(std::chrono::milliseconds(5000));
      } catch (const std::exception& e) {
        console::err("Recall-Index: {}", e.what());
        wait(std::chrono::milliseconds(2000));
      }
      wait(kTick);
    }
    try {
      tick();
      std::lock_guard l(m);
      if (xdb && is_ready && pending == 0) save_state();
    } catch (const std::exception& e) {
      console::err("Recall-Index: {}", e.what());
    }
  }
};

// ----------------------------------------------------------------- facade

RecallIndex::RecallIndex(SharedPtr<Database> writer, fs::path dir, bool hold_build)
    : impl_(std::make_unique<Impl>(std::move(writer), std::move(dir), hold_build)) {}
RecallIndex::~RecallIndex() = default;

std::vector<MessageSearchHit> RecallIndex::search(const std::vector<std::string>& words, const std::string& match,
                                                  const std::optional<std::string>& current, uint32_t limit) {
  return impl_->search(words, match, current, limit);
}

bool RecallIndex::fts_rows_match_messages() { return impl_->fts_rows_match_messages(); }

bool RecallIndex::wait_ready(std::chrono::milliseconds timeout) {
  std::unique_lock l(impl_->m);
  return impl_->changed.wait_for(l, timeout, [&] { return impl_->is_ready.load(); });
}

bool RecallIndex::ready() const { return impl_->is_ready; }

void RecallIndex::flush() {
  std::lock_guard l(impl_->m);
  if (!impl_->xdb || !impl_->is_ready) return;
  try {
    {
      ReadTxn txn(*impl_->reader);
      impl_->catch_up(INT64_MAX);
    }
    impl_->commit();
  } catch (const Xapian::Error& e) {
    impl_->drop_index(e);
  }
}

bool RecallIndex::last_search_used_index() const { return last_search_way() == Way::index; }

RecallIndex::Way RecallIndex::last_search_way() const {
  std::lock_guard l(impl_->m);
  return impl_->way;
}

void RecallIndex::hold_build(bool held) {
  {
    std::lock_guard l(impl_->m);
    impl_->build_held = held;
  }
  impl_->changed.notify_all();
}

void RecallIndex::hold_interim(bool held) {
  impl_->interim_held = held;
  if (!held) impl_->start_interim();
}

std::shared_ptr<RecallIndex> open_recall_index(SharedPtr<Database> writer, const fs::path& data_dir) {
  return std::make_shared<RecallIndex>(std::move(writer), data_dir / "recall-index");
}

}  // namespace tw::db
