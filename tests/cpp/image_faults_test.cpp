// Faults the engine must not have: sideways photos, lost colours, absurd allocations, crashes on
// damaged files, and our mozjpeg leaking into the system libjpeg's users.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <tiffio.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <tuple>

#include <fmt/format.h>

#include "image_test_util.h"
#include "lib/commands/image.h"
#include "platform/imgcodec/codec.h"
#include "platform/imgcomp/imgcomp.h"

namespace {

using image_test::corpus;
using image_test::identify;
using image_test::run;
using image_test::Scratch;
using imgcodec::Bytes;
using imgcodec::ColorModel;
using imgcodec::Image;

// A 64x32 JPEG, left half red, right half blue, whose EXIF says "turn 90 degrees clockwise".
Bytes sideways_jpeg() {
  Image img = Image::blank(64, 32, ColorModel::Rgb);
  for (std::uint32_t y = 0; y < 32; ++y)
    for (std::uint32_t x = 0; x < 64; ++x) {
      std::uint8_t* p = img.row(y) + 3 * x;
      p[0] = x < 32 ? 255 : 0;
      p[2] = x < 32 ? 0 : 255;
    }
  imgcodec::JpegOptions o;
  o.quality = 95;
  o.markers.push_back({0xE1, {'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x12, 0x01, 3, 0, 1, 0, 0,
                              0, 6, 0, 0, 0, 0, 0, 0, 0}});
  return *imgcodec::encode_jpeg(img, o);
}

const std::uint8_t* pixel(const Image& img, std::uint32_t x, std::uint32_t y) {
  return img.row(y) + img.bytes_per_pixel() * x;
}

class Orientation : public ::testing::TestWithParam<const char*> {};

// Dropping EXIF turns the pixels first: the left (red) half becomes the top.
TEST_P(Orientation, IsAppliedWhenMetadataIsDropped) {
  Scratch dir;
  std::string src = dir.path("sideways.jpg");
  ASSERT_TRUE(imgcodec::write_file(src, sideways_jpeg()));
  std::string target = GetParam();
  std::string out = dir.path("out." + target);
  auto params = commands::build_params(90, target);
  auto r = target == "jpg" ? imgcomp::compress_image_file(src, out, params)
                           : imgcomp::convert_image_file(src, out, params, *commands::image_format_code(target));
  ASSERT_TRUE(r) << r.error().display();
  auto id = identify(out);
  EXPECT_EQ(id.width, 32);
  EXPECT_EQ(id.height, 64);
  // Our decoder would apply an orientation left behind; the raw frame must already be upright.
  auto pic = imgcodec::decode_file(out);
  ASSERT_TRUE(pic) << pic.error();
  EXPECT_EQ(pic->meta.orientation, 1);
  Image img = imgcodec::to_rgb(pic->frames[0].image);
  EXPECT_GT(pixel(img, 16, 8)[0], 200);
  EXPECT_LT(pixel(img, 16, 8)[2], 60);
  EXPECT_GT(pixel(img, 16, 56)[2], 200);
  EXPECT_LT(pixel(img, 16, 56)[0], 60);
}

INSTANTIATE_TEST_SUITE_P(Targets, Orientation, ::testing::Values("jpg", "png", "webp", "gif", "tiff"));

TEST(Orientation, KeptMetadataKeepsTheTagAndThePixels) {
  Scratch dir;
  std::string src = dir.path("sideways.jpg");
  ASSERT_TRUE(imgcodec::write_file(src, sideways_jpeg()));
  auto params = commands::build_params(90, "jpg");
  params.keep_metadata = true;
  ASSERT_TRUE(imgcomp::compress_image_file(src, dir.path("out.jpg"), params));
  EXPECT_EQ(run("identify -format '%w %h %[orientation]' '" + dir.path("out.jpg") + "'"), "64 32 RightTop");
}

TEST(Orientation, LosslessJpegKeepsAMinimalTag) {
  Scratch dir;
  std::string src = dir.path("sideways.jpg");
  ASSERT_TRUE(imgcodec::write_file(src, sideways_jpeg()));
  auto params = commands::build_params(90, "jpg");
  params.jpeg_lossless = true;
  ASSERT_TRUE(imgcomp::compress_image_file(src, dir.path("out.jpg"), params));
  EXPECT_EQ(run("identify -format '%w %h %[orientation]' '" + dir.path("out.jpg") + "'"), "64 32 RightTop");
}

TEST(Orientation, CameraPhotoIsPortraitAfterTheCommand) {
  Scratch data;
  auto r = commands::compress_image_sync(corpus("jpeg/exif-orientation6_canon-sx60_2048x1536.jpg"), "jpg", 75, {},
                                         data.dir());
  ASSERT_TRUE(r) << r.error();
  auto id = identify(r->file_path);
  EXPECT_EQ(id.width, 1536);
  EXPECT_EQ(id.height, 2048);
}

std::string colorspace(const std::string& path) { return identify(path).colorspace; }

TEST(Colour, CmykStaysCmykInJpegWithItsProfile) {
  Scratch dir;
  std::string out = dir.path("out.jpg");
  ASSERT_TRUE(imgcomp::compress_image_file(corpus("jpeg/cmyk_swop-icc_canon-300d_500x333.jpg"), out,
                                           commands::build_params(75, "jpg")));
  EXPECT_EQ(colorspace(out), "CMYK");
  EXPECT_NE(run("identify -format '%[icc:description]' '" + out + "'").find("SWOP"), std::string::npos);
}

// Elsewhere it becomes RGB through its profile, and the CMYK profile is not carried along.
class CmykConversion : public ::testing::TestWithParam<const char*> {};
TEST_P(CmykConversion, BecomesRgbThroughTheProfile) {
  Scratch dir;
  std::string target = GetParam();
  std::string out = dir.path("out." + target);
  std::string src = corpus("jpeg/cmyk_swop-icc_canon-300d_500x333.jpg");
  ASSERT_TRUE(imgcomp::convert_image_file(src, out, commands::build_params(90, target),
                                          *commands::image_format_code(target)));
  EXPECT_EQ(colorspace(out), "sRGB");
  EXPECT_EQ(run("identify -format '%[icc:description]' '" + out + "' 2>/dev/null"), "");
  // Compared with ImageMagick's own profile-based conversion of the source, the picture is the
  // same one (not inverted, not washed out).
  std::string reference = dir.path("reference.png");
  run("convert '" + src + "' -intent perceptual -black-point-compensation -colorspace sRGB '" + reference + "'");
  std::string rmse = run("compare -metric RMSE '" + out + "' '" + reference + "' null: 2>&1");
  double normalised = 1.0;
  auto open = rmse.find('(');
  if (open != std::string::npos) normalised = std::stod(rmse.substr(open + 1));
  EXPECT_LT(normalised, 0.12) << rmse;
}
INSTANTIATE_TEST_SUITE_P(Targets, CmykConversion, ::testing::Values("png", "webp", "tiff"));

TEST(Colour, GreyStaysGrey) {
  Scratch dir;
  std::string src = corpus("jpeg/grayscale_concert_400x267.jpg");
  ASSERT_TRUE(imgcomp::compress_image_file(src, dir.path("out.jpg"), commands::build_params(75, "jpg")));
  EXPECT_EQ(colorspace(dir.path("out.jpg")), "Gray");
  for (const char* t : {"png", "tiff"}) {
    std::string out = dir.path(std::string("out.") + t);
    ASSERT_TRUE(imgcomp::convert_image_file(src, out, commands::build_params(100, t), *commands::image_format_code(t)));
    EXPECT_EQ(colorspace(out), "Gray") << t;
  }
}

// A profile describes one colour model: viewers pass over a grey one on RGB or palette samples
// and an RGB one on grey samples, and then show the picture as sRGB. Each output's profile
// must fit the samples it is written with.
struct ProfileCase {
  const char* source;  // "grey-jpeg": the corpus grey photo with its Gray Gamma 2.2 profile;
                       // "grey-rgb-png": a PNG of grey RGB pixels with an RGB profile
  const char* target;
  int quality;
};
void PrintTo(const ProfileCase& c, std::ostream* os) { *os << c.source << " to " << c.target << " q" << c.quality; }
class ProfileFitsSamples : public ::testing::TestWithParam<ProfileCase> {};
TEST_P(ProfileFitsSamples, InEveryOutput) {
  Scratch dir;
  ProfileCase c = GetParam();
  std::string src = corpus("jpeg/grayscale_concert_400x267.jpg"), src_type = "jpg";
  if (std::string(c.source) == "grey-rgb-png") {
    src_type = "png";
    auto rgb_profiled = imgcodec::decode_file(corpus("jpeg/adobergb-icc_xmp_canon-t6_2000x1072.jpg"));
    ASSERT_TRUE(rgb_profiled);
    auto grey = imgcodec::decode_display_file(src);
    ASSERT_TRUE(grey);
    src = dir.path("grey-rgb.png");
    ASSERT_TRUE(imgcodec::save_png(imgcodec::to_rgb(*grey), src, rgb_profiled->meta.icc));
  }
  auto source = imgcodec::decode_file(src);
  ASSERT_TRUE(source);
  imgcodec::IccSpace source_space = imgcodec::icc_space(source->meta.icc);
  std::string out = dir.path(std::string("out.") + c.target);
  auto params = commands::build_params(static_cast<std::uint8_t>(c.quality), c.target);
  auto r = commands::needs_conversion(src_type, c.target)
               ? imgcomp::convert_image_file(src, out, params, *commands::image_format_code(c.target))
               : imgcomp::compress_image_file(src, out, params);
  ASSERT_TRUE(r) << r.error().display();
  auto pic = imgcodec::decode_file(out);
  ASSERT_TRUE(pic);
  ColorModel model = pic->frames[0].image.model;
  bool grey_samples = model == ColorModel::Gray || model == ColorModel::GrayAlpha;
  // Palette PNGs and WebP decode as RGB; a grey profile there is the RGB profile of the same greys.
  EXPECT_EQ(imgcodec::icc_space(pic->meta.icc), grey_samples ? imgcodec::IccSpace::Gray : imgcodec::IccSpace::Rgb)
      << "grey samples: " << grey_samples;
  if (source_space == imgcodec::IccSpace::Rgb) {
    EXPECT_FALSE(grey_samples);
  }
  EXPECT_EQ(run("convert '" + out + "' ppm:- 2>&1 >/dev/null"), "");
}
INSTANTIATE_TEST_SUITE_P(Targets, ProfileFitsSamples,
                         ::testing::Values(ProfileCase{"grey-jpeg", "png", 75}, ProfileCase{"grey-jpeg", "png", 100},
                                           ProfileCase{"grey-jpeg", "webp", 75}, ProfileCase{"grey-jpeg", "tiff", 75},
                                           ProfileCase{"grey-jpeg", "jpg", 75},
                                           ProfileCase{"grey-rgb-png", "png", 100},
                                           ProfileCase{"grey-rgb-png", "png", 75}));

// GIF holds no profile and is shown as sRGB: a wide-gamut source's colours go through its
// profile first. Adobe RGB (40, 160, 60) is sRGB (0, 161, 46) (ImageMagick with lcms2).
TEST(Colour, GifGetsTheSourceColoursInSrgb) {
  Scratch dir;
  auto adobe = imgcodec::decode_file(corpus("jpeg/adobergb-icc_xmp_canon-t6_2000x1072.jpg"));
  ASSERT_TRUE(adobe);
  Image patch = Image::blank(16, 16, ColorModel::Rgb);
  for (std::size_t i = 0; i < patch.pixels.size(); i += 3) patch.pixels[i] = 40, patch.pixels[i + 1] = 160, patch.pixels[i + 2] = 60;
  std::string src = dir.path("adobe.png"), out = dir.path("out.gif");
  ASSERT_TRUE(imgcodec::save_png(patch, src, adobe->meta.icc));
  ASSERT_TRUE(imgcomp::convert_image_file(src, out, commands::build_params(100, "gif"), imgcomp::ImageFormatCode::Gif));
  auto gif = imgcodec::decode_display_file(out);
  ASSERT_TRUE(gif);
  Image rgb = imgcodec::to_rgb(*gif);
  const int want[3] = {0, 161, 46};
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(rgb.pixels[k], want[k], 2) << k;
}

// The RGB form of a grey profile renders every grey as the grey profile does.
TEST(Colour, GreyProfileAsRgbShowsTheSameGreys) {
  Scratch dir;
  auto grey_photo = imgcodec::decode_file(corpus("jpeg/grayscale_concert_400x267.jpg"));
  auto srgb_photo = imgcodec::JpegRowReader::open(*imgcodec::read_file(corpus("jpeg/progressive_24mp_6000x4000.jpg")));
  ASSERT_TRUE(grey_photo && srgb_photo);
  Bytes rgb = imgcodec::gray_icc_as_rgb(grey_photo->meta.icc);
  ASSERT_EQ(imgcodec::icc_space(rgb), imgcodec::IccSpace::Rgb);
  ASSERT_TRUE(imgcodec::write_file(dir.path("grey.icc"), grey_photo->meta.icc));
  ASSERT_TRUE(imgcodec::write_file(dir.path("rgb.icc"), rgb));
  ASSERT_TRUE(imgcodec::write_file(dir.path("srgb.icc"), (*srgb_photo)->meta().icc));
  Image ramp = Image::blank(256, 1, ColorModel::Gray);
  for (int v = 0; v < 256; ++v) ramp.pixels[v] = static_cast<std::uint8_t>(v);
  ASSERT_TRUE(imgcodec::save_png(ramp, dir.path("grey.png")));
  ASSERT_TRUE(imgcodec::save_png(imgcodec::to_rgb(ramp), dir.path("rgb.png")));
  auto shown = [&](const char* name) {
    std::string to = dir.path(std::string("shown-") + name + ".png");
    run(fmt::format("convert '{0}/{1}.png' -profile '{0}/{1}.icc' -profile '{0}/srgb.icc' '{2}'", dir.dir().string(),
                    name, to));
    return to;
  };
  std::string grey_shown = shown("grey"), rgb_shown = shown("rgb");
  EXPECT_EQ(run("compare -metric AE -fuzz 0.5% '" + grey_shown + "' '" + rgb_shown + "' null: 2>&1"), "0");
  // And the curve matters: shown without any profile, the greys differ.
  EXPECT_NE(run("compare -metric AE -fuzz 0.5% '" + dir.path("rgb.png") + "' '" + rgb_shown + "' null: 2>&1"), "0");
}

Bytes be32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v)};
}

