// The cancel event's payload, as the page (or anything on the page) may send it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "lib/domain/records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)domain::parse_cancel_payload(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
