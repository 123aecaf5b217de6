// The compiled-in application context: the allowed-command list, the served policy and the
// embedded page table.
#include <glib.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include "config/context.h"

namespace {

namespace stdfs = std::filesystem;

// Checks the authority from the built context: the exact number of command keys, how many grants
// and which scopes some keys carry, the one scope's allow text, the file-system patterns, then a
// table of resolve cases.
TEST(AllowedCommands, GrantsOnlyTheMainWindowOfTheOwnPage) {
  auto ctx = config::build_context();
  ASSERT_TRUE(ctx) << ctx.error();
  const auto& a = ctx->authority;
  // Pins the list size, so any command added to or dropped from the list fails here.
  EXPECT_EQ(a.commands().size(), 97u);
  for (const char* key : {"plugin:dialog|open", "plugin:dialog|save", "plugin:shell|open"})
    EXPECT_EQ(a.commands().at(key).size(), 2u) << key;
  // Two grants for one command: the first has no scope, the second points at scope 3.
  const auto& read_file = a.commands().at("plugin:fs|read_file");
  ASSERT_EQ(read_file.size(), 2u);
  EXPECT_FALSE(read_file[0].scope);
  EXPECT_EQ(read_file[1].scope, 3);
  EXPECT_EQ(a.commands().at("plugin:shell|execute")[0].scope, 1);
  EXPECT_EQ(a.commands().at("plugin:fs|mkdir")[0].scope, 2);
  ASSERT_TRUE(a.scope(1));
  EXPECT_EQ(a.scope(1)->allow,
            std::vector<std::string>{R"({"args":false,"cmd":"","name":"./bin/ffmpeg","sidecar":true})"});
  EXPECT_EQ(a.fs_allow(), (std::vector<std::string>{"$APPDATA/**", "$APPDATA/**", "$APPDATA/*"}));

  // One resolve case: command key, window label, whether the call comes from a local origin, and
  // whether a grant is expected.
  struct Case {
    const char* key;
    const char* window;
    bool local;
    bool granted;
  };
  const Case cases[] = {
      {"plugin:dialog|open", "main", true, true},
      {"plugin:dialog|open", "main", false, false},  // no remote origin is granted
      {"plugin:dialog|open", "other", true, false},
      {"plugin:dialog|open", "mainx", true, false},   // the pattern is the whole label
      {"plugin:window|close", "main", true, false},   // not on the list
      {"plugin:shell|spawn", "main", true, false},
      {"plugin:fs|write_file", "main", true, false},
      {"compress_video", "main", true, false},        // own commands are not platform commands
  };
  // A grant counts as given when resolve returns a value; a refusal is any empty result.
  for (const auto& c : cases)
    EXPECT_EQ(a.resolve(c.key, c.window, c.local).has_value(), c.granted)
        << c.key << " on " << c.window << (c.local ? " (local)" : " (remote)");
}

TEST(AllowedCommands, ABrokenListFailsTheContext) {
  // Each text must fail to parse: not JSON, no commands key, an empty grant list, a grant with no
  // windows, and a grant naming scope 9, which the text never defines.
  const char* broken[] = {
      "not json",
      R"({"nothing": 1})",
      R"({"commands": {"plugin:a|b": []}})",
      R"({"commands": {"plugin:a|b": [{"windows": [], "context": "local"}]}})",
      R"({"commands": {"plugin:a|b": [{"windows": ["main"], "context": "local", "scope": 9}]}})",
  };
  for (const char* text : broken) EXPECT_FALSE(config::Authority::parse(text)) << text;
}

// serve_policy takes the security config, the script hash sources and extra sources per directive.
TEST(SecurityPolicy, ServedInOrderWithHashesOutsideStyleSrc) {
  auto ctx = config::build_context();
  ASSERT_TRUE(ctx);
  const std::string base =
      "default-src 'self'; img-src 'self' asset: http://asset.localhost asset: "
      "https://asset.localhost blob: data:; style-src 'unsafe-inline' 'self'; connect-src 'self' "
      "ipc: http://ipc.localhost ipc: https://ipc.localhost";
  EXPECT_EQ(config::serve_policy(ctx->security, {}, {}), base);
  // With hashes and no script-src configured, a new "script-src 'self'" plus the hashes is
  // appended.
  EXPECT_EQ(config::serve_policy(ctx->security, {"'sha256-AA='", "'sha256-BB='"}, {}),
            base + "; script-src 'self' 'sha256-AA=' 'sha256-BB='");
  // Extra sources join an existing directive at its end (img-src) or add a new directive after the
  // configured ones (media-src).
  EXPECT_EQ(config::serve_policy(ctx->security, {}, {{"img-src", {"http://127.0.0.1:5"}},
                                                     {"media-src", {"'self'", "http://127.0.0.1:5"}}}),
            "default-src 'self'; img-src 'self' asset: http://asset.localhost asset: "
            "https://asset.localhost blob: data: http://127.0.0.1:5; style-src 'unsafe-inline' "
            "'self'; connect-src 'self' ipc: http://ipc.localhost ipc: https://ipc.localhost; "
            "media-src 'self' http://127.0.0.1:5");
  // A configured script-src takes the hashes; an exempt directive never does.
  config::SecurityConfig s;
  s.policy = {{"script-src", {"'self'"}}, {"style-src", {"'unsafe-inline'"}}};
  s.exempt_from_hashes = {"style-src"};
  EXPECT_EQ(config::serve_policy(s, {"'sha256-AA='"}, {}),
            "script-src 'self' 'sha256-AA='; style-src 'unsafe-inline'");
  // Exempting script-src drops the hashes entirely; they are not moved to another directive.
  s.exempt_from_hashes = {"script-src"};
  EXPECT_EQ(config::serve_policy(s, {"'sha256-AA='"}, {}), "script-src 'self'; style-src 'unsafe-inline'");
}

// Builds a policy hash source, "'sha256-<base64 digest>'", of the given bytes with GLib's checksum
// and base64 helpers.
std::string sha256_source(const std::string& bytes) {
  GChecksum* sum = g_checksum_new(G_CHECKSUM_SHA256);
  g_checksum_update(sum, reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  guint8 digest[32];
  // len goes in as the buffer's capacity, 32 bytes for SHA-256, and comes back as the number of
  // bytes written.
  gsize len = sizeof digest;
  g_checksum_get_digest(sum, digest, &len);
  g_checksum_free(sum);
  gchar* b64 = g_base64_encode(digest, len);
  std::string s = std::string("'sha256-") + b64 + "'";
  g_free(b64);
  return s;
}

TEST(EmbeddedPage, EveryPathIsFoundAndDecompressed) {
  auto paths = config::page_paths();
  ASSERT_FALSE(paths.empty());
  std::set<std::string> hashes;
  // Each listed path must be found, its MIME type must follow its extension, and every script's
  // hash is collected.
  for (auto path : paths) {
    auto f = config::page_file(path);
    ASSERT_TRUE(f) << path;
    if (path.ends_with(".js")) {
      EXPECT_EQ(f->mime, "text/javascript");
      hashes.insert(sha256_source(f->bytes));
    }
    if (path.ends_with(".html")) {
      EXPECT_EQ(f->mime, "text/html");
    }
    if (path.ends_with(".css")) {
      EXPECT_EQ(f->mime, "text/css");
    }
  }
  ASSERT_TRUE(config::page_file("/index.html"));
  EXPECT_NE(config::page_file("/index.html")->bytes.find("<html"), std::string::npos);
  // Compared as sets: identical scripts give the same hash more than once, and the order is not
  // fixed.
  EXPECT_EQ(std::set<std::string>(config::script_hashes().begin(), config::script_hashes().end()), hashes);
  // Misses: empty, the root, no leading slash, a near-miss name, a parent step, and a directory.
  for (const char* missing : {"", "/", "index.html", "/index.htm", "/../index.html", "/assets/"})
    EXPECT_FALSE(config::page_file(missing)) << missing;
}

TEST(EmbeddedPage, GeneratorSharesIdenticalFilesAndHashesEveryPath) {
  // The process id in the name keeps parallel runs apart.
  stdfs::path dir = stdfs::temp_directory_path() / ("ks-embed-" + std::to_string(getpid()));
  stdfs::create_directories(dir / "page/assets");
  std::ofstream(dir / "page/assets/one.js") << "export default 1;\n";
  std::ofstream(dir / "page/assets/two.js") << "export default 1;\n";
  std::ofstream(dir / "page/index.html") << "<html></html>";
  for (int i = 0; i < 40; ++i) std::ofstream(dir / "page/assets" / ("f" + std::to_string(i) + ".txt")) << i;
  std::string cmd = std::string(KS_EMBEDGEN) + " " + (dir / "page").string() + " " +
                    (dir / "out.cpp").string() + " " + (dir / "out.bin").string();
  // std::system returns 0 only when the shell ran the generator and it exited with 0.
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream in(dir / "out.cpp");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  std::smatch m;
  // Reads the two numbers after a path in the generated table: a row beginning {"/assets/one.js",
  // 120, 18, gives "120/18"; a path with no row gives "none".
  auto offset_of = [&](const std::string& path) {
    std::regex re("\\{\"" + path + "\", ([0-9]+), ([0-9]+),");
    return std::regex_search(text, m, re) ? m[1].str() + "/" + m[2].str() : std::string("none");
  };
  EXPECT_NE(offset_of("/assets/one.js"), "none");
  // Equal numbers for the two identical scripts mean their bytes are stored once and shared.
  EXPECT_EQ(offset_of("/assets/one.js"), offset_of("/assets/two.js"));
  EXPECT_NE(offset_of("/assets/one.js"), offset_of("/index.html"));
  // The two identical scripts give one hash source twice.
  std::regex hashes("'sha256-([A-Za-z0-9+/=]+)'");
  std::vector<std::string> found;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), hashes); it != std::sregex_iterator(); ++it)
    found.push_back((*it)[1]);
  // Exactly one hash per script path, none for the HTML or text files; the two match because the
  // contents match.
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0], found[1]);
  stdfs::remove_all(dir);
}

}  // namespace
