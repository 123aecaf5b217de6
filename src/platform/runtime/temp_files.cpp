/*
 * Each registration gets its own counter id, so two objects holding the same path remove only
 * their own entries. remove_files_on_stop empties the map, so a destructor that runs afterwards
 * erases nothing.
 */
#include "platform/runtime/temp_files.h"

#include <unistd.h>

#include <map>
#include <mutex>

namespace rt {

namespace {

struct Registry {
  std::mutex mutex;
  std::uint64_t next = 1;
  std::map<std::uint64_t, std::string> paths;
};

Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: a stop may come during exit
  return *r;
}

}  // namespace

RemoveOnStop::RemoveOnStop(std::string path) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  id_ = r.next++;
  r.paths.emplace(id_, std::move(path));
}

RemoveOnStop::~RemoveOnStop() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.paths.erase(id_);
}

void remove_files_on_stop() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  // Failures to unlink are ignored, and the entry is cleared anyway.
  for (auto& [id, path] : r.paths) ::unlink(path.c_str());
  r.paths.clear();
}

}  // namespace rt
