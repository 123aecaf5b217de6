// The GTK shell in-process: a real window and web view on the test's display, with the real
// router and set-up hook. The page's own scripts are driven by evaluating code in it.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "lib/fs/fs.h"
#include "main/router.h"
#include "platform/imgcodec/codec.h"
#include "platform/shell/gtk/shell.h"

extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

stdfs::path g_home;

stdfs::path app_data() { return g_home / ".local/share/com.kestrelshrink.app"; }

void write_file(const stdfs::path& p, const std::string& bytes) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

std::string read_file(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A connection to the loopback port of `origin` ("http://127.0.0.1:PORT"); -1 on failure.
int connect_to(const std::string& origin) {
  int port = std::stoi(origin.substr(origin.rfind(':') + 1));
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends `request` as it is and reads the answer until the server closes.
std::string raw_exchange(const std::string& origin, const std::string& request) {
  int fd = connect_to(origin);
  if (fd < 0) return "";
  timeval tv{20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

// A 1x1 PNG, enough for an image element to load.
const std::string kPng = std::string(
    "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0\x1f\x15\xc4\x89\0\0\0\rIDATx"
    "\x9c" "c\xf8\xff\xff?\0\x05\xfe\x02\xfe\xa7\x35\x81\x84\0\0\0\0IEND\xae" "B`\x82",
    67);

class ShellTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (shell_) return;
    auto context = config::build_context();
    ASSERT_TRUE(context) << context.error();
    using shell::gtk::Plugin;
    shell::gtk::Builder b;
    b.plugin(Plugin::Log).plugin(Plugin::Os).plugin(Plugin::Fs).plugin(Plugin::Dialog)
        .plugin(Plugin::Sidecar).plugin(Plugin::WindowState)
        .setup([](const shell::AppHandle& app) -> std::expected<void, std::string> {
          auto dir = fs::setup_app_data_dir(app);
          if (!dir) return std::unexpected(dir.error());
          return {};
        })
        .invoke_handler([](shell::Invoke& call) { return app::route(call); });
    auto built = b.build(std::move(*context));
    ASSERT_TRUE(built) << built.error();
    shell_ = *built;
    ASSERT_TRUE(shell_->wait_loaded(30s)) << "the page did not load";
  }

  // Runs `body` as an async function in the page; answers its JSON result.
  static json page(const std::string& body) {
    auto r = shell_->eval(body, 15s);
    EXPECT_TRUE(r) << r.error() << "\n in: " << body;
    return r ? json::parse(*r) : json();
  }

  // {"ok": value} or {"err": value} of one bridge call.
  static json invoke(const std::string& cmd, const json& args = json::object()) {
    return page("try { return {ok: await window.__KESTREL__.invoke(" + json(cmd).dump() + ", " +
                args.dump() + ")}; } catch (e) { return {err: e}; }");
  }

  // Whether an image element loads `url`.
  static bool image_loads(const std::string& url) {
    json r = page("return await new Promise((done) => { const i = new Image();"
                  " i.onload = () => done(true); i.onerror = () => done(false);"
                  " setTimeout(() => done(null), 5000); i.src = " + json(url).dump() + "; });");
    EXPECT_TRUE(r.is_boolean()) << "no answer for " << url;
    return r.is_boolean() && r.get<bool>();
  }

  static std::string asset_url(const stdfs::path& p) {
    return page("return window.__KESTREL__.convertFileSrc(" + json(p.string()).dump() + ");");
  }

  static std::string custom_scheme_url(const stdfs::path& p) {
    return page("return window.__KESTREL__.convertFileSrc(" + json(p.string()).dump() +
                ", 'asset').replace(/^http:[^?]*$/, (u) => 'asset://localhost/' +"
                " encodeURIComponent(" + json(p.string()).dump() + "));");
  }

  // Finds the shell's open file dialog and answers it as a user would.
  static std::string answer_dialog(const std::function<void(GtkFileChooser*)>& choose, bool accept) {
    GtkWidget* found = nullptr;
    shell_->pump(10s, [&] {
      GList* tops = gtk_window_list_toplevels();
      for (GList* t = tops; t; t = t->next)
        if (GTK_IS_FILE_CHOOSER_DIALOG(t->data) && gtk_widget_get_visible(GTK_WIDGET(t->data)))
          found = GTK_WIDGET(t->data);
      g_list_free(tops);
      return found != nullptr;
    });
    if (!found) return "";
    std::string title = gtk_window_get_title(GTK_WINDOW(found));
    choose(GTK_FILE_CHOOSER(found));
    shell_->pump(300ms, nullptr);
    gtk_dialog_response(GTK_DIALOG(found), accept ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL);
    return title;
  }

  // Opens a dialog from the page, answers it, and returns the page's {"ok"|"err": value}.
  static json dialog(const std::string& command, const json& options,
                     const std::function<void(GtkFileChooser*)>& choose, bool accept,
                     std::string* title = nullptr) {
    page("window.answer = null; window.__KESTREL__.invoke(" + json(command).dump() +
         ", {options: " + options.dump() + "}).then((v) => { window.answer = {ok: v}; },"
         " (e) => { window.answer = {err: e}; }); return 1;");
    std::string t = answer_dialog(choose, accept);
    EXPECT_FALSE(t.empty()) << "no dialog appeared";
    if (title) *title = t;
    shell_->pump(5s, [] { return page("return window.answer !== null;") == true; });
    return page("return window.answer;");
  }

  static std::shared_ptr<shell::gtk::Shell> shell_;
};

std::shared_ptr<shell::gtk::Shell> ShellTest::shell_;

TEST(SoftwareGl, ForcedSoftwareOrNoRenderNodeMeansTheCpu) {
  const stdfs::path gpu = g_home / "dri-gpu", none = g_home / "dri-none";
  stdfs::create_directories(gpu);
  stdfs::create_directories(none);
  std::ofstream(gpu / "renderD128").put('\n');
  std::ofstream(none / "card0").put('\n');  // a display node alone renders nothing
  struct Case {
    std::map<std::string, std::string> env;
    stdfs::path dri;
    bool software;
  };
  const Case cases[] = {
      {{}, gpu, false},
      {{}, none, true},
      {{}, g_home / "no-such-dir", true},
      {{{"LIBGL_ALWAYS_SOFTWARE", "1"}}, gpu, true},
      {{{"LIBGL_ALWAYS_SOFTWARE", "true"}}, gpu, true},
      {{{"LIBGL_ALWAYS_SOFTWARE", "0"}}, gpu, false},
      {{{"LIBGL_ALWAYS_SOFTWARE", "false"}}, gpu, false},
      {{{"LIBGL_ALWAYS_SOFTWARE", ""}}, gpu, false},
      {{{"GALLIUM_DRIVER", "llvmpipe"}}, gpu, true},
      {{{"GALLIUM_DRIVER", "softpipe"}}, gpu, true},
      {{{"GALLIUM_DRIVER", "radeonsi"}}, gpu, false},
  };
  for (const auto& c : cases) {
    auto env = [&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    };
    std::string shown = c.dri.filename().string();
    for (const auto& [k, v] : c.env) shown += " " + k + "=" + v;
    EXPECT_EQ(shell::gtk::software_gl(env, c.dri.string()), c.software) << shown;
  }
}

TEST_F(ShellTest, PageIsServedFromTheAppSchemeWithThePolicy) {
  EXPECT_EQ(shell_->page_uri(), "kestrel://localhost/");
  EXPECT_EQ(page("return document.title;"), "Kestrelshrink");
  // The bridge is there before the page's own scripts run.
  EXPECT_EQ(page("return Object.keys(window.__KESTREL__).sort();"),
            json::array({"convertFileSrc", "invoke", "transformCallback", "unregisterCallback"}));
  // The policy blocks another origin's script and keeps inline styles.
  json blocked = page(
      "return await new Promise((done) => {"
      " document.addEventListener('securitypolicyviolation', (e) => done(e.effectiveDirective));"
      " const s = document.createElement('script'); s.src = 'http://127.0.0.1:9/x.js';"
      " document.head.appendChild(s); setTimeout(() => done(null), 3000); });");
  ASSERT_TRUE(blocked.is_string());
  EXPECT_TRUE(blocked.get<std::string>().starts_with("script-src")) << blocked;
  EXPECT_EQ(page("const d = document.createElement('div'); d.setAttribute('style', 'color: rgb(1, 2, 3)');"
                 " document.body.appendChild(d); return getComputedStyle(d).color;"),
            "rgb(1, 2, 3)");
}

TEST_F(ShellTest, OwnCommandsReachTheRouterAndAnswerOnce) {
  stdfs::path file = g_home / "docs/clip.mp4";
  write_file(file, "not really a video");
  json r = invoke("get_file_metadata", {{"filePath", file.string()}});
  ASSERT_TRUE(r.contains("ok")) << r.dump();
  EXPECT_EQ(r["ok"]["fileName"], "clip.mp4");
  EXPECT_EQ(r["ok"]["size"], 18);

  // Failures reject with the handler's plain text.
  r = invoke("get_file_metadata", {{"filePath", (g_home / "missing.mp4").string()}});
  EXPECT_EQ(r, json({{"err", "File does not exist in the given path."}}));
  r = invoke("no_such_command");
  EXPECT_EQ(r, json({{"err", "command no_such_command not found"}}));

  // Several calls in flight answer each to its own caller.
  json all = page(
      "const k = window.__KESTREL__; const p = [];"
      " for (let i = 0; i < 20; i++) p.push(k.invoke('get_file_metadata', {filePath: " +
      json(file.string()).dump() + "}).then((m) => m.fileName, (e) => 'err:' + e));"
      " return await Promise.all(p);");
  ASSERT_EQ(all.size(), 20u);
  for (auto& v : all) EXPECT_EQ(v, "clip.mp4");
}

TEST_F(ShellTest, PlatformCommandsNeedAGrantOnTheList) {
  struct Case {
    const char* command;
    const char* error_part;  // empty: the call succeeds
  };
  const Case cases[] = {
      {"plugin:window|close", "not allowed"},            // window setters are not on the list
      {"plugin:shell|spawn", "not allowed"},             // nor the shell's process commands
      {"plugin:fs|write_file", "not allowed"},           // nor file-system writes
      {"plugin:menu|new", "not supported"},              // listed, not built here
      {"plugin:dialog|message", "not supported"},
      {"plugin:app|version", ""},
      {"plugin:os|platform", ""},
  };
  for (const auto& c : cases) {
    json r = invoke(c.command);
    if (*c.error_part == 0) {
      EXPECT_TRUE(r.contains("ok")) << c.command << ": " << r.dump();
    } else {
      ASSERT_TRUE(r.contains("err") && r["err"].is_string()) << c.command << ": " << r.dump();
      EXPECT_NE(r["err"].get<std::string>().find(c.error_part), std::string::npos)
          << c.command << ": " << r.dump();
    }
  }
  // Refused without effect: the window that the page asked to close is still there.
  shell_->pump(300ms, nullptr);
  EXPECT_TRUE(shell_->handle().get_window("main"));
  EXPECT_EQ(invoke("plugin:app|version")["ok"], shell::package_info().version);
  EXPECT_EQ(invoke("plugin:app|identifier")["ok"], "com.kestrelshrink.app");
  EXPECT_EQ(invoke("plugin:path|join", {{"paths", {"/a/b", "../c", "d.mp4"}}})["ok"], "/a/c/d.mp4");
  EXPECT_EQ(invoke("plugin:path|extname", {{"path", "/x/movie.final.MKV"}})["ok"], "MKV");
  EXPECT_EQ(invoke("plugin:window|title")["ok"], "Kestrelshrink");
}

TEST_F(ShellTest, EventsFlowBothWays) {
  auto window = shell_->handle().get_window("main");
  ASSERT_TRUE(window);

  // Page to back end: emit_to the main window reaches its back-end listeners.
  std::vector<std::string> heard;
  auto id = window->listen("CancelInProgressCompression",
                           [&](const shell::Event& e) { heard.push_back(e.payload); });
  json r = invoke("plugin:event|emit_to", {{"target", {{"kind", "AnyLabel"}, {"label", "main"}}},
                                            {"event", "CancelInProgressCompression"},
                                            {"payload", {{"videoId", "v1"}}}});
  EXPECT_TRUE(r.contains("ok")) << r.dump();
  shell_->pump(500ms, [&] { return !heard.empty(); });
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(json::parse(heard[0]), json({{"videoId", "v1"}}));
  window->unlisten(id);

  // Back end to page: an emit through the window reaches every listener of the page; one that
  // was unlistened hears nothing.
  page("const k = window.__KESTREL__; window.got = {any: [], main: [], other: [], gone: []};"
       " const on = async (name, target) => k.invoke('plugin:event|listen', {event: 'Progress',"
       "   target, handler: k.transformCallback((e) => window.got[name].push(e.payload))});"
       " await on('any', {kind: 'Any'}); await on('main', {kind: 'AnyLabel', label: 'main'});"
       " await on('other', {kind: 'AnyLabel', label: 'other'});"
       " const gone = await on('gone', {kind: 'Any'});"
       " await k.invoke('plugin:event|unlisten', {event: 'Progress', eventId: gone}); return 1;");
  ASSERT_TRUE(window->emit("Progress", R"({"videoId":"v1","currentDuration":"00:00:01.00"})"));
  shell_->pump(2s, [&] { return page("return window.got.any.length;") == 1; });
  json got = page("return window.got;");
  EXPECT_EQ(got["any"], json::array({{{"videoId", "v1"}, {"currentDuration", "00:00:01.00"}}}));
  EXPECT_EQ(got["main"].size(), 1u);
  EXPECT_EQ(got["other"].size(), 1u);
  EXPECT_EQ(got["gone"].size(), 0u);

  // An event the page sends to window "main" reaches the listeners of that target and of any
  // target, not those of another window.
  page("await window.__KESTREL__.invoke('plugin:event|emit_to', {target: {kind: 'AnyLabel',"
       " label: 'main'}, event: 'Progress', payload: 2}); return 1;");
  shell_->pump(2s, [&] { return page("return window.got.any.length;") == 2; });
  got = page("return window.got;");
  EXPECT_EQ(got["any"].size(), 2u);
  EXPECT_EQ(got["main"].size(), 2u);
  EXPECT_EQ(got["other"].size(), 1u);

  // The handler receives {event, id, payload}.
  page("window.whole = null; const k = window.__KESTREL__;"
       " await k.invoke('plugin:event|listen', {event: 'Whole', target: {kind: 'Any'},"
       "   handler: k.transformCallback((e) => { window.whole = e; })}); return 1;");
  shell_->handle().emit("Whole", "[1,2]");
  shell_->pump(2s, [&] { return page("return window.whole !== null;") == true; });
  json whole = page("return window.whole;");
  EXPECT_EQ(whole["event"], "Whole");
  EXPECT_EQ(whole["payload"], json::array({1, 2}));
  EXPECT_TRUE(whole["id"].is_number());
}

TEST_F(ShellTest, LocalFileProtocolsServeOnlyInsideTheScope) {
  const stdfs::path inside = app_data() / "assets/thumb.png";
  const stdfs::path outside = g_home / "elsewhere/photo.png";
  write_file(inside, kPng);
  write_file(outside, kPng);
  stdfs::create_directories(app_data() / "assets/links");
  std::error_code ec;
  stdfs::create_symlink(outside, app_data() / "assets/links/photo.png", ec);
  const std::string sneaky = (app_data() / "assets/../../../../elsewhere/photo.png").string();

  for (bool media : {true, false}) {
    SCOPED_TRACE(media ? "media endpoint" : "custom scheme");
    auto url = [&](const stdfs::path& p) { return media ? asset_url(p) : custom_scheme_url(p); };
    EXPECT_TRUE(image_loads(url(inside)));
    EXPECT_FALSE(image_loads(url(outside)));
    EXPECT_FALSE(image_loads(url(sneaky)));  // ".." is resolved before the check
    EXPECT_FALSE(image_loads(url(app_data() / "assets/links/photo.png")));  // so are links
  }
  EXPECT_TRUE(asset_url(inside).starts_with(shell_->media_origin() + "/"));

  // A dropped file becomes reachable, and the page hears the drop with its paths.
  const stdfs::path dropped = g_home / "dropped/video-frame.png";
  write_file(dropped, kPng);
  page("window.drops = []; const k = window.__KESTREL__;"
       " await k.invoke('plugin:event|listen', {event: 'WindowDragDrop', target: {kind: 'Any'},"
       "   handler: k.transformCallback((e) => window.drops.push(e.payload.paths))}); return 1;");
  EXPECT_FALSE(image_loads(asset_url(dropped)));
  shell_->simulate_drop({dropped.string()});
  shell_->pump(2s, [&] { return page("return window.drops.length;") == 1; });
  EXPECT_EQ(page("return window.drops;"), json::array({json::array({dropped.string()})}));
  EXPECT_TRUE(image_loads(asset_url(dropped)));
  EXPECT_TRUE(image_loads(custom_scheme_url(dropped)));
  EXPECT_EQ(shell_->page_uri(), "kestrel://localhost/");
}

TEST_F(ShellTest, MediaEndpointWantsItsTokenAndAnswersRanges) {
  const stdfs::path video = app_data() / "assets/clip.bin";
  std::string bytes;
  for (int i = 0; i < 5000; ++i) bytes += static_cast<char>(i % 251);
  write_file(video, bytes);
  std::string url = asset_url(video);
  std::string origin = shell_->media_origin();
  std::string path = url.substr(origin.size());
  httplib::Client client(origin);

  auto ranged = client.Get(path, {{"Range", "bytes=100-199"}});
  ASSERT_TRUE(ranged);
  EXPECT_EQ(ranged->status, 206);
  EXPECT_EQ(ranged->body, bytes.substr(100, 100));
  auto whole = client.Get(path);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->body, bytes);

  // Another token, or no token, is refused.
  std::string token = path.substr(1, path.find('/', 1) - 1);
  std::string other = path;
  other[1] = other[1] == 'a' ? 'b' : 'a';
  for (const std::string& p : {other, path.substr(token.size() + 1), std::string("/") + video.string()}) {
    auto r = client.Get(p);
    ASSERT_TRUE(r);
    EXPECT_NE(r->status, 200) << p;
    EXPECT_NE(r->status, 206) << p;
  }
}

TEST_F(ShellTest, MediaEndpointLetsOnlyThePageReadItsBytes) {
  const stdfs::path picture = app_data() / "assets/frame.png";
  write_file(picture, kPng);
  const std::string url = asset_url(picture);

  // The picture editor loads with crossOrigin="anonymous" and draws on a canvas that it reads
  // back. The page's policy lets it show media, not fetch it.
  json r = page("return await new Promise((done) => { const i = new Image(); i.crossOrigin = 'anonymous';"
                " i.onload = () => { const c = document.createElement('canvas'); c.width = 1; c.height = 1;"
                "   c.getContext('2d').drawImage(i, 0, 0);"
                "   try { done(c.toDataURL().startsWith('data:image/png')); } catch (e) { done(String(e)); } };"
                " i.onerror = () => done('load failed'); setTimeout(() => done('timeout'), 5000);"
                " i.src = " + json(url).dump() + "; });");
  EXPECT_EQ(r, true);
  r = page("return await new Promise((done) => { const x = new XMLHttpRequest();"
           " x.onload = () => done([x.status, x.response.byteLength]); x.onerror = () => done('failed');"
           " x.open('GET', " + json(url).dump() + "); x.responseType = 'arraybuffer'; x.send(); });");
  EXPECT_EQ(r, "failed");

  const std::string origin = shell_->media_origin();
  const std::string path = url.substr(origin.size());
  httplib::Client client(origin);
  struct Case {
    const char* origin;  // nullptr: no Origin header
    bool granted;
  };
  for (const Case& c : {Case{"kestrel://localhost", true}, Case{"http://evil.example", false},
                        Case{"null", false}, Case{"kestrel://localhost.evil", false},
                        Case{nullptr, false}}) {
    SCOPED_TRACE(c.origin ? c.origin : "(none)");
    httplib::Headers headers;
    if (c.origin) headers.emplace("Origin", c.origin);
    auto get = client.Get(path, headers);
    ASSERT_TRUE(get);
    EXPECT_EQ(get->status, 200);
    EXPECT_EQ(get->get_header_value("Access-Control-Allow-Origin"), c.granted ? c.origin : "");
    EXPECT_NE(get->get_header_value("Vary").find("Origin"), std::string::npos);

    headers.emplace("Access-Control-Request-Method", "GET");
    headers.emplace("Access-Control-Request-Headers", "range");
    auto pre = client.Options(path, headers);
    ASSERT_TRUE(pre);
    EXPECT_EQ(pre->status / 100, 2);
    EXPECT_EQ(pre->get_header_value("Access-Control-Allow-Origin"), c.granted ? c.origin : "");
    if (c.granted) {
      EXPECT_NE(pre->get_header_value("Access-Control-Allow-Headers").find("Range"), std::string::npos);
      EXPECT_NE(pre->get_header_value("Access-Control-Allow-Methods").find("GET"), std::string::npos);
    }
  }
}

// The web view shows no TIFF: the endpoint answers one as a PNG of its first page, within 2048
// pixels a side, so the page's previews show it.
TEST_F(ShellTest, MediaEndpointShowsATiffAsAPicture) {
  struct Case {
    const char* name;
    std::uint32_t width, height, shown_width, shown_height;
  };
  for (const Case& c : {Case{"assets/small.tif", 30, 20, 30, 20}, Case{"assets/wide.tiff", 3000, 10, 2048, 7},
                        Case{"assets/named-wrongly.jpg", 16, 16, 16, 16}}) {
    SCOPED_TRACE(c.name);
    imgcodec::Frame first;
    first.image = imgcodec::Image::blank(c.width, c.height, imgcodec::ColorModel::Rgb);
    auto tiff = imgcodec::encode_tiff({first}, {});
    ASSERT_TRUE(tiff) << tiff.error();
    write_file(app_data() / c.name, std::string(tiff->begin(), tiff->end()));
    const std::string url = asset_url(app_data() / c.name);
    json shown = page("return await new Promise((done) => { const i = new Image();"
                           " i.onload = () => done([i.naturalWidth, i.naturalHeight]); i.onerror = () => done(false);"
                           " setTimeout(() => done(null), 10000); i.src = " + json(url).dump() + "; });");
    EXPECT_EQ(shown, json::array({c.shown_width, c.shown_height}));
  }
  // What is answered is a PNG, and ranges are taken from it.
  const std::string url = asset_url(app_data() / "assets/small.tif");
  httplib::Client client(shell_->media_origin());
  auto whole = client.Get(url.substr(shell_->media_origin().size()));
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->get_header_value("Content-Type"), "image/png");
  EXPECT_EQ(whole->body.substr(1, 3), "PNG");
  auto part = client.Get(url.substr(shell_->media_origin().size()), {{"Range", "bytes=1-3"}});
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->body, "PNG");
}

