/*
 * Runs the test host binary as a child process with a fresh home folder, reads the port it reports
 * on its first stdout line, and then drives it over HTTP with a token made for each run. Each test
 * posts JSON to /ipc/ followed by the percent-encoded command name and checks the status and the
 * JSON answer: 200 with the result, 400 with an error text, 404 for an unknown command, and 403
 * without the token. Requests can only start once SetUp has read the listening line, because the
 * port and client exist only from then on; TearDown kills the host.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <signal.h>

#include "platform/runtime/child.h"
#include "platform/runtime/random_id.h"
#include "test_support.h"

namespace {

using namespace testing_support;
using nlohmann::json;

// The test host as a separate process with its own data folder.
class TestHost : public ::testing::Test {
 protected:
  // An ASSERT failure here returns from SetUp, and gtest then skips the test body, so each test
  // can rely on a live host and client.
  void SetUp() override {
    // A new token for each run; every request must carry it, either in the token header as post()
    // sends it or in the query as the asset test does.
    token = rt::random_id(21);
    // HOME points at the temporary folder and XDG_DATA_HOME is set empty, so the host's data
    // folder lands under home/.local/share, where the tests read and write directly. Port 0 lets
    // the host pick a free port, and exec makes the shell become the host, so killing the child
    // stops the host itself.
    std::string script = "HOME='" + home.path().string() + "' XDG_DATA_HOME= exec '" KS_BINARY_DIR
                         "/bin/kestrelshrink-testhost' --port 0 --token '" + token + "'";
    // The result is tested like an expected value: it is false on failure, with the reason in
    // error().
    auto spawned = rt::Child::spawn({"sh", {"-c", script}, true, true, false});
    ASSERT_TRUE(spawned) << spawned.error();
    host = *spawned;
    // The host's stdout pipe stays open in `out` for the life of the fixture.
    out = host->take_stdout();
    // The line is read one byte at a time up to the first line feed, so nothing after the
    // listening line is consumed. End of file or a read error also ends the loop, and the partial
    // line then fails the next assertion.
    std::string line;
    char c;
    while (::read(out.get(), &c, 1) == 1 && c != '\n') line += c;
    ASSERT_TRUE(line.starts_with("listening http://127.0.0.1:")) << line;
    port = std::stoi(line.substr(line.rfind(':') + 1));
    client = std::make_unique<httplib::Client>("127.0.0.1", port);
    // A sixty-second limit makes a command that never answers fail its request instead of blocking
    // the test.
    client->set_read_timeout(60);
  }
  void TearDown() override {
    // host is still null if SetUp failed before the spawn succeeded, so it is checked before the
    // kill.
    if (host) (void)host->kill();
  }
  // with_token false leaves the header out, which is how the 403 checks are made. The raw result
  // is returned so that callers can assert that the connection succeeded.
  httplib::Result post(const std::string& path, const std::string& body, bool with_token = true) {
    httplib::Headers h;
    if (with_token) h.emplace("X-Kestrel-Token", token);
    return client->Post(path, h, body, "application/json");
  }

  // Declared first, so it is destroyed after the client and host, and the home folder is removed
  // last.
  TempDir home;
  std::string token;
  std::shared_ptr<rt::Child> host;
  rt::UniqueFd out;
  int port = 0;
  std::unique_ptr<httplib::Client> client;
};

// Drives the file commands end to end: metadata of a corpus JPEG, a move out of the assets folder,
// a failing delete, a wrongly cased command, missing tokens, a non-JSON body, and a dialog answer
// that feeds the folder listing.
TEST_F(TestHost, DrivesTheFileCommandsOverHttp) {
  auto assets = home / ".local/share/com.kestrelshrink.app/assets";
  // The assets folder is expected to exist before any request has been made.
  EXPECT_TRUE(stdfs::is_directory(assets));

  auto r = post("/ipc/get_file_metadata", json{{"filePath", corpus("jpeg/nikon-p6000_exif-gps_640x480.jpg").string()}}.dump());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(json::parse(r->body)["mimeType"], "image/jpeg");

  write_file(assets / "out.mp4", "video");
  stdfs::create_directory(home / "saved");
  r = post("/ipc/move_file", json{{"from", (assets / "out.mp4").string()}, {"to", (home / "saved/clip.mp4").string()}}.dump());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "null");
  EXPECT_EQ(read_file(home / "saved/clip.mp4"), "video");

  // Deleting a path that does not exist answers 400, with the OS error text as a JSON string.
  r = post("/ipc/delete_file", json{{"path", (home / "missing").string()}}.dump());
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(json::parse(r->body), "No such file or directory (os error 2)");

  // Command names are case sensitive: the capital M makes this an unknown command, answered 404
  // with a text that names it.
  r = post("/ipc/Move_file", "{}");
  EXPECT_EQ(r->status, 404);
  EXPECT_NE(json::parse(r->body).get<std::string>().find("Move_file"), std::string::npos);

  // Without the token, both the IPC routes and the event stream answer 403.
  r = post("/ipc/get_file_metadata", "{}", false);
  EXPECT_EQ(r->status, 403);
  r = client->Get("/events");
  EXPECT_EQ(r->status, 403);

  // A raw body fails the JSON arguments.
  httplib::Headers h{{"X-Kestrel-Token", token}};
  r = client->Post("/ipc/get_file_metadata", h, "abc", "application/octet-stream");
  EXPECT_EQ(r->status, 400);

  // The open dialog answers what the test queued, then null; a chosen folder becomes listable.
  post("/test/dialog", json((home / "saved").string()).dump());
  // The queued folder answers only the first open; the second open, just below, gets null.
  r = post("/ipc/plugin%3Adialog%7Copen", R"({"options":{"directory":true}})");
  EXPECT_EQ(json::parse(r->body), (home / "saved").string());
  r = post("/ipc/plugin%3Adialog%7Copen", "{}");
  EXPECT_EQ(r->body, "null");
  r = post("/ipc/plugin%3Afs%7Cread_dir", json{{"path", (home / "saved").string()}}.dump());
  ASSERT_EQ(r->status, 200);
  EXPECT_EQ(json::parse(r->body)[0]["name"], "clip.mp4");
  // read_dir accepts the folder the dialog returned but refuses /etc with 400.
  r = post("/ipc/plugin%3Afs%7Cread_dir", json{{"path", "/etc"}}.dump());
  EXPECT_EQ(r->status, 400);
}

// The host runs the platform commands as the program's window runs them: the same allowed-command
// list, the same answers.
TEST_F(TestHost, PlatformCommandsAnswerAsTheWindowDoes) {
  // One command's expected status and answer, sent with the arguments in `args`.
  struct Case {
    const char* command;
    json args;
    int status;
    json answer;  // the whole answer, or for an error a part of its text
  };
  const Case cases[] = {
      {"plugin:window|close", json::object(), 400, "not allowed on window \"main\""},
      {"plugin:shell|spawn", json::object(), 400, "not allowed"},
      {"plugin:fs|write_file", {{"path", "/tmp/x"}}, 400, "not allowed"},
      {"plugin:menu|new", json::object(), 400, "not supported"},  // listed, not built
      {"plugin:app|version", json::object(), 200, "1.0.0"},
      {"plugin:app|identifier", json::object(), 200, "com.kestrelshrink.app"},
      {"plugin:app|name", json::object(), 200, "Kestrelshrink"},
      {"plugin:os|platform", json::object(), 200, "linux"},
      {"plugin:path|join", {{"paths", {"/a/b", "../c", "d.mp4"}}}, 200, "/a/c/d.mp4"},
      {"plugin:path|extname", {{"path", "/x/movie.final.MKV"}}, 200, "MKV"},
      {"plugin:path|basename", {{"path", "/"}}, 400, "no last component"},
      {"plugin:fs|read_dir", {{"path", 3}}, 400, "invalid args `path`"},
      {"plugin:dialog|open", {{"options", 7}}, 400, "invalid args `options`"},
      {"plugin:dialog|save", {{"options", {{"filters", "mp4"}}}}, 400, "invalid args `options.filters`"},
      {"plugin:event|emit_to", {{"event", "E"}, {"target", "main"}}, 400, "invalid args `target`"},
  };
  for (const auto& c : cases) {
    // encode_query_param gives the same percent-encoded form as the literal paths in the first
    // test.
    auto r = post(std::string("/ipc/") + httplib::detail::encode_query_param(c.command), c.args.dump());
    ASSERT_TRUE(r) << c.command;
    EXPECT_EQ(r->status, c.status) << c.command << ": " << r->body;
    // With exceptions turned off, a body that is not JSON parses to a discarded value, which then
    // fails the is_string assertion instead of throwing.
    json answer = json::parse(r->body, nullptr, false);
    if (c.status == 200) {
      EXPECT_EQ(answer, c.answer) << c.command;
    } else {
      ASSERT_TRUE(answer.is_string()) << c.command << ": " << r->body;
      // Errors are matched by substring, so each case names only the telling part of its message.
      EXPECT_NE(answer.get<std::string>().find(c.answer.get<std::string>()), std::string::npos)
          << c.command << ": " << r->body;
    }
  }
}

TEST_F(TestHost, FolderListingsLeaveOutNamesThatAreNotUtf8) {
  // Latin-1 "café": valid as a file name, not as UTF-8 text, so JSON cannot carry it.
  const std::string latin1 = "caf\xe9";
  // The folder is placed under the host's data folder, which read_dir accepts, unlike /etc above.
  const auto folder = home / ".local/share/com.kestrelshrink.app/mixed";
  stdfs::create_directories(folder / (latin1 + "-folder"));
  write_file(folder / (latin1 + ".mp4"), "x");
  write_file(folder / "plain.mp4", "x");
  auto r = post("/ipc/plugin%3Afs%7Cread_dir", json{{"path", folder.string()}}.dump());
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  // Both Latin-1 entries, the folder and the file, are left out; only plain.mp4 remains, with its
  // three type flags.
  EXPECT_EQ(json::parse(r->body),
            json::array({{{"name", "plain.mp4"}, {"isDirectory", false}, {"isFile", true}, {"isSymlink", false}}}));
}

// GET /asset takes the token and the path in the query string instead of a header.
TEST_F(TestHost, AssetsOutsideTheScopeAreRefused) {
  auto assets = home / ".local/share/com.kestrelshrink.app/assets";
  write_file(assets / "pic.png", "png bytes");
  auto inside = client->Get("/asset?token=" + token + "&path=" + httplib::detail::encode_query_param((assets / "pic.png").string()));
  ASSERT_TRUE(inside);
  EXPECT_EQ(inside->status, 200);
  EXPECT_EQ(inside->body, "png bytes");
  // A Range of bytes=4- skips the first four bytes of "png bytes" and answers 206 with "bytes".
  auto ranged = client->Get("/asset?token=" + token + "&path=" + httplib::detail::encode_query_param((assets / "pic.png").string()),
                            httplib::Headers{{"Range", "bytes=4-"}});
  EXPECT_EQ(ranged->status, 206);
  EXPECT_EQ(ranged->body, "bytes");
  write_file(home / "secret.txt", "secret");
  // Four ".." steps climb from the assets folder to the home folder. The file there exists, yet it
  // lies outside the assets folder, so the answer is 403 rather than 404.
  auto escape = client->Get("/asset?token=" + token + "&path=" + httplib::detail::encode_query_param((assets / ".." / ".." / ".." / ".." / "secret.txt").string()));
  EXPECT_EQ(escape->status, 403);
}

}  // namespace
