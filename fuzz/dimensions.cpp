// The header readers behind get_image_dimension. The first byte picks the extension (the format
// is chosen by name), the rest is the file.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/imgcodec/dimensions.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const char* const kExtensions[] = {"jpg", "png", "gif", "webp", "tiff", "bmp"};
  if (size == 0) return 0;
  static const std::string base = "/dev/shm/ks-fuzz-dimensions-" + std::to_string(::getpid()) + ".";
  std::string path = base + kExtensions[data[0] % 6];
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return 0;
  for (std::size_t done = 1; done < size;) {
    ssize_t n = ::write(fd, data + done, size - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  (void)imgcodec::read_dimensions(path);
  ::unlink(path.c_str());
  return 0;
}
