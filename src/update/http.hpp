#pragma once
// One HTTPS GET of the self-update: https only, TLS checked, no redirect
// followed (a 3xx is an answer like any other), never verbose. The body is
// handed over piece by piece as it arrives; only 2xx bodies are read.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tw::update {

struct HttpGet {
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  // Once a 2xx status has arrived, before the first piece (also for an empty
  // body): the announced length, if any. False stops the transfer.
  std::function<bool(std::optional<uint64_t> length)> on_start;
  // Each piece of a 2xx body in order. False stops the transfer.
  std::function<bool(std::string_view piece)> on_piece;
};

struct HttpOutcome {
  enum class Kind {
    NoResponse,   // not sent, or the connection failed before a response
    Status,       // a response arrived; see status (body read fully when 2xx)
    BodyFailed,   // a 2xx response whose body broke off
    Stopped,      // a callback said stop
  };
  Kind kind = Kind::NoResponse;
  long status = 0;
  std::string error;  // the client's text for NoResponse and BodyFailed
  bool success() const { return kind == Kind::Status && status >= 200 && status <= 299; }
};

HttpOutcome http_get(const HttpGet& request);

// The whole 2xx body in memory, at most `limit` bytes (more is a body failure).
struct HttpText {
  HttpOutcome outcome;
  std::string body;
};
HttpText http_get_text(const std::string& url, const std::vector<std::string>& headers, size_t limit);

// "404 Not Found": the code and its standard reason phrase; a code without
// one shows "<unknown status code>".
std::string status_text(long code);

}  // namespace tw::update
