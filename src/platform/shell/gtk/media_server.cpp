#include "platform/shell/gtk/media_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/imgcodec/codec.h"
#include "platform/runtime/random_id.h"

namespace shell::gtk {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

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
  if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos) return std::nullopt;
  std::error_code ec;
  stdfs::path real = stdfs::canonical(path, ec);  // the file must exist
  if (ec || !stdfs::is_regular_file(real, ec)) return std::nullopt;
  if (!scope.is_allowed(real)) return std::nullopt;
  return real.string();
}

namespace {

struct ByteRange {
  enum Kind { Whole, Partial, Unsatisfiable } kind;
  std::uint64_t first, last;  // inclusive, for Partial
};

// What a Range header asks of a file of `size` bytes (byte ranges only; anything we cannot
// read is ignored and the whole file answered).
ByteRange choose_range(std::string_view header, std::uint64_t size) {
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
  };
  // Digits only; a number too large for 64 bits reads as the largest one.
  auto number = [](std::string_view s) -> std::optional<std::uint64_t> {
    if (s.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return std::nullopt;
      unsigned d = static_cast<unsigned>(c - '0');
      n = n > (UINT64_MAX - d) / 10 ? UINT64_MAX : n * 10 + d;
    }
    return n;
  };
  ByteRange whole{ByteRange::Whole, 0, 0};
  header = trim(header);
  constexpr std::string_view unit = "bytes=";
  if (header.size() < unit.size()) return whole;
  for (std::size_t i = 0; i < unit.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(header[i])) != unit[i]) return whole;
  header.remove_prefix(unit.size());

  // Several ranges are answered as the one span that covers them: never more bytes than the
  // file holds, however many or overlapping the ranges asked for.
  bool any_item = false, satisfiable = false;
  std::uint64_t first = UINT64_MAX, last = 0;
  while (true) {
    std::size_t comma = header.find(',');
    std::string_view item = trim(header.substr(0, comma));
    if (!item.empty()) {
      std::size_t dash = item.find('-');
      if (dash == std::string_view::npos) return whole;  // not a range we can read: ignored
      std::string_view a = trim(item.substr(0, dash)), b = trim(item.substr(dash + 1));
      std::optional<std::uint64_t> from_n = a.empty() ? std::nullopt : number(a);
      std::optional<std::uint64_t> to_n = b.empty() ? std::nullopt : number(b);
      if ((!a.empty() && !from_n) || (!b.empty() && !to_n) || (a.empty() && b.empty()))
        return whole;
      any_item = true;
      // Plain values from here: the optimiser cannot follow the optionals' states.
      const bool has_from = from_n.has_value(), has_to = to_n.has_value();
      const std::uint64_t from = from_n.value_or(0), to = to_n.value_or(0);
      std::uint64_t f, l;
      bool ok;
      if (!has_from) {  // the last `to` bytes
        ok = to > 0 && size > 0;
        f = size - std::min(to, size);
        l = size - 1;
      } else {
        ok = from < size && (!has_to || to >= from);
        f = from;
        l = has_to ? std::min(to, size - 1) : size - 1;
      }
      if (ok) {
        satisfiable = true;
        first = std::min(first, f);
        last = std::max(last, l);
      }
    }
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  if (!any_item) return whole;
  if (!satisfiable) return {ByteRange::Unsatisfiable, 0, 0};
  return {ByteRange::Partial, first, last};
}