// A PNG's gAMA (and cHRM) chunks, when no profile or sRGB chunk outranks them, change how every
// browser shows it; a target without those chunks gets them as a profile.
Bytes png_with_chunks(const Image& img, const std::vector<std::pair<const char*, Bytes>>& extra) {
  imgcodec::PngLayout layout{img.width, img.height, 8, imgcodec::png_color_type(img.model), {}, {}};
  Bytes filtered = imgcodec::png_filter(layout, imgcodec::png_pack_rows(img, layout), imgcodec::PngFilter::None);
  std::vector<Bytes> chunks;
  for (const auto& [type, data] : extra) imgcodec::append_png_chunk(chunks.emplace_back(), type, data);
  return imgcodec::png_assemble(layout, imgcodec::zlib_compress(filtered, 6), chunks);
}

struct GammaCase {
  const char* name;
  ColorModel model;
  std::uint32_t gama;  // the chunk's value, 100000 / exponent
  bool srgb_chunk;
  const char* target;
  double exponent;  // what the output must show: 0 when it carries no profile
};
void PrintTo(const GammaCase& c, std::ostream* os) { *os << c.name << " to " << c.target; }
class PngGamma : public ::testing::TestWithParam<GammaCase> {};
TEST_P(PngGamma, BecomesAProfileWhereTheTargetHasNoChunk) {
  Scratch dir;
  GammaCase c = GetParam();
  Image img = Image::blank(256, 4, c.model);
  for (std::uint32_t y = 0; y < 4; ++y)
    for (std::uint32_t x = 0; x < 256; ++x)
      for (int k = 0; k < img.channels(); ++k) img.row(y)[img.channels() * x + k] = static_cast<std::uint8_t>(x);
  std::vector<std::pair<const char*, Bytes>> extra{{"gAMA", be32(c.gama)}};
  if (c.srgb_chunk) extra.push_back({"sRGB", {0}});
  std::string src = dir.path("in.png"), out = dir.path(std::string("out.") + c.target);
  ASSERT_TRUE(imgcodec::write_file(src, png_with_chunks(img, extra)));
  ASSERT_TRUE(imgcomp::convert_image_file(src, out, commands::build_params(100, c.target),
                                          *commands::image_format_code(c.target)));
  auto pic = imgcodec::decode_file(out);
  ASSERT_TRUE(pic);
  if (c.exponent == 0) {
    EXPECT_TRUE(pic->meta.icc.empty());
    return;
  }
  ColorModel m = pic->frames[0].image.model;
  bool grey = m == ColorModel::Gray || m == ColorModel::GrayAlpha;
  ASSERT_EQ(imgcodec::icc_space(pic->meta.icc), grey ? imgcodec::IccSpace::Gray : imgcodec::IccSpace::Rgb);
  // Shown through its profile (ImageMagick with lcms2), the output is what a browser makes of
  // the source: the samples raised to the exponent, then sRGB-encoded.
  auto srgb = imgcodec::JpegRowReader::open(*imgcodec::read_file(corpus("jpeg/progressive_24mp_6000x4000.jpg")));
  ASSERT_TRUE(srgb);
  ASSERT_TRUE(imgcodec::write_file(dir.path("srgb.icc"), (*srgb)->meta().icc));
  std::string shown = dir.path("shown.png");
  run("convert '" + out + "' -intent relative -profile '" + dir.path("srgb.icc") + "' -depth 8 '" + shown + "'");
  auto seen = imgcodec::decode_display_file(shown);
  ASSERT_TRUE(seen);
  Image rgb = imgcodec::to_rgb(*seen);
  int worst = 0;
  for (int v = 8; v < 256; ++v) {
    double lin = std::pow(v / 255.0, c.exponent);
    double enc = lin <= 0.0031308 ? 12.92 * lin : 1.055 * std::pow(lin, 1 / 2.4) - 0.055;
    worst = std::max(worst, std::abs(rgb.row(1)[3 * v] - static_cast<int>(std::lround(enc * 255))));
  }
  // Lossy targets round in the darks, which a gamma of 1.0 then spreads.
  EXPECT_LE(worst, std::string(c.target) == "tiff" ? 2 : 6);
}
INSTANTIATE_TEST_SUITE_P(
    Cases, PngGamma,
    ::testing::Values(GammaCase{"linear RGB", ColorModel::Rgb, 100000, false, "tiff", 1.0},
                      GammaCase{"linear RGB", ColorModel::Rgb, 100000, false, "webp", 1.0},
                      GammaCase{"gamma 1.8 RGB", ColorModel::Rgb, 55556, false, "jpg", 1.8},
                      GammaCase{"linear grey", ColorModel::Gray, 100000, false, "tiff", 1.0},
                      GammaCase{"linear grey", ColorModel::Gray, 100000, false, "webp", 1.0},
                      GammaCase{"gamma 2.2 RGB", ColorModel::Rgb, 45455, false, "jpg", 0},
                      GammaCase{"linear RGB under sRGB", ColorModel::Rgb, 100000, true, "tiff", 0}));

