#pragma once
// One command call from the page, as the shell hands it to the invoke handler.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "platform/shell/app.h"

namespace shell {

// The call's body: a JSON value (normally an object of camelCase arguments) or raw bytes.
using InvokeBody = std::variant<nlohmann::json, std::vector<std::uint8_t>>;

// Exactly one reply per call: on success the result's JSON text, on failure the JSON text of
// the error (a JSON string holding the error text).
struct Reply {
  bool ok;
  std::string json;
  static Reply success(std::string json_text) { return {true, std::move(json_text)}; }
  static Reply failure(const std::string& error_text);
};
using Responder = std::function<void(Reply)>;

struct Invoke {
  std::string command;
  InvokeBody body;
  AppHandle app;
  std::string window_label;
  Responder respond;
};

// Answers false when it does not handle the command; the shell then rejects the call with
// not_found_error().
using InvokeHandler = std::function<bool(Invoke&)>;

std::string not_found_error(const std::string& command);

}  // namespace shell