std::optional<std::string> percent_decode(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// A new connection waits, without a thread, until it has sent a whole request head, and only
// so long; then it is served on a thread of its own.
constexpr auto kFirstHeadTimeout = 3s;  // a new connection's first request head
constexpr std::size_t kMaxWaiting = 512;  // beyond, the longest-waiting one makes room
constexpr auto kIdleTimeout = 10s;     // waiting for the next request to begin
constexpr auto kHeadTimeout = 10s;     // the whole request head, once it has begun
constexpr auto kStallTimeout = 30s;    // a reader that takes none of the body
constexpr std::size_t kMaxHead = 16 * 1024;
constexpr std::size_t kMaxConnections = 256;  // served at once

bool same_text(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Whether a comma-separated header value holds `token` (any letter case).
bool has_token(std::string_view value, std::string_view token) {
  std::string v = lower(value);
  std::size_t start = 0;
  while (start <= v.size()) {
    std::size_t comma = v.find(',', start);
    std::string_view item(v.data() + start, (comma == std::string::npos ? v.size() : comma) - start);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (item == token) return true;
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return false;
}

struct Request {
  std::string method;
  std::string target;
  std::string version;
  std::map<std::string, std::string> headers;  // lower-case names
  const std::string* header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? nullptr : &it->second;
  }
};

int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60'000));
}

// Waits for `events` on the socket until the deadline; false on time-out or a dead socket.
bool wait_for(int fd, short events, Clock::time_point deadline) {
  while (true) {
    pollfd p{fd, events, 0};
    int ms = remaining_ms(deadline);
    if (ms == 0) return false;
    int n = ::poll(&p, 1, ms);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (p.revents & events) return true;
    return false;  // POLLERR / POLLHUP / POLLNVAL
  }
}

bool send_all(int fd, const char* data, std::size_t len) {
  while (len > 0) {
    ssize_t n = ::send(fd, data, len, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data += n;
      len -= static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_for(fd, POLLOUT, Clock::now() + kStallTimeout)) return false;
      continue;
    }
    return false;
  }
  return true;
}

enum class ReadHead { Ok, Closed, TooLarge };

// Reads up to the blank line that ends a request head. `buf` keeps what follows it.
ReadHead read_head(int fd, std::string& buf, std::string& head) {
  Clock::time_point idle_deadline = Clock::now() + kIdleTimeout;
  std::optional<Clock::time_point> head_deadline;
  if (!buf.empty()) head_deadline = Clock::now() + kHeadTimeout;
  char chunk[4096];
  while (true) {
    std::size_t end = buf.find("\r\n\r\n");
    if (end != std::string::npos) {
      head = buf.substr(0, end + 2);
      buf.erase(0, end + 4);
      return ReadHead::Ok;
    }
    if (buf.size() > kMaxHead) return ReadHead::TooLarge;
    if (!wait_for(fd, POLLIN, head_deadline ? *head_deadline : idle_deadline)) return ReadHead::Closed;
    ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) return ReadHead::Closed;
    buf.append(chunk, static_cast<std::size_t>(n));
    if (!head_deadline) head_deadline = Clock::now() + kHeadTimeout;
  }
}

std::optional<Request> parse_head(const std::string& head) {
  Request req;
  std::size_t line_end = head.find("\r\n");
  std::string_view line(head.data(), line_end);
  std::size_t sp1 = line.find(' ');
  std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) return std::nullopt;
  req.method = std::string(line.substr(0, sp1));
  req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  req.version = std::string(line.substr(sp2 + 1));
  if (req.method.empty() || req.target.empty() || (req.version != "HTTP/1.1" && req.version != "HTTP/1.0"))
    return std::nullopt;
  std::size_t pos = line_end + 2;
  while (pos < head.size()) {
    std::size_t end = head.find("\r\n", pos);
    std::string_view h(head.data() + pos, end - pos);
    pos = end + 2;
    std::size_t colon = h.find(':');
    // Folded lines and nameless fields are refused, not guessed at.
    if (colon == 0 || colon == std::string_view::npos || h.front() == ' ' || h.front() == '\t')
      return std::nullopt;
    std::string name = lower(h.substr(0, colon));
    if (name.find_first_of(" \t") != std::string::npos) return std::nullopt;
    std::string_view value = h.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    auto [it, fresh] = req.headers.emplace(name, std::string(value));
    if (!fresh) {
      if (name == "host" || name == "content-length") return std::nullopt;
      it->second += ", " + std::string(value);
    }
  }
  return req;
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 416: return "Range Not Satisfiable";
    case 431: return "Request Header Fields Too Large";
    case 503: return "Service Unavailable";
    default: return "Error";
  }
}

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  void add(std::string name, std::string value) { headers.emplace_back(std::move(name), std::move(value)); }
  std::string head(std::uint64_t length, bool close) const {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
    for (const auto& [n, v] : headers) out += n + ": " + v + "\r\n";
    if (status != 204) out += "Content-Length: " + std::to_string(length) + "\r\n";
    if (close) out += "Connection: close\r\n";
    out += "\r\n";
    return out;
  }
};

