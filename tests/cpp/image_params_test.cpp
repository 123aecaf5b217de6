// The parameter record, the extension tables and the library's record check.
#include <gtest/gtest.h>

#include "lib/commands/image.h"
#include "platform/imgcomp/imgcomp.h"

namespace {

// One quality given to build_params, with the per-format qualities and the PNG lossless flag it
// must produce.
struct ParamsCase {
  std::uint8_t q;
  std::uint32_t jpeg, webp, gif, png;
  bool png_lossless;
};

// Only the quality is printed, which is enough to tell the five instances apart in a failure.
void PrintTo(const ParamsCase& c, std::ostream* os) { *os << "q " << int(c.q); }

class BuildParams : public ::testing::TestWithParam<ParamsCase> {};

TEST_P(BuildParams, FollowsTheQuality) {
  const auto& c = GetParam();
  // The extensions include an unsupported one and an empty one, so these fields must come from the
  // quality alone, whatever the extension.
  for (const char* ext : {"jpg", "png", "webp", "bmp", ""}) {
    auto p = commands::build_params(c.q, ext);
    EXPECT_EQ(p.jpeg_quality, c.jpeg);
    EXPECT_EQ(p.webp_quality, c.webp);
    EXPECT_EQ(p.gif_quality, c.gif);
    EXPECT_EQ(p.png_quality, c.png);
    EXPECT_EQ(p.png_lossless, c.png_lossless);
    // The fixed fields.
    EXPECT_EQ(p.resize_width, 0u);
    EXPECT_EQ(p.resize_height, 0u);
    EXPECT_FALSE(p.webp_lossless);
    EXPECT_EQ(p.png_optimization_level, 3);
    EXPECT_FALSE(p.png_force_zopfli);
    EXPECT_EQ(p.jpeg_chroma_subsampling, 4);
    EXPECT_TRUE(p.jpeg_progressive);
    EXPECT_FALSE(p.jpeg_lossless);
    EXPECT_TRUE(p.jpeg_keep_icc);
    EXPECT_EQ(p.tiff_algorithm, 2);
    EXPECT_EQ(p.tiff_deflate_level, 6);
    EXPECT_FALSE(p.keep_metadata);
  }
}

// Worked values: 0, 75 and 99 pass through to all four qualities. 100 also turns PNG lossless on.
// 255 passes through for JPEG, WebP and GIF, but PNG is held at 100, and lossless stays on.
INSTANTIATE_TEST_SUITE_P(Qualities, BuildParams,
                         ::testing::Values(ParamsCase{0, 0, 0, 0, 0, false}, ParamsCase{75, 75, 75, 75, 75, false},
                                           ParamsCase{99, 99, 99, 99, 99, false},
                                           ParamsCase{100, 100, 100, 100, 100, true},
                                           ParamsCase{255, 255, 255, 255, 100, true}));

// Case is ignored, and "jpg" and "tif" become "jpeg" and "tiff". A leading dot or space is kept as
// given, and "jpe" is not a known variant, so it comes back unchanged.
TEST(NormalizeExt, MapsTheVariants) {
  const std::pair<const char*, const char*> cases[] = {
      {"JPG", "jpeg"}, {"jpg", "jpeg"}, {"jpeg", "jpeg"}, {"JPEG", "jpeg"}, {"Tif", "tiff"}, {"tiff", "tiff"},
      {"PNG", "png"},  {"", ""},        {".png", ".png"}, {"WebP", "webp"}, {"jpe", "jpe"}, {" jpg", " jpg"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(commands::normalize_ext(in), out) << in;
}

TEST(ImageFormatCode, MapsKnownTypesAndNamesTheUnknown) {
  using imgcomp::ImageFormatCode;
  const std::pair<const char*, ImageFormatCode> known[] = {
      {"jpg", ImageFormatCode::Jpeg}, {"JPEG", ImageFormatCode::Jpeg}, {"png", ImageFormatCode::Png},
      {"GIF", ImageFormatCode::Gif},  {"webp", ImageFormatCode::WebP}, {"TIF", ImageFormatCode::Tiff},
      {"tiff", ImageFormatCode::Tiff},
  };
  for (auto [ext, code] : known) {
    auto got = commands::image_format_code(ext);
    ASSERT_TRUE(got) << ext;
    EXPECT_EQ(*got, code) << ext;
  }
  // These pin the enum's underlying numbers: JPEG is 0 and TIFF is 4, whatever spelling reached
  // them.
  EXPECT_EQ(static_cast<std::uint32_t>(*commands::image_format_code("JPEG")), 0u);
  EXPECT_EQ(static_cast<std::uint32_t>(*commands::image_format_code("TIF")), 4u);
  // The message shows the lowercased extension ("BMP" reads "bmp"), but a dot, a trailing space or
  // an empty string is shown as it came.
  const std::pair<const char*, const char*> unknown[] = {
      {"bmp", "Unsupported image format: bmp"},
      {".png", "Unsupported image format: .png"},
      {"BMP", "Unsupported image format: bmp"},
      {"", "Unsupported image format: "},
      {"jpg ", "Unsupported image format: jpg "},
  };
  for (auto [ext, text] : unknown) EXPECT_EQ(commands::image_format_code(ext).error(), text);
}

// Two extensions differ only if they normalise differently. So an unsupported pair like
// "bmp"/"bmp" counts as equal, while empty against "jpg" differs.
TEST(NeedsConversion, ComparesNormalisedTypes) {
  struct C {
    const char *a, *b;
    bool differ;
  };
  const C cases[] = {{"jpg", "JPEG", false}, {"tif", "tiff", false}, {"png", "webp", true}, {"", "", false},
                     {"JPG", "jpg", false},  {"png", "PNG", false},  {"gif", "webp", true}, {"bmp", "bmp", false},
                     {"", "jpg", true}};
  for (const auto& c : cases) EXPECT_EQ(commands::needs_conversion(c.a, c.b), c.differ) << c.a << " " << c.b;
}

// The message comes first, then the numeric code in square brackets after a space.
TEST(CompressionError, DisplaysMessageAndCode) {
  EXPECT_EQ((imgcomp::CompressionError{"the input is damaged", 4}).display(), "the input is damaged [4]");
}

// The record is checked before the input is even read: a missing input still fails on it.
TEST(RecordCheck, RefusesOutOfRangeSettingsWhateverTheInput) {
  using P = imgcomp::CompressionParameters;
  // Each change moves one field just past its allowed range. GIF quality runs from 1 to 100, so 0
  // is refused. The optimisation level stops at 6.
  const std::pair<const char*, void (*)(P&)> bad[] = {
      {"jpeg 101", [](P& p) { p.jpeg_quality = 101; }},
      {"png 101", [](P& p) { p.png_quality = 101; }},
      {"webp 101", [](P& p) { p.webp_quality = 101; }},
      {"gif 0", [](P& p) { p.gif_quality = 0; }},
      {"gif 101", [](P& p) { p.gif_quality = 101; }},
      {"level 7", [](P& p) { p.png_optimization_level = 7; }},
  };
  // A fresh quality-75 record for each entry, so exactly one field is out of range at a time.
  for (auto [name, change] : bad) {
    P p = commands::build_params(75, "png");
    change(p);
    // Both paths are missing. If the record were checked after reading, the code would be
    // kReadFailed instead of kInvalidParameters.
    auto r = imgcomp::compress_image_file("/nonexistent/in.png", "/nonexistent/out.png", p);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().code, imgcomp::kInvalidParameters) << name;
    auto c = imgcomp::convert_image_file("/nonexistent/in.png", "/nonexistent/out.jpg", p, imgcomp::ImageFormatCode::Jpeg);
    ASSERT_FALSE(c) << name;
    EXPECT_EQ(c.error().code, imgcomp::kInvalidParameters) << name;
  }
  // The edges that are allowed reach the input (which is missing here).
  P p = commands::build_params(100, "png");
  p.gif_quality = 1;
  p.png_optimization_level = 6;
  auto r = imgcomp::compress_image_file("/nonexistent/in.png", "/nonexistent/out.png", p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, imgcomp::kReadFailed);
}

}  // namespace
