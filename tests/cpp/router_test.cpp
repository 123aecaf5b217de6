/*
 * Tests how the router decodes command arguments, using `call` on a headless app and checking
 * whether the reply is an argument error that names the key and the command. The parameterised
 * cases vary one `compress_video` key at a time and cover its range and type rules. The other
 * tests cover image quality, which failing argument is reported first, exact command-name
 * matching, bodies that are not JSON objects, and the reply text of a handler's own error.
 */
#include <gtest/gtest.h>

#include "test_support.h"

namespace {

using namespace testing_support;
using nlohmann::json;

class Router : public ::testing::Test {
 protected:
  // Each test gets a fresh headless app and talks to it only through this handle.
  shell::AppHandle app = shell::HeadlessApp::create()->handle();
};

// An argument error names the key and the command; the handler's own answers never start so.
bool is_argument_error(const Answer& a, const std::string& key, const std::string& command) {
  // An ok reply is never an argument error, so it returns before the body is parsed as the JSON
  // string that a failure carries.
  if (a.reply.ok) return false;
  auto text = json::parse(a.reply.json).get<std::string>();
  return text.starts_with("invalid args `" + key + "` for command `" + command + "`");
}

// The nonexistent path and bogus extension make even a fully accepted argument set fail inside the
// handler, with text that does not start with "invalid args", so acceptance and rejection stay
// distinguishable.
const char* kVideoBase = R"({"videoPath":"/nonexistent.mp4","convertToExtension":"bogus","shouldMuteVideo":false})";

json video_args(const char* key, json value) {
  json args = json::parse(kVideoBase);
  // Quality is set first because a missing quality is itself refused; a case on another key would
  // otherwise fail on quality instead.
  args["quality"] = 50;
  // A discarded value stands for "absent": video_args("quality", discarded) erases the quality set
  // just above.
  if (value.is_discarded()) args.erase(key);
  else args[key] = value;
  return args;
}

struct ArgCase {
  const char* key;
  const char* value;  // JSON text; "absent" removes the key
  bool accepted;
};

class VideoArgs : public Router, public ::testing::WithParamInterface<ArgCase> {};

TEST_P(VideoArgs, DecodeByKind) {
  auto c = GetParam();
  // The text "absent" becomes a discarded value, which video_args turns into a removed key.
  json value = std::string(c.value) == "absent" ? json(json::value_t::discarded) : json::parse(c.value);
  auto a = call(app, "compress_video", video_args(c.key, value));
  ASSERT_TRUE(a.handled);
  EXPECT_EQ(is_argument_error(a, c.key, "compress_video"), !c.accepted) << c.key << "=" << c.value
                                                                        << " -> " << a.reply.json;
}

// Quality takes only integers from 0 to 65535, so 65536, -1, 50.0, 5e1, "50" and null are refused.
// Dimensions may be null, absent, or exactly two integers from 0 to 4294967295. Each test name is
// the key plus the case index, for example quality_0.
INSTANTIATE_TEST_SUITE_P(
    Cases, VideoArgs,
    ::testing::Values(
        ArgCase{"quality", "65535", true}, ArgCase{"quality", "0", true},
        ArgCase{"quality", "65536", false}, ArgCase{"quality", "-1", false},
        ArgCase{"quality", "50.5", false}, ArgCase{"quality", "50.0", false},
        ArgCase{"quality", "5e1", false}, ArgCase{"quality", R"("50")", false},
        ArgCase{"quality", "null", false}, ArgCase{"quality", "absent", false},
        ArgCase{"dimensions", "[1920,1080]", true}, ArgCase{"dimensions", "null", true},
        ArgCase{"dimensions", "absent", true}, ArgCase{"dimensions", "[4294967295,0]", true},
        ArgCase{"dimensions", "[1920]", false}, ArgCase{"dimensions", "[1,2,3]", false},
        ArgCase{"dimensions", "[1920,-1]", false}, ArgCase{"dimensions", "[1920.5,1080]", false},
        ArgCase{"dimensions", "[4294967296,1]", false},
        ArgCase{"dimensions", R"({"width":1,"height":2})", false},
        ArgCase{"presetName", "null", true}, ArgCase{"presetName", "absent", true},
        ArgCase{"presetName", R"("")", true}, ArgCase{"presetName", "7", false},
        ArgCase{"fps", R"("30")", true}, ArgCase{"fps", "30", false},
        ArgCase{"videoId", "absent", true}, ArgCase{"preferredEncoder", "false", false},
        ArgCase{"transformsHistory", "[]", true},
        ArgCase{"transformsHistory", R"([{"type":"rotate","value":90,"extra":1}])", true},
        ArgCase{"transformsHistory", R"("rotate")", false},
        ArgCase{"transformsHistory", "{}", false},
        ArgCase{"shouldMuteVideo", "absent", false}, ArgCase{"shouldMuteVideo", "0", false},
        ArgCase{"videoPath", R"("")", true}, ArgCase{"videoPath", "absent", false},
        ArgCase{"videoPath", "null", false}),
    [](const auto& info) { return std::string(info.param.key) + "_" + std::to_string(info.index); });

TEST_F(Router, ImageQualityIsAnOptionalByte) {
  // Image quality is an integer from 0 to 255 or null; 256, -1 and 75.0 are refused.
  for (auto [quality, accepted] : {std::pair{"255", true}, {"null", true}, {"0", true},
                                   {"256", false}, {"-1", false}, {"75.0", false}}) {
    json args = {{"imagePath", "/nonexistent.png"}, {"convertToExtension", "png"},
                 {"quality", json::parse(quality)}};
    auto a = call(app, "compress_image", args);
    EXPECT_EQ(is_argument_error(a, "quality", "compress_image"), !accepted) << quality;
  }
}

TEST_F(Router, TheFirstFailingArgumentInTableOrderIsReported) {
  // Both videoPath and quality are bad here, and videoPath is the one named.
  auto a = call(app, "compress_video", R"({"videoPath":5,"quality":"bad"})");
  EXPECT_TRUE(is_argument_error(a, "videoPath", "compress_video")) << a.reply.json;
  // The missing shouldMuteVideo is reported ahead of the bad quality, so checks follow a fixed
  // table order, not the order of the body.
  a = call(app, "compress_video", R"({"videoPath":"v","convertToExtension":"mp4","quality":"bad"})");
  EXPECT_TRUE(is_argument_error(a, "shouldMuteVideo", "compress_video")) << a.reply.json;
}

TEST_F(Router, NamesMatchExactly) {
  TempDir dir;
  ScopedDataHome home(dir.path());
  // Case, a trailing space, a prefix, a plugin-style name and the empty name all go unhandled.
  for (const char* name : {"Compress_video", "compress_video ", "compress", "plugin:fs|read_dir", ""})
    EXPECT_FALSE(call(app, name, json::object()).handled) << name;
  for (const char* name : {"move_file", "delete_file", "delete_cache", "compress_video", "get_video_info",
                           "compress_image", "create_directory", "get_file_metadata",
                           "get_image_dimension", "generate_video_thumbnail",
                           "get_available_video_encoders"})
    EXPECT_TRUE(call(app, name, json{{"path", (dir / "x").string()}}).handled) << name;
}

TEST_F(Router, ArgumentsThatAreNotAnObjectCountAsAbsent) {
  auto a = call(app, "get_file_metadata", json::array({"x"}));
  EXPECT_TRUE(is_argument_error(a, "filePath", "get_file_metadata")) << a.reply.json;
  // A raw byte body fails every JSON argument, optional ones too.
  a = call(app, "get_file_metadata", std::vector<std::uint8_t>{1, 2, 3});
  // A byte body has no keys, so the required filePath counts as missing.
  EXPECT_TRUE(is_argument_error(a, "filePath", "get_file_metadata")) << a.reply.json;
  a = call(app, "show_item_in_file_manager", std::vector<std::uint8_t>{1});
  EXPECT_TRUE(is_argument_error(a, "path", "show_item_in_file_manager")) << a.reply.json;
  a = call(app, "show_item_in_file_manager", json::object());
  EXPECT_TRUE(is_argument_error(a, "path", "show_item_in_file_manager")) << a.reply.json;
}

TEST_F(Router, ReplyIsTheRecordOrTheErrorText) {
  // The extra key is ignored; the handler's own error comes back as a plain JSON string.
  auto a = call(app, "get_file_metadata", R"({"filePath":"/nonexistent/file","extra":true})");
  EXPECT_FALSE(a.reply.ok);
  EXPECT_EQ(a.reply.json, R"("File does not exist in the given path.")");
}

}  // namespace
