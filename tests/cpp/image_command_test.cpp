// compress_image: file names, errors, the resize, the size guard's fallbacks and the files it
// leaves in the asset folder.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "image_test_util.h"
#include "lib/commands/image.h"
#include "platform/imgcodec/codec.h"
#include "platform/imgcomp/imgcomp.h"

namespace {

using image_test::corpus;
using image_test::identify;
using image_test::Scratch;

std::uint64_t size_of(const std::string& p) { return std::filesystem::file_size(p); }

imgcodec::Bytes bytes_of(const std::string& p) { return *imgcodec::read_file(p); }

class CompressImage : public ::testing::Test {
 protected:
  Scratch data;  // the application data folder
  Scratch inputs;

  std::string assets() const { return data.path("assets"); }
  std::vector<std::string> asset_files() const { return data.files("assets"); }

  commands::Result<domain::ImageCompressionResult> run(const std::string& path, const std::string& target,
                                                       std::optional<std::uint8_t> q = std::nullopt,
                                                       std::optional<std::pair<std::uint32_t, std::uint32_t>> dims = {}) {
    return commands::compress_image_sync(path, target, q, dims, data.dir());
  }

  // A JPEG of the kodim03 photo written by our encoder at `quality`: re-encoding it at a higher
  // quality cannot make it smaller.
  std::string jpeg_fixture(int quality, const std::string& name = "photo.jpg") {
    auto img = imgcodec::decode_display_file(corpus("png/photo-rgb_kodim03_768x512.png"));
    imgcodec::JpegOptions o;
    o.quality = quality;
    auto bytes = imgcodec::encode_jpeg(*img, o);
    std::string path = inputs.path(name);
    EXPECT_TRUE(imgcodec::write_file(path, *bytes));
    return path;
  }

  // The smallest PNG we can make of an 8x8 black square: no result can be smaller.
  std::string tiny_png() {
    imgcodec::Bytes rows(8, 0);  // 1-bit rows: one byte each
    imgcodec::PngLayout layout{8, 8, 1, 0, {}, {}};
    imgcodec::Bytes filtered = imgcodec::png_filter(layout, rows, imgcodec::PngFilter::None);
    imgcodec::Bytes png = imgcodec::png_assemble(layout, imgcodec::zlib_compress(filtered, 12), {});
    std::string path = inputs.path("tiny.png");
    EXPECT_TRUE(imgcodec::write_file(path, png));
    return path;
  }

