#pragma once
// The generated table of the embedded page, shared by its generator and its reader.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace config::embedded {

struct Entry {
  const char* path;
  std::uint32_t offset;    // of the Brotli block in the blob
  std::uint32_t size;      // of the Brotli block
  std::uint32_t raw_size;  // decompressed
  const char* mime;
};

// The table's hash: FNV-1a over the path with a seed folded into the start value, then a final
// mix so that nearby seeds give unrelated slots.
inline std::uint64_t path_hash(std::string_view path, std::uint32_t seed) {
  std::uint64_t h = 14695981039346656037ull ^ (seed * 0x9E3779B97F4A7C15ull);
  for (unsigned char c : path) {
    h ^= c;
    h *= 1099511628211ull;
  }
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  return h;
}

// Defined by the generated source. A path's slot is
// path_hash(path, kDisplacements[path_hash(path, 0) % kCount]) % kCount.
extern const std::size_t kCount;
extern const Entry kEntries[];
extern const std::uint32_t kDisplacements[];
extern const std::size_t kScriptHashCount;
extern const char* const kScriptHashes[];
extern "C" const unsigned char ks_page_blob[];

}  // namespace config::embedded
