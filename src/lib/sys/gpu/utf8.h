#pragma once
// UTF-8 checks for the transcoder's output and for path texts.
#include <string>
#include <string_view>

namespace text {

bool is_valid_utf8(std::string_view bytes);
// The bytes with every invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace text
