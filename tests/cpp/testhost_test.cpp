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
  void SetUp() override {
    token = rt::random_id(21);
    std::string script = "HOME='" + home.path().string() + "' XDG_DATA_HOME= exec '" KS_BINARY_DIR
                         "/bin/kestrelshrink-testhost' --port 0 --token '" + token + "'";
    auto spawned = rt::Child::spawn({"sh", {"-c", script}, true, true, false});
    ASSERT_TRUE(spawned) << spawned.error();
    host = *spawned;
    out = host->take_stdout();
    std::string line;
    char c;
    while (::read(out.get(), &c, 1) == 1 && c != '\n') line += c;
    ASSERT_TRUE(line.starts_with("listening http://127.0.0.1:")) << line;
    port = std::stoi(line.substr(line.rfind(':') + 1));
    client = std::make_unique<httplib::Client>("127.0.0.1", port);
    client->set_read_timeout(60);
  }
  void TearDown() override {
    if (host) (void)host->kill();
  }
  httplib::Result post(const std::string& path, const std::string& body, bool with_token = true) {
    httplib::Headers h;
    if (with_token) h.emplace("X-Kestrel-Token", token);
    return client->Post(path, h, body, "application/json");
  }

  TempDir home;
  std::string token;
  std::shared_ptr<rt::Child> host;
  rt::UniqueFd out;
  int port = 0;
  std::unique_ptr<httplib::Client> client;
};

TEST_F(TestHost, DrivesTheFileCommandsOverHttp) {
  auto assets = home / ".local/share/com.kestrelshrink.app/assets";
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

  r = post("/ipc/delete_file", json{{"path", (home / "missing").string()}}.dump());
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(json::parse(r->body), "No such file or directory (os error 2)");

  r = post("/ipc/Move_file", "{}");
  EXPECT_EQ(r->status, 404);
  EXPECT_NE(json::parse(r->body).get<std::string>().find("Move_file"), std::string::npos);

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
  r = post("/ipc/plugin%3Adialog%7Copen", R"({"options":{"directory":true}})");
  EXPECT_EQ(json::parse(r->body), (home / "saved").string());
  r = post("/ipc/plugin%3Adialog%7Copen", "{}");
  EXPECT_EQ(r->body, "null");
  r = post("/ipc/plugin%3Afs%7Cread_dir", json{{"path", (home / "saved").string()}}.dump());
  ASSERT_EQ(r->status, 200);
  EXPECT_EQ(json::parse(r->body)[0]["name"], "clip.mp4");
  r = post("/ipc/plugin%3Afs%7Cread_dir", json{{"path", "/etc"}}.dump());
  EXPECT_EQ(r->status, 400);
}

TEST_F(TestHost, AssetsOutsideTheScopeAreRefused) {
  auto assets = home / ".local/share/com.kestrelshrink.app/assets";
  write_file(assets / "pic.png", "png bytes");
  auto inside = client->Get("/asset?token=" + token + "&path=" + httplib::detail::encode_query_param((assets / "pic.png").string()));
  ASSERT_TRUE(inside);
  EXPECT_EQ(inside->status, 200);
  EXPECT_EQ(inside->body, "png bytes");
  auto ranged = client->Get("/asset?token=" + token + "&path=" + httplib::detail::encode_query_param((assets / "pic.png").string()),
                            httplib::Headers{{"Range", "bytes=4-"}});
  EXPECT_EQ(ranged->status, 206);
  EXPECT_EQ(ranged->body, "bytes");
  write_file(home / "secret.txt", "secret");
  auto escape = client->Get("/asset?token=" + token + "&path=" + httplib::detail::encode_query_param((assets / ".." / ".." / ".." / ".." / "secret.txt").string()));
  EXPECT_EQ(escape->status, 403);
}

}  // namespace
