/*
 * Opens shared libraries and looks up their functions at run time, writing a message that names
 * the feature into the caller's error string when either fails.
 */
#include "platform/imgcodec/dynlib.h"

#include <dlfcn.h>

#include <fmt/format.h>

namespace imgcodec {

void* open_library(const char* soname, const char* what, std::string& error) {
  void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* e = ::dlerror();
    error = fmt::format("{} is unavailable: {}", what, e ? e : fmt::format("{} not found", soname));
  }
  return handle;
}

void* library_symbol(void* handle, const char* name, const char* what, std::string& error) {
  void* f = ::dlsym(handle, name);
  // An earlier error, such as the first missing symbol, is kept.
  if (!f && error.empty()) error = fmt::format("{} is unavailable: its library lacks {}", what, name);
  return f;
}

}  // namespace imgcodec
