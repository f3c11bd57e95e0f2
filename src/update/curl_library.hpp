#pragma once
// libcurl, opened on the first HTTP request instead of at program start: it
// brings some two dozen libraries (TLS, LDAP, SSH, Kerberos, …) that a run
// without update check or download never needs.
#include <curl/curl.h>

#include <string>

namespace tw::update {

// The libcurl functions the update's HTTP client calls. Either all are set
// and load_error is empty, or none is and load_error says why.
struct CurlLibrary {
  std::string load_error;
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_perform) easy_perform = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;

  explicit operator bool() const { return load_error.empty(); }
};

// libcurl.so.4, opened and set up (curl_global_init) by the first call, from
// any thread; later calls return the same. On failure empty, with the reason.
const CurlLibrary& curl_library();

// Opens `soname` and looks up the functions, without the set-up.
CurlLibrary load_curl_library(const char* soname);

}  // namespace tw::update