// Headers that promise absurd sizes are refused before anything is allocated.

// TIFF with Deflate in strips large enough for its window: within 5 % of ImageMagick's Deflate
// TIFF with the same predictor, for a photo and a drawing (strips of a row or two were 2.5 to
// 40 % larger).
TEST(TiffSize, DeflateStripsCompressAsOneDeflateTiff) {
  Scratch dir;
  for (const char* source : {"png/photo-rgb_kodim03_768x512.png", "png/palette-8bit_screenshot_1276x1024.png"}) {
    std::string ours = dir.path("ours.tiff"), theirs = dir.path("theirs.tiff");
    auto r = imgcomp::convert_image_file(corpus(source), ours, commands::build_params(75, "tiff"),
                                         imgcomp::ImageFormatCode::Tiff);
    ASSERT_TRUE(r) << r.error().display();
    // The pixels we wrote, so that both files hold the same samples.
    std::filesystem::remove(theirs);
    run("convert '" + ours + "' -compress Zip -define tiff:predictor=2 '" + theirs + "' 2>&1");
    ASSERT_TRUE(std::filesystem::exists(theirs)) << source;
    EXPECT_LE(std::filesystem::file_size(ours), std::filesystem::file_size(theirs) * 105 / 100)
        << source << ": " << std::filesystem::file_size(theirs) << " bytes from ImageMagick";
  }
}

