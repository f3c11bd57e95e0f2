#pragma once
// The line protocol between host and bridge: one compact JSON object per line
// in each direction. Outgoing objects carry their keys sorted; incoming lines
// are read as BridgeMessage.
#include <optional>
#include <string>
#include <string_view>

#include "claude/state.hpp"
#include "common/json.hpp"
#include "common/utf8.hpp"
#include "common/shared.hpp"

namespace tw {
class AppHandle;
}

namespace tw::claude {

// One line received from the bridge. A key holding null counts as absent.
struct BridgeMessage {
  std::string type;
  std::optional<std::string> event;
  std::optional<json> payload;
  std::optional<std::string> id;
  std::optional<json> result;
  std::optional<std::string> error;
};

// Reads one line: a JSON object with a text `type` (listed keys at most once,
// each of its type, nothing but white space after it), or an array of exactly
// the six fields in order. On failure answers nothing and sets `error`.
std::optional<BridgeMessage> parse_bridge_message(std::string_view line, std::string& error);

// The compact line form of a value, every object's keys in ascending byte
// order at every level, text as UTF-8; no line break at the end.
std::string compact_sorted(const json& value);

// The object of one bridge command: `command`, `id`, and the text under the
// key the command uses; context and resume id only for "message" and only
// when not empty.
json build_command(const std::string& command, const std::string& id, const std::string& text,
                   const std::optional<std::string>& context = std::nullopt,
                   const std::optional<std::string>& resume_session_id = std::nullopt);

// How long one line may take to reach the bridge before the write gives up.
inline constexpr int kWriteTimeoutMs = 5000;

// Writes the text and "\n" to the connection. Answers nothing on success,
// else the error text ("Bridge nicht verbunden" when disconnected). The
// caller holds the ClaudeState lock; the write never waits longer than
// kWriteTimeoutMs.
std::optional<std::string> write_bridge_line(BridgeConnection& connection, std::string_view text);

// Takes the next request id and writes one command line under the state
// lock. Answers the request id; throws CommandError with the write's text.
std::string send_bridge_command(Shared<ClaudeState>& state, const std::string& command, const std::string& text,
                                const std::optional<std::string>& context = std::nullopt,
                                const std::optional<std::string>& resume_session_id = std::nullopt);
std::string send_bridge_command(AppHandle& app, const std::string& command, const std::string& text,
                                const std::optional<std::string>& context = std::nullopt,
                                const std::optional<std::string>& resume_session_id = std::nullopt);

// Writes an object built by `make(id)` with the next request id, the lock held
// from taking the id to the end of the write. Answers the id; throws
// CommandError with the write's text.
template <typename Make>
std::string send_direct(Shared<ClaudeState>& state, Make&& make) {
  auto s = state.lock();
  std::string id = s->next_request_id();
  auto err = write_bridge_line(s->connection, compact_sorted(make(id)));
  s.unlock();
  if (err) throw CommandError(*err);
  return id;
}

// The longest line read whole; far above the largest file content an event carries.
inline constexpr size_t kMaxLineBytes = size_t{64} << 20;
// How much of a longer line is kept for the warning about it.
inline constexpr size_t kOverlongPrefixBytes = 256;

// Reads lines from a descriptor through an 8192-byte buffer: a line ends at
// "\n"; the "\n" and a "\r" before it are removed; a last line without "\n"
// still counts. A line longer than `max_line` bytes is not kept: next() answers
// its first kOverlongPrefixBytes bytes with overlong() true, and the rest of
// it is read past and dropped as it arrives. next() is false at the end of
// the input or on a read error.
class LineReader {
 public:
  explicit LineReader(int fd, size_t max_line = kMaxLineBytes) : fd_(fd), max_line_(max_line) {}
  bool next(std::string& line);
  // Whether the line next() answered last was longer than the bound.
  bool overlong() const { return overlong_; }

 private:
  // Takes `n` bytes of the current line; past the bound only the prefix stays.
  void take(std::string& line, const char* p, size_t n);
  // Removes a "\r" at the end and applies the bound to what is left.
  void finish(std::string& line);

  int fd_;
  size_t max_line_;
  char buf_[8192];
  size_t pos_ = 0, len_ = 0;
  size_t line_bytes_ = 0;
  bool eof_ = false;
  bool overlong_ = false;
};

}  // namespace tw::claude
