#include "platform/shell/gtk/media_server.h"

#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "platform/runtime/random_id.h"

namespace shell::gtk {

namespace stdfs = std::filesystem;

const char* media_type_of(const std::string& path) {
  static const std::map<std::string, const char*> types = {
      {".png", "image/png"},        {".jpg", "image/jpeg"},       {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},        {".webp", "image/webp"},      {".tif", "image/tiff"},
      {".tiff", "image/tiff"},      {".svg", "image/svg+xml"},    {".bmp", "image/bmp"},
      {".mp4", "video/mp4"},        {".m4v", "video/mp4"},        {".mov", "video/quicktime"},
      {".mkv", "video/x-matroska"}, {".webm", "video/webm"},      {".avi", "video/x-msvideo"},
      {".mp3", "audio/mpeg"},       {".m4a", "audio/mp4"},        {".aac", "audio/aac"},
      {".wav", "audio/wav"},        {".ogg", "audio/ogg"},        {".txt", "text/plain"},
      {".json", "application/json"}};
  std::string ext = stdfs::path(path).extension().string();
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto it = types.find(ext);
  return it == types.end() ? "application/octet-stream" : it->second;
}

std::optional<std::string> resolve_in_scope(const FsScope& scope, const std::string& path) {
  if (path.empty() || path[0] != '/') return std::nullopt;
  std::error_code ec;
  stdfs::path real = stdfs::canonical(path, ec);  // the file must exist
  if (ec || !stdfs::is_regular_file(real, ec)) return std::nullopt;
  if (!scope.is_allowed(real)) return std::nullopt;
  return real.string();
}

struct MediaServer::Impl {
  httplib::Server server;
  std::thread thread;
};

namespace {

bool same_text(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

// Only the page may read the files' bytes (a canvas drawn from them, the cropper's request for
// the picture's orientation); other origins get no permission to read, so the browser keeps the
// answer from them.
void allow_page_origin(const httplib::Request& req, httplib::Response& res,
                       const std::string& page_origin) {
  res.set_header("Vary", "Origin");
  if (req.get_header_value("Origin") != page_origin) return;
  res.set_header("Access-Control-Allow-Origin", page_origin);
  res.set_header("Access-Control-Expose-Headers", "Content-Range, Content-Length, Accept-Ranges");
}

std::unique_ptr<MediaServer> MediaServer::start(const FsScope& scope, const std::string& page_origin) {
  std::unique_ptr<MediaServer> m(new MediaServer());
  m->impl_ = std::make_unique<Impl>();
  const std::string token = rt::random_id(32);
  m->prefix_ = "/" + token + "/";
  auto& server = m->impl_->server;
  server.new_task_queue = [] { return new httplib::ThreadPool(8); };
  // A preflight, for a request that carries a Range header.
  server.Options(R"(/([^/]+)/(.+))", [token, page_origin](const httplib::Request& req, httplib::Response& res) {
    res.status = 204;
    if (!same_text(req.matches[1].str(), token)) {
      res.status = 403;
      return;
    }
    allow_page_origin(req, res, page_origin);
    if (!res.has_header("Access-Control-Allow-Origin")) return;
    res.set_header("Access-Control-Allow-Methods", "GET, HEAD");
    res.set_header("Access-Control-Allow-Headers", "Range");
    res.set_header("Access-Control-Max-Age", "600");
  });
  server.Get(R"(/([^/]+)/(.+))", [&scope, token, page_origin](const httplib::Request& req, httplib::Response& res) {
    allow_page_origin(req, res, page_origin);
    if (!same_text(req.matches[1].str(), token)) {
      res.status = 403;
      return;
    }
    // The rest of the path is the file's path, percent-encoded as one segment.
    auto real = resolve_in_scope(scope, httplib::detail::decode_url(req.matches[2].str(), false));
    if (!real) {
      res.status = 403;
      return;
    }
    std::error_code ec;
    auto size = stdfs::file_size(*real, ec);
    auto file = std::make_shared<std::ifstream>(*real, std::ios::binary);
    if (ec || !*file) {
      res.status = 404;
      return;
    }
    res.set_header("Cache-Control", "no-store");
    res.set_content_provider(
        size, media_type_of(*real),
        [file](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
          std::vector<char> buf(std::min<std::size_t>(length, 1 << 16));
          file->clear();
          file->seekg(static_cast<std::streamoff>(offset));
          file->read(buf.data(), static_cast<std::streamsize>(buf.size()));
          auto got = file->gcount();
          if (got <= 0) return false;
          return sink.write(buf.data(), static_cast<std::size_t>(got));
        });
  });
  int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) return nullptr;
  m->origin_ = "http://127.0.0.1:" + std::to_string(port);
  m->impl_->thread = std::thread([&server] { server.listen_after_bind(); });
  return m;
}

MediaServer::~MediaServer() {
  if (!impl_) return;
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

}  // namespace shell::gtk
