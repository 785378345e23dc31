// Shared libraries opened on first use rather than linked, for what only some commands need: a
// linked library (and everything it links) is loaded and relocated at every start of the
// program. The caller keeps the handle for the life of the process. Any thread.
#pragma once

#include <string>
#include <utility>

#include "base/error.h"

namespace base {

// Opens the library soname (RTLD_LAZY | RTLD_LOCAL: its names stay out of the program's). Error
// (kind kUnavailable): "cannot load SONAME: REASON".
Result<void*> OpenLibrary(const std::string& soname);

// Resolves functions of an open library into pointers of their own types. Done() fails (kind
// kUnavailable) with "SONAME has no NAME" for the first name that was missing.
class LibrarySymbols {
 public:
  LibrarySymbols(void* lib, std::string soname) : lib_(lib), soname_(std::move(soname)) {}

  template <typename F>
  void Resolve(const char* name, F*& out) {
    out = reinterpret_cast<F*>(Find(name));
  }
  Status Done() const;

 private:
  void* Find(const char* name);

  void* const lib_;
  const std::string soname_;
  std::string missing_;
};

}  // namespace base