// Every method writes whole strips; the last strip is shorter when the height is no multiple
// of the strip's rows, and libtiff reads back every sample as written.
TEST(TiffSize, EveryMethodKeepsEverySample) {
  Scratch dir;
  for (auto [model, depth, height] : {std::tuple{ColorModel::Rgb, 16, 301u}, std::tuple{ColorModel::GrayAlpha, 8, 997u},
                                      std::tuple{ColorModel::Rgb, 8, 1u}}) {
    Image img = Image::blank(150, height, model, depth);
    std::uint32_t x = 12345;
    for (auto& b : img.pixels) b = static_cast<std::uint8_t>((x = x * 1103515245u + 12345u) >> 24);
    for (int method = 0; method <= 3; ++method) {
      std::string what = fmt::format("method {}, {}-bit, {} rows", method, depth, height);
      imgcodec::TiffOptions o;
      o.algorithm = method;
      auto tiff = imgcodec::encode_tiff({{img, 0}}, o);
      ASSERT_TRUE(tiff) << what << ": " << tiff.error();
      std::string path = dir.path("out.tiff");
      ASSERT_TRUE(imgcodec::write_file(path, *tiff));
      TIFF* t = TIFFOpen(path.c_str(), "r");
      ASSERT_TRUE(t) << what;
      std::uint32_t rows = 0;
      TIFFGetField(t, TIFFTAG_IMAGELENGTH, &rows);
      EXPECT_EQ(rows, height) << what;
      Bytes line(img.row_bytes());
      std::uint32_t same = 0;
      for (std::uint32_t y = 0; y < std::min(rows, height); ++y)
        same += TIFFReadScanline(t, line.data(), y, 0) == 1 && std::memcmp(line.data(), img.row(y), line.size()) == 0;
      TIFFClose(t);
      EXPECT_EQ(same, height) << what;
    }
  }
}

