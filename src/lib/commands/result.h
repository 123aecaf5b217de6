#pragma once
#include <expected>
#include <string>

namespace commands {
// Every fallible operation answers its value or an error text that travels to the page as is.
template <typename T>
using Result = std::expected<T, std::string>;
}  // namespace commands
