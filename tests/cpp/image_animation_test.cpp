// Animations between GIF and WebP: what each frame shows and how often the whole plays, checked
// with tools of their own (ImageMagick, gifsicle, webpmux).
#include <gtest/gtest.h>

#include <optional>
#include <regex>

#include "image_test_util.h"
#include "platform/imgcodec/codec.h"
#include "platform/imgcomp/imgcomp.h"

namespace {

using image_test::run;
using image_test::Scratch;

imgcodec::Frame solid(std::uint32_t w, std::uint32_t h, std::uint32_t transparent_columns) {
  imgcodec::Frame f;
  f.image = imgcodec::Image::blank(w, h, imgcodec::ColorModel::Rgba);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = f.image.row(y) + 4 * x;
      bool hole = x < transparent_columns;
      p[0] = hole ? 0 : 255;
      p[3] = hole ? 0 : 255;
    }
  f.delay_ms = 100;
  return f;
}

std::string write_webp(const Scratch& dir, std::vector<imgcodec::Frame> frames, std::uint32_t loop_count) {
  imgcodec::WebpOptions o;
  o.lossless = true;
  o.loop_count = loop_count;
  auto bytes = imgcodec::encode_webp(frames, true, o);
  EXPECT_TRUE(bytes) << bytes.error();
  std::string path = dir.path("in.webp");
  EXPECT_TRUE(imgcodec::write_file(path, *bytes));
  return path;
}

std::string write_gif(const Scratch& dir, std::optional<std::uint32_t> loop_extension) {
  imgcodec::IndexedGif gif;
  gif.width = gif.height = 4;
  gif.loop_count = loop_extension;
  gif.palette_rgb = {255, 0, 0, 0, 0, 255};
  for (std::uint8_t colour : {0, 1})
    gif.frames.push_back({0, 0, 4, 4, 10, 1, false, imgcodec::Bytes(16, colour)});
  auto bytes = imgcodec::encode_gif(gif);
  EXPECT_TRUE(bytes) << bytes.error();
  std::string path = dir.path("in.gif");
  EXPECT_TRUE(imgcodec::write_file(path, *bytes));
  return path;
}

std::string convert(const std::string& in, const std::string& out, imgcomp::ImageFormatCode to) {
  imgcomp::CompressionParameters p;
  p.webp_lossless = true;
  auto r = imgcomp::convert_image_file(in, out, p, to);
  EXPECT_TRUE(r) << (r ? "" : r.error().display());
  return out;
}

// An opaque frame, then one whose left half is transparent: in the GIF the left half of the
// second frame must be transparent, not the first frame's red.
TEST(AnimationToGif, TransparentAreasDoNotShowThePreviousFrame) {
  Scratch dir;
  std::string webp = write_webp(dir, {solid(40, 40, 0), solid(40, 40, 20)}, 0);
  std::string gif = convert(webp, dir.path("out.gif"), imgcomp::ImageFormatCode::Gif);
  std::string pixels =
      run("convert '" + gif + "' -coalesce -format '%[fx:int(255*p{10,20}.a)],%[fx:int(255*p{30,20}.r)];' info:");
  EXPECT_EQ(pixels, "255,255;0,255;");
}

// GIF's loop block counts the repetitions after the first play; WebP counts the plays. Zero is
// forever in both, and a GIF without the block plays once.
TEST(AnimationLoops, KeepTheNumberOfPlaysBetweenGifAndWebp) {
  struct C {
    std::optional<std::uint32_t> gif_extension;
    std::uint32_t webp_plays;
  };
  for (const C& c : {C{std::nullopt, 1}, C{0, 0}, C{1, 2}, C{3, 4}}) {
    std::string label = c.gif_extension ? std::to_string(*c.gif_extension) : "none";
    Scratch dir;
    std::string from_gif = convert(write_gif(dir, c.gif_extension), dir.path("out.webp"), imgcomp::ImageFormatCode::WebP);
    std::smatch m;
    std::string info = run("webpmux -info '" + from_gif + "'");
    ASSERT_TRUE(std::regex_search(info, m, std::regex("Loop Count : (\\d+)"))) << info;
    EXPECT_EQ(std::stoul(m[1]), c.webp_plays) << "GIF loop block " << label;

    std::string from_webp =
        convert(write_webp(dir, {solid(4, 4, 0), solid(4, 4, 2)}, c.webp_plays), dir.path("out.gif"),
                imgcomp::ImageFormatCode::Gif);
    std::string gif_info = run("gifsicle --info '" + from_webp + "'");
    std::string expected = !c.gif_extension ? "" : *c.gif_extension == 0 ? "loop forever"
                                                                          : "loop count " + label;
    if (expected.empty()) {
      EXPECT_EQ(gif_info.find("loop"), std::string::npos) << "WebP plays " << c.webp_plays << ": " << gif_info;
    } else {
      EXPECT_NE(gif_info.find(expected), std::string::npos) << "WebP plays " << c.webp_plays << ": " << gif_info;
    }
  }
}

