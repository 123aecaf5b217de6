#pragma once
// Reading a call's arguments by the kinds of the command table. Every failure is one text naming
// the key, the command and the reason.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/shell/invoke.h"

namespace app {

// Values nested deeper than this are refused: copying or walking them recursively would
// exhaust the stack long before any real argument gets near it.
inline constexpr std::size_t kMaxArgumentDepth = 128;

// True when `value` holds arrays or objects nested more than `limit` levels deep. Iterative,
// so any depth can be measured.
bool nested_deeper_than(const nlohmann::json& value, std::size_t limit);

class Args {
 public:
  Args(const std::string& command, const shell::InvokeBody& body);
  explicit Args(const shell::Invoke& call) : Args(call.command, call.body) {}

  template <typename T>
  using R = std::expected<T, std::string>;

  R<std::string> text(const char* key) const;
  // A text that names a file: a NUL byte would silently cut it short at the system call.
  R<std::string> path(const char* key) const;
  R<std::optional<std::string>> opt_text(const char* key) const;
  R<bool> boolean(const char* key) const;
  R<std::uint16_t> u16(const char* key) const;
  R<std::optional<std::uint8_t>> opt_u8(const char* key) const;
  R<std::optional<std::pair<std::uint32_t, std::uint32_t>>> opt_pair(const char* key) const;
  R<std::optional<std::vector<nlohmann::json>>> opt_list(const char* key) const;

 private:
  R<const nlohmann::json*> lookup(const char* key) const;
  std::unexpected<std::string> fail(const char* key, const std::string& reason) const;

  std::string command_;
  const nlohmann::json* object_ = nullptr;
  bool raw_ = false;
};

}  // namespace app
