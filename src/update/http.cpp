/*
 * Performs one blocking HTTPS GET through curl and sorts the result into the four outcome kinds.
 * http_get keeps a Transfer on its stack and gives its address to both curl callbacks. These note
 * in it how far the answer got and why they broke off, and http_get reads those notes once
 * easy_perform has returned. Body bytes go straight from on_write to the caller's on_piece, after
 * on_start has agreed. http_get_text sits on top and gathers the pieces into a string of limited
 * size.
 */
#include "update/http.hpp"

#include <cstdlib>

#include "common/program.hpp"
#include "update/curl_library.hpp"

namespace tw::update {

namespace {

// State of one transfer, shared by http_get and the two callbacks; the pointers are borrowed. A
// callback that returns 0 makes curl end with a write error, so refused_status and stopped are
// what tells a deliberate break from a real failure.
struct Transfer {
  const CurlLibrary* lib;
  const HttpGet* req;
  CURL* curl;
  bool headers_done = false;
  bool started = false;
  bool refused_status = false;  // a non-2xx body we chose not to read
  bool stopped = false;         // a callback said stop

  // Stays 0 as long as curl has no response code.
  long status() const {
    long code = 0;
    lib->easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    return code;
  }

  // Runs once the status is known and it is 2xx.
  bool start() {
    // on_write calls this for each piece and http_get once more after the transfer; the flag makes
    // on_start run a single time.
    if (started) return true;
    started = true;
    curl_off_t len = -1;
    lib->easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len);
    std::optional<uint64_t> length;
    // curl answers -1 for an unknown length. Cast to unsigned, that would become a huge announced
    // size, so it is passed on as no value.
    if (len >= 0) length = static_cast<uint64_t>(len);
    if (req->on_start && !req->on_start(length)) {
      stopped = true;
      return false;
    }
    return true;
  }
};

// curl hands over one complete header line per call; the blank line closes a header block.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line == "\r\n" || line == "\n") {
    long code = t->status();
    // An interim 1xx answer is followed by the real one.
    if (code >= 200) t->headers_done = true;
  }
  // Any other count would make curl abort the transfer.
  return size * n;
}

size_t on_write(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  long code = t->status();
  // For a 404 with a body, the first piece ends the transfer here; http_get still reports Status
  // 404, because refused_status outranks curl's write error.
  if (code < 200 || code > 299) {
    t->refused_status = true;
    return 0;  // the status is the answer; its body is not read
  }
  if (!t->start()) return 0;
  if (t->req->on_piece && !t->req->on_piece(std::string_view(data, size * n))) {
    t->stopped = true;
    return 0;
  }
  return size * n;
}

}  // namespace

HttpOutcome http_get(const HttpGet& request) {
  HttpOutcome out;
  const CurlLibrary& lib = curl_library();
  if (!lib) {
    out.error = lib.load_error;
    return out;
  }
  CURL* curl = lib.easy_init();
  if (!curl) {
    out.error = "HTTP-Client konnte nicht angelegt werden";
    return out;
  }
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = nullptr;
  for (auto& h : request.headers) headers = lib.slist_append(headers, h.c_str());
  // Both callbacks get a pointer to this object, so it has to outlive easy_perform.
  Transfer t{&lib, &request, curl};

  lib.easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  lib.easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  lib.easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  lib.easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  // With following off, a 302 ends the transfer and comes back as status 302; the redirect
  // protocols set above would matter only if this were switched on.
  lib.easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  lib.easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 demands that the certificate matches the host name in the URL.
  lib.easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  lib.easy_setopt(curl, CURLOPT_VERBOSE, 0L);
  // Keeps curl from using signals for its timeouts, which would disturb a program with several
  // threads.
  lib.easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  lib.easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 15L);
  // There is no limit on the total time, so a large file may take long. The transfer fails only
  // when it stays below 1024 bytes per second for 60 seconds.
  lib.easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1024L);
  lib.easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 60L);
  // curl keeps the pointers to errbuf and to the header list without copying, so both must stay
  // valid while the transfer runs.
  lib.easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  lib.easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  lib.easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  lib.easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  lib.easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_write);
  lib.easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  // Only a test program may trust a test CA in place of the system's.
  std::string test_ca;
  if (is_test_program()) {
    if (const char* ca = std::getenv("TALLOWICK_TEST_CA_FILE"); ca && *ca) {
      test_ca = ca;
      lib.easy_setopt(curl, CURLOPT_CAINFO, test_ca.c_str());
      // Clears the CA folder too, so that the test file is not merely added to it.
      lib.easy_setopt(curl, CURLOPT_CAPATH, nullptr);
    }
  }

  CURLcode rc = lib.easy_perform(curl);
  // errbuf holds the more precise text but can be empty; then the general text for rc is used.
  auto client_text = [&] { return errbuf[0] ? std::string(errbuf) : std::string(lib.easy_strerror(rc)); };
  out.status = t.status();
  // Tested first, because a stop by a callback also leaves an error in rc.
  if (t.stopped) {
    out.kind = HttpOutcome::Kind::Stopped;
  } else if (rc == CURLE_OK || t.refused_status) {
    out.kind = HttpOutcome::Kind::Status;
    // Without a body, as with a 204, on_write has not run and on_start is still due. If it ran
    // earlier, start() just answers true. success() looks at kind, so kind is set beforehand.
    if (out.success() && !t.start()) out.kind = HttpOutcome::Kind::Stopped;  // an empty body
  } else if (t.headers_done && out.status != 0) {
    // The headers were complete but the transfer failed later. For a 2xx the body is incomplete;
    // for other codes the status is the whole answer, so the failure does not count.
    if (out.status >= 200 && out.status <= 299) {
      out.kind = HttpOutcome::Kind::BodyFailed;
      out.error = client_text();
    } else {
      out.kind = HttpOutcome::Kind::Status;
    }
  } else {
    out.kind = HttpOutcome::Kind::NoResponse;
    out.error = client_text();
  }
  lib.slist_free_all(headers);
  lib.easy_cleanup(curl);
  return out;
}

