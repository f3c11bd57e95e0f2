#pragma once
// One connection to the knowledge server for one operation: opened with a
// deadline that covers TCP connect, greeting and authentication, used for the
// operation's statements and closed again. Nothing outlives an operation.
#include <mysql.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "knowledge/settings.hpp"

namespace tw::knowledge {

inline constexpr std::chrono::milliseconds kConnectWait{3000};

// A failed statement or fetch: the client's error text (password removed).
class ServerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ConnectFailure {
  bool timed_out = false;  // the deadline passed before the server let us in
  std::string text;        // the client's error text (password removed)
};

struct DateTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

// One column value of a result row.
struct Value {
  enum class Kind { Null, Int, Double, Text, DateTime } kind = Kind::Null;
  int64_t i = 0;
  double d = 0;
  std::string s;
  knowledge::DateTime t;
};
using Row = std::vector<Value>;

using Param = std::variant<std::nullptr_t, std::string, int64_t, uint64_t>;

class Connection {
 public:
  // Connects with separate parameters, utf8mb4; unset host or password are
  // left to the client's option files.
  static std::variant<Connection, ConnectFailure> open(const ServerSettings& s,
                                                       std::chrono::milliseconds wait = kConnectWait);
  Connection(Connection&& o) noexcept;
  Connection& operator=(Connection&& o) noexcept;
  Connection(const Connection&) = delete;
  ~Connection();

  // A statement without parameters, sent as a plain query; values are texts.
  std::vector<Row> query(std::string_view sql);
  // A prepared statement with positional parameters; values typed by column.
  std::vector<Row> execute(std::string_view sql, const std::vector<Param>& params);
  // The id the last INSERT of execute() produced; 0 when there is none.
  uint64_t last_insert_id() const { return insert_id_; }
  // The orderly disconnect.
  void close();

 private:
  Connection(MYSQL* m, std::string password) : m_(m), password_(std::move(password)) {}
  [[noreturn]] void fail(const char* text) const;
  MYSQL* m_ = nullptr;
  std::string password_;
  uint64_t insert_id_ = 0;
};

// `text` with the password `secret` replaced by "***" wherever it stands on
// its own: whole, in quotes ('…', "…", `…`), in a URL (":…@") or after "=".
// An occurrence glued to a letter, digit or "_" is part of another word
// ("e" in "Access denied") and stays: where the server or the client
// library print a password at all (a password given as the host, a URL), it
// stands as a value of its own.
std::string scrub(std::string text, std::string_view secret);

// "%Y-%m-%d %H:%M:%S"
std::string format_datetime(const DateTime& t);

}  // namespace tw::knowledge
