#pragma once
// The logging facade. Records carry a level, a target (the caller's module path, such as
// "lib::ffmpeg") and a message. They go to the registered destinations; with none registered a
// record is dropped, and nothing reaches standard output, standard error or a file.
#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace logging {

enum class Level { Error, Warn, Info, Debug };

struct Record {
  Level level;
  std::string target;
  std::string message;
};

using Destination = std::function<void(const Record&)>;

// Replaces the whole list of destinations (the logging plugin does this at start-up).
void set_destinations(std::vector<Destination> destinations);
// Adds one destination; answers its id for remove_destination (tests capture records this way).
int add_destination(Destination destination);
void remove_destination(int id);

void log(Level level, std::string_view target, std::string message);

template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log(Level::Error, target, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log(Level::Warn, target, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log(Level::Info, target, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log(Level::Debug, target, fmt::format(f, std::forward<Args>(args)...));
}

// A text in quoted debug form: enclosed in double quotes, with quotes, backslashes and control
// characters escaped by a backslash (\n, \r, \t, \0, \u{..} for the rest).
std::string quoted(std::string_view text);

}  // namespace logging
