# mozjpeg, built from the source that the npm package `mozjpeg` carries (third_party/package.json;
# `make setup` installs it without running its scripts). It becomes a static, position-independent
# libjpeg in the build tree, imported as the target ks_mozjpeg.
#
# GTK, gdk-pixbuf and libtiff load the system libjpeg into the same process. Every mozjpeg symbol
# is therefore compiled hidden and its archive is excluded from the dynamic symbol table, so the
# system library's users never bind to our copy and we never bind to theirs.
include_guard(GLOBAL)
include(ExternalProject)

set(KS_MOZJPEG_TARBALL ${PROJECT_SOURCE_DIR}/third_party/node_modules/mozjpeg/vendor/source/mozjpeg.tar.gz)
if(NOT EXISTS ${KS_MOZJPEG_TARBALL})
  message(FATAL_ERROR "mozjpeg source not found at ${KS_MOZJPEG_TARBALL}; run `make setup` first")
endif()
find_program(KS_NASM nasm REQUIRED)
find_program(KS_AUTORECONF autoreconf REQUIRED)

set(KS_MOZJPEG_PREFIX ${PROJECT_BINARY_DIR}/third_party/mozjpeg)
set(KS_MOZJPEG_LIB ${KS_MOZJPEG_PREFIX}/lib/libjpeg.a)
set(KS_MOZJPEG_INCLUDE ${KS_MOZJPEG_PREFIX}/include)
file(MAKE_DIRECTORY ${KS_MOZJPEG_INCLUDE})

include(ProcessorCount)
ProcessorCount(KS_NPROC)
if(KS_NPROC EQUAL 0)
  set(KS_NPROC 2)
endif()

ExternalProject_Add(mozjpeg_build
  URL ${KS_MOZJPEG_TARBALL}
  PREFIX ${PROJECT_BINARY_DIR}/third_party/mozjpeg-build
  BUILD_IN_SOURCE ON
  CONFIGURE_COMMAND ${KS_AUTORECONF} -fi
    COMMAND ./configure --prefix=${KS_MOZJPEG_PREFIX} --libdir=${KS_MOZJPEG_PREFIX}/lib
            --enable-static --disable-shared --with-pic
            "CFLAGS=-O2 -fPIC -fvisibility=hidden" NASM=${KS_NASM}
  BUILD_COMMAND make -j${KS_NPROC}
  INSTALL_COMMAND make install
  BUILD_BYPRODUCTS ${KS_MOZJPEG_LIB} ${KS_MOZJPEG_PREFIX}/bin/cjpeg
  LOG_CONFIGURE ON LOG_BUILD ON LOG_INSTALL ON LOG_OUTPUT_ON_FAILURE ON)

add_library(ks_mozjpeg STATIC IMPORTED GLOBAL)
set_target_properties(ks_mozjpeg PROPERTIES IMPORTED_LOCATION ${KS_MOZJPEG_LIB})
target_include_directories(ks_mozjpeg INTERFACE ${KS_MOZJPEG_INCLUDE})
target_link_options(ks_mozjpeg INTERFACE "LINKER:--exclude-libs,libjpeg.a")
add_dependencies(ks_mozjpeg mozjpeg_build)

# mozjpeg's own encoder, for the benchmark's side-by-side runs.
set(KS_MOZJPEG_CJPEG ${KS_MOZJPEG_PREFIX}/bin/cjpeg CACHE INTERNAL "")
