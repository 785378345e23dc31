/*
 * Wraps dlopen and dlsym so that a failure becomes a kUnavailable error with a readable text.
 */
#include "base/dynlib.h"

#include <dlfcn.h>

namespace base {

Result<void*> OpenLibrary(const std::string& soname) {
  if (void* lib = ::dlopen(soname.c_str(), RTLD_LAZY | RTLD_LOCAL)) return lib;
  // Read at once, since a later dl call can replace the message.
  const char* why = ::dlerror();
  return Err(Error("cannot load " + soname + ": " + (why != nullptr ? why : "not found"), ErrorKind::kUnavailable));
}

void* LibrarySymbols::Find(const char* name) {
  void* found = ::dlsym(lib_, name);
  // Later misses leave the first name in place.
  if (found == nullptr && missing_.empty()) missing_ = name;
  return found;
}

Status LibrarySymbols::Done() const {
  if (missing_.empty()) return Ok();
  return Err(Error(soname_ + " has no " + missing_, ErrorKind::kUnavailable));
}

}  // namespace base