  // What the library alone makes of `path` at quality q.
  std::uint64_t library_size(const std::string& path, std::uint8_t q, const std::string& target) {
    std::string out = inputs.path("probe." + target);
    auto r = imgcomp::compress_image_file(path, out, commands::build_params(q, target));
    EXPECT_TRUE(r) << (r ? "" : r.error().display());
    auto n = size_of(out);
    std::filesystem::remove(out);
    return n;
  }
};

TEST_F(CompressImage, NamesTheOutputAfterAnIdAndTheTarget) {
  auto r = run(corpus("png/photo-rgb_kodim03_768x512.png"), "PNG");
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(std::regex_match(r->file_name, std::regex("img_[-_0-9a-zA-Z]{10}\\.png"))) << r->file_name;
  EXPECT_EQ(r->file_path, assets() + "/" + r->file_name);
  EXPECT_EQ(r->original_size, size_of(corpus("png/photo-rgb_kodim03_768x512.png")));
  EXPECT_EQ(r->compressed_size, size_of(r->file_path));
  EXPECT_LT(r->compressed_size, r->original_size);
  EXPECT_EQ(asset_files(), std::vector<std::string>{r->file_name});
}

TEST_F(CompressImage, KeepsTheTargetSpellingAndDecidesByType) {
  std::string src = jpeg_fixture(95);
  struct C {
    const char* target;
    const char* suffix;
    const char* magick;
  };
  for (const C& c : {C{"JPG", ".jpg", "JPEG"}, C{"jpeg", ".jpeg", "JPEG"}, C{"webp", ".webp", "WEBP"},
                     C{"Tif", ".tif", "TIFF"}}) {
    auto r = run(src, c.target);
    ASSERT_TRUE(r) << c.target << ": " << r.error();
    EXPECT_TRUE(r->file_name.ends_with(c.suffix)) << r->file_name;
    EXPECT_EQ(identify(r->file_path).format, c.magick);
  }
}

// The name's extension may lie: the content decides between same type and conversion.
TEST_F(CompressImage, DecidesByContentNotByName) {
  std::string png_named_jpg = inputs.path("photo.jpg");
  std::filesystem::copy_file(corpus("png/photo-rgb_kodim03_768x512.png"), png_named_jpg);
  struct C {
    const char* target;
    const char* magick;
  };
  for (const C& c : {C{"jpg", "JPEG"}, C{"png", "PNG"}, C{"webp", "WEBP"}}) {
    auto r = run(png_named_jpg, c.target);
    ASSERT_TRUE(r) << c.target << ": " << r.error();
    EXPECT_EQ(identify(r->file_path).format, c.magick) << c.target;
  }
}

TEST_F(CompressImage, ErrorTexts) {
  EXPECT_EQ(run(inputs.path("missing.png"), "png").error(), "Source image does not exist.");
  EXPECT_EQ(commands::compress_image_sync(corpus("png/gray-alpha_400x300.png"), "png", {}, {},
                                          std::unexpected(std::string("unknown path")))
                .error(),
            "unknown path");
  EXPECT_EQ(run(corpus("png/gray-alpha_400x300.png"), "BMP").error(), "Unsupported image format: bmp");
  // Quality 0 fails the library's record check, as does anything above 100 for the same type.
  EXPECT_EQ(run(corpus("png/gray-alpha_400x300.png"), "png", 0).error(),
            "Compression failed: gif_quality 0 is outside 1..100 [1]");
  EXPECT_TRUE(run(corpus("png/gray-alpha_400x300.png"), "png", 101).error().starts_with("Compression failed: "));
  // A .bmp source asked for bmp: no conversion, and the library refuses the content.
  std::string bmp = inputs.path("picture.bmp");
  std::ofstream(bmp) << "BM not really a bitmap";
  EXPECT_EQ(run(bmp, "bmp").error(),
            "Compression failed: the input is not a JPEG, PNG, GIF, WebP or TIFF image [3]");
  EXPECT_TRUE(asset_files().empty());
}

TEST_F(CompressImage, BadInputsFailAndLeaveNothing) {
  for (const char* bad : {"bad/truncated-40pct_canon-sx60.jpg", "bad/zero-bytes.jpg",
                          "bad/corrupted-camera_olympus_3648x2736.jpg", "bad/crc-corrupted-idat_kodim03.png",
                          "bad/text-file-renamed.mp4"}) {
    for (const char* target : {"jpg", "png", "webp"}) {
      auto r = run(corpus(bad), target);
      ASSERT_FALSE(r) << bad << " -> " << target;
      EXPECT_TRUE(r.error().starts_with("Compression failed: ")) << r.error();
      // And the same through the resize, which decodes first.
      auto resized = run(corpus(bad), target, 75, std::pair{40u, 30u});
      ASSERT_FALSE(resized) << bad;
      EXPECT_TRUE(resized.error().starts_with("Failed to open image: ")) << resized.error();
    }
  }
  EXPECT_TRUE(asset_files().empty());
}

// Fallback A: a q60 JPEG re-encoded at 75 is not smaller, at 45 it is.
TEST_F(CompressImage, RetriesAtLowerQuality) {
  std::string src = jpeg_fixture(60);
  ASSERT_GE(library_size(src, 75, "jpg"), size_of(src)) << "fixture no longer forces the guard";
  std::uint64_t at45 = library_size(src, 45, "jpg");
  ASSERT_LT(at45, size_of(src));
  auto r = run(src, "jpg");  // quality absent: 75, retry at 45
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->compressed_size, at45);
  EXPECT_EQ(size_of(r->file_path), at45);
  EXPECT_EQ(asset_files(), std::vector<std::string>{r->file_name});
}