TEST(ForgedHeaders, AreRefusedBeforeAllocation) {
  Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  Bytes ihdr;
  for (auto v : {be32(100000), be32(100000)}) ihdr.insert(ihdr.end(), v.begin(), v.end());
  ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});
  imgcodec::append_png_chunk(png, "IHDR", ihdr);
  imgcodec::append_png_chunk(png, "IEND", {});

  Bytes gif = {'G', 'I', 'F', '8', '9', 'a', 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, ';'};

  // Baseline JPEG frame header of 65500 x 65500.
  Bytes jpeg = {0xFF, 0xD8, 0xFF, 0xC0, 0, 17, 8, 0xFF, 0xDC, 0xFF, 0xDC, 3, 1, 0x22, 0, 2, 0x11, 0, 3, 0x11, 0,
                0xFF, 0xDA, 0, 12, 3, 1, 0, 2, 0x11, 3, 0x11, 0, 63, 0, 0, 0, 0xFF, 0xD9};

  struct C {
    const char* name;
    Bytes data;
  };
  for (const C& c : {C{"png", png}, C{"gif", gif}, C{"jpeg", jpeg}}) {
    auto pic = imgcodec::decode(c.data);
    ASSERT_FALSE(pic) << c.name;
    EXPECT_NE(pic.error().find("larger than"), std::string::npos) << c.name << ": " << pic.error();
  }
}

