// Placeholder until the image engine lands.
#include "lib/commands/image.h"

namespace commands {

asio::awaitable<Result<domain::ImageCompressionResult>> compress_image(
    shell::AppHandle, std::string, std::string, std::optional<std::uint8_t>,
    std::optional<std::pair<std::uint32_t, std::uint32_t>>) {
  co_return std::unexpected(std::string("not available yet"));
}

}  // namespace commands