TEST_F(CompressImage, Quality51RetriesAt30) {
  std::string src = jpeg_fixture(40);
  ASSERT_GE(library_size(src, 51, "jpg"), size_of(src)) << "fixture no longer forces the guard";
  std::uint64_t at30 = library_size(src, 30, "jpg");
  ASSERT_LT(at30, size_of(src));
  auto r = run(src, "jpg", 51);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->compressed_size, at30);
}

// Fallback B: at 50 there is no retry; the output is a byte copy of the source.
TEST_F(CompressImage, Quality50CopiesTheSource) {
  std::string src = jpeg_fixture(40);
  ASSERT_GE(library_size(src, 50, "jpg"), size_of(src)) << "fixture no longer forces the guard";
  auto r = run(src, "jpg", 50);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->compressed_size, r->original_size);
  EXPECT_EQ(bytes_of(r->file_path), bytes_of(src));
  EXPECT_EQ(asset_files(), std::vector<std::string>{r->file_name});
}

// A then B: nothing beats an already minimal file; the retry file is removed.
TEST_F(CompressImage, MinimalFileEndsAsACopy) {
  std::string src = tiny_png();
  auto r = run(src, "png", 90);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->compressed_size, r->original_size);
  EXPECT_EQ(bytes_of(r->file_path), bytes_of(src));
  EXPECT_EQ(asset_files(), std::vector<std::string>{r->file_name});
}

// Pixels that differ between two pictures, as ImageMagick decodes them.
std::string differing_pixels(const std::string& a, const std::string& b) {
  return image_test::run("compare -metric AE '" + a + "' '" + b + "' null: 2>&1");
}

// Quality 100 to PNG (what "PNG Lossless" sends) keeps the pixels: a photo whose own deflate
// is tighter than ours (Zopfli at the slowest level) comes out of the library no larger (its own
// image data is kept), and the command ends with a copy, never with the palette that a retry at
// 60 would make.
TEST_F(CompressImage, LosslessPngIsNeverRetriedLossy) {
  imgcomp::CompressionParameters p = commands::build_params(100, "png");
  p.png_force_zopfli = true;
  p.png_optimization_level = 6;
  std::string src = inputs.path("tight.png");
  auto made = imgcomp::compress_image_file(corpus("png/photo-rgb_kodim03_768x512.png"), src, p);
  ASSERT_TRUE(made) << made.error().display();
  EXPECT_EQ(library_size(src, 100, "png"), size_of(src)) << "the source's own image data was not kept";
  auto r = run(src, "png", 100);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(differing_pixels(r->file_path, src), "0");
  EXPECT_EQ(bytes_of(r->file_path), bytes_of(src));
  EXPECT_EQ(asset_files(), std::vector<std::string>{r->file_name});
}

// Every PNG of the corpus at quality 100: the same pixels, and never larger than the source,
// from the library alone (the source's own image data stays a candidate) and through the command.
TEST_F(CompressImage, LosslessPngIsNeverLargerThanItsSource) {
  for (const auto& entry : std::filesystem::directory_iterator(corpus("png"))) {
    std::string src = entry.path().string();
    std::string out = inputs.path("q100.png");
    auto lib = imgcomp::compress_image_file(src, out, commands::build_params(100, "png"));
    ASSERT_TRUE(lib) << src << ": " << lib.error().display();
    EXPECT_LE(size_of(out), size_of(src)) << src;
    EXPECT_EQ(differing_pixels(out, src), "0") << src;
    auto r = run(src, "png", 100);
    ASSERT_TRUE(r) << src << ": " << r.error();
    EXPECT_LE(r->compressed_size, r->original_size) << src;
    EXPECT_EQ(differing_pixels(r->file_path, src), "0") << src;
  }
}

