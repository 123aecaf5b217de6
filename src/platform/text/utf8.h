#pragma once
// UTF-8 text checks, the one validator of the program: for file names (JSON text holds UTF-8
// only), the transcoder's output and path texts. Strict: no overlong forms, no surrogates,
// nothing above U+10FFFF, no sequence cut short.
#include <string>
#include <string_view>

namespace text {

bool is_valid_utf8(std::string_view bytes);
// The bytes with every invalid sequence replaced by U+FFFD (one for each maximal prefix of a
// valid sequence, as the Unicode standard recommends).
std::string lossy_utf8(std::string_view bytes);

}  // namespace text
