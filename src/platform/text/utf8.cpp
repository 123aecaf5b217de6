/*
 * Checks UTF-8 strictly and builds a lossy copy. valid_sequence measures one well-formed sequence
 * from its lead byte. is_valid_utf8 walks the bytes with it and stops at the first failure.
 * lossy_utf8 copies each valid sequence and, at a failure, writes one U+FFFD and skips the run
 * that invalid_run measures.
 */
#include "platform/text/utf8.h"

#include <cstddef>
#include <cstdint>

namespace text {

namespace {

// Length of the valid sequence starting at `i`, or 0 when none starts there.
std::size_t valid_sequence(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  auto cont = [&](std::size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  std::uint8_t c = b(i);
  if (c < 0x80) return 1;
  // Lead bytes C0 and C1 could only encode ASCII in two bytes, so two-byte leads start at C2.
  if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(i + 1) || !cont(i + 2)) return 0;
    std::uint8_t c1 = b(i + 1);
    if (c == 0xE0 && c1 < 0xA0) return 0;  // overlong
    if (c == 0xED && c1 > 0x9F) return 0;  // surrogates
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    std::uint8_t c1 = b(i + 1);
    if (c == 0xF0 && c1 < 0x90) return 0;  // overlong
    if (c == 0xF4 && c1 > 0x8F) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

// How many bytes one replacement character stands for: the longest prefix of a valid sequence.
std::size_t invalid_run(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  std::uint8_t c = b(i);
  std::size_t need = (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3
                     : (c >= 0xF0 && c <= 0xF4) ? 4 : 1;
  std::size_t n = 1;
  // The run ends at the first byte outside the allowed range. For example, E0 80 gives 1, since E0
  // needs A0..BF next, while E2 82 41 gives 2.
  for (; n < need && i + n < s.size(); ++n) {
    std::uint8_t x = b(i + n);
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (n == 1) {
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    if (x < lo || x > hi) break;
  }
  return n;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t n = valid_sequence(bytes, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    if (std::size_t n = valid_sequence(bytes, i)) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      // invalid_run returns at least 1, so the loop always advances.
      i += invalid_run(bytes, i);
    }
  }
  return out;
}

}  // namespace text
