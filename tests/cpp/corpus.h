#pragma once
// The folder of real media the tests use (KESTREL_CORPUS_DIR, checked at configure time). A test
// that needs it while it is missing fails with that one message, not with the errors of files
// that are not there.
#include <filesystem>
#include <stdexcept>
#include <string>

namespace testing_support {

inline std::filesystem::path corpus_file(const std::string& rel) {
  static const bool present = std::filesystem::exists(std::filesystem::path(KS_CORPUS_DIR) / "MANIFEST.tsv");
  if (!present)
    throw std::runtime_error("the media corpus is missing: " KS_CORPUS_DIR
                             " holds no MANIFEST.tsv (configure with -DKESTREL_CORPUS_DIR=<folder>)");
  return std::filesystem::path(KS_CORPUS_DIR) / rel;
}

}  // namespace testing_support