TEST_F(ShellTest, MediaEndpointAnswersRangesByTheRules) {
  const stdfs::path file = app_data() / "assets/ranges.bin";
  std::string bytes;
  for (int i = 0; i < 1000; ++i) bytes += static_cast<char>('a' + i % 26);
  write_file(file, bytes);
  const std::string origin = shell_->media_origin();
  const std::string path = asset_url(file).substr(origin.size());
  httplib::Client client(origin);

  struct Case {
    const char* range;
    int status;
    std::size_t first, length;   // of the body, for 200 and 206
    const char* content_range;   // expected Content-Range, "" for none
  };
  const Case cases[] = {
      {"bytes=0-0", 206, 0, 1, "bytes 0-0/1000"},
      {"bytes=990-", 206, 990, 10, "bytes 990-999/1000"},
      {"bytes=-10", 206, 990, 10, "bytes 990-999/1000"},
      {"bytes=-5000", 206, 0, 1000, "bytes 0-999/1000"},
      {"bytes=900-99999", 206, 900, 100, "bytes 900-999/1000"},
      {"bytes=1000-", 416, 0, 0, "bytes */1000"},
      {"bytes=5000-6000", 416, 0, 0, "bytes */1000"},
      {"bytes=-0", 416, 0, 0, "bytes */1000"},
      {"bytes=20-10", 416, 0, 0, "bytes */1000"},
      // Many or overlapping ranges never send more than the file.
      {"bytes=0-999,0-999,0-999,0-999", 206, 0, 1000, "bytes 0-999/1000"},
      {"bytes=0-9,5-14", 206, 0, 15, "bytes 0-14/1000"},
      {"bytes=5000-,10-19", 206, 10, 10, "bytes 10-19/1000"},
      // Not a byte range we read: the whole file.
      {"items=0-9", 200, 0, 1000, ""},
      {"bytes=abc", 200, 0, 1000, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    auto r = client.Get(path, {{"Range", c.range}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->get_header_value("Content-Range"), c.content_range);
    if (c.status != 416) EXPECT_EQ(r->body, bytes.substr(c.first, c.length));
    else EXPECT_TRUE(r->body.empty());
  }
  // A thousand overlapping ranges in one header: still one file's worth of bytes at most.
  std::string many = "bytes=0-999";
  for (int i = 0; i < 1000; ++i) many += ",0-999";
  auto big = client.Get(path, {{"Range", many}});
  ASSERT_TRUE(big);
  EXPECT_LE(big->body.size(), bytes.size());
}

TEST_F(ShellTest, MediaEndpointServesTheNamedFileAndOnlyOnItsOwnAddress) {
  // The path is decoded exactly once: "x%41.png" is that file, not "xA.png".
  const stdfs::path literal = app_data() / "assets/x%41.png";
  const stdfs::path decoded = app_data() / "assets/xA.png";
  write_file(literal, kPng);
  write_file(decoded, "the decoded name, not a picture");
  const std::string origin = shell_->media_origin();
  const std::string path = asset_url(literal).substr(origin.size());
  httplib::Client client(origin);
  auto r = client.Get(path);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, kPng);
  EXPECT_TRUE(image_loads(asset_url(literal)));
  EXPECT_TRUE(image_loads(custom_scheme_url(literal)));

  // Only the address the page was given: another name for it (DNS rebinding) gets nothing.
  const std::string host = origin.substr(std::string("http://").size());
  const std::string port = host.substr(host.find(':'));
  struct Case {
    std::optional<std::string> host;  // nothing: no Host line
    bool served;
  };
  for (const Case& c : {Case{host, true}, Case{"evil.example" + port, false}, Case{"localhost" + port, false},
                        Case{"127.0.0.1", false}, Case{"127.0.0.1:1", false}, Case{std::nullopt, false}}) {
    SCOPED_TRACE(c.host.value_or("(none)"));
    std::string request = "GET " + path + " HTTP/1.1\r\n";
    if (c.host) request += "Host: " + *c.host + "\r\n";
    request += "Connection: close\r\n\r\n";
    std::string answer = raw_exchange(origin, request);
    ASSERT_FALSE(answer.empty());
    EXPECT_EQ(answer.starts_with("HTTP/1.1 200"), c.served) << answer.substr(0, answer.find("\r\n"));
    EXPECT_EQ(answer.find("IHDR") != std::string::npos, c.served);
  }
}

TEST_F(ShellTest, MediaEndpointIsNotHeldUpByIdleConnections) {
  const stdfs::path file = app_data() / "assets/quick.bin";
  write_file(file, "quick");
  const std::string origin = shell_->media_origin();
  const std::string path = asset_url(file).substr(origin.size());
  // More connections than the endpoint serves at once, and than it lets wait for a first head:
  // ones that send nothing, half a request, or a whole one without the token, and then wait.
  struct Kind {
    const char* name;
    std::string sent;
    int count;
  };
  const std::string host = "Host: " + origin.substr(std::string("http://").size()) + "\r\n";
  const Kind kinds[] = {{"silent", "", 400},
                        {"half a head", "GET " + path + " HTTP/1.1\r\n" + host, 150},
                        {"no token", "GET /not-the-token/x HTTP/1.1\r\n" + host + "\r\n", 50}};
  std::vector<int> idle;
  for (const Kind& k : kinds) {
    for (int i = 0; i < k.count; ++i) {
      int fd = connect_to(origin);
      ASSERT_GE(fd, 0) << k.name << " " << i;
      if (!k.sent.empty()) (void)!::send(fd, k.sent.data(), k.sent.size(), MSG_NOSIGNAL);
      idle.push_back(fd);
    }
  }
  // A request without the token is answered and its connection closed, so it holds no place.
  const int last_refused = idle.back();
  timeval tv{20, 0};
  setsockopt(last_refused, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string refused;
  char buf[4096];
  for (ssize_t n; (n = ::recv(last_refused, buf, sizeof buf, 0)) > 0;) refused.append(buf, static_cast<std::size_t>(n));
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 403")) << refused;
  EXPECT_NE(refused.find("Connection: close"), std::string::npos) << refused;

  // The page's requests are served while all of them wait, one after another, each on a
  // connection of its own. The bound is generous for a loaded machine; it is below the
  // idle connections' own time-outs, so none of them had to end first.
  for (int i = 0; i < 5; ++i) {
    auto start = std::chrono::steady_clock::now();
    httplib::Client client(origin);
    client.set_connection_timeout(10, 0);
    client.set_read_timeout(30, 0);
    auto r = client.Get(path);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(r) << "request " << i << ": " << httplib::to_string(r.error());
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "quick");
    EXPECT_LT(took, 8s) << "request " << i;
  }
  for (int fd : idle) ::close(fd);
}

TEST_F(ShellTest, PlayersPlayLocalVideos) {
  const stdfs::path source = stdfs::path(KS_CORPUS_DIR) / "video/slowmo_h264_noaudio_1280x720_0.5s.mp4";
  if (!stdfs::exists(source)) GTEST_SKIP() << "no corpus";
  const stdfs::path video = app_data() / "assets/slowmo.mp4";
  stdfs::copy_file(source, video, stdfs::copy_options::overwrite_existing);
  json r = page("return await new Promise((done) => { const v = document.createElement('video');"
                " v.muted = true; const size = () => { if (v.videoWidth > 0) done({w: v.videoWidth, h: v.videoHeight}); };"
                " for (const e of ['loadeddata', 'resize', 'canplay']) v.addEventListener(e, size);"
                " v.onerror = () => done({error: v.error && v.error.code});"
                " setTimeout(() => done({timeout: v.readyState}), 10000);"
                " v.src = window.__KESTREL__.convertFileSrc(" + json(video.string()).dump() + ");"
                " document.body.appendChild(v); });");
  EXPECT_EQ(r, json({{"h", 720}, {"w", 1280}}));
}

TEST_F(ShellTest, DialogChoicesWidenTheScopes) {
  const stdfs::path picked = g_home / "picked";
  write_file(picked / "a.mp4", "x");
  write_file(picked / "deeper/b.png", kPng);
  stdfs::create_directories(picked / "deeper/more");
  stdfs::create_directories(picked / "sub");
  const stdfs::path other = g_home / "not-picked";
  write_file(other / "c.mp4", "x");

  auto list = [](const stdfs::path& dir) { return invoke("plugin:fs|read_dir", {{"path", dir.string()}}); };
  EXPECT_TRUE(list(picked).contains("err"));
  EXPECT_TRUE(list(app_data()).contains("ok"));  // the data folder is in the scope from the start

  std::string title;
  json r = dialog("plugin:dialog|open", {{"directory", true}, {"multiple", false}, {"title", "Pick a folder"}},
                  [&](GtkFileChooser* c) {
                    // The chooser changes folder asynchronously: answer once it is there.
                    gtk_file_chooser_set_current_folder(c, picked.c_str());
                    shell_->pump(5s, [&] {
                      std::unique_ptr<char, decltype(&g_free)> now(gtk_file_chooser_get_filename(c), g_free);
                      return now && picked == now.get();
                    });
                  }, true, &title);
  EXPECT_EQ(title, "Pick a folder");
  ASSERT_EQ(r, json({{"ok", picked.string()}}));

  json entries = list(picked);
  ASSERT_TRUE(entries.contains("ok")) << entries.dump();
  std::map<std::string, json> by_name;
  for (auto& e : entries["ok"]) by_name[e["name"]] = e;
  ASSERT_EQ(by_name.size(), 3u) << entries.dump();
  EXPECT_EQ(by_name["a.mp4"], json({{"name", "a.mp4"}, {"isDirectory", false}, {"isFile", true}, {"isSymlink", false}}));
  EXPECT_EQ(by_name["sub"]["isDirectory"], true);
  // The folder and its direct entries; not a sibling folder, nor what lies deeper.
  json refused = list(other);
  ASSERT_TRUE(refused.contains("err"));
  EXPECT_NE(refused["err"].get<std::string>().find("forbidden path"), std::string::npos);
  EXPECT_TRUE(list(picked / "deeper").contains("ok"));
  EXPECT_TRUE(list(picked / "deeper/more").contains("err"));
  // The local file protocol takes the chosen folder with everything below it.
  EXPECT_TRUE(image_loads(asset_url(picked / "deeper/b.png")));

  // A cancelled dialog answers null and widens nothing.
  r = dialog("plugin:dialog|open", {{"title", "Pick a file"}}, [](GtkFileChooser*) {}, false);
  EXPECT_EQ(r, json({{"ok", nullptr}}));
  EXPECT_TRUE(list(other).contains("err"));

  // A file chosen in the save dialog becomes reachable as that file alone.
  const stdfs::path target = g_home / "saved/out.png";
  stdfs::create_directories(target.parent_path());
  write_file(target.parent_path() / "neighbour.png", kPng);
  r = dialog("plugin:dialog|save", {{"title", "Save video"}, {"defaultPath", target.string()}},
             [](GtkFileChooser*) {}, true, &title);
  EXPECT_EQ(title, "Save video");
  ASSERT_EQ(r, json({{"ok", target.string()}}));  // the default path is offered as the choice
  write_file(target, kPng);
  EXPECT_TRUE(image_loads(asset_url(target)));
  EXPECT_FALSE(image_loads(asset_url(target.parent_path() / "neighbour.png")));
}

TEST_F(ShellTest, MalformedPlatformArgumentsAnswerAnError) {
  const json cases[] = {
      {{"cmd", "plugin:dialog|open"}, {"args", {{"options", {{"filters", {{{"name", 5}, {"extensions", {"mp4"}}}}}}}}}},
      {{"cmd", "plugin:dialog|open"}, {"args", {{"options", {{"filters", {{{"name", "Videos"}, {"extensions", {1}}}}}}}}}},
      {{"cmd", "plugin:dialog|save"}, {"args", {{"options", {{"filters", "mp4"}}}}}},
      {{"cmd", "plugin:dialog|open"}, {"args", {{"options", 7}}}},
      {{"cmd", "plugin:event|listen"}, {"args", {{"event", "E"}, {"handler", 1}, {"target", {{"kind", 5}}}}}},
      {{"cmd", "plugin:event|emit_to"}, {"args", {{"event", "E"}, {"target", {{"kind", "AnyLabel"}, {"label", 2}}}}}},
      {{"cmd", "plugin:event|emit_to"}, {"args", {{"event", "E"}, {"target", "main"}}}},
      {{"cmd", "plugin:fs|read_dir"}, {"args", {{"path", 3}}}},
  };
  for (const auto& c : cases) {
    json r = invoke(c["cmd"], c["args"]);
    ASSERT_TRUE(r.contains("err") && r["err"].is_string()) << c.dump() << " -> " << r.dump();
    EXPECT_NE(r["err"].get<std::string>().find("invalid args"), std::string::npos) << r.dump();
  }
  // No dialog was left open by a refused call, and the shell serves on.
  shell_->pump(300ms, nullptr);
  GList* tops = gtk_window_list_toplevels();
  for (GList* t = tops; t; t = t->next)
    EXPECT_FALSE(GTK_IS_FILE_CHOOSER_DIALOG(t->data) && gtk_widget_get_visible(GTK_WIDGET(t->data)));
  g_list_free(tops);
  EXPECT_EQ(invoke("plugin:os|platform")["ok"], "linux");
}

TEST_F(ShellTest, NamesThatAreNotUtf8NeverEndTheProgram) {
  // Latin-1 "café": valid as a file name, not as UTF-8 text.
  const std::string latin1 = "caf\xe9";
  const stdfs::path folder = app_data() / "mixed";
  write_file(folder / (latin1 + ".mp4"), "x");
  write_file(folder / "plain.mp4", "x");
  stdfs::create_directories(folder / (latin1 + "-folder"));

  // A listing leaves the name out and lists the rest.
  json r = invoke("plugin:fs|read_dir", {{"path", folder.string()}});
  ASSERT_TRUE(r.contains("ok")) << r.dump();
  ASSERT_EQ(r["ok"].size(), 1u) << r.dump();
  EXPECT_EQ(r["ok"][0]["name"], "plain.mp4");

  // A drop reports the other paths.
  page("window.oddDrops = []; const k = window.__KESTREL__;"
       " await k.invoke('plugin:event|listen', {event: 'WindowDragDrop', target: {kind: 'Any'},"
       "   handler: k.transformCallback((e) => window.oddDrops.push(e.payload.paths))}); return 1;");
  shell_->simulate_drop({(folder / (latin1 + ".mp4")).string(), (folder / "plain.mp4").string()});
  shell_->pump(2s, [&] { return page("return window.oddDrops.length;") == 1; });
  EXPECT_EQ(page("return window.oddDrops;"), json::array({json::array({(folder / "plain.mp4").string()})}));

  // A dialog answer with such a name is refused with a reason.
  const stdfs::path odd = folder / (latin1 + ".mp4");
  r = dialog("plugin:dialog|open", {{"title", "Pick"}},
             [&](GtkFileChooser* c) {
               gtk_file_chooser_set_filename(c, odd.c_str());
               shell_->pump(5s, [&] {
                 std::unique_ptr<char, decltype(&g_free)> now(gtk_file_chooser_get_filename(c), g_free);
                 return now && odd == now.get();
               });
             }, true);
  ASSERT_TRUE(r.contains("err")) << r.dump();
  EXPECT_NE(r["err"].get<std::string>().find("not valid UTF-8"), std::string::npos) << r.dump();

  // A platform command whose answer holds such a name (a relative path resolved against a
  // working folder with one) fails alone.
  const stdfs::path before = stdfs::current_path();
  stdfs::current_path(folder / (latin1 + "-folder"));
  r = invoke("plugin:path|resolve", {{"paths", {"x.mp4"}}});
  stdfs::current_path(before);
  EXPECT_TRUE(r.contains("err")) << r.dump();
  EXPECT_EQ(invoke("plugin:os|platform")["ok"], "linux");
}

TEST_F(ShellTest, OnlyThePagesTopFrameReachesTheBridge) {
  // A frame of the page's own origin finds no handler of its own to post calls to, and the
  // page's scripts see none either: calls go through window.__KESTREL__ alone.
  json r = page(
      "const f = document.createElement('iframe'); document.body.appendChild(f);"
      " const reach = async (w) => { const h = w.webkit && w.webkit.messageHandlers && w.webkit.messageHandlers.kestrel;"
      "   if (!h) return null;"
      "   try { return String(await h.postMessage(JSON.stringify({cmd: 'plugin:app|version', args: '{}'}))); }"
      "   catch (e) { return 'threw'; } };"
      " const answers = {frame: await reach(f.contentWindow), top: await reach(window),"
      "   frameBridge: typeof f.contentWindow.__KESTREL__};"
      " f.remove(); return answers;");
  EXPECT_EQ(r, json({{"frame", nullptr}, {"top", nullptr}, {"frameBridge", "undefined"}}));
  EXPECT_EQ(invoke("plugin:app|version")["ok"], shell::package_info().version);
}

// The value a call arrives with lives in WebKit's shared script context, which WebKit drops when
// the page has been quiet for a while and makes anew for the next message. A call still being
// worked on (here an open dialog) must hold no reference to that context, so that WebKit alone
// decides when it goes; its reply is still made and reaches the page.
TEST_F(ShellTest, PendingCallsHoldNothingOfWebKitsScriptContext) {
  WebKitWebView* view = nullptr;
  std::function<void(GtkWidget*)> find = [&](GtkWidget* w) {
    if (WEBKIT_IS_WEB_VIEW(w)) view = WEBKIT_WEB_VIEW(w);
    else if (GTK_IS_CONTAINER(w))
      gtk_container_forall(GTK_CONTAINER(w), [](GtkWidget* c, gpointer f) { (*static_cast<decltype(find)*>(f))(c); }, &find);
  };
  GList* tops = gtk_window_list_toplevels();
  for (GList* t = tops; t; t = t->next) find(GTK_WIDGET(t->data));
  g_list_free(tops);
  ASSERT_NE(view, nullptr);

  // Each message's context, seen as the message arrives.
  std::vector<JSCContext*> seen;
  guint signal = g_signal_lookup("script-message-with-reply-received", WEBKIT_TYPE_USER_CONTENT_MANAGER);
  gulong hook = g_signal_add_emission_hook(
      signal, g_quark_from_static_string("kestrel"),
      [](GSignalInvocationHint*, guint, const GValue* params, gpointer data) -> gboolean {
        auto* value = JSC_VALUE(g_value_get_object(&params[1]));
        static_cast<std::vector<JSCContext*>*>(data)->push_back(JSC_CONTEXT(g_object_ref(jsc_value_get_context(value))));
        return TRUE;
      },
      &seen, nullptr);
  ASSERT_NE(hook, 0u);
  auto refs = [](JSCContext* js) { return g_atomic_int_get(&G_OBJECT(js)->ref_count); };
  auto settle = [] {
    // Whatever the main loop has queued (replies, releases) runs first.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  };

  int while_open = -1;
  JSCContext* js = nullptr;
  std::string title;
  json r = dialog("plugin:dialog|open", {{"title", "Held call"}}, [&](GtkFileChooser*) {
    settle();
    ASSERT_FALSE(seen.empty());
    js = seen.back();
    while_open = refs(js);
  }, false, &title);
  EXPECT_EQ(title, "Held call");
  EXPECT_EQ(r, json({{"ok", nullptr}}));  // a cancel answers null
  ASSERT_NE(js, nullptr);
  settle();
  EXPECT_EQ(refs(js), while_open) << "the open call held a reference to WebKit's script context";
  g_signal_remove_emission_hook(signal, hook);
  for (auto* c : seen) g_object_unref(c);
  // Later calls are answered as before.
  EXPECT_EQ(invoke("plugin:os|platform")["ok"], "linux");
}

TEST_F(ShellTest, EmojiOfThePagesDrawAsColourGlyphs) {
  // A missing glyph draws as a grey box; the colour font draws colour.
  for (const char* emoji : {"\U0001F507", "\u26A0\uFE0F"}) {
    json coloured = page(
        "const c = document.createElement('canvas'); c.width = 64; c.height = 64;"
        " const g = c.getContext('2d'); g.font = '48px sans-serif'; g.textBaseline = 'top';"
        " g.fillStyle = '#000'; g.fillText(" + json(emoji).dump() + ", 4, 4);"
        " const d = g.getImageData(0, 0, 64, 64).data; let n = 0;"
        " for (let i = 0; i < d.length; i += 4) {"
        "   const [r, gr, b, a] = [d[i], d[i + 1], d[i + 2], d[i + 3]];"
        "   if (a > 128 && Math.max(r, gr, b) - Math.min(r, gr, b) > 60) n++; }"
        " return n;");
    ASSERT_TRUE(coloured.is_number()) << coloured;
    EXPECT_GT(coloured.get<int>(), 20) << emoji;
  }
}

TEST_F(ShellTest, TheWindowOnlyShowsTheAppsOwnPage) {
  for (const char* away : {"location.href = 'http://127.0.0.1:9/';", "location.href = 'file:///etc/passwd';",
                           "window.open('http://127.0.0.1:9/');", "location.reload();"}) {
    page(std::string(away) + " return 1;");
    shell_->pump(500ms, nullptr);
    EXPECT_EQ(shell_->page_uri(), "kestrel://localhost/") << away;
    EXPECT_EQ(page("return typeof window.__KESTREL__.invoke;"), "function") << away;
  }
}

// Without a GPU (the test's virtual display), the web process paints with WebKit's CPU painter.
TEST_F(ShellTest, WithoutAGpuThePagePaintsOnTheCpu) {
  if (!shell::gtk::software_gl([](const char* n) { return std::getenv(n); }, "/dev/dri"))
    GTEST_SKIP() << "this machine renders GL on a GPU";
  // The web process is the shell's child, or its grandchild when WebKit starts it in a sandbox.
  auto parent_of = [](const std::string& pid, std::string* name = nullptr) {
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string id, comm, state;
    long parent = 0;
    stat >> id >> comm >> state >> parent;
    if (name) *name = comm;
    return std::to_string(parent);
  };
  const std::string self = std::to_string(getpid());
  int found = 0;
  for (const auto& proc : stdfs::directory_iterator("/proc")) {
    std::string pid = proc.path().filename().string(), name;
    std::string parent = parent_of(pid, &name);
    if (name.find("WebKitWebProces") == std::string::npos) continue;
    if (parent != self && parent_of(parent) != self) continue;
    ++found;
    std::ifstream environ(proc.path() / "environ");
    std::string entry;
    bool cpu = false;
    while (std::getline(environ, entry, '\0')) cpu = cpu || entry == "WEBKIT_SKIA_ENABLE_CPU_RENDERING=1";
    EXPECT_TRUE(cpu) << "web process " << pid << " paints through the emulated GPU";
  }
  EXPECT_GT(found, 0) << "no web process found";
}

TEST_F(ShellTest, LocalStorageIsKeptOnTheDisk) {
  EXPECT_EQ(page("return location.origin;"), "kestrel://localhost");
  EXPECT_EQ(page("localStorage.setItem('ks-test', 'kept'); return localStorage.getItem('ks-test');"), "kept");
  // The front end keeps its settings and statistics there: they must reach the disk for the
  // next run.
  const stdfs::path file = g_home / ".local/share/kestrelshrink/localstorage/kestrel_localhost_0.localstorage";
  shell_->pump(10s, [&] { return stdfs::exists(file); });
  EXPECT_TRUE(stdfs::exists(file)) << file;
}

TEST_F(ShellTest, ReloadKeysDoNothing) {
  page("window.marker = 'still here'; return 1;");
  GtkWidget* top = nullptr;
  GList* tops = gtk_window_list_toplevels();
  for (GList* t = tops; t; t = t->next)
    if (const char* title = gtk_window_get_title(GTK_WINDOW(t->data)); title && std::string(title) == "Kestrelshrink")
      top = GTK_WIDGET(t->data);
  g_list_free(tops);
  ASSERT_TRUE(top);
  for (auto [key, mods] : {std::pair{GDK_KEY_F5, 0}, std::pair{GDK_KEY_r, int(GDK_CONTROL_MASK)},
                           std::pair{GDK_KEY_R, int(GDK_CONTROL_MASK | GDK_SHIFT_MASK)}}) {
    GdkEvent* e = gdk_event_new(GDK_KEY_PRESS);
    e->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(top)));
    e->key.keyval = key;
    e->key.state = mods;
    e->key.send_event = TRUE;
    gdk_event_set_device(e, gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_display_get_default())));
    gtk_main_do_event(e);
    gdk_event_free(e);
    shell_->pump(500ms, nullptr);
    EXPECT_EQ(page("return window.marker;"), "still here") << key;
  }
}

