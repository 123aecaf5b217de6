// The command arguments as the router reads them: any JSON text, decoded by every kind under
// the keys the commands use. Every failure must be an error text, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "main/router_args.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using nlohmann::json;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  json body = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (body.is_discarded()) return 0;
  const shell::InvokeBody call_body(std::move(body));  // Args reads it in place
  app::Args a("compress_video", call_body);
  for (const char* key : {"videoPath", "convertToExtension", "presetName", "shouldMuteVideo",
                          "quality", "dimensions", "transformsHistory", "from"}) {
    (void)a.text(key);
    (void)a.path(key);
    (void)a.opt_text(key);
    (void)a.boolean(key);
    (void)a.u16(key);
    (void)a.opt_u8(key);
    (void)a.opt_pair(key);
    (void)a.opt_list(key);
  }
  return 0;
}
