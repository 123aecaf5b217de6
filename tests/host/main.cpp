// kestrelshrink-testhost --port P --token T [--ui DIR] [--named-temporaries]
//
// Runs the real command router and handlers on the headless shell, and the program's platform
// commands under its allowed-command list and scopes, and serves them over HTTP on 127.0.0.1, so
// browser tests and outside checks can drive the real back end. Every request must
// carry the token (header X-Kestrel-Token; GET requests may use ?token= or the cookie set when
// the page loads). A test tool: never installed, never started by the program.
#include <httplib.h>
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iostream>
#include <sstream>
#include <thread>

#include "config/context.h"
#include "event_stream.h"
#include "platform/json/writer.h"
#include "lib/fs/fs.h"
#include "main/router.h"
#include "platform/runtime/child.h"
#include "platform/runtime/log.h"
#include "platform/shell/headless.h"

namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;

// The page-side bridge of the host: the same shape as the program's, over HTTP.
constexpr const char* kBridge = R"JS((() => {
  const TOKEN = __TOKEN__;
  const callbacks = new Map();
  let nextCallback = 1;
  const listeners = new Map();
  let nextEvent = 1;
  const named = new Set();
  let stream = null;
  const enc = encodeURIComponent;
  function transformCallback(cb, once = false) {
    const id = nextCallback++;
    callbacks.set(id, { cb, once });
    return id;
  }
  function unregisterCallback(id) { callbacks.delete(id); }
  function runCallback(id, value) {
    const c = callbacks.get(id);
    if (!c) return;
    if (c.once) callbacks.delete(id);
    c.cb(value);
  }
  function dispatch(event, payload) {
    for (const [id, l] of [...listeners]) if (l.event === event) runCallback(l.handler, { event, id, payload });
  }
  function subscribe(name) {
    if (!stream) stream = new EventSource('/events?token=' + enc(TOKEN));
    if (named.has(name)) return;
    named.add(name);
    stream.addEventListener(name, (m) => {
      let payload;
      try { payload = JSON.parse(m.data); } catch { payload = m.data; }
      dispatch(name, payload);
    });
  }
  async function post(path, body, raw) {
    const res = await fetch(path, {
      method: 'POST',
      headers: { 'X-Kestrel-Token': TOKEN, 'Content-Type': raw ? 'application/octet-stream' : 'application/json' },
      body,
    });
    const text = await res.text();
    let value;
    try { value = JSON.parse(text); } catch { value = text; }
    if (!res.ok) throw value;
    return value;
  }
  async function invoke(cmd, args = {}) {
    if (cmd === 'plugin:event|listen') {
      const id = nextEvent++;
      listeners.set(id, { event: args.event, handler: args.handler });
      subscribe(args.event);
      return id;
    }
    if (cmd === 'plugin:event|unlisten') {
      listeners.delete(args.eventId);
      return null;
    }
    const raw = args instanceof Uint8Array || args instanceof ArrayBuffer;
    return post('/ipc/' + enc(cmd), raw ? args : JSON.stringify(args ?? {}), raw);
  }
  function convertFileSrc(path) { return '/asset?path=' + enc(path) + '&token=' + enc(TOKEN); }
  window.__KESTREL__ = { invoke, transformCallback, unregisterCallback, convertFileSrc };
})();
)JS";

// The command-line settings; port 0 means any free port is chosen when binding.
struct Options {
  int port = 0;
  std::string token;
  std::optional<stdfs::path> ui;
  bool named_temporaries = false;
};

// Walks the arguments left to right and gives nothing on any unknown flag, a flag without its
// value, or a missing or empty token.
std::optional<Options> parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Saves as on a file system that makes no unnamed files.
    if (a == "--named-temporaries") {
      o.named_temporaries = true;
      continue;
    }
    // Every remaining flag takes the next argument as its value, so a trailing "--port" with
    // nothing after it fails here.
    if (i + 1 >= argc) return std::nullopt;
    // std::atoi turns a non-numeric value into 0, which then behaves like asking for any free
    // port.
    if (a == "--port") o.port = std::atoi(argv[++i]);
    else if (a == "--token") o.token = argv[++i];
    else if (a == "--ui") o.ui = stdfs::weakly_canonical(argv[++i]);
    else return std::nullopt;
  }
  // The token is the only required setting; without it no request could pass the pre-routing
  // check.
  if (o.token.empty()) return std::nullopt;
  return o;
}

