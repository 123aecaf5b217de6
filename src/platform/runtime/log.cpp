/*
 * Keeps one process-wide list of destinations, each tagged with an id from a counter that never
 * restarts, all behind one mutex. log() builds a Record and passes it to each destination in
 * registration order while still holding that lock, so a destination must not call back into these
 * functions. quoted() is a separate helper for formatting text.
 */
#include "platform/runtime/log.h"

#include <mutex>
#include <utility>

namespace logging {
namespace {

struct Registry {
  std::mutex mutex;
  std::vector<std::pair<int, Destination>> destinations;
  int next_id = 1;
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

void set_destinations(std::vector<Destination> destinations) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.destinations.clear();
  // Ids keep counting from next_id, so ids handed out before this call never match the new
  // entries, and removing them afterwards does nothing.
  for (auto& d : destinations) r.destinations.emplace_back(r.next_id++, std::move(d));
}

int add_destination(Destination destination) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  int id = r.next_id++;
  r.destinations.emplace_back(id, std::move(destination));
  return id;
}

void remove_destination(int id) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  std::erase_if(r.destinations, [id](const auto& d) { return d.first == id; });
}

void log(Level level, std::string_view target, std::string message) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  // Returns before copying the target, so a record with no destination to receive it is never
  // built.
  if (r.destinations.empty()) return;
  Record record{level, std::string(target), std::move(message)};
  for (auto& [id, d] : r.destinations) d(record);
}

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
        else out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

}  // namespace logging
