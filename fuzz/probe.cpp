// The probe's reading of FFmpeg's report: lines from a pipe, then the three facts.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "lib/ffmpeg/output.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  int fd = ::memfd_create("probe", MFD_CLOEXEC);
  if (fd < 0) return 0;
  for (std::size_t done = 0; done < size;) {
    ssize_t n = ::write(fd, data + done, size - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::lseek(fd, 0, SEEK_SET);
  ffmpeg::LineReader reader(fd);
  ffmpeg::ProbeScanner scanner;
  while (auto line = reader.next_text_line())
    if (scanner.feed(*line)) break;
  (void)scanner.facts();
  ::close(fd);
  return 0;
}
