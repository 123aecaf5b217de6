// Properties of the encoders, checked with ImageMagick: lossless paths keep every pixel,
// animations keep their timing, metadata is kept when asked, quality orders sizes.
#include <gtest/gtest.h>

#include "image_test_util.h"
#include "lib/commands/image.h"
#include "platform/imgcodec/codec.h"
#include "platform/imgcomp/imgcomp.h"

namespace {

using image_test::corpus;
using image_test::identify;
using image_test::run;
using image_test::Scratch;

// Number of pixels that differ (ImageMagick's AE metric, no fuzz).
long differing_pixels(const std::string& a, const std::string& b) {
  // compare prints its metric on the error stream, so the command redirects it. With AE it is the
  // count of differing pixels, and std::stol reads only the leading number.
  std::string out = run("compare -metric AE '" + a + "' '" + b + "' null: 2>&1");
  try {
    return std::stol(out);
  } catch (...) {
    // Any non-numeric reply, such as a size mismatch error, fails the test. The -1 also makes a
    // following EXPECT_EQ against 0 fail.
    ADD_FAILURE() << "compare said: " << out;
    return -1;
  }
}

// Takes a corpus path relative to the corpus root as its parameter.
class LosslessPng : public ::testing::TestWithParam<const char*> {};

// Quality 100 selects the lossless optimiser: its reductions (depth, grey, palette, low bit
// depths, alpha dropped) must not change a single pixel.
TEST_P(LosslessPng, KeepsEveryPixel) {
  Scratch dir;
  std::string out = dir.path("out.png");
  ASSERT_TRUE(imgcomp::compress_image_file(corpus(GetParam()), out, commands::build_params(100, "png")));
  EXPECT_EQ(differing_pixels(corpus(GetParam()), out), 0);
  // Integer arithmetic: the output may be at most 10% larger than the source, for example 1000
  // bytes allows 1100.
  EXPECT_LE(std::filesystem::file_size(out), std::filesystem::file_size(corpus(GetParam())) * 11 / 10);
}

INSTANTIATE_TEST_SUITE_P(Corpus, LosslessPng,
                         ::testing::Values("png/gray-1bit_scanned-drawing_2809x2074.png", "png/gray-alpha_400x300.png",
                                           "png/interlaced-adam7_rgba_162x150.png",
                                           "png/palette-8bit_screenshot_1276x1024.png",
                                           "png/photo-rgb_kodim03_768x512.png", "png/rgb-16bit_photo_290x442.png"));

// Runs every level from 0 to 6 on the interlaced RGBA file; zopfli is forced only at the top
// level.
TEST(LosslessPng, EveryEffortLevelKeepsThePixels) {
  Scratch dir;
  std::string src = corpus("png/interlaced-adam7_rgba_162x150.png");
  for (int level = 0; level <= 6; ++level) {
    auto p = commands::build_params(100, "png");
    p.png_optimization_level = static_cast<std::uint8_t>(level);
    p.png_force_zopfli = level == 6;
    std::string out = dir.path("out" + std::to_string(level) + ".png");
    ASSERT_TRUE(imgcomp::compress_image_file(src, out, p)) << level;
    EXPECT_EQ(differing_pixels(src, out), 0) << level;
  }
}

// The optimiser's trials hold one filtered copy of the rows at a time, and the rows are the decoded
// pixels themselves: its peak is about three and a half times the picture (it was five and a half).
TEST(LosslessPng, PeakMemoryIsAFewTimesThePicture) {
  Scratch dir;
  // 2048 x 2048 pixels x 4 bytes is 16 MiB of RGBA.
  constexpr std::uint32_t kSide = 2048;  // 16 MiB of RGBA
  imgcodec::Image img = imgcodec::Image::blank(kSide, kSide, imgcodec::ColorModel::Rgba);
  // A linear congruential generator supplies per-pixel noise, so filtering and compression work on
  // data that is neither flat nor random.
  std::uint32_t noise = 1;
  for (std::uint32_t y = 0; y < kSide; ++y)
    for (std::uint32_t x = 0; x < kSide; ++x) {
      noise = noise * 1664525u + 1013904223u;
      std::uint8_t* px = img.row(y) + 4 * x;
      // Red follows x/8 plus three noise bits (0 to 7), green follows y/8 plus another three, blue
      // is a diagonal ramp and alpha falls with y. Each value wraps modulo 256.
      px[0] = static_cast<std::uint8_t>(x / 8 + (noise >> 29));
      px[1] = static_cast<std::uint8_t>(y / 8 + (noise >> 26 & 7));
      px[2] = static_cast<std::uint8_t>((x + y) / 16);
      px[3] = static_cast<std::uint8_t>(255 - y / 8);
    }
  std::string src = dir.path("in.png"), out = dir.path("out.png");
  ASSERT_TRUE(imgcodec::save_png(img, src));
  // Releases the 16 MiB picture before the measurement, so only the compression's own use is
  // counted.
  img = imgcodec::Image{};
  long rise = image_test::memory_rise_mib(
      [&] { (void)imgcomp::compress_image_file(src, out, commands::build_params(100, "png")); });
  // A negative rise would mean the measurement itself failed.
  EXPECT_GE(rise, 0);
#if !defined(__SANITIZE_ADDRESS__)
  // The address sanitizer keeps freed memory in quarantine: the trials' buffers add up.
  EXPECT_LT(rise, 16 * 4) << "MiB";
#endif
  // The output was written inside the measured call, so this also confirms that call succeeded and
  // kept every pixel.
  EXPECT_EQ(differing_pixels(src, out), 0);  // written by the measured child
}

// Lossless JPEG must decode pixel-for-pixel the same as the source and still come out strictly
// smaller.
TEST(LosslessJpeg, CopiesTheCoefficients) {
  Scratch dir;
  std::string src = corpus("jpeg/nikon-p6000_exif-gps_640x480.jpg");
  auto p = commands::build_params(75, "jpg");
  p.jpeg_lossless = true;
  std::string out = dir.path("out.jpg");
  ASSERT_TRUE(imgcomp::compress_image_file(src, out, p));
  EXPECT_EQ(differing_pixels(src, out), 0);
  EXPECT_LT(std::filesystem::file_size(out), std::filesystem::file_size(src));
}

// The lossless flag is set on a quality-75 record: the pixels must match exactly despite the
// quality.
TEST(LosslessWebp, KeepsEveryPixel) {
  Scratch dir;
  std::string src = corpus("png/photo-rgb_kodim03_768x512.png");
  auto p = commands::build_params(75, "webp");
  p.webp_lossless = true;
  std::string out = dir.path("out.webp");
  ASSERT_TRUE(imgcomp::convert_image_file(src, out, p, imgcomp::ImageFormatCode::WebP));
  EXPECT_EQ(differing_pixels(src, out), 0);
}

// Sizes must rise strictly at each step from 20 to 95; the first comparison is against 0.
TEST(Jpeg, HigherQualityIsNeverSmaller) {
  Scratch dir;
  std::string src = corpus("png/photo-rgb_kodim03_768x512.png");
  std::uintmax_t last = 0;
  for (int q : {20, 40, 60, 80, 95}) {
    std::string out = dir.path("q" + std::to_string(q) + ".jpg");
    ASSERT_TRUE(imgcomp::convert_image_file(src, out, commands::build_params(static_cast<std::uint8_t>(q), "jpg"),
                                            imgcomp::ImageFormatCode::Jpeg));
    auto size = std::filesystem::file_size(out);
    EXPECT_GT(size, last) << q;
    last = size;
  }
}

// The first check needs the output's top-left pixel to have red above 0.9. The second confirms
// that the same pixel is nearly fully transparent in the source, so the white comes from
// flattening.
TEST(Jpeg, AlphaIsFlattenedOntoWhite) {
  Scratch dir;
  std::string out = dir.path("out.jpg");
  ASSERT_TRUE(imgcomp::convert_image_file(corpus("png/gray-alpha_400x300.png"), out, commands::build_params(90, "jpg"),
                                          imgcomp::ImageFormatCode::Jpeg));
  // The fully transparent corner becomes white, not black.
  EXPECT_EQ(run("convert '" + out + "' -format '%[fx:p{0,0}.r>0.9]' info:"), "1");
  EXPECT_EQ(run("convert '" + corpus("png/gray-alpha_400x300.png") + "' -format '%[fx:p{0,0}.a<0.1]' info:"), "1");
}

TEST(Metadata, KeptWhenAsked) {
  Scratch dir;
  std::string src = corpus("jpeg/nikon-p6000_exif-gps_640x480.jpg");
  auto keep = commands::build_params(75, "jpg");
  keep.keep_metadata = true;
  ASSERT_TRUE(imgcomp::compress_image_file(src, dir.path("keep.jpg"), keep));
  ASSERT_TRUE(imgcomp::compress_image_file(src, dir.path("drop.jpg"), commands::build_params(75, "jpg")));
  std::string model = "identify -format '%[EXIF:Model]' ";
  EXPECT_EQ(run(model + "'" + dir.path("keep.jpg") + "'"), run(model + "'" + src + "'"));
  // An empty Model is expected when metadata is dropped. Warnings about the missing property are
  // discarded so they do not enter the compared text.
  EXPECT_EQ(run(model + "'" + dir.path("drop.jpg") + "' 2>/dev/null"), "");
  // And carried into a conversion.
  ASSERT_TRUE(imgcomp::convert_image_file(src, dir.path("keep.webp"), keep, imgcomp::ImageFormatCode::WebP));
  // webpmux lists the container's chunks; an EXIF chunk shows the metadata went through the
  // conversion.
  EXPECT_NE(run("webpmux -info '" + dir.path("keep.webp") + "'").find("EXIF"), std::string::npos);
}

// Recompressed GIFs keep every frame's delay and disposal, and the loop.
TEST(Gif, KeepsTimingDisposalAndLoop) {
  Scratch dir;
  for (const char* gif : {"gif/animated-transparent_pigs-in-a-polka_314x273.gif", "gif/animated_newtons-cradle_200x150.gif"}) {
    std::string out = dir.path("out.gif");
    ASSERT_TRUE(imgcomp::compress_image_file(corpus(gif), out, commands::build_params(75, "gif")));
    // %T is each frame's delay in hundredths of a second and %D its disposal, joined per frame
    // with "|", so order and count must match too.
    std::string fmt = "identify -format '%T/%D|' ";
    EXPECT_EQ(run(fmt + "'" + out + "'"), run(fmt + "'" + corpus(gif) + "'")) << gif;
    std::string loop = "gifsicle --info '";
    auto loop_of = [&](const std::string& path) {
      std::string info = run(loop + path + "'");
      auto at = info.find("loop");
      // Takes the text from "loop" to the end of its line. When neither file mentions a loop, both
      // give "no loop" and compare equal.
      return at == std::string::npos ? std::string("no loop") : info.substr(at, info.find('\n', at) - at);
    };
    EXPECT_EQ(loop_of(out), loop_of(corpus(gif))) << gif;
  }
}

TEST(Animation, SurvivesGifToWebpAndBack) {
  Scratch dir;
  std::string webp = dir.path("a.webp"), gif = dir.path("b.gif");
  auto p = commands::build_params(75, "webp");
  ASSERT_TRUE(imgcomp::convert_image_file(corpus("gif/animated_newtons-cradle_200x150.gif"), webp, p,
                                          imgcomp::ImageFormatCode::WebP));
  ASSERT_TRUE(imgcomp::convert_image_file(webp, gif, p, imgcomp::ImageFormatCode::Gif));
  // Both legs keep all 36 frames of the source.
  EXPECT_EQ(identify(webp).frames, 36);
  EXPECT_EQ(identify(gif).frames, 36);
  // The total running time is the same (delays in hundredths of a second).
  std::string sum = "identify -format '%T+' ";
  // Sums the "+"-terminated delays, for example "4+4+10+" gives 18. Parsing stops when no further
  // "+" is found.
  auto total = [&](const std::string& path) {
    std::string s = run(sum + "'" + path + "'");
    long t = 0;
    for (std::size_t at = 0; at < s.size();) {
      std::size_t plus = s.find('+', at);
      if (plus == std::string::npos) break;
      t += std::stol(s.substr(at, plus - at));
      at = plus + 1;
    }
    return t;
  };
  // Only the GIF round trip is summed, so both totals are in hundredths of a second.
  EXPECT_EQ(total(gif), total(corpus("gif/animated_newtons-cradle_200x150.gif")));
}

TEST(Webp, AlphaSurvives) {
  Scratch dir;
  std::string out = dir.path("out.webp");
  ASSERT_TRUE(imgcomp::convert_image_file(corpus("png/rgba-partial-alpha_2048x1536.png"), out,
                                          commands::build_params(75, "webp"), imgcomp::ImageFormatCode::WebP));
  // ImageMagick's %A reports whether the image carries an alpha channel.
  EXPECT_EQ(run("identify -format '%A' '" + out + "'"), "True");
}

}  // namespace