// Fallback C: a conversion that grows keeps the first result unless the detour is smaller;
// the detour's files are gone either way.
TEST_F(CompressImage, ConversionThatGrowsKeepsTheSmallerResult) {
  std::string src = tiny_png();
  auto r = run(src, "tiff");
  ASSERT_TRUE(r) << r.error();
  EXPECT_GT(r->compressed_size, r->original_size);
  EXPECT_EQ(r->compressed_size, size_of(r->file_path));
  EXPECT_EQ(identify(r->file_path).format, "TIFF");
  EXPECT_EQ(asset_files(), std::vector<std::string>{r->file_name});
}

TEST_F(CompressImage, SourceWithoutExtensionCountsAsJpeg) {
  std::string src = jpeg_fixture(95, "photo");
  auto same = run(src, "jpg");
  ASSERT_TRUE(same) << same.error();
  EXPECT_EQ(identify(same->file_path).format, "JPEG");
  auto converted = run(src, "png");
  ASSERT_TRUE(converted) << converted.error();
  EXPECT_EQ(identify(converted->file_path).format, "PNG");
}

struct ResizeCase {
  const char* source;
  const char* target;
  const char* magick;
};

void PrintTo(const ResizeCase& c, std::ostream* os) { *os << c.source << " -> " << c.target; }

class Resize : public CompressImage, public ::testing::WithParamInterface<ResizeCase> {};

// Exact dimensions, aspect ratio not kept, and the output really is of the target type (also
// when it is the source's own type).
TEST_P(Resize, GivesExactDimensionsInTheTargetType) {
  const auto& c = GetParam();
  auto r = run(corpus(c.source), c.target, 75, std::pair{300u, 100u});
  ASSERT_TRUE(r) << r.error();
  ASSERT_LT(r->compressed_size, r->original_size);
  auto id = identify(r->file_path);
  EXPECT_EQ(id.format, c.magick);
  EXPECT_EQ(id.width, 300);
  EXPECT_EQ(id.height, 100);
  EXPECT_EQ(asset_files(), std::vector<std::string>{r->file_name});
}

INSTANTIATE_TEST_SUITE_P(Types, Resize,
                         ::testing::Values(ResizeCase{"jpeg/nikon-p6000_exif-gps_640x480.jpg", "jpg", "JPEG"},
                                           ResizeCase{"jpeg/nikon-p6000_exif-gps_640x480.jpg", "png", "PNG"},
                                           ResizeCase{"png/photo-rgb_kodim03_768x512.png", "png", "PNG"},
                                           ResizeCase{"png/photo-rgb_kodim03_768x512.png", "webp", "WEBP"},
                                           ResizeCase{"webp/lossy_gallery4_1024x772.webp", "webp", "WEBP"},
                                           ResizeCase{"tiff/rgb-deflate_harvesters_1165x859.tiff", "tiff", "TIFF"},
                                           ResizeCase{"gif/static-photo_harvesters_1165x859.gif", "gif", "GIF"}));

