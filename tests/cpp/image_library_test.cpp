// The compression library on the real corpus: every image in every direction gives a file of
// the target type that an independent decoder (ImageMagick) reads, with the frames and the
// dimensions it should have.
#include <gtest/gtest.h>

#include <fstream>

#include "image_test_util.h"
#include "lib/commands/image.h"
#include "platform/imgcodec/codec.h"
#include "platform/imgcomp/imgcomp.h"

namespace {

using image_test::corpus;
using image_test::identify;
using image_test::Scratch;
using imgcomp::ImageFormatCode;

// One corpus file with what the output must show: the type the library detects, how many frames or
// pages it holds, and its size after any EXIF rotation.
struct Source {
  const char* path;
  const char* type;  // as the library sees it
  int frames;        // frames (animations) or pages
  int width, height; // as displayed (EXIF orientation applied)
};

// Each entry is paired with every target. The orientation-6 photo lists 1536x2048, the sides
// swapped from its file name, because the check reads the displayed size. The multipage TIFF's two
// pages count as frames.
const Source kSources[] = {
    {"jpeg/adobergb-icc_xmp_canon-t6_2000x1072.jpg", "jpeg", 1, 2000, 1072},
    {"jpeg/cmyk_swop-icc_canon-300d_500x333.jpg", "jpeg", 1, 500, 333},
    {"jpeg/exif-orientation6_canon-sx60_2048x1536.jpg", "jpeg", 1, 1536, 2048},
    {"jpeg/grayscale_concert_400x267.jpg", "jpeg", 1, 400, 267},
    {"jpeg/nikon-p6000_exif-gps_640x480.jpg", "jpeg", 1, 640, 480},
    {"jpeg/progressive_pixel7pro_1020x768.jpg", "jpeg", 1, 1020, 768},
    {"png/gray-1bit_scanned-drawing_2809x2074.png", "png", 1, 2809, 2074},
    {"png/gray-alpha_400x300.png", "png", 1, 400, 300},
    {"png/interlaced-adam7_rgba_162x150.png", "png", 1, 162, 150},
    {"png/palette-8bit_screenshot_1276x1024.png", "png", 1, 1276, 1024},
    {"png/photo-rgb_kodim03_768x512.png", "png", 1, 768, 512},
    {"png/rgb-16bit_photo_290x442.png", "png", 1, 290, 442},
    {"png/rgba-partial-alpha_2048x1536.png", "png", 1, 2048, 1536},
    {"gif/animated-transparent_muybridge_472x298.gif", "gif", 380, 472, 298},
    {"gif/animated-transparent_pigs-in-a-polka_314x273.gif", "gif", 30, 314, 273},
    {"gif/animated_newtons-cradle_200x150.gif", "gif", 36, 200, 150},
    {"gif/static-photo_harvesters_1165x859.gif", "gif", 1, 1165, 859},
    {"webp/animated_iss634_245x245.webp", "webp", 42, 245, 245},
    {"webp/lossless_harvesters_1165x859.webp", "webp", 1, 1165, 859},
    {"webp/lossy-alpha_gallery3-5_300x300.webp", "webp", 1, 300, 300},
    {"webp/lossy_gallery4_1024x772.webp", "webp", 1, 1024, 772},
    {"tiff/cielab-16bit-lzw_400x266.tiff", "tiff", 1, 400, 266},
    {"tiff/multipage-2p_bilevel-ccitt-g3.tif", "tiff", 2, 2464, 3248},
    {"tiff/rgb-16bit_peppers_157x151.tiff", "tiff", 1, 157, 151},
    {"tiff/rgb-deflate_harvesters_1165x859.tiff", "tiff", 1, 1165, 859},
    {"tiff/rgb-uncompressed_246x345.tiff", "tiff", 1, 246, 345},
};

// Every source type is also a target, so each source meets its own type once and goes through
// recompression instead of conversion.
const char* const kTargets[] = {"jpeg", "png", "gif", "webp", "tiff"};

// Gives the names ImageMagick reports for a format. Any type other than the first four falls
// through to TIFF; only "tiff" reaches that line here.
std::string magick_name(const std::string& type) {
  if (type == "jpeg") return "JPEG";
  if (type == "png") return "PNG";
  if (type == "gif") return "GIF";
  if (type == "webp") return "WEBP";
  return "TIFF";
}

// The types whose frames survive as an animation; the frame count below keeps more than one frame
// only when both source and target are among them.
bool animates(const std::string& t) { return t == "gif" || t == "webp"; }

struct Case {
  Source source;
  const char* target;
};

// The result is source-major: 26 sources times 5 targets gives 130 cases.
std::vector<Case> all_cases() {
  std::vector<Case> out;
  for (const auto& s : kSources)
    for (const char* t : kTargets) out.push_back({s, t});
  return out;
}

// googletest finds this by argument-dependent lookup, so a failing case prints as "path -> target"
// and not as raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.source.path << " -> " << c.target; }

class EveryDirection : public ::testing::TestWithParam<Case> {};

TEST_P(EveryDirection, GivesAValidFileOfTheTargetType) {
  const Case& c = GetParam();
  Scratch dir;
  std::string out = dir.path(std::string("out.") + c.target);
  auto params = commands::build_params(75, c.target);
  std::string source_type = c.source.type;
  // All five targets are names that image_format_code accepts, so the dereference of its result
  // always has a value here.
  auto result = source_type == c.target
                    ? imgcomp::compress_image_file(corpus(c.source.path), out, params)
                    : imgcomp::convert_image_file(corpus(c.source.path), out, params, *commands::image_format_code(c.target));
  ASSERT_TRUE(result) << result.error().display();
  auto id = identify(out);
  EXPECT_EQ(id.format, magick_name(c.target));
  EXPECT_EQ(id.width, c.source.width);
  EXPECT_EQ(id.height, c.source.height);
  // Worked cases: the 380-frame GIF to WebP keeps 380 and to PNG keeps 1. The 42-frame WebP to GIF
  // keeps 42. The two-page TIFF keeps 2 only to TIFF, and to GIF keeps 1, because TIFF is not an
  // animating type.
  int frames = 1;
  if (c.source.frames > 1 && animates(c.target) && animates(source_type)) frames = c.source.frames;
  if (c.source.frames > 1 && source_type == "tiff" && std::string(c.target) == "tiff") frames = c.source.frames;
  EXPECT_EQ(id.frames, frames);
  // Nothing else is left beside the output.
  EXPECT_EQ(dir.files(), std::vector<std::string>{std::string("out.") + c.target});
}

// googletest accepts only letters, digits and underscores in test names. For example,
// "jpeg/grayscale_concert_400x267.jpg" to png becomes "jpeg_grayscale_concert_400x267_jpg_to_png".
INSTANTIATE_TEST_SUITE_P(Corpus, EveryDirection, ::testing::ValuesIn(all_cases()), [](const auto& info) {
  std::string name = std::string(info.param.source.path) + "_to_" + info.param.target;
  for (char& ch : name)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return name;
});

}  // namespace