// An answer without a body.
bool answer(int fd, Response& res, bool close) {
  std::string h = res.head(0, close);
  return send_all(fd, h.data(), h.size());
}

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

namespace {

// The web view shows no TIFF, so the page's previews of one stayed empty. A TIFF is therefore
// answered as a PNG of its first page, upright and at most kPreviewSide pixels on its longer side
// (the page shows pictures a few hundred pixels high). One rendering at a time, since a large
// page takes hundreds of megabytes to decode, and the last one is kept: the page asks for the same
// picture twice, as thumbnail and as preview.
class TiffPreviews {
 public:
  static constexpr std::uint32_t kPreviewSide = 2048;

  // nullptr when the file is no TIFF, or one that cannot be read (it is then served as it is).
  std::shared_ptr<const imgcodec::Bytes> get(int fd, const std::string& path, const struct stat& st) {
    std::uint8_t head[16];
    ssize_t n = ::pread(fd, head, sizeof head, 0);
    if (n <= 0 || imgcodec::sniff_format({head, static_cast<std::size_t>(n)}) != imgcodec::Format::Tiff)
      return nullptr;
    std::lock_guard lock(mutex_);
    if (png_ && st.st_dev == dev_ && st.st_ino == ino_ && st.st_size == size_ &&
        st.st_mtim.tv_sec == mtime_.tv_sec && st.st_mtim.tv_nsec == mtime_.tv_nsec)
      return png_;
    png_ = render(path);
    dev_ = st.st_dev, ino_ = st.st_ino, size_ = st.st_size, mtime_ = st.st_mtim;
    return png_;
  }

 private:
  static std::shared_ptr<const imgcodec::Bytes> render(const std::string& path) {
    imgcodec::Bytes icc;
    auto image = imgcodec::decode_display_file(path, &icc);
    if (!image) return nullptr;
    const std::uint32_t w = image->width, h = image->height, side = std::max(w, h);
    if (side > kPreviewSide) {
      auto scale = [&](std::uint32_t v) {
        return std::max<std::uint32_t>(1, static_cast<std::uint32_t>((std::uint64_t{v} * kPreviewSide + side / 2) / side));
      };
      auto smaller = imgcodec::resize(*image, scale(w), scale(h));
      if (!smaller) return nullptr;
      *image = std::move(*smaller);
    }
    auto png = imgcodec::encode_png(*image, icc, 1);
    if (!png) return nullptr;
    return std::make_shared<const imgcodec::Bytes>(std::move(*png));
  }

  std::mutex mutex_;
  std::shared_ptr<const imgcodec::Bytes> png_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  off_t size_ = 0;
  timespec mtime_{};
};

}  // namespace

struct MediaServer::Impl {
  const FsScope& scope;
  TiffPreviews tiff_previews;
  std::string token;
  std::string page_origin;
  std::string host;  // "127.0.0.1:PORT", the only Host the server answers to
  int listen_fd = -1;
  int wake_fd = -1;
  std::thread acceptor;

  std::mutex mutex;
  std::condition_variable idle;
  std::set<int> connections;
  bool stopping = false;

  Impl(const FsScope& s) : scope(s) {}
  ~Impl() {
    if (listen_fd >= 0) ::close(listen_fd);
    if (wake_fd >= 0) ::close(wake_fd);
  }

