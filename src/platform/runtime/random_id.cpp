/*
 * Fills a buffer from the kernel's random source, then maps each byte to one symbol of
 * kIdAlphabet.
 */
#include "platform/runtime/random_id.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace rt {

std::string random_id(std::size_t length) {
  std::vector<unsigned char> bytes(length);
  std::size_t filled = 0;
  while (filled < length) {
    ssize_t n = getrandom(bytes.data() + filled, length - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::abort();  // the kernel's random source is gone: nothing sensible to do
    }
    // getrandom may return fewer bytes than asked, so the loop continues from where it stopped.
    filled += static_cast<std::size_t>(n);
  }
  std::string id(length, '_');
  // The mask keeps the low six bits. For example, byte 0x41 (65) gives 65 & 63 = 1, which is '-'.
  for (std::size_t i = 0; i < length; ++i) id[i] = kIdAlphabet[bytes[i] & 63];
  return id;
}

}  // namespace rt