// A GIF of a full first frame and then small frames at offsets, with the given disposal and
// transparency, on a global table of four colours.
imgcodec::Bytes offset_frames_gif(std::uint32_t side, std::uint32_t frames, int disposal,
                                  bool transparency, std::optional<std::uint32_t> loop) {
  imgcodec::IndexedGif gif;
  gif.width = gif.height = side;
  gif.loop_count = loop;
  gif.palette_rgb = {255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255};
  gif.transparent_index = transparency ? 3 : -1;
  imgcodec::Bytes first(std::size_t{side} * side);
  for (std::size_t i = 0; i < first.size(); ++i) first[i] = static_cast<std::uint8_t>(i / side % 3);
  gif.frames.push_back({0, 0, side, side, 4, disposal, false, first});
  for (std::uint32_t k = 1; k < frames; ++k) {
    imgcodec::Bytes small(64);
    for (std::size_t i = 0; i < small.size(); ++i)
      small[i] = static_cast<std::uint8_t>((i + k) % 4);
    std::uint32_t at = (k * 5) % (side - 8);
    gif.frames.push_back({at, side - 8 - at, 8, 8, 2 + k % 3, disposal, transparency, small});
  }
  auto bytes = imgcodec::encode_gif(gif);
  EXPECT_TRUE(bytes) << bytes.error();
  return bytes ? *bytes : imgcodec::Bytes{};
}

// GIF to WebP draws and encodes the frames one at a time: the file is the one the whole decoded
// picture gives, whatever the frames' disposal, transparency and loop block.
TEST(GifToWebp, FramesTakenOneAtATimeGiveTheWholePicturesFile) {
  struct C {
    const char* name;
    int disposal;
    bool transparency;
    std::optional<std::uint32_t> loop;
    bool lossless;
  };
  const C cases[] = {{"keep, opaque, forever", 1, false, 0, false},
                     {"clear to background, transparent, twice", 2, true, 1, false},
                     {"restore previous, transparent, no loop block", 3, true, std::nullopt, false},
                     {"restore previous, lossless", 3, true, 0, true}};
  for (const C& c : cases) {
    Scratch dir;
    imgcodec::Bytes gif = offset_frames_gif(48, 6, c.disposal, c.transparency, c.loop);
    std::string in = dir.path("in.gif"), out = dir.path("out.webp");
    ASSERT_TRUE(imgcodec::write_file(in, gif));
    imgcomp::CompressionParameters p;
    p.webp_quality = 80;
    p.webp_lossless = c.lossless;
    auto r = imgcomp::convert_image_file(in, out, p, imgcomp::ImageFormatCode::WebP);
    ASSERT_TRUE(r) << c.name << ": " << r.error().display();
    auto pic = imgcodec::decode(gif);
    ASSERT_TRUE(pic) << c.name;
    imgcodec::WebpOptions o;
    o.quality = 80;
    o.lossless = c.lossless;
    o.loop_count = pic->loop_count;
    auto whole = imgcodec::encode_webp(pic->frames, pic->animated, o);
    ASSERT_TRUE(whole) << c.name;
    EXPECT_EQ(*imgcodec::read_file(out), *whole) << c.name;
  }
}

// 300 canvases of 512 x 512 would take 300 MiB at once; one at a time they take a few.
TEST(GifToWebp, MemoryDoesNotGrowWithTheFrames) {
  Scratch dir;
  std::string in = dir.path("in.gif"), out = dir.path("out.webp");
  ASSERT_TRUE(imgcodec::write_file(in, offset_frames_gif(512, 300, 1, true, 0)));
  imgcomp::CompressionParameters p;
  long rise = image_test::memory_rise_mib(
      [&] { (void)imgcomp::convert_image_file(in, out, p, imgcomp::ImageFormatCode::WebP); });
  EXPECT_GE(rise, 0);
  EXPECT_LT(rise, 48) << "MiB";
  std::string info = run("webpinfo -summary '" + out + "'");
  EXPECT_NE(info.find("Number of frames: 300"), std::string::npos) << info;
}

}  // namespace