  void accept_loop(const std::shared_ptr<Impl>& self);
  // A thread of its own for a connection that has sent a whole request head (in `buf`).
  void hand_off(const std::shared_ptr<Impl>& self, int fd, std::string buf);
  void serve(int fd, std::string buf);
  // Addressed to our own address, with this run's token: a request of the page.
  bool carries_token(const Request& req) const;
  // Answers one request; false when the connection must end.
  bool handle(int fd, const Request& req);
  void allow_page_origin(const Request& req, Response& res) const;
};

// Connections that have not sent a whole request head yet are read here, without a thread each,
// and count against no limit of the served ones: a crowd of silent or half-sent connections
// keeps no request of the page out. Past kMaxWaiting, the longest-waiting one is closed.
void MediaServer::Impl::accept_loop(const std::shared_ptr<Impl>& self) {
  struct Waiting {
    int fd;
    std::string buf;
    Clock::time_point deadline;
  };
  std::deque<Waiting> waiting;  // oldest first
  std::vector<pollfd> polled;
  auto drop = [](Waiting& w) {
    ::close(w.fd);
    w.fd = -1;
  };
  // Reads what has arrived; a whole head (or more than a head may be) goes to a serving thread.
  auto read_more = [&](Waiting& w) {
    char chunk[4096];
    while (true) {
      ssize_t n = ::recv(w.fd, chunk, sizeof chunk, MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n <= 0) return drop(w);
      w.buf.append(chunk, static_cast<std::size_t>(n));
      if (w.buf.find("\r\n\r\n") != std::string::npos || w.buf.size() > kMaxHead) {
        hand_off(self, w.fd, std::move(w.buf));
        w.fd = -1;
        return;
      }
    }
  };
  auto sweep = [&] {
    std::erase_if(waiting, [](const Waiting& w) { return w.fd < 0; });
    while (!waiting.empty() && Clock::now() >= waiting.front().deadline) {
      drop(waiting.front());
      waiting.pop_front();
    }
  };
  while (true) {
    sweep();
    polled.assign({pollfd{listen_fd, POLLIN, 0}, pollfd{wake_fd, POLLIN, 0}});
    for (const Waiting& w : waiting) polled.push_back(pollfd{w.fd, POLLIN, 0});
    int timeout = waiting.empty() ? -1 : std::max(1, remaining_ms(waiting.front().deadline));
    int n = ::poll(polled.data(), polled.size(), timeout);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (polled[1].revents & POLLIN)) break;
    for (std::size_t i = 0; i < waiting.size(); ++i)
      if (polled[i + 2].revents) read_more(waiting[i]);
    if (!(polled[0].revents & POLLIN)) continue;
    sweep();
    while (true) {
      int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0 && errno == EINTR) continue;
      if (fd < 0 && (errno == EMFILE || errno == ENFILE)) {
        // Out of descriptors: the longest-waiting connection gives up its own.
        if (!waiting.empty()) {
          drop(waiting.front());
          waiting.pop_front();
          continue;
        }
        std::this_thread::sleep_for(50ms);
      }
      if (fd < 0) break;
      if (waiting.size() >= kMaxWaiting) {
        drop(waiting.front());
        waiting.pop_front();
      }
      waiting.push_back({fd, {}, Clock::now() + kFirstHeadTimeout});
    }
  }
  for (Waiting& w : waiting)
    if (w.fd >= 0) ::close(w.fd);
}

void MediaServer::Impl::hand_off(const std::shared_ptr<Impl>& self, int fd, std::string buf) {
  {
    std::lock_guard lock(mutex);
    if (stopping || connections.size() >= kMaxConnections) {
      ::close(fd);
      return;
    }
    connections.insert(fd);
  }
  // One thread per served connection: a slow reader delays no one else.
  try {
    std::thread([self, fd, buf = std::move(buf)]() mutable { self->serve(fd, std::move(buf)); }).detach();
  } catch (...) {
    std::lock_guard lock(mutex);
    connections.erase(fd);
    ::close(fd);
  }
}

