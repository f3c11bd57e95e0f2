#pragma once
// The page files compiled into the program (Brotli-compressed at build time)
// and the answer to a request for one of them under tallowick://localhost/.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tw::assets {

struct Served {
  bool found = false;
  std::string body;  // decompressed
  std::string content_type;
  std::string error;
};

// Answers the path of a tallowick://localhost URI as WebKit hands it over
// (maybe with "?query" or "#fragment"). Paths that name no file get the entry
// document, so the page's router shows the route.
Served serve(std::string_view request_path);

// The file name a request asks for, before the table is searched: the path
// cut at "?" or "#", one trailing "/" removed, percent-decoded, the leading
// "/" removed ("index.html" for an empty path). A miss is reported as
// "asset not found: <name>".
std::string requested_name(std::string_view request_path);

// The Content-Security-Policy header value for every page response.
std::string_view content_security_policy();

// Table lookup by key ("/index.html"): the uncompressed bytes, or nothing.
std::optional<std::string> lookup(std::string_view key);

// Every key of the table, in build order.
std::vector<std::string_view> keys();

// The content type by the file name's extension.
std::string_view content_type_for(std::string_view path);

// Percent-decoding of a request path; invalid UTF-8 becomes U+FFFD.
std::string percent_decode(std::string_view s);

}  // namespace tw::assets
