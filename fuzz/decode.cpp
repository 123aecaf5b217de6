// One image decoder (KS_DECODER) on any bytes: an error text or a picture, never a crash.
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/imgcodec/internal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)imgcodec::KS_DECODER(std::span<const std::uint8_t>(data, size));
  return 0;
}