TEST(ForgedHeaders, WebpCannotHoldAHugeCanvas) {
  Image img = Image::blank(20000, 10, ColorModel::Rgb);
  auto r = imgcodec::encode_webp({{img, 0}}, false, {});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("at most 16383"), std::string::npos) << r.error();
}

// Every type cut short at several points: an error, never a crash or a hang.
class Truncated : public ::testing::TestWithParam<const char*> {};
TEST_P(Truncated, GivesAnError) {
  Bytes full = *imgcodec::read_file(corpus(GetParam()));
  for (double cut : {0.02, 0.3, 0.6, 0.95}) {
    Bytes part(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(full.size() * cut));
    auto pic = imgcodec::decode(part);
    EXPECT_FALSE(pic) << GetParam() << " cut at " << cut;
  }
}
INSTANTIATE_TEST_SUITE_P(Types, Truncated,
                         ::testing::Values("jpeg/nikon-p6000_exif-gps_640x480.jpg", "png/gray-alpha_400x300.png",
                                           "gif/animated_newtons-cradle_200x150.gif",
                                           "webp/lossy_gallery4_1024x772.webp",
                                           "tiff/rgb-uncompressed_246x345.tiff"));

// mozjpeg and the system libjpeg in one process: libtiff writes and reads a JPEG-compressed TIFF
// through the system library, then our encoder (mozjpeg) compresses the same pixels.
TEST(JpegLibraries, CoexistInOneProcess) {
  Scratch dir;
  std::string tiff_path = dir.path("jpeg-in.tiff");
  {
    TIFF* t = TIFFOpen(tiff_path.c_str(), "w");
    ASSERT_NE(t, nullptr);
    const std::uint32_t w = 64, h = 64;
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_JPEG);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 16);
    std::vector<std::uint8_t> row(w * 3);
    for (std::uint32_t y = 0; y < h; ++y) {
      for (std::uint32_t x = 0; x < w; ++x) {
        row[3 * x] = static_cast<std::uint8_t>(x * 4);
        row[3 * x + 1] = static_cast<std::uint8_t>(y * 4);
        row[3 * x + 2] = 128;
      }
      ASSERT_GE(TIFFWriteScanline(t, row.data(), y, 0), 0);
    }
    TIFFClose(t);
  }
  EXPECT_EQ(identify(tiff_path).format, "TIFF");
  auto pic = imgcodec::decode_file(tiff_path);
  ASSERT_TRUE(pic) << pic.error();
  std::string jpg = dir.path("out.jpg");
  ASSERT_TRUE(imgcomp::convert_image_file(tiff_path, jpg, commands::build_params(80, "jpg"),
                                          imgcomp::ImageFormatCode::Jpeg));
  EXPECT_EQ(identify(jpg).format, "JPEG");
  // And back through the system library once more, after mozjpeg ran.
  ASSERT_TRUE(imgcodec::decode_file(tiff_path));

  // The process's jpeg_* symbols are the system library's: ours are not exported.
  void* sym = dlsym(RTLD_DEFAULT, "jpeg_CreateDecompress");
  ASSERT_NE(sym, nullptr);
  Dl_info info;
  ASSERT_TRUE(dladdr(sym, &info));
  EXPECT_NE(std::string(info.dli_fname).find("libjpeg.so"), std::string::npos) << info.dli_fname;
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  exe[n] = 0;
  std::string exported = run(std::string("nm -D --defined-only '") + exe + "' | grep -c ' jpeg_' || true");
  EXPECT_EQ(exported, "0\n");
}

}  // namespace

