/*
 * Tests the JSON text written for domain records and the reading of cancel payloads. F32Text
 * checks that json_f32 gives the shortest text that reads back, switches to exponent form at both
 * ends and writes null for NaN and the infinities. Records checks key order, compact output and
 * null for absent optional fields. CancelPayload checks which payloads yield a videoId and which
 * are refused.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/json/writer.h"
#include "lib/domain/records.h"

namespace {

using namespace domain;
using namespace jsonw;

// One input float and the exact text json_f32 must give for it.
struct F32Case {
  float value;
  const char* text;
};

class F32Text : public ::testing::TestWithParam<F32Case> {};

TEST_P(F32Text, IsTheShortestTextThatReadsBack) {
  EXPECT_EQ(json_f32(GetParam().value), GetParam().text);
}

// These cases pin where the notation switches: 1e-6 is still written as a decimal and 1.5e-7 in
// exponent form. At the large end, 9.999999e12 stays a decimal with ".0" while 1e13 switches to
// exponent form. Whole numbers keep ".0", and NaN and both infinities become null.
INSTANTIATE_TEST_SUITE_P(
    Cases, F32Text,
    ::testing::Values(F32Case{30.0f, "30.0"}, F32Case{29.97f, "29.97"}, F32Case{23.976f, "23.976"},
                      F32Case{0.5f, "0.5"}, F32Case{0.0f, "0.0"}, F32Case{-2.5f, "-2.5"},
                      F32Case{1e-6f, "0.000001"}, F32Case{1.5e-7f, "1.5e-7"},
                      F32Case{1e13f, "1e13"}, F32Case{9.999999e12f, "9999999000000.0"},
                      F32Case{59.94006f, "59.94006"}, F32Case{16777216.0f, "16777216.0"},
                      F32Case{std::numeric_limits<float>::quiet_NaN(), "null"},
                      F32Case{std::numeric_limits<float>::infinity(), "null"},
                      F32Case{-std::numeric_limits<float>::infinity(), "null"}));

TEST(Records, WriteEveryKeyInOrderCompactly) {
  EXPECT_EQ(to_json(std::vector<EncoderOption>{{"cpu", "CPU (libx264)", false}}),
            R"J([{"id":"cpu","label":"CPU (libx264)","isHardware":false}])J");
  EXPECT_EQ(to_json(std::vector<EncoderOption>{}), "[]");
  EXPECT_EQ(to_json(VideoInfo{"N/A", std::pair{1920u, 1080u}, 29.97f}),
            R"J({"duration":"N/A","dimensions":[1920,1080],"fps":29.97})J");
  // A default VideoInfo and one whose fps is NaN must write identical text, since absent optionals
  // and a non-finite fps both become null.
  EXPECT_EQ(to_json(VideoInfo{}), R"J({"duration":null,"dimensions":null,"fps":null})J");
  EXPECT_EQ(to_json(VideoInfo{std::nullopt, std::nullopt, std::nanf("")}),
            R"J({"duration":null,"dimensions":null,"fps":null})J");
  // 5000000000 is above the 32-bit range, so this checks that the size is written in full.
  EXPECT_EQ(to_json(FileMetadata{"/a", "a", "", "", 5000000000ull}),
            R"J({"path":"/a","fileName":"a","mimeType":"","extension":"","size":5000000000})J");
  EXPECT_EQ(to_json(ImageCompressionResult{"img.png", "/x/img.png", 0, 12}),
            R"J({"fileName":"img.png","filePath":"/x/img.png","originalSize":0,"compressedSize":12})J");
  EXPECT_EQ(to_json(VideoCompressionResult{"a.mp4", "/x/a.mp4", "libx264", "CPU (libx264)", true}),
            R"J({"fileName":"a.mp4","filePath":"/x/a.mp4","actualEncoder":"libx264","actualEncoderLabel":"CPU (libx264)","didFallbackToCpu":true})J");
  EXPECT_EQ(to_json(VideoCompressionProgress{"id", "id.mp4", "00:00:01.000000"}),
            R"J({"videoId":"id","fileName":"id.mp4","currentDuration":"00:00:01.000000"})J");
  EXPECT_EQ(to_json(VideoThumbnail{"t", "t.jpg", "/x/t.jpg"}),
            R"J({"id":"t","fileName":"t.jpg","filePath":"/x/t.jpg"})J");
}

TEST(Records, StringsEscapeOnlyWhatJsonRequires) {
  EXPECT_EQ(json_string("a\"b\\c\nd"), R"J("a\"b\\c\nd")J");
  EXPECT_EQ(json_string("\b\t\f\r\x01\x1f"), R"J("\b\t\f\r\u0001\u001f")J");
  // Slash, non-ASCII UTF-8 and DEL pass through unescaped. Only the quote, the backslash and bytes
  // below 0x20 are escaped.
  EXPECT_EQ(json_string("/ü\x7f"), "\"/ü\x7f\"");
}

class CancelPayload : public ::testing::TestWithParam<std::pair<const char*, const char*>> {};

TEST_P(CancelPayload, Reads) {
  auto [text, id] = GetParam();
  // A null id in the case means the payload must be refused.
  auto r = parse_cancel_payload(text);
  if (id) {
    ASSERT_TRUE(r) << text << ": " << r.error();
    EXPECT_EQ(r->video_id, id);
  } else {
    EXPECT_FALSE(r) << text;
  }
}

// Accepted are an object whose top-level videoId is a string, even an empty one, and an array
// holding one string; a nested videoId is ignored. Refused are a duplicate videoId, a null or
// non-string videoId, other arrays, bare values, empty text and trailing text.
INSTANTIATE_TEST_SUITE_P(
    Cases, CancelPayload,
    ::testing::Values(
        std::pair{R"J({"videoId":"abc"})J", "abc"}, std::pair{R"J( {"x":[1,{"y":2}],"videoId":"abc"} )J", "abc"},
        std::pair{R"J({"videoId":""})J", ""}, std::pair{R"J(["abc"])J", "abc"},
        std::pair{R"J({"inner":{"videoId":"x"},"videoId":"abc"})J", "abc"},
        std::pair{"{}", nullptr}, std::pair{R"J({"videoId":null})J", nullptr},
        std::pair{R"J({"videoId":7})J", nullptr}, std::pair{R"J({"videoId":"a","videoId":"b"})J", nullptr},
        std::pair{"[]", nullptr}, std::pair{R"J(["a","b"])J", nullptr}, std::pair{R"J("abc")J", nullptr},
        std::pair{"7", nullptr}, std::pair{"", nullptr}, std::pair{R"J({"videoId":"a"} x)J", nullptr},
        std::pair{"null", nullptr}, std::pair{"[7]", nullptr}));

}  // namespace
