// ks_imgcomp: the compression library from the command line, for benchmarks and by hand.
//   ks_imgcomp INPUT OUTPUT QUALITY [jpeg|png|gif|webp|tiff]
// Without a type the input is compressed in its own type; with one it is converted.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "lib/commands/image.h"
#include "platform/imgcomp/imgcomp.h"

int main(int argc, char** argv) {
  if (argc < 4 || argc > 5) {
    std::fprintf(stderr, "usage: %s INPUT OUTPUT QUALITY [jpeg|png|gif|webp|tiff]\n", argv[0]);
    return 2;
  }
  int q = std::atoi(argv[3]);
  if (q < 0 || q > 255) {
    std::fprintf(stderr, "quality must be 0..255\n");
    return 2;
  }
  auto params = commands::build_params(static_cast<std::uint8_t>(q), argc == 5 ? argv[4] : "");
  auto start = std::chrono::steady_clock::now();
  std::expected<void, imgcomp::CompressionError> r;
  if (argc == 5) {
    auto code = commands::image_format_code(argv[4]);
    if (!code) {
      std::fprintf(stderr, "%s\n", code.error().c_str());
      return 2;
    }
    r = imgcomp::convert_image_file(argv[1], argv[2], params, *code);
  } else {
    r = imgcomp::compress_image_file(argv[1], argv[2], params);
  }
  auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().display().c_str());
    return 1;
  }
  std::printf("%.1f ms\n", ms);
  return 0;
}
