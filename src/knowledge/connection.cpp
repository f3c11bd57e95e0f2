/*
 * Connects to the knowledge server through the MariaDB client library and turns its results into
 * rows. Connection::open drives the non-blocking connect against its own deadline and hands the
 * finished handle to a Connection, which owns it until it is closed or moved away. query() sends
 * plain SQL and yields text cells, while execute() prepares a statement, binds parameters and
 * yields typed cells. Their failures go through fail(), which masks the password and throws
 * ServerError; a failed open() comes back as a value instead.
 */
#include "knowledge/connection.hpp"

#include <fmt/core.h>
#include <poll.h>

#include <cstring>
#include <memory>
#include <utility>

#include "knowledge/mariadb_library.hpp"

namespace tw::knowledge {

namespace {

using Clock = std::chrono::steady_clock;

// The client's options for one connection: utf8mb4, the non-blocking connect
// (our own deadline), compression.
MYSQL* new_handle(const MariadbLibrary& db, const ServerSettings& s, std::chrono::milliseconds wait) {
  MYSQL* m = db.init(nullptr);
  if (!m) return nullptr;
  // The client's own connect time-out stands behind ours.
  unsigned backstop = static_cast<unsigned>(wait.count() / 1000 + 2);
  // Counted in whole seconds and always later than our deadline: a wait of 1500 ms gives 1 + 2 = 3
  // s.
  db.options(m, MYSQL_OPT_CONNECT_TIMEOUT, &backstop);
  db.options(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  // Lets the client library take a missing host or password from the "client" group of its option
  // files.
  if (!s.host || !s.password) db.options(m, MYSQL_READ_DEFAULT_GROUP, "client");
  // Has to be set before real_connect_start, which needs a handle prepared for non-blocking use.
  db.options(m, MYSQL_OPT_NONBLOCK, nullptr);
  return m;
}

// Waits for what the client asked for in status. Gives -1 when poll fails, 0 when the time runs
// out, otherwise the MYSQL_WAIT_ bits that are ready.
int wait_events(const MariadbLibrary& db, MYSQL* m, int status, int timeout_ms) {
  pollfd p{db.get_socket(m), 0, 0};
  if (status & MYSQL_WAIT_READ) p.events |= POLLIN;
  if (status & MYSQL_WAIT_WRITE) p.events |= POLLOUT;
  if (status & MYSQL_WAIT_EXCEPT) p.events |= POLLPRI;
  int r = ::poll(&p, 1, timeout_ms);
  if (r < 0) return -1;
  if (r == 0) return 0;
  int ev = 0;
  if (p.revents & POLLIN) ev |= MYSQL_WAIT_READ;
  if (p.revents & POLLOUT) ev |= MYSQL_WAIT_WRITE;
  if (p.revents & POLLPRI) ev |= MYSQL_WAIT_EXCEPT;
  // An error or hang-up counts as the awaited readiness, so the client goes on to use the socket
  // and finds the error itself.
  if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) ev |= status & (MYSQL_WAIT_READ | MYSQL_WAIT_WRITE);
  return ev;
}

// Types not listed, such as DECIMAL, TIME and the string types, become text, so a DECIMAL keeps
// its exact digits.
Value::Kind kind_of(enum_field_types t) {
  switch (t) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_YEAR:
      return Value::Kind::Int;
    case MYSQL_TYPE_FLOAT:
    case MYSQL_TYPE_DOUBLE:
      return Value::Kind::Double;
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_TIMESTAMP:
      return Value::Kind::DateTime;
    default:
      return Value::Kind::Text;
  }
}

struct StmtCloser {
  void operator()(MYSQL_STMT* s) const { mariadb_library().stmt_close(s); }
};
struct ResCloser {
  void operator()(MYSQL_RES* r) const { mariadb_library().free_result(r); }
};

}  // namespace