bool MediaServer::Impl::carries_token(const Request& req) const {
  const std::string* h = req.header("host");
  if (!h || *h != host) return false;
  std::string_view target = req.target;
  target = target.substr(0, target.find('?'));
  if (target.size() < 2 || target[0] != '/') return false;
  std::size_t slash = target.find('/', 1);
  return slash != std::string_view::npos && same_text(target.substr(1, slash - 1), token);
}

void MediaServer::Impl::serve(int fd, std::string buf) {
  std::string head;
  try {
    while (true) {
      ReadHead got = read_head(fd, buf, head);
      if (got == ReadHead::TooLarge) {
        Response res;
        res.status = 431;
        answer(fd, res, true);
        break;
      }
      if (got != ReadHead::Ok) break;
      auto req = parse_head(head);
      if (!req) {
        Response res;
        res.status = 400;
        answer(fd, res, true);
        break;
      }
      if (!handle(fd, *req)) break;
    }
  } catch (...) {
    // A failure of one request (memory, most likely) ends its connection, nothing more.
  }
  std::lock_guard lock(mutex);
  connections.erase(fd);
  ::close(fd);
  if (connections.empty()) idle.notify_all();
}

void MediaServer::Impl::allow_page_origin(const Request& req, Response& res) const {
  // Only the page may read the files' bytes (a canvas drawn from them, the picture editor's
  // request for the orientation); other origins get no grant, so the browser keeps the answer
  // from them.
  res.add("Vary", "Origin");
  const std::string* origin = req.header("origin");
  if (!origin || *origin != page_origin) return;
  res.add("Access-Control-Allow-Origin", page_origin);
  res.add("Access-Control-Expose-Headers", "Content-Range, Content-Length, Accept-Ranges");
}

