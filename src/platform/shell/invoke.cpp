/*
 * Builds failure replies whose text is a JSON string, and the message for a command nobody
 * handles.
 */
#include "platform/shell/invoke.h"

#include <fmt/format.h>

#include "platform/json/writer.h"

namespace shell {

Reply Reply::failure(const std::string& error_text) {
  return {false, jsonw::json_string(error_text)};
}

std::string not_found_error(const std::string& command) {
  // For example, the command "foo" gives "command foo not found".
  return fmt::format("command {} not found", command);
}

}  // namespace shell
