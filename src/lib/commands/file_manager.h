#pragma once
#include <string>

#include "lib/commands/result.h"

namespace commands {

// Shows a folder, or the folder holding a file with the file selected, in the file manager.
// Runs on the calling thread and does not wait for the file manager.
Result<void> show_item_in_file_manager(const std::string& path);

}  // namespace commands