bool MediaServer::Impl::handle(int fd, const Request& req) {
  bool close = req.version == "HTTP/1.0";
  if (const std::string* c = req.header("connection"); c && has_token(*c, "close")) close = true;
  // Only the page's requests keep their connection: any other is answered and closed.
  if (!carries_token(req)) close = true;
  Response res;
  res.add("Cache-Control", "no-store");
  allow_page_origin(req, res);
  auto refuse = [&](int status, bool end = false) {
    res.status = status;
    return answer(fd, res, close || end) && !(close || end);
  };

  // Requests carry no body here; one that says it does could not be read in step with the next.
  if (req.header("transfer-encoding")) return refuse(400, true);
  if (const std::string* len = req.header("content-length"); len && *len != "0") return refuse(400, true);
  // The name the browser connected to must be our own address: a page on another name that
  // resolves to 127.0.0.1 reaches nothing.
  const std::string* host = req.header("host");
  if (!host || *host != this->host) return refuse(403);

  bool head_only = req.method == "HEAD";
  bool preflight = req.method == "OPTIONS";
  if (!head_only && !preflight && req.method != "GET") {
    res.add("Allow", "GET, HEAD, OPTIONS");
    return refuse(405);
  }

  // /TOKEN/<the file's path, percent-encoded>; the query, if any, is not part of the path.
  std::string_view target = req.target;
  target = target.substr(0, target.find('?'));
  if (target.size() < 2 || target[0] != '/') return refuse(400);
  std::size_t slash = target.find('/', 1);
  if (slash == std::string_view::npos || !same_text(target.substr(1, slash - 1), token)) return refuse(403);
  // Decoded once: a file named "x%41.png" is that file, not "xA.png".
  auto path = percent_decode(target.substr(slash + 1));
  if (!path) return refuse(400);

  if (preflight) {
    bool granted = std::any_of(res.headers.begin(), res.headers.end(),
                               [](const auto& h) { return h.first == "Access-Control-Allow-Origin"; });
    if (granted) {
      res.add("Access-Control-Allow-Methods", "GET, HEAD");
      res.add("Access-Control-Allow-Headers", "Range");
      res.add("Access-Control-Max-Age", "600");
    }
    return refuse(204);
  }

  auto real = resolve_in_scope(scope, *path);
  if (!real) return refuse(403);
  Fd file(::open(real->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  struct stat st {};
  if (file.fd < 0 || ::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) return refuse(404);
  auto preview = tiff_previews.get(file.fd, *real, st);
  const auto size = preview ? preview->size() : static_cast<std::uint64_t>(st.st_size);

  res.add("Content-Type", preview ? "image/png" : media_type_of(*real));
  res.add("Accept-Ranges", "bytes");
  std::uint64_t first = 0, length = size;
  const std::string* range = req.header("range");
  // Without validators of ours, an If-Range can never match: the whole file is the answer.
  if (range && !req.header("if-range")) {
    ByteRange r = choose_range(*range, size);
    if (r.kind == ByteRange::Unsatisfiable) {
      res.add("Content-Range", "bytes */" + std::to_string(size));
      return refuse(416);
    }
    if (r.kind == ByteRange::Partial) {
      res.status = 206;
      first = r.first;
      length = r.last - r.first + 1;
      res.add("Content-Range", "bytes " + std::to_string(r.first) + "-" + std::to_string(r.last) + "/" +
                                   std::to_string(size));
    }
  }
  std::string h = res.head(length, close);
  if (!send_all(fd, h.data(), h.size())) return false;
  if (head_only) return !close;

  if (preview) return send_all(fd, reinterpret_cast<const char*>(preview->data()) + first, length) && !close;

  std::vector<char> buf(std::min<std::uint64_t>(length, 1 << 16));
  std::uint64_t offset = first, left = length;
  while (left > 0) {
    ssize_t n = ::pread(file.fd, buf.data(), std::min<std::uint64_t>(left, buf.size()),
                        static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    // The file shrank or cannot be read: the length already sent cannot be kept, so the
    // connection ends and the client sees a short answer.
    if (n <= 0) return false;
    if (!send_all(fd, buf.data(), static_cast<std::size_t>(n))) return false;
    offset += static_cast<std::uint64_t>(n);
    left -= static_cast<std::uint64_t>(n);
  }
  return !close;
}

std::unique_ptr<MediaServer> MediaServer::start(const FsScope& scope, const std::string& page_origin) {
  auto impl = std::make_shared<Impl>(scope);
  impl->token = rt::random_id(32);
  impl->page_origin = page_origin;
  impl->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  impl->wake_fd = ::eventfd(0, EFD_CLOEXEC);
  if (impl->listen_fd < 0 || impl->wake_fd < 0) return nullptr;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  // Accepted until none is left at each wake-up.
  ::fcntl(impl->listen_fd, F_SETFL, ::fcntl(impl->listen_fd, F_GETFL) | O_NONBLOCK);
  if (::bind(impl->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(impl->listen_fd, SOMAXCONN) != 0 ||
      ::getsockname(impl->listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return nullptr;
  const int port = ntohs(addr.sin_port);
  impl->host = "127.0.0.1:" + std::to_string(port);
  try {
    impl->acceptor = std::thread([impl] { impl->accept_loop(impl); });
  } catch (...) {
    return nullptr;
  }
  std::unique_ptr<MediaServer> m(new MediaServer());
  m->impl_ = std::move(impl);
  m->origin_ = "http://" + m->impl_->host;
  m->prefix_ = "/" + m->impl_->token + "/";
  return m;
}

MediaServer::~MediaServer() {
  if (!impl_) return;
  std::uint64_t one = 1;
  (void)!::write(impl_->wake_fd, &one, sizeof one);
  if (impl_->acceptor.joinable()) impl_->acceptor.join();
  // Every open connection wakes up, finds its socket shut, and ends; the scope they read is
  // gone after this.
  std::unique_lock lock(impl_->mutex);
  impl_->stopping = true;
  for (int fd : impl_->connections) ::shutdown(fd, SHUT_RDWR);
  impl_->idle.wait(lock, [this] { return impl_->connections.empty(); });
}

}  // namespace shell::gtk
