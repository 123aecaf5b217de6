#pragma once
// Libraries opened at first use instead of linked, for work that few runs need (TIFF, CMYK
// profiles, Zopfli) or whose loading must wait (libimagequant, see quantize.cpp): the program
// starts without them, and when one is missing only the work that needs it fails.
//
//   #define KS_X_FUNCTIONS(F) F(x_open) F(x_close)
//   struct X { KS_X_FUNCTIONS(KS_DL_MEMBER) std::string error; };
//   const X& x() {
//     return imgcodec::opened_library<X>("libx.so.1", "X",
//                                        [](X& lib, void* handle, const char* what) { KS_X_FUNCTIONS(KS_DL_LOAD) });
//   }
#include <string>

namespace imgcodec {

// The library, loaded for the life of the process; null, and `error` set, when it cannot be.
void* open_library(const char* soname, const char* what, std::string& error);
// A function of it; null, and `error` set (unless it already holds an earlier error), when absent.
void* library_symbol(void* handle, const char* name, const char* what, std::string& error);

// The table of functions `Lib`, filled by `load` the first time it is asked for (once for each
// place that asks, as each passes a lambda of its own); its `error` says why it is unusable.
template <class Lib, class Load>
const Lib& opened_library(const char* soname, const char* what, Load load) {
  static const Lib loaded = [&] {
    Lib lib;
    if (void* handle = open_library(soname, what, lib.error)) load(lib, handle, what);
    return lib;
  }();
  return loaded;
}

}  // namespace imgcodec

#define KS_DL_MEMBER(name) decltype(&::name) name = nullptr;
// Inside opened_library's `load`, whose parameters are named lib, handle and what.
#define KS_DL_LOAD(name) \
  lib.name = reinterpret_cast<decltype(&::name)>(::imgcodec::library_symbol(handle, #name, what, lib.error));
