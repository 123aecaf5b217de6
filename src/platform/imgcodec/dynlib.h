#pragma once
// Libraries opened at first use instead of linked, for work that few runs need (TIFF, CMYK
// profiles, Zopfli) or whose loading must wait (libimagequant, see quantize.cpp): the program
// starts without them, and when one is missing only the work that needs it fails.
//
//   struct Lib { KS_LIB_FUNCTIONS(KS_DL_MEMBER) std::string error; };
//   ... Lib l; if (void* h = imgcodec::open_library("libx.so.1", "X", l.error)) {
//         KS_LIB_FUNCTIONS(KS_DL_LOAD) }   // with `l` and `h` in scope
#include <string>

namespace imgcodec {

// The library, loaded for the life of the process; null, and `error` set, when it cannot be.
void* open_library(const char* soname, const char* what, std::string& error);
// A function of it; null, and `error` set (unless it already holds an earlier error), when absent.
void* library_symbol(void* handle, const char* name, const char* what, std::string& error);

}  // namespace imgcodec

#define KS_DL_MEMBER(name) decltype(&::name) name = nullptr;
#define KS_DL_LOAD_FROM(lib, handle, what, name) \
  lib.name = reinterpret_cast<decltype(&::name)>(::imgcodec::library_symbol(handle, #name, what, lib.error));