// Without an on_start, the announced length is not looked at; the limit applies to the bytes that
// arrive. After a broken connection body may hold a part, so check outcome before using it.
HttpText http_get_text(const std::string& url, const std::vector<std::string>& headers, size_t limit) {
  HttpText r;
  bool too_large = false;
  HttpGet req;
  req.url = url;
  req.headers = headers;
  req.on_piece = [&](std::string_view piece) {
    // Tested before appending, so body never outgrows the limit: with a limit of 10 and 8 bytes
    // held, a piece of 2 fits and a piece of 3 stops the transfer.
    if (r.body.size() + piece.size() > limit) {
      too_large = true;
      return false;
    }
    r.body.append(piece);
    return true;
  };
  r.outcome = http_get(req);
  if (too_large) {
    // http_get saw only a callback that said stop; this turns Stopped into the body failure
    // callers expect. status keeps its 2xx code.
    r.outcome.kind = HttpOutcome::Kind::BodyFailed;
    r.outcome.error = "Antwort größer als " + std::to_string(limit) + " Bytes";
    r.body.clear();
  }
  return r;
}

// Takes the phrase from this fixed table, not from the server's answer.
std::string status_text(long code) {
  const char* phrase = nullptr;
  switch (code) {
    case 100: phrase = "Continue"; break;
    case 101: phrase = "Switching Protocols"; break;
    case 102: phrase = "Processing"; break;
    case 200: phrase = "OK"; break;
    case 201: phrase = "Created"; break;
    case 202: phrase = "Accepted"; break;
    case 203: phrase = "Non-Authoritative Information"; break;
    case 204: phrase = "No Content"; break;
    case 205: phrase = "Reset Content"; break;
    case 206: phrase = "Partial Content"; break;
    case 207: phrase = "Multi-Status"; break;
    case 208: phrase = "Already Reported"; break;
    case 226: phrase = "IM Used"; break;
    case 300: phrase = "Multiple Choices"; break;
    case 301: phrase = "Moved Permanently"; break;
    case 302: phrase = "Found"; break;
    case 303: phrase = "See Other"; break;
    case 304: phrase = "Not Modified"; break;
    case 305: phrase = "Use Proxy"; break;
    case 307: phrase = "Temporary Redirect"; break;
    case 308: phrase = "Permanent Redirect"; break;
    case 400: phrase = "Bad Request"; break;
    case 401: phrase = "Unauthorized"; break;
    case 402: phrase = "Payment Required"; break;
    case 403: phrase = "Forbidden"; break;
    case 404: phrase = "Not Found"; break;
    case 405: phrase = "Method Not Allowed"; break;
    case 406: phrase = "Not Acceptable"; break;
    case 407: phrase = "Proxy Authentication Required"; break;
    case 408: phrase = "Request Timeout"; break;
    case 409: phrase = "Conflict"; break;
    case 410: phrase = "Gone"; break;
    case 411: phrase = "Length Required"; break;
    case 412: phrase = "Precondition Failed"; break;
    case 413: phrase = "Payload Too Large"; break;
    case 414: phrase = "URI Too Long"; break;
    case 415: phrase = "Unsupported Media Type"; break;
    case 416: phrase = "Range Not Satisfiable"; break;
    case 417: phrase = "Expectation Failed"; break;
    case 418: phrase = "I'm a teapot"; break;
    case 421: phrase = "Misdirected Request"; break;
    case 422: phrase = "Unprocessable Entity"; break;
    case 423: phrase = "Locked"; break;
    case 424: phrase = "Failed Dependency"; break;
    case 426: phrase = "Upgrade Required"; break;
    case 428: phrase = "Precondition Required"; break;
    case 429: phrase = "Too Many Requests"; break;
    case 431: phrase = "Request Header Fields Too Large"; break;
    case 451: phrase = "Unavailable For Legal Reasons"; break;
    case 500: phrase = "Internal Server Error"; break;
    case 501: phrase = "Not Implemented"; break;
    case 502: phrase = "Bad Gateway"; break;
    case 503: phrase = "Service Unavailable"; break;
    case 504: phrase = "Gateway Timeout"; break;
    case 505: phrase = "HTTP Version Not Supported"; break;
    case 506: phrase = "Variant Also Negotiates"; break;
    case 507: phrase = "Insufficient Storage"; break;
    case 508: phrase = "Loop Detected"; break;
    case 510: phrase = "Not Extended"; break;
    case 511: phrase = "Network Authentication Required"; break;
    default: break;
  }
  return std::to_string(code) + " " + (phrase ? phrase : "<unknown status code>");
}

}  // namespace tw::update