namespace {

// A byte words are made of: an ASCII letter or digit, "_", or a byte of a
// multi-byte UTF-8 character.
bool word_byte(char c) {
  auto u = static_cast<unsigned char>(c);
  return u >= 0x80 || u == '_' || (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z');
}

}  // namespace

// Masks the secret where it stands as a word of its own: with "abc", "user abc@host" becomes "user
// ***@host", while "abcdef" stays. An empty secret has to return early, because find would match
// it at every position.
std::string scrub(std::string text, std::string_view secret) {
  if (secret.empty()) return text;
  size_t at = text.find(secret);
  while (at != std::string::npos) {
    size_t end = at + secret.size();
    bool alone = (at == 0 || !word_byte(text[at - 1])) && (end == text.size() || !word_byte(text[end]));
    if (alone) {
      text.replace(at, secret.size(), "***");
      // Goes on behind the mask; a secret of "*" would otherwise be found in its own replacement
      // and the loop would not end.
      at = text.find(secret, at + 3);
    } else {
      at = text.find(secret, at + 1);
    }
  }
  return text;
}

// Pads with zeros to a fixed width, as in "2024-03-05 07:08:09", so for four-digit years the texts
// sort by time.
std::string format_datetime(const DateTime& t) {
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", t.year, t.month, t.day, t.hour, t.minute, t.second);
}

std::variant<Connection, ConnectFailure> Connection::open(const ServerSettings& s, std::chrono::milliseconds wait) {
  const MariadbLibrary& db = mariadb_library();
  if (!db) return ConnectFailure{false, db.load_error};
  std::string password = s.password.value_or("");
  MYSQL* m = new_handle(db, s, wait);
  if (!m) return ConnectFailure{false, "Verbindung zum Wissensserver konnte nicht vorbereitet werden (kein Speicher)"};
  auto deadline = Clock::now() + wait;
  MYSQL* ret = nullptr;
  const char* host = s.host ? s.host->c_str() : nullptr;
  // Null and an empty string differ here: null lets the client fall back on the option group read
  // in new_handle.
  const char* pass = s.password ? s.password->c_str() : nullptr;
  int status = db.real_connect_start(&ret, m, host, s.user.c_str(), pass, s.database.c_str(), s.port, nullptr,
                                     CLIENT_COMPRESS);
  bool timed_out = false;
  // status holds the events the client is waiting for; zero means the connect has ended, well or
  // badly.
  while (status) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      timed_out = true;
      // A client that is not waiting for a time-out cannot be told of one, so the attempt is given
      // up here and its handle closed.
      if (!(status & MYSQL_WAIT_TIMEOUT)) {
        db.close(m);
        return ConnectFailure{true, fmt::format("Zeitüberschreitung: keine Verbindung zum Wissensserver innerhalb "
                                                "von {} s",
                                                wait.count() / 1000.0)};
      }
      // Otherwise the client receives the time-out as an event and winds up the attempt itself,
      // leaving its own error text.
      status = db.real_connect_cont(&ret, m, MYSQL_WAIT_TIMEOUT);
      continue;
    }
    int ms = static_cast<int>(left) + 1;  // a wait ending at the deadline, not just before it
    bool ours = true;
    if (status & MYSQL_WAIT_TIMEOUT) {
      int client_ms = static_cast<int>(db.get_timeout_value_ms(m));
      // Remembers whose limit ends the wait: with 3000 ms left and a client limit of 500, poll
      // waits 500 ms, and running out is not counted as our deadline.
      if (client_ms < ms) ms = client_ms, ours = false;
    }
    int ev = wait_events(db, m, status, ms);
    // After a failed poll, for instance one interrupted by a signal, the client is told its events
    // are ready; it tries the socket and asks again if need be.
    if (ev < 0) ev = status & (MYSQL_WAIT_READ | MYSQL_WAIT_WRITE);
    if (ev == 0) {
      if (ours) timed_out = true;
      // With no time-out asked for, there is nothing to tell the client; the loop returns to the
      // deadline check.
      if (!(status & MYSQL_WAIT_TIMEOUT)) continue;
      ev = MYSQL_WAIT_TIMEOUT;
    }
    status = db.real_connect_cont(&ret, m, ev);
  }
  if (!ret) {
    // The error text belongs to the handle, so it is copied and masked before the close.
    ConnectFailure f{timed_out, scrub(db.error(m), password)};
    db.close(m);
    return f;
  }
  return Connection(m, std::move(password));
}

