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

# A release build is optimised with a profile of mozjpeg's own tools at work on the corpus photos
# (third_party/mozjpeg-build.sh): the same bytes, about 5 % less time. KS_MOZJPEG_PROFILE names
# another folder of JPEG photos, or none ("") for the plain build.
set(KS_MOZJPEG_PROFILE_DEFAULT "")
if(CMAKE_BUILD_TYPE STREQUAL "Release" AND EXISTS ${PROJECT_SOURCE_DIR}/../shared/corpus/jpeg)
  get_filename_component(KS_MOZJPEG_PROFILE_DEFAULT ${PROJECT_SOURCE_DIR}/../shared/corpus/jpeg ABSOLUTE)
endif()
set(KS_MOZJPEG_PROFILE "${KS_MOZJPEG_PROFILE_DEFAULT}" CACHE PATH "JPEG photos that train mozjpeg's profile")

ExternalProject_Add(mozjpeg_build
  URL ${KS_MOZJPEG_TARBALL}
  PREFIX ${PROJECT_BINARY_DIR}/third_party/mozjpeg-build
  BUILD_IN_SOURCE ON
  CONFIGURE_COMMAND ""
  BUILD_COMMAND bash ${PROJECT_SOURCE_DIR}/third_party/mozjpeg-build.sh ${KS_MOZJPEG_PREFIX} ${KS_NASM} ${KS_NPROC}
                "${KS_MOZJPEG_PROFILE}"
  INSTALL_COMMAND ""
  BUILD_BYPRODUCTS ${KS_MOZJPEG_LIB} ${KS_MOZJPEG_PREFIX}/bin/cjpeg
  LOG_BUILD ON LOG_OUTPUT_ON_FAILURE ON)

# The plain build of the same source with the same flags, without the profile: the benchmark's
# peer (its djpeg and cjpeg). Built only when asked for (`--target mozjpeg_peer`).
set(KS_MOZJPEG_PEER ${PROJECT_BINARY_DIR}/third_party/mozjpeg-peer)
ExternalProject_Add(mozjpeg_peer
  URL ${KS_MOZJPEG_TARBALL}
  PREFIX ${PROJECT_BINARY_DIR}/third_party/mozjpeg-peer-build
  BUILD_IN_SOURCE ON
  EXCLUDE_FROM_ALL ON
  CONFIGURE_COMMAND ""
  BUILD_COMMAND bash ${PROJECT_SOURCE_DIR}/third_party/mozjpeg-build.sh ${KS_MOZJPEG_PEER} ${KS_NASM} ${KS_NPROC}
  INSTALL_COMMAND ""
  LOG_BUILD ON LOG_OUTPUT_ON_FAILURE ON)

ExternalProject_Add_StepDependencies(mozjpeg_build build ${PROJECT_SOURCE_DIR}/third_party/mozjpeg-build.sh)
ExternalProject_Add_StepDependencies(mozjpeg_peer build ${PROJECT_SOURCE_DIR}/third_party/mozjpeg-build.sh)

add_library(ks_mozjpeg STATIC IMPORTED GLOBAL)
set_target_properties(ks_mozjpeg PROPERTIES IMPORTED_LOCATION ${KS_MOZJPEG_LIB})
target_include_directories(ks_mozjpeg INTERFACE ${KS_MOZJPEG_INCLUDE})
target_link_options(ks_mozjpeg INTERFACE "LINKER:--exclude-libs,libjpeg.a")
add_dependencies(ks_mozjpeg mozjpeg_build)
