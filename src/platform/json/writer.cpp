/*
 * Turns strings, 32-bit floats and object members into compact JSON text. ObjectWriter starts its
 * text at "{", and raw appends each member after a comma. finish closes the brace and moves the
 * text out, so it is called once, last.
 */
#include "platform/json/writer.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include <fmt/format.h>

namespace jsonw {

std::string json_string(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) out += fmt::format("\\u{:04x}", c);
        else out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

std::string json_f32(float value) {
  if (!std::isfinite(value)) return "null";
  // The shortest digits that read back as the same float, in scientific form: d[.ddd]e[-]x.
  char buf[64];
  // With no precision, to_chars gives the shortest digits that read back as the same float. For
  // example, 1.5f gives "1.5e+00", and stoi reads the "+00".
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  bool negative = false;
  if (sci[0] == '-') {
    negative = true;
    sci.erase(0, 1);
  }
  auto e = sci.find('e');
  std::string mantissa = sci.substr(0, e);
  int exponent = std::stoi(sci.substr(e + 1));
  std::string digits;
  for (char c : mantissa)
    if (c != '.') digits += c;
  std::string out = negative ? "-" : "";
  // The sign was already stripped, so -0.0f gives "-0.0".
  if (value == 0.0f) return out + "0.0";
  float magnitude = std::fabs(value);
  if (magnitude >= 1e-6f && magnitude < 1e13f) {
    // Plain decimal: the point goes after digit number exponent+1.
    int point = exponent + 1;
    if (point <= 0) {
      // For example, 0.00125f has digits "125" and exponent -3. Its point is -2, which gives
      // "0.00125".
      out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    } else if (static_cast<std::size_t>(point) >= digits.size()) {
      // For example, 30.0f has digits "3" and exponent 1. Its point is 2, which gives "30.0".
      out += digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0') + ".0";
    } else {
      out += digits.substr(0, static_cast<std::size_t>(point)) + "." +
             digits.substr(static_cast<std::size_t>(point));
    }
    return out;
  }
  out += digits.substr(0, 1);
  if (digits.size() > 1) out += "." + digits.substr(1);
  out += "e" + std::to_string(exponent);
  return out;
}

ObjectWriter& ObjectWriter::raw(std::string_view key, std::string_view json_text) {
  // Before the first member the text is only "{", so no comma is added.
  if (text_.size() > 1) text_ += ',';
  text_ += json_string(key);
  text_ += ':';
  text_ += json_text;
  return *this;
}

std::string ObjectWriter::finish() {
  text_ += '}';
  // The text is moved out, which leaves the writer's text unspecified.
  return std::move(text_);
}

}  // namespace jsonw
