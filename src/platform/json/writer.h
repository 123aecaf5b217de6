#pragma once
// The exact compact JSON text the back end and the shell write: strings escaped as little as JSON allows
// (", \ and control characters; everything else as its UTF-8 bytes), plain integers, and 32-bit
// floats as the shortest decimal that reads back as the same float.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace jsonw {

std::string json_string(std::string_view text);
// null for NaN and infinities; "30.0" for whole numbers; plain decimals from 1e-6 up to below
// 1e13, exponent form ("1e13", "1.5e-7") outside that range.
std::string json_f32(float value);
inline std::string json_u64(std::uint64_t v) { return std::to_string(v); }
inline std::string json_bool(bool v) { return v ? "true" : "false"; }

// Builds one object member by member, in the order they are added.
class ObjectWriter {
 public:
  ObjectWriter& raw(std::string_view key, std::string_view json_text);
  ObjectWriter& str(std::string_view key, std::string_view value) {
    return raw(key, json_string(value));
  }
  ObjectWriter& opt_str(std::string_view key, const std::optional<std::string>& value) {
    return raw(key, value ? json_string(*value) : "null");
  }
  ObjectWriter& u64(std::string_view key, std::uint64_t value) { return raw(key, json_u64(value)); }
  ObjectWriter& boolean(std::string_view key, bool value) { return raw(key, json_bool(value)); }
  std::string finish();

 private:
  std::string text_ = "{";
};

}  // namespace jsonw
