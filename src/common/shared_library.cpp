/*
 * Wraps dlopen and dlsym so that a caller can look up many functions in a row and test for failure
 * once at the end. The error text decides the library's fate in the destructor.
 */
#include "common/shared_library.hpp"

#include <dlfcn.h>

namespace tw {

namespace {

std::string loader_error(std::string fallback) {
  // dlerror clears its text when read, so it is called once and the result kept.
  const char* e = dlerror();
  return e ? std::string(e) : fallback;
}

}  // namespace

SharedLibrary::SharedLibrary(const char* soname) {
  handle_ = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!handle_) error_ = loader_error(std::string(soname) + ": nicht geöffnet");
}

SharedLibrary::~SharedLibrary() {
  if (handle_ && !error_.empty()) dlclose(handle_);
}

void* SharedLibrary::symbol(const char* name) {
  if (!handle_) return nullptr;
  dlerror();  // a stale text must not be taken for this look-up's
  void* s = dlsym(handle_, name);
  // Later failures leave the first text in place.
  if (!s && error_.empty()) error_ = loader_error(std::string("Funktion ") + name + " fehlt");
  return s;
}

}  // namespace tw
