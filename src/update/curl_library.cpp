/*
 * Looks up the libcurl functions at run time and keeps one table of them for the whole process.
 */
#include "update/curl_library.hpp"

#include "common/shared_library.hpp"

namespace tw::update {

CurlLibrary load_curl_library(const char* soname) {
  return load_functions<CurlLibrary>("Netzwerkbibliothek", soname, [](SharedLibrary& so, CurlLibrary& c) {
    so.find(c.global_init, "curl_global_init");
    so.find(c.easy_init, "curl_easy_init");
    so.find(c.easy_setopt, "curl_easy_setopt");
    so.find(c.easy_getinfo, "curl_easy_getinfo");
    so.find(c.easy_perform, "curl_easy_perform");
    so.find(c.easy_strerror, "curl_easy_strerror");
    so.find(c.easy_cleanup, "curl_easy_cleanup");
    so.find(c.slist_append, "curl_slist_append");
    so.find(c.slist_free_all, "curl_slist_free_all");
  });
}

const CurlLibrary& curl_library() {
  // A local static is initialised once even when threads race for it. A failed load is kept too,
  // so later calls do not try again.
  static const CurlLibrary curl = [] {
    CurlLibrary c = load_curl_library("libcurl.so.4");
    // After a failed load global_init is null and must not be called.
    if (c) c.global_init(CURL_GLOBAL_DEFAULT);
    return c;
  }();
  return curl;
}

}  // namespace tw::update