// Leaves the source with a null handle, so its destructor closes nothing.
Connection::Connection(Connection&& o) noexcept
    : m_(std::exchange(o.m_, nullptr)), password_(std::move(o.password_)), insert_id_(o.insert_id_) {}

Connection& Connection::operator=(Connection&& o) noexcept {
  // Without this check a self-move would close the very handle it is meant to keep.
  if (this != &o) {
    close();
    m_ = std::exchange(o.m_, nullptr);
    password_ = std::move(o.password_);
    insert_id_ = o.insert_id_;
  }
  return *this;
}

Connection::~Connection() { close(); }

void Connection::close() {
  // Clears the member as it closes, which makes a repeated close harmless.
  if (m_) mariadb_library().close(std::exchange(m_, nullptr));
}

// Always throws, so callers need no return after it.
void Connection::fail(const char* text) const { throw ServerError(scrub(text, password_)); }

// Every cell that is not NULL arrives as text, numbers included; a NULL cell keeps the default
// Value.
std::vector<Row> Connection::query(std::string_view sql) {
  const MariadbLibrary& db = mariadb_library();
  if (db.real_query(m_, sql.data(), static_cast<unsigned long>(sql.size()))) fail(db.error(m_));
  std::unique_ptr<MYSQL_RES, ResCloser> res(db.store_result(m_));
  std::vector<Row> rows;
  if (!res) {
    // No result is normal for a statement without columns; if columns were expected, fetching the
    // result failed.
    if (db.field_count(m_)) fail(db.error(m_));
    return rows;
  }
  unsigned n = db.num_fields(res.get());
  while (MYSQL_ROW r = db.fetch_row(res.get())) {
    // Cells are copied by length, so zero bytes inside a value survive. The lengths belong to the
    // row just fetched and must be read anew for each.
    unsigned long* len = db.fetch_lengths(res.get());
    Row row(n);
    for (unsigned k = 0; k < n; ++k)
      if (r[k]) row[k].kind = Value::Kind::Text, row[k].s.assign(r[k], len[k]);
    rows.push_back(std::move(row));
  }
  return rows;
}

