#pragma once
// The local file protocol over loopback HTTP, for the media players: the web view's player
// does not load custom-scheme URLs. It listens on 127.0.0.1 on a port the system picks and
// answers only requests addressed to that very address; every URL carries a token made for
// this run, and files are served inside the scope only, with a byte range answered so that
// players can seek. A connection is served on a thread of its own once it has sent a whole
// request head; until then it holds no thread and no place, so clients that stall hold up no
// other.
#include <memory>
#include <optional>
#include <string>

#include "platform/shell/app.h"

namespace shell::gtk {

class MediaServer {
 public:
  // nullptr when no port can be bound; the page then uses the custom scheme alone. Cross-origin
  // reads are granted to `page_origin` ("kestrel://localhost") only.
  static std::unique_ptr<MediaServer> start(const FsScope& scope, const std::string& page_origin);
  ~MediaServer();
  // "http://127.0.0.1:PORT"
  const std::string& origin() const { return origin_; }
  // Every path of a served URL starts with this: "/TOKEN/".
  const std::string& prefix() const { return prefix_; }

 private:
  struct Impl;
  MediaServer() = default;
  std::shared_ptr<Impl> impl_;  // shared with the connection threads
  std::string origin_;
  std::string prefix_;
};

// The media type of a file by its extension, for both file protocols.
const char* media_type_of(const std::string& path);
// The real path a request names, when it lies inside the scope: "..", "." and symbolic links
// are resolved before the check, and the resolved path is what gets opened.
std::optional<std::string> resolve_in_scope(const FsScope& scope, const std::string& path);

}  // namespace shell::gtk