// --- JPEG re-encoded while it is decoded (JPEG and WebP targets) ---

// A textured picture with an odd size, taller than the decoder's band of rows.
Image textured(ColorModel model) {
  Image img = Image::blank(301, 517, model);
  std::uint32_t seed = 12345;
  for (std::uint32_t y = 0; y < img.height; ++y)
    for (std::size_t i = 0; i < img.row_bytes(); ++i) {
      seed = seed * 1103515245u + 12345u;
      img.row(y)[i] = static_cast<std::uint8_t>((i * 7 + y * 3 + (seed >> 24) / 4) & 0xFF);
    }
  return img;
}

Bytes jpeg_of(const Image& img, bool progressive) {
  imgcodec::JpegOptions o;
  o.quality = 92;
  o.progressive = progressive;
  return *imgcodec::encode_jpeg(img, o);
}

std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// The bytes are those of decoding the whole picture and encoding it, for baseline, progressive
// and grey sources.
TEST(StreamedJpeg, GivesTheBytesOfTheWholePictureEncode) {
  Scratch dir;
  struct Case {
    const char* name;
    ColorModel model;
    bool progressive;
  };
  for (Case c : {Case{"rgb", ColorModel::Rgb, false}, Case{"progressive", ColorModel::Rgb, true},
                 Case{"grey", ColorModel::Gray, false}}) {
    Bytes src = jpeg_of(textured(c.model), c.progressive);
    std::string in = dir.path(std::string(c.name) + ".jpg");
    ASSERT_TRUE(imgcodec::write_file(in, src));
    auto pic = imgcodec::decode(src);
    ASSERT_TRUE(pic);
    const Image& whole = pic->frames[0].image;

    auto params = commands::build_params(75, "jpg");
    imgcodec::JpegOptions jo;
    jo.quality = 75;
    ASSERT_TRUE(imgcomp::compress_image_file(in, dir.path("out.jpg"), params));
    EXPECT_EQ(*imgcodec::read_file(dir.path("out.jpg")), *imgcodec::encode_jpeg(whole, jo)) << c.name;

    if (c.model != ColorModel::Rgb) continue;
    imgcodec::WebpOptions wo;
    wo.quality = 75;
    ASSERT_TRUE(imgcomp::convert_image_file(in, dir.path("out.webp"), commands::build_params(75, "webp"),
                                            imgcomp::ImageFormatCode::WebP));
    EXPECT_EQ(*imgcodec::read_file(dir.path("out.webp")), *imgcodec::encode_webp({{whole, 0}}, false, wo)) << c.name;
  }
}