// Runs one prepared statement from start to end; the statement and its metadata are released on
// every way out, a throw included.
std::vector<Row> Connection::execute(std::string_view sql, const std::vector<Param>& params) {
  const MariadbLibrary& db = mariadb_library();
  std::unique_ptr<MYSQL_STMT, StmtCloser> st(db.stmt_init(m_));
  if (!st) fail(db.error(m_));
  if (db.stmt_prepare(st.get(), sql.data(), static_cast<unsigned long>(sql.size()))) fail(db.stmt_error(st.get()));

  std::vector<MYSQL_BIND> in(params.size());
  // Sized once and not resized afterwards, because the binds keep pointers to its elements.
  std::vector<unsigned long> in_len(params.size());
  std::memset(in.data(), 0, in.size() * sizeof(MYSQL_BIND));
  for (size_t k = 0; k < params.size(); ++k) {
    auto& b = in[k];
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::nullptr_t>) {
            b.buffer_type = MYSQL_TYPE_NULL;
          } else if constexpr (std::is_same_v<T, std::string>) {
            b.buffer_type = MYSQL_TYPE_STRING;
            // Points into params without copying, so the caller's vector must stay unchanged until
            // stmt_execute has run.
            b.buffer = const_cast<char*>(v.data());
            in_len[k] = static_cast<unsigned long>(v.size());
            b.buffer_length = in_len[k];
            b.length = &in_len[k];
          } else {
            // Every remaining alternative is read as eight bytes; a narrower or floating-point
            // type added to Param would need its own branch.
            b.buffer_type = MYSQL_TYPE_LONGLONG;
            b.buffer = const_cast<T*>(&v);
            b.is_unsigned = std::is_same_v<T, uint64_t>;
          }
        },
        params[k]);
  }
  if (!in.empty() && db.stmt_bind_param(st.get(), in.data())) fail(db.stmt_error(st.get()));
  if (db.stmt_execute(st.get())) fail(db.stmt_error(st.get()));
  // Replaced by each successful execute(); query() leaves it as it was.
  insert_id_ = db.stmt_insert_id(st.get());

  std::vector<Row> rows;
  std::unique_ptr<MYSQL_RES, ResCloser> meta(db.stmt_result_metadata(st.get()));
  // A statement without a result set, such as an INSERT, ends here with no rows.
  if (!meta) return rows;
  if (db.stmt_store_result(st.get())) fail(db.stmt_error(st.get()));
  unsigned n = db.num_fields(meta.get());
  MYSQL_FIELD* fields = db.fetch_fields(meta.get());

  std::vector<MYSQL_BIND> out(n);
  std::memset(out.data(), 0, out.size() * sizeof(MYSQL_BIND));
  std::vector<Value::Kind> kinds(n);
  std::vector<int64_t> ints(n);
  std::vector<double> dbls(n);
  std::vector<MYSQL_TIME> times(n);
  std::vector<unsigned long> lens(n);
  // my_bool is a char type, so each element has an address to bind, which std::vector<bool> could
  // not offer.
  std::vector<my_bool> nulls(n), errs(n);
  for (unsigned k = 0; k < n; ++k) {
    kinds[k] = kind_of(fields[k].type);
    auto& b = out[k];
    b.is_null = &nulls[k];
    b.length = &lens[k];
    b.error = &errs[k];
    switch (kinds[k]) {
      case Value::Kind::Int:
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &ints[k];
        // Taken from the column, so that large unsigned values are told from negative ones when
        // the row is read.
        b.is_unsigned = (fields[k].flags & UNSIGNED_FLAG) != 0;
        break;
      case Value::Kind::Double:
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = &dbls[k];
        break;
      case Value::Kind::DateTime:
        b.buffer_type = MYSQL_TYPE_DATETIME;
        b.buffer = &times[k];
        b.buffer_length = sizeof(MYSQL_TIME);
        break;
      default:
        b.buffer_type = MYSQL_TYPE_STRING;  // fetched column by column below
        break;
    }
  }
  if (db.stmt_bind_result(st.get(), out.data())) fail(db.stmt_error(st.get()));
  for (;;) {
    // Text columns are bound with no buffer, so a fetch may report truncation; that is expected,
    // and only 1 is treated as an error.
    int r = db.stmt_fetch(st.get());
    if (r == MYSQL_NO_DATA) break;
    if (r == 1) fail(db.stmt_error(st.get()));
    Row row(n);
    for (unsigned k = 0; k < n; ++k) {
      Value& v = row[k];
      if (nulls[k]) continue;
      v.kind = kinds[k];
      switch (kinds[k]) {
        case Value::Kind::Int:
          // Holds the raw 64 bits: an unsigned 18446744073709551615 shows up as -1 and is turned
          // into its decimal text below.
          v.i = ints[k];
          // An unsigned value beyond the signed range stays text: it converts to nothing.
          if (out[k].is_unsigned && ints[k] < 0) v.kind = Value::Kind::Text, v.s = std::to_string(uint64_t(ints[k]));
          break;
        case Value::Kind::Double:
          v.d = dbls[k];
          break;
        case Value::Kind::DateTime: {
          const MYSQL_TIME& t = times[k];
          // Fractions of a second are dropped.
          v.t = DateTime{int(t.year), int(t.month), int(t.day), int(t.hour), int(t.minute), int(t.second)};
          break;
        }
        default: {
          // The fetch has reported the real length, so the string is sized to it and the column is
          // then read straight into it; an empty value needs no second read.
          v.s.assign(lens[k], '\0');
          if (lens[k]) {
            MYSQL_BIND col{};
            unsigned long got = 0;
            col.buffer_type = MYSQL_TYPE_STRING;
            col.buffer = v.s.data();
            col.buffer_length = lens[k];
            col.length = &got;
            if (db.stmt_fetch_column(st.get(), &col, k, 0)) fail(db.stmt_error(st.get()));
          }
          break;
        }
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace tw::knowledge
