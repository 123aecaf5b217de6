#pragma once
#include <cstddef>
#include <string>

namespace rt {

// The 64 symbols that random ids are drawn from, in this order.
inline constexpr std::string_view kIdAlphabet =
    "_-0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

// A run of `length` symbols drawn uniformly from kIdAlphabet (21 for videos and thumbnails, 10
// for images). The bytes come from the kernel's random source; 64 divides 256, so masking a byte
// keeps the draw uniform.
std::string random_id(std::size_t length);

}  // namespace rt