// Data cut short in its scans stops the encoder too: the input's error, no output, and no
// decoding thread left running.
TEST(StreamedJpeg, DamagedSourceIsTheInputsErrorAndLeavesNoThread) {
  Scratch dir;
  for (bool progressive : {false, true}) {
    Bytes full = jpeg_of(textured(ColorModel::Rgb), progressive);
    Bytes part(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(full.size() * 6 / 10));
    std::string in = dir.path("cut.jpg");
    ASSERT_TRUE(imgcodec::write_file(in, part));
    std::size_t threads = thread_count();
    for (const char* t : {"jpg", "webp"}) {
      std::string out = dir.path(std::string("out.") + t);
      auto params = commands::build_params(75, t);
      auto r = std::string(t) == "jpg"
                   ? imgcomp::compress_image_file(in, out, params)
                   : imgcomp::convert_image_file(in, out, params, imgcomp::ImageFormatCode::WebP);
      ASSERT_FALSE(r) << t;
      EXPECT_EQ(r.error().code, imgcomp::kDecodeFailed) << t << ": " << r.error().display();
      EXPECT_NE(r.error().message.find("damaged"), std::string::npos) << r.error().display();
      EXPECT_FALSE(std::filesystem::exists(out)) << t;
      EXPECT_LE(thread_count(), threads) << t;
    }
  }
}