// Compares two strings of equal length by OR-ing the XOR of every byte pair, so the loop always
// runs over the whole string and its time does not depend on where the first difference lies.
bool same_text(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// Pulls the kestrel_token value out of the Cookie header. For "a=1; kestrel_token=abc; b=2" the
// value runs from just after the key to the next ';', giving "abc". A missing cookie gives an
// empty string, which never matches the non-empty token.
std::string cookie_token(const httplib::Request& req) {
  std::string cookies = req.get_header_value("Cookie");
  std::string key = "kestrel_token=";
  auto pos = cookies.find(key);
  if (pos == std::string::npos) return "";
  auto end = cookies.find(';', pos);
  return cookies.substr(pos + key.size(), end == std::string::npos ? std::string::npos : end - pos - key.size());
}

const char* mime_for(const stdfs::path& p) {
  static const std::map<std::string, const char*> types = {
      {".html", "text/html; charset=utf-8"}, {".js", "text/javascript"}, {".mjs", "text/javascript"},
      {".css", "text/css"}, {".json", "application/json"}, {".svg", "image/svg+xml"},
      {".png", "image/png"}, {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"}, {".gif", "image/gif"},
      {".webp", "image/webp"}, {".tif", "image/tiff"}, {".tiff", "image/tiff"}, {".ico", "image/x-icon"},
      {".woff", "font/woff"}, {".woff2", "font/woff2"}, {".ttf", "font/ttf"}, {".mp4", "video/mp4"},
      {".mov", "video/quicktime"}, {".mkv", "video/x-matroska"}, {".webm", "video/webm"},
      {".avi", "video/x-msvideo"}, {".wasm", "application/wasm"}};
  std::string ext = p.extension().string();
  // Lowercases the extension so ".PNG" maps to image/png just as ".png" does; unknown extensions
  // fall back to application/octet-stream.
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto it = types.find(ext);
  return it == types.end() ? "application/octet-stream" : it->second;
}

// Serves a file in chunks; the server answers Range requests from the provider.
void serve_file(const stdfs::path& path, httplib::Response& res) {
  std::error_code ec;
  // A missing or unreadable file gives 404 before any provider is set, so the stated size is
  // always known.
  auto size = stdfs::file_size(path, ec);
  if (ec) {
    res.status = 404;
    return;
  }
  auto file = std::make_shared<std::ifstream>(path, std::ios::binary);
  res.set_content_provider(size, mime_for(path),
                           [file](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                             // Each call reads at most 64 KiB from the requested offset, and the
                             // provider is called again for the rest of the length.
                             std::vector<char> buf(std::min<std::size_t>(length, 1 << 16));
                             file->seekg(static_cast<std::streamoff>(offset));
                             file->read(buf.data(), static_cast<std::streamsize>(buf.size()));
                             auto got = file->gcount();
                             // Returning false on a read that yields nothing ends the response
                             // instead of writing an empty chunk.
                             if (got <= 0) return false;
                             sink.write(buf.data(), static_cast<std::size_t>(got));
                             return true;
                           });
}

// Reads the whole file as bytes; a file that cannot be opened yields an empty string.
std::string read_text(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void reply_json(httplib::Response& res, int status, const std::string& json_text) {
  res.status = status;
  res.set_content(json_text, "application/json");
}

// SIGTERM, SIGINT and SIGHUP end the running transcoders with the host: they are blocked in
// every thread (set before any thread starts, so all of them inherit it) and taken by one
// thread of their own.
void stop_children_on_signals() {
  sigset_t stop;
  sigemptyset(&stop);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stop, sig);
  // This mask must be set before any other thread starts, which is why main calls this first.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  std::thread([stop] {
    int sig = 0;
    // sigwait returns nonzero only on failure, so the loop retries until a signal is actually
    // taken. Only the first signal is handed on, and then the thread ends.
    while (sigwait(&stop, &sig) != 0) {
    }
    rt::end_by_signal(sig);
  }).detach();
}

}  // namespace

