/*
 * Speaks the bridge's line protocol, one JSON value per line, over a socket or the pipes of a
 * child process. LineReader cuts incoming bytes into lines, and the parser turns a line into a
 * BridgeMessage or an error text without throwing for bad JSON. Outgoing commands are built as
 * objects and leave through one writer that adds the newline and gives up after a time limit. The
 * reader holds bytes that belong to later lines, so the same reader must be used until its input
 * ends.
 */
#include "claude/protocol.hpp"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "common/app_handle.hpp"
#include "common/args.hpp"
#include "common/errors.hpp"
#include "common/sigpipe.hpp"

namespace tw::claude {

namespace {

// The position is the field's number in is_text_field, in the switch of take_field and in the
// array form of a message; a change of order must be made in all of them.
const char* const kFieldNames[6] = {"type", "event", "payload", "id", "result", "error"};

int field_index(std::string_view key) {
  for (int i = 0; i < 6; ++i)
    if (key == kFieldNames[i]) return i;
  return -1;
}

// `payload` and `result` are left out because they may hold any JSON value.
bool is_text_field(int i) { return i == 0 || i == 1 || i == 3 || i == 5; }

// Takes one field's value into the message; false with `error` set on a misfit.
bool take_field(BridgeMessage& m, int i, json& v, std::string& error) {
  // Null counts as absent: the field keeps its default and no type error is raised.
  if (v.is_null()) return true;
  if (is_text_field(i) && !v.is_string()) {
    error = fmt::format("invalid type: {}, expected a string for field `{}`", describe_json(v), kFieldNames[i]);
    return false;
  }
  switch (i) {
    case 0: m.type = v.get<std::string>(); break;
    case 1: m.event = v.get<std::string>(); break;
    case 2: m.payload = std::move(v); break;
    case 3: m.id = v.get<std::string>(); break;
    case 4: m.result = std::move(v); break;
    case 5: m.error = v.get<std::string>(); break;
  }
  return true;
}

}  // namespace

std::optional<BridgeMessage> parse_bridge_message(std::string_view line, std::string& error) {
  std::string duplicate;
  bool seen[6] = {false, false, false, false, false, false};
  json root;
  try {
    // A parsed object no longer shows repeated keys, so they are caught while parsing, at the top
    // level only. {"id":"a","id":"b"} is refused, while a repeated key inside `payload` passes.
    // The first repeated field is the one reported.
    root = parse_json(line, [&](size_t depth, const std::string& key) {
      if (depth != 1 || !duplicate.empty()) return;
      int i = field_index(key);
      if (i >= 0) {
        if (seen[i]) duplicate = kFieldNames[i];
        seen[i] = true;
      }
    });
  } catch (const JsonError& e) {
    error = e.what();
    return std::nullopt;
  }
  BridgeMessage m;
  bool has_type = false;
  if (root.is_object()) {
    if (!duplicate.empty()) {
      error = fmt::format("duplicate field `{}`", duplicate);
      return std::nullopt;
    }
    for (auto it = root.begin(); it != root.end(); ++it) {
      int i = field_index(it.key());
      // Unknown keys are skipped, so additional fields do not make a message invalid.
      if (i < 0) continue;
      if (!take_field(m, i, it.value(), error)) return std::nullopt;
      if (i == 0 && !it.value().is_null()) has_type = true;
    }
  } else if (root.is_array()) {
    // The array form lists all six values in the order of kFieldNames:
    // ["event","x",null,null,null,null] sets type and event and leaves the rest at their defaults.
    if (root.size() != 6) {
      error = fmt::format("invalid length {}, expected struct BridgeMessage with 6 elements", root.size());
      return std::nullopt;
    }
    for (int i = 0; i < 6; ++i) {
      if (!take_field(m, i, root[static_cast<size_t>(i)], error)) return std::nullopt;
    }
    // take_field has already refused other types, so only a null leaves this false.
    has_type = root[0].is_string();
  } else {
    error = fmt::format("invalid type: {}, expected struct BridgeMessage", describe_json(root));
    return std::nullopt;
  }
  if (!has_type) {
    error = "missing field `type`";
    return std::nullopt;
  }
  return m;
}

std::string compact_sorted(const json& value) {
  // nlohmann::json keeps object keys in a std::map: ascending byte order.
  nlohmann::json sorted(value);
  // Indent -1 keeps the text on one line, and line breaks inside strings are escaped, so the
  // result fits a line protocol. Invalid UTF-8 is replaced instead of throwing.
  return sorted.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The command decides under which key `text` travels: "set-model" with id "7" and text "x" gives
// {"command":"set-model","id":"7","model":"x"}. Names not listed use "message".
json build_command(const std::string& command, const std::string& id, const std::string& text,
                   const std::optional<std::string>& context, const std::optional<std::string>& resume_session_id) {
  json o = json::object();
  o["command"] = command;
  o["id"] = id;
  if (command == "set-mode" || command == "set-permission-mode") {
    o["mode"] = text;
  } else if (command == "set-model") {
    o["model"] = text;
  } else if (command == "set-context" || command == "clear-context") {
    o["context"] = text;
  } else {
    o["message"] = text;
    // Context and session to resume belong to "message" alone; given with another command they are
    // ignored, and empty ones are left out.
    if (command == "message") {
      if (context && !context->empty()) o["context"] = *context;
      if (resume_session_id && !resume_session_id->empty()) o["resumeSessionId"] = *resume_session_id;
    }
  }
  return o;
}

namespace {

std::optional<std::string> write_all(int fd, bool is_socket, std::string_view data) {
  using clock = std::chrono::steady_clock;
  // One deadline for the whole line, not for each write, so a reader that drains slowly cannot
  // stretch it.
  auto deadline = clock::now() + std::chrono::milliseconds(kWriteTimeoutMs);
  // MSG_NOSIGNAL covers the socket only; a plain write to a closed pipe would raise SIGPIPE.
  SigpipeBlock block;
  size_t done = 0;
  while (done < data.size()) {
    // MSG_DONTWAIT makes a full socket answer EAGAIN, which leads to the deadline check. A pipe
    // does so only when its descriptor is non-blocking.
    ssize_t n = is_socket ? ::send(fd, data.data() + done, data.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL)
                          : ::write(fd, data.data() + done, data.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
      if (left <= 0) {
        // Half a line on the socket would garble every later one: end it, so
        // the reader starts a fresh connection.
        if (done > 0 && is_socket) ::shutdown(fd, SHUT_RDWR);
        return fmt::format("Bridge antwortet nicht: Schreiben nach {} s abgebrochen", kWriteTimeoutMs / 1000);
      }
      // The result of poll is not needed: after a wakeup or a timeout the write is tried again,
      // and the deadline is tested if it still cannot proceed.
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, static_cast<int>(left));
      continue;
    }
    // A write of 0 bytes sets no errno, so EIO stands for it.
    return std::string(std::strerror(n < 0 ? errno : EIO));
  }
  return std::nullopt;
}

}  // namespace

// `text` must not contain a raw newline, which would split it into two messages. A line can take
// several writes, so two threads must not write to one connection at the same time.
std::optional<std::string> write_bridge_line(BridgeConnection& c, std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line.push_back('\n');
  switch (c.kind) {
    case ConnectionKind::Uds:
      return write_all(c.socket.get(), true, line);
    case ConnectionKind::Stdio:
      return write_all(c.child_stdin.get(), false, line);
    case ConnectionKind::Disconnected:
      break;
  }
  return std::string("Bridge nicht verbunden");
}

std::string send_bridge_command(Shared<ClaudeState>& state, const std::string& command, const std::string& text,
                                const std::optional<std::string>& context,
                                const std::optional<std::string>& resume_session_id) {
  // The id comes from send_direct, so the command can only be built in the callback; the captured
  // references are used during this call.
  return send_direct(state, [&](const std::string& id) {
    return build_command(command, id, text, context, resume_session_id);
  });
}

std::string send_bridge_command(AppHandle& app, const std::string& command, const std::string& text,
                                const std::optional<std::string>& context,
                                const std::optional<std::string>& resume_session_id) {
  auto state = app.state<ClaudeState>();
  if (!state) throw CommandError("Bridge nicht verbunden");
  return send_bridge_command(*state, command, text, context, resume_session_id);
}


// Counts all bytes of the line but stores only a prefix once it is too long, so a huge line cannot
// fill memory. With a limit of 10, 11 bytes are still kept whole and 12 mark the line as overlong.
void LineReader::take(std::string& line, const char* p, size_t n) {
  line_bytes_ += n;
  // One byte more may be the "\r" before the line's end.
  if (!overlong_ && line_bytes_ > max_line_ + 1) {
    overlong_ = true;
    line.resize(std::min(line.size(), kOverlongPrefixBytes));
    line.shrink_to_fit();
  }
  if (!overlong_) line.append(p, n);
  else if (line.size() < kOverlongPrefixBytes) line.append(p, std::min(n, kOverlongPrefixBytes - line.size()));
}

// Settles the one byte of slack: with a limit of 10, 11 bytes ending in "\r" become a valid line
// of 10, while 11 others are cut to the prefix and marked overlong.
void LineReader::finish(std::string& line) {
  if (overlong_) return;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.size() > max_line_) {
    overlong_ = true;
    line.resize(std::min(line.size(), kOverlongPrefixBytes));
  }
}

bool LineReader::next(std::string& line) {
  line.clear();
  line_bytes_ = 0;
  overlong_ = false;
  for (;;) {
    if (pos_ < len_) {
      const char* start = buf_ + pos_;
      const void* nl = std::memchr(start, '\n', len_ - pos_);
      if (nl) {
        size_t n = static_cast<const char*>(nl) - start;
        take(line, start, n);
        // Steps over the newline; the bytes behind it stay in the buffer for the next call.
        pos_ += n + 1;
        finish(line);
        return true;
      }
      // The line goes on beyond this buffer: its part is saved before the next read overwrites it.
      take(line, start, len_ - pos_);
      pos_ = len_ = 0;
    }
    if (eof_) break;
    ssize_t n = ::read(fd_, buf_, sizeof buf_);
    if (n < 0 && errno == EINTR) continue;
    // A read error ends the input just like a regular end, and what was collected so far is still
    // delivered.
    if (n <= 0) {
      eof_ = true;
      break;
    }
    pos_ = 0;
    len_ = static_cast<size_t>(n);
  }
  // The input ended: a last line without "\n" still counts, once; the next
  // call sees the end.
  if (line_bytes_ == 0) return false;
  finish(line);
  return true;
}

}  // namespace tw::claude