// Runs last: it closes the window that the other tests share.
TEST_F(ShellTest, ZClosingTheWindowEndsTheLoopAndTellsTheBackEnd) {
  auto window = shell_->handle().get_window("main");
  ASSERT_TRUE(window);
  int destroyed = 0;
  window->listen(shell::kWindowDestroyed, [&](const shell::Event&) { ++destroyed; });
  shell_->close();
  shell_->pump(2s, [&] { return destroyed > 0; });
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(shell_->handle().get_window("main"), nullptr);
  EXPECT_EQ(shell_->run(), 0);
  const stdfs::path state = g_home / ".config/com.kestrelshrink.app/window-state.json";
  ASSERT_TRUE(stdfs::exists(state));
  json saved = json::parse(read_file(state));
  EXPECT_EQ(saved["main"]["width"], 1280);
  EXPECT_EQ(saved["main"]["height"], 992);
}

}  // namespace

int main(int argc, char** argv) {
  // A home of its own, so that nothing of the user's is read or written.
  char tmpl[] = "/tmp/ks-gtk-test-XXXXXX";
  g_home = mkdtemp(tmpl);
  setenv("HOME", g_home.c_str(), 1);
  unsetenv("XDG_DATA_HOME");
  unsetenv("XDG_CONFIG_HOME");
  unsetenv("XDG_CACHE_HOME");
  ::testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  std::error_code ec;
  stdfs::remove_all(g_home, ec);
  std::fflush(nullptr);
  std::_Exit(rc);
}