int main(int argc, char** argv) {
  // Comes before anything that could start a thread, so every later thread inherits the blocked
  // mask.
  stop_children_on_signals();
  auto options = parse(argc, argv);
  if (!options) {
    std::cerr << "usage: kestrelshrink-testhost --port P --token T [--ui DIR] [--named-temporaries]\n";
    return 2;
  }
  // An empty destination list gives the host no log output of its own; stdout is kept for the
  // listening line.
  logging::set_destinations({});
  if (options->named_temporaries) fs::set_unnamed_temporaries_for_tests(false);

  // The program's allowed-command list and scopes, as its window applies them.
  auto context = config::build_context();
  if (!context) {
    std::cerr << "the application context failed: " << context.error() << "\n";
    return 101;
  }
  shell::HeadlessApp::Options shell_options;
  // A command is allowed for a window exactly when the authority resolves it; the resolved value
  // itself is thrown away.
  shell_options.allowed_commands = [authority = context->authority](const std::string& key, const std::string& window) {
    return authority.resolve(key, window, true).has_value();
  };
  auto app = shell::HeadlessApp::create(std::move(shell_options));
  auto handle = app->handle();
  // The scope patterns are expanded against the app data directory. When that directory cannot be
  // found, neither scope gets any of these entries.
  if (auto data = shell::PathResolver::app_data_dir()) {
    for (const auto& p : context->security.asset_scope)
      if (auto f = config::expand_pattern(p, *data)) (void)app->asset_scope().allow_directory(f->dir, f->recursive);
    for (const auto& p : context->authority.fs_allow())
      if (auto f = config::expand_pattern(p, *data)) (void)handle.fs_scope()->allow_directory(f->dir, f->recursive);
  }
  if (auto ready = fs::setup_app_data_dir(handle); !ready) {
    std::cerr << "error while running the set-up hook: " << ready.error() << "\n";
    return 101;
  }

  testhost::EventStream events;
  // Every event the shell emits is published to all open /events streams, and the target given as
  // the first argument is ignored.
  app->set_event_sink([&events](const std::string&, const shell::Event& e) {
    events.publish(e.name, e.payload);
  });

  httplib::Server server;
  // Each open /events connection keeps one worker thread busy for as long as it lasts, so this
  // pool size caps how many streams and requests can run at once.
  server.new_task_queue = [] { return new httplib::ThreadPool(32); };
  const std::string token = options->token;

  // Runs before any route. A request passes with the X-Kestrel-Token header; a GET may instead
  // pass with the ?token= parameter or the cookie, because EventSource and image or video elements
  // cannot set headers.
  server.set_pre_routing_handler([&](const httplib::Request& req, httplib::Response& res) {
    bool ok = same_text(req.get_header_value("X-Kestrel-Token"), token);
    if (!ok && req.method == "GET")
      ok = same_text(req.get_param_value("token"), token) || same_text(cookie_token(req), token);
    // Unhandled lets routing go on to the matching handler; Handled ends the request with the 403
    // set here.
    if (ok) return httplib::Server::HandlerResponse::Unhandled;
    res.status = 403;
    res.set_content("forbidden", "text/plain");
    return httplib::Server::HandlerResponse::Handled;
  });

  server.Post(R"(/ipc/(.+))", [&](const httplib::Request& req, httplib::Response& res) {
    std::string command = req.matches[1];
    shell::InvokeBody body;
    // An octet-stream body is passed through as raw bytes. Anything else is parsed as JSON, and an
    // empty body counts as {}.
    if (req.get_header_value("Content-Type").starts_with("application/octet-stream")) {
      body = std::vector<std::uint8_t>(req.body.begin(), req.body.end());
    } else {
      json parsed = req.body.empty() ? json::object() : json::parse(req.body, nullptr, false);
      if (parsed.is_discarded()) return reply_json(res, 400, jsonw::json_string("the body is not JSON"));
      body = std::move(parsed);
    }
    // The handler blocks on this future until the responder is called. The responder must be
    // called exactly once, since a second set_value throws std::future_error.
    auto done = std::make_shared<std::promise<shell::Reply>>();
    auto answered = done->get_future();
    shell::Responder respond = [done](shell::Reply r) { done->set_value(std::move(r)); };
    // The platform commands run as the program's window runs them; the rest go to the router.
    if (command.starts_with("plugin:")) {
      app->run_platform(command, body, respond);
    } else {
      shell::Invoke call{command, std::move(body), handle, shell::kMainWindow, respond};
      // route returning false means no handler claims the command, and then the responder is never
      // called, so the reply is sent here without waiting.
      if (!app::route(call)) return reply_json(res, 404, jsonw::json_string(shell::not_found_error(command)));
    }
    auto reply = answered.get();
    // A failed reply still carries its JSON body, which the bridge parses and throws.
    reply_json(res, reply.ok ? 200 : 400, reply.json);
  });

  server.Get("/events", [&](const httplib::Request&, httplib::Response& res) {
    auto sub = events.subscribe();
    res.set_header("Cache-Control", "no-store");
    // The provider is called again after every write. next waits up to a second, and a timeout
    // sends an SSE comment line that keeps the connection alive. The release callback unsubscribes
    // the stream, so a closed stream stops getting queued messages.
    res.set_chunked_content_provider(
        "text/event-stream",
        [sub](std::size_t, httplib::DataSink& sink) {
          // A client that has gone away makes the sink unwritable, and returning false ends the
          // stream, which in turn runs the release callback.
          if (!sink.is_writable()) return false;
          auto message = sub->next(1000);
          std::string text = message ? *message : std::string(": keep-alive\n\n");
          return sink.write(text.data(), text.size());
        },
        [&events, sub](bool) { events.unsubscribe(sub); });
  });

  server.Post(R"(/emit/([^/]+)/([^/]+))", [&](const httplib::Request& req, httplib::Response& res) {
    // Passes the first and second path segments through as they are; an empty body is sent as the
    // JSON literal null.
    app->emit_to_window(req.matches[1], req.matches[2], req.body.empty() ? "null" : req.body);
    reply_json(res, 200, "null");
  });

  server.Post(R"(/test/destroy-window/([^/]+))", [&](const httplib::Request& req, httplib::Response& res) {
    app->destroy_window(req.matches[1]);
    reply_json(res, 200, "null");
  });

  server.Post("/test/dialog", [&](const httplib::Request& req, httplib::Response& res) {
    // Each answer is queued in the shell for a later dialog command; invalid JSON is refused
    // before it is queued.
    json answer = json::parse(req.body, nullptr, false);
    if (answer.is_discarded()) return reply_json(res, 400, jsonw::json_string("the body is not JSON"));
    app->push_dialog_answer(std::move(answer));
    reply_json(res, 200, "null");
  });

  // Local files for image and video elements, inside the local file protocol's scope only.
  server.Get("/asset", [&](const httplib::Request& req, httplib::Response& res) {
    stdfs::path path = req.get_param_value("path");
    // An empty path or any path outside the asset scope gets 403 without touching the file system.
    if (path.empty() || !app->asset_scope().is_allowed(path)) {
      res.status = 403;
      return;
    }
    serve_file(path, res);
  });

  if (options->ui) {
    const stdfs::path root = *options->ui;
    std::string bridge = kBridge;
    // 9 is the length of "__TOKEN__". The token is written as a JSON string literal, so it lands
    // in the script as a quoted, escaped JavaScript string.
    bridge.replace(bridge.find("__TOKEN__"), 9, jsonw::json_string(token));
    server.Get("/__kestrel_bridge.js", [bridge](const httplib::Request&, httplib::Response& res) {
      res.set_content(bridge, "text/javascript");
    });
    server.Get(R"(/(.*))", [root, token](const httplib::Request& req, httplib::Response& res) {
      std::error_code ec;
      // weakly_canonical resolves ".." and links. The component-wise prefix check then keeps the
      // result under root: with root /srv/ui, "../etc/x" becomes /srv/etc/x, which differs at "ui"
      // and gets 404.
      stdfs::path wanted = stdfs::weakly_canonical(root / req.matches[1].str(), ec);
      auto [end, _] = std::mismatch(root.begin(), root.end(), wanted.begin(), wanted.end());
      if (ec || end != root.end()) {
        res.status = 404;
        return;
      }
      // Client-side routes fall back to the page itself.
      if (!stdfs::is_regular_file(wanted, ec)) {
        // A path with no extension, such as "settings/page" or the root directory itself, falls
        // back to index.html. A missing file with an extension, such as "missing.js", gets 404.
        if (wanted.has_extension() && wanted.filename() != "index.html") {
          res.status = 404;
          return;
        }
        wanted = root / "index.html";
      }
      if (wanted.extension() == ".html") {
        std::string html = read_text(wanted);
        // Only the exact text "<head>" is matched, and 6 is its length. Without it, the bridge tag
        // is put in front of the whole page.
        auto head = html.find("<head>");
        std::string tag = "<script src=\"/__kestrel_bridge.js\"></script>";
        if (head != std::string::npos) html.insert(head + 6, tag);
        else html = tag + html;
        // The cookie lets later GET requests from this page pass the pre-routing check without a
        // token in the URL.
        res.set_header("Set-Cookie", "kestrel_token=" + token + "; Path=/; HttpOnly; SameSite=Strict");
        res.set_content(html, "text/html; charset=utf-8");
        return;
      }
      serve_file(wanted, res);
    });
  }

  int port = options->port;
  if (port == 0) {
    // bind_to_any_port returns the chosen port, or -1 when binding fails, and both cases are
    // handled by the check below.
    port = server.bind_to_any_port("127.0.0.1");
  } else if (!server.bind_to_port("127.0.0.1", port)) {
    port = -1;
  }
  if (port < 0) {
    std::cerr << "cannot listen on 127.0.0.1:" << options->port << "\n";
    return 1;
  }
  // std::endl flushes, so a process reading stdout sees the actual port as soon as the socket is
  // bound.
  std::cout << "listening http://127.0.0.1:" << port << std::endl;
  // Blocks until the server stops. Shutting the event stream afterwards wakes every reader still
  // waiting in next.
  server.listen_after_bind();
  events.shut();
  return 0;
}