// The resized picture keeps the source's colour profile: without it a wide-gamut photo's values
// would be shown as sRGB, duller and shifted.
class ResizeProfile : public CompressImage, public ::testing::WithParamInterface<const char*> {};
TEST_P(ResizeProfile, GoesIntoTheTarget) {
  auto source = imgcodec::decode_file(corpus("jpeg/adobergb-icc_xmp_canon-t6_2000x1072.jpg"));
  ASSERT_TRUE(source) << source.error();
  const imgcodec::Bytes& icc = source->meta.icc;
  ASSERT_FALSE(icc.empty());
  // Noise at a high quality: the small result is always smaller than the source.
  imgcodec::Image img = imgcodec::Image::blank(256, 192, imgcodec::ColorModel::Rgb);
  for (std::size_t i = 0; i < img.pixels.size(); ++i) img.pixels[i] = static_cast<std::uint8_t>(i * 2654435761u >> 24);
  imgcodec::JpegOptions o;
  o.quality = 95;
  o.icc = icc;
  auto jpeg = imgcodec::encode_jpeg(img, o);
  ASSERT_TRUE(jpeg) << jpeg.error();
  std::string src = inputs.path("wide-gamut.jpg");
  ASSERT_TRUE(imgcodec::write_file(src, *jpeg));
  auto r = run(src, GetParam(), 75, std::pair{32u, 24u});
  ASSERT_TRUE(r) << r.error();
  auto out = imgcodec::decode_file(r->file_path);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->frames[0].image.width, 32u);
  EXPECT_TRUE(out->meta.icc == icc) << "profile of " << out->meta.icc.size() << " bytes";
}
INSTANTIATE_TEST_SUITE_P(Targets, ResizeProfile, ::testing::Values("jpg", "png", "webp", "tiff"));

// A PNG that says its samples are linear (gAMA 1.0, as browsers read it) keeps saying so
// through the temporary PNG of the resize, as a profile of that curve.
TEST_F(CompressImage, ResizedLinearPngKeepsItsGamma) {
  imgcodec::Image img = imgcodec::Image::blank(256, 192, imgcodec::ColorModel::Rgb);
  for (std::size_t i = 0; i < img.pixels.size(); ++i) img.pixels[i] = static_cast<std::uint8_t>(i * 2654435761u >> 24);
  imgcodec::PngLayout layout{256, 192, 8, 2, {}, {}};
  std::vector<imgcodec::Bytes> chunks(1);
  imgcodec::append_png_chunk(chunks[0], "gAMA", imgcodec::Bytes{0, 1, 0x86, 0xA0});  // 100000
  auto rows = imgcodec::png_filter(layout, imgcodec::png_pack_rows(img, layout), imgcodec::PngFilter::None);
  std::string src = inputs.path("linear.png");
  ASSERT_TRUE(imgcodec::write_file(src, imgcodec::png_assemble(layout, imgcodec::zlib_compress(rows, 6), chunks)));
  for (const char* target : {"png", "jpg"}) {
    auto r = run(src, target, 75, std::pair{32u, 24u});
    ASSERT_TRUE(r) << r.error();
    auto out = imgcodec::decode_file(r->file_path);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->frames[0].image.width, 32u);
    EXPECT_TRUE(out->meta.icc == imgcodec::icc_from_gamma(1.0, nullptr, false)) << target;
  }
}

TEST_F(CompressImage, HalfGivenDimensionsMeanNoResize) {
  for (auto dims : {std::pair{0u, 600u}, std::pair{600u, 0u}}) {
    auto r = run(corpus("png/photo-rgb_kodim03_768x512.png"), "jpg", 75, dims);
    ASSERT_TRUE(r) << r.error();
    auto id = identify(r->file_path);
    EXPECT_EQ(id.width, 768);
    EXPECT_EQ(id.height, 512);
  }
}

// When the resized result is not smaller, the fallbacks work on the source: its dimensions.
TEST_F(CompressImage, FallbackAfterResizeHasTheSourceDimensions) {
  std::string src = tiny_png();
  auto r = run(src, "png", 90, std::pair{64u, 64u});
  ASSERT_TRUE(r) << r.error();
  auto id = identify(r->file_path);
  EXPECT_EQ(id.width, 8);
  EXPECT_EQ(id.height, 8);
  EXPECT_EQ(asset_files(), std::vector<std::string>{r->file_name});
}

TEST_F(CompressImage, TooLargeResizeIsRefused) {
  auto r = run(corpus("png/gray-alpha_400x300.png"), "png", 75, std::pair{100000u, 100000u});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Failed to save resized: ")) << r.error();
  EXPECT_TRUE(asset_files().empty());
}

}  // namespace
