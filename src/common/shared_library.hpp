#pragma once
// A shared library opened at run time, for libraries only some operations
// need: opened by its soname, its functions looked up by name. A library
// that opened with all its functions stays open for the rest of the process;
// one that failed is closed again when its SharedLibrary goes.
#include <string>

namespace tw {

class SharedLibrary {
 public:
  explicit SharedLibrary(const char* soname);  // RTLD_NOW | RTLD_LOCAL
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;
  ~SharedLibrary();

  // `fn` = the function `name`, or null; the first failure is kept in error().
  template <class Fn>
  void find(Fn& fn, const char* name) {
    fn = reinterpret_cast<Fn>(symbol(name));
  }
  // Empty while the library is open and every function asked for was found;
  // otherwise the loader's text of the first failure (dlerror()).
  const std::string& error() const { return error_; }

 private:
  void* symbol(const char* name);
  void* handle_ = nullptr;
  std::string error_;
};

// The function table `Functions` (a struct of function pointers with a
// std::string load_error) filled by find_all(SharedLibrary&, Functions&)
// from `soname`. When the library or one of the functions is missing, an
// empty table whose load_error reads "<what> <soname> nicht ladbar: <reason>".
template <class Functions, class FindAll>
Functions load_functions(const char* what, const char* soname, FindAll find_all) {
  SharedLibrary so(soname);
  Functions found;
  find_all(so, found);
  if (so.error().empty()) return found;
  Functions failed;
  failed.load_error = std::string(what) + " " + soname + " nicht ladbar: " + so.error();
  return failed;
}

}  // namespace tw
