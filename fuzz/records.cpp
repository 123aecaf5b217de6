// The record writer: any bytes written as a JSON string, and any float, must read back as the
// same value through a strict JSON reader.
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/json/writer.h"
#include "platform/text/utf8.h"

// Each input checks three writer paths in turn, and std::abort on any mismatch makes the fuzzer
// keep that input.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using nlohmann::json;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string written = jsonw::json_string(text);
  // Only valid UTF-8 text is compared after the round trip; for other bytes the writer is still
  // run, but its output is not parsed.
  if (text::is_valid_utf8(text)) {
    // With allow_exceptions false, malformed text yields a discarded value instead of a throw.
    json back = json::parse(written, nullptr, false);
    if (back.is_discarded() || !back.is_string() || back.get<std::string>() != text) std::abort();
  }
  if (size >= 4) {
    float f;
    // The first four bytes are taken as a float bit pattern, so NaN and the infinities are reached
    // as well.
    std::memcpy(&f, data, 4);
    std::string number = jsonw::json_f32(f);
    if (!std::isfinite(f)) {
      if (number != "null") std::abort();
    } else {
      json back = json::parse(number, nullptr, false);
      // The parsed double is narrowed back to float, so the written digits must name exactly the
      // same float.
      if (back.is_discarded() || !back.is_number() || static_cast<float>(back.get<double>()) != f)
        std::abort();
    }
  }
  jsonw::ObjectWriter w;
  // The input is split at size/2: five bytes give a two-byte key and a three-byte value.
  std::string object = w.str(text.substr(0, size / 2), text.substr(size / 2)).finish();
  if (text::is_valid_utf8(text.substr(0, size / 2)) && text::is_valid_utf8(text.substr(size / 2)) &&
      json::parse(object, nullptr, false).is_discarded())
    std::abort();
  return 0;
}
