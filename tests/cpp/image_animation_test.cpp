// Animations between GIF and WebP: what each frame shows and how often the whole plays, checked
// with tools of their own (ImageMagick, gifsicle, webpmux).
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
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

// The same hole through FFmpeg's decoder, which clears a disposed frame to that frame's
// transparent colour, or to the screen's background colour when the frame declares none.
TEST(AnimationToGif, TransparentAreasAreHolesForFfmpegToo) {
  Scratch dir;
  std::string webp = write_webp(dir, {solid(40, 40, 0), solid(40, 40, 20)}, 0);
  std::string gif = convert(webp, dir.path("out.gif"), imgcomp::ImageFormatCode::Gif);
  std::string raw = dir.path("frames.rgba");
  std::string log = run("ffmpeg -v error -i '" + gif + "' -vsync 0 -f rawvideo -pix_fmt rgba '" + raw + "' 2>&1");
  std::ifstream in(raw, std::ios::binary);
  const std::string frames((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(frames.size(), 2u * 40 * 40 * 4) << log;
  auto pixel = [&](int frame, int x, int y) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(frames.data()) + ((frame * 40 + y) * 40 + x) * 4;
    return std::vector<int>{p[0], p[3]};  // red, alpha
  };
  EXPECT_EQ(pixel(0, 10, 20), (std::vector<int>{255, 255}));
  EXPECT_EQ(pixel(1, 10, 20)[1], 0) << "the hole shows red " << pixel(1, 10, 20)[0];
  EXPECT_EQ(pixel(1, 30, 20), (std::vector<int>{255, 255}));
}

// An opaque animation into GIF: each frame after the first draws only what changed, cut to
// that rectangle, and shows the same.
TEST(AnimationToGif, OpaqueFramesDrawOnlyWhatChanges) {
  Scratch dir;
  std::vector<imgcodec::Frame> frames(3, solid(40, 40, 0));
  for (int y = 10; y < 14; ++y)
    for (int x = 20; x < 24; ++x)
      for (std::size_t f = 1; f < 3; ++f) frames[f].image.row(y)[4 * x + 2] = 255;  // a magenta square
  frames[2].image.row(5)[4 * 5 + 1] = 255;  // then one yellow pixel
  std::string webp = write_webp(dir, frames, 0);
  std::string gif = convert(webp, dir.path("out.gif"), imgcomp::ImageFormatCode::Gif);
  EXPECT_EQ(run("identify -format '%wx%h%X%Y|' '" + gif + "'"), "40x40+0+0|4x4+20+10|1x1+5+5|");
  EXPECT_EQ(run("convert '" + gif + "' -coalesce -format '%[pixel:p{21,11}] %[pixel:p{5,5}]|' info:"),
            "srgb(255,0,0) srgb(255,0,0)|srgb(255,0,255) srgb(255,0,0)|srgb(255,0,255) srgb(255,255,0)|");
}

// At quality 100 an animation of exactly 256 colours stays exact: no entry is given up for that.
TEST(AnimationToGif, AllColoursOfOneTableStayExactAtFullQuality) {
  Scratch dir;
  std::vector<imgcodec::Frame> frames(2, solid(16, 16, 0));
  for (std::size_t f = 0; f < 2; ++f)
    for (int i = 0; i < 256; ++i) {
      int at = f == 1 && i < 2 ? 1 - i : i;  // the second frame swaps two pixels
      std::uint8_t* px = frames[f].image.row(at / 16) + 4 * (at % 16);
      px[0] = static_cast<std::uint8_t>(i), px[1] = static_cast<std::uint8_t>(255 - i), px[2] = static_cast<std::uint8_t>(i / 2);
    }
  std::string webp = write_webp(dir, frames, 0);
  imgcomp::CompressionParameters p;
  p.gif_quality = 100;
  std::string gif = dir.path("out.gif");
  ASSERT_TRUE(imgcomp::convert_image_file(webp, gif, p, imgcomp::ImageFormatCode::Gif));
  std::string shown = run("convert '" + gif + "' -coalesce -depth 8 rgba:-");
  std::string expected;
  for (const auto& f : frames) expected.append(f.image.pixels.begin(), f.image.pixels.end());
  EXPECT_TRUE(shown == expected) << shown.size() << " bytes shown, " << expected.size() << " expected";
}

// WebP durations in milliseconds become GIF delays in hundredths rounded on the running time, not
// frame by frame: 30 frames a second keep their pace instead of playing 10 % fast. Durations
// browsers show as 100 ms in either type stay so, a longer one never becomes such a delay, and
// one beyond the GIF field is clamped rather than wrapped.
TEST(AnimationToGif, DelaysFollowTheRunningTime) {
  struct C {
    std::vector<std::uint32_t> ms, cs;
  };
  const C cases[] = {
      {{33, 33, 33, 33, 33, 33}, {3, 4, 3, 3, 4, 3}},
      {{33, 34, 33, 33, 34, 33}, {3, 4, 3, 3, 4, 3}},
      {{12, 15, 5, 10, 20}, {2, 2, 1, 1, 2}},
      {{700000, 20, 655350}, {65535, 2, 65535}},
      {{25, 25, 25, 25}, {3, 2, 3, 2}},
  };
  for (const C& c : cases) {
    Scratch dir;
    std::vector<imgcodec::Frame> frames;
    for (std::size_t i = 0; i < c.ms.size(); ++i) {
      frames.push_back(solid(4, 4, i % 2 ? 2 : 0));  // each unlike the one before
      frames.back().delay_ms = c.ms[i];
    }
    std::string gif = convert(write_webp(dir, frames, 0), dir.path("out.gif"), imgcomp::ImageFormatCode::Gif);
    auto anim = imgcodec::decode_gif_frames(*imgcodec::read_file(gif), 0, true);
    ASSERT_TRUE(anim) << anim.error();
    std::vector<std::uint32_t> delays;
    for (const auto& f : anim->frames) delays.push_back(f.delay_cs);
    EXPECT_EQ(delays, c.cs) << "first frame " << c.ms[0] << " ms";
  }
}

// A long GIF becomes WebP a canvas at a time: 2600 canvases of 256x256 would take the allowance
// and more, but each goes to the encoder as it is drawn, and every frame arrives.
TEST(AnimationToWebp, LongGifIsNotHeldWhole) {
  imgcodec::IndexedGif gif;
  gif.width = gif.height = 256;
  gif.loop_count = 0;
  gif.palette_rgb = {255, 0, 0, 0, 0, 255};
  gif.frames.push_back({0, 0, 256, 256, 4, 1, false, imgcodec::Bytes(256 * 256, 0)});
  const std::size_t count = 2600;
  for (std::size_t i = 1; i < count; ++i)  // one pixel that turns blue and red in turn
    gif.frames.push_back({7, 9, 1, 1, 4, 1, false, imgcodec::Bytes(1, static_cast<std::uint8_t>(i % 2))});
  Scratch dir;
  std::string in = dir.path("long.gif");
  ASSERT_TRUE(imgcodec::write_file(in, *imgcodec::encode_gif(gif)));
  std::string out = convert(in, dir.path("long.webp"), imgcomp::ImageFormatCode::WebP);
  std::string info = run("webpmux -info '" + out + "'");
  EXPECT_NE(info.find("Number of frames: " + std::to_string(count)), std::string::npos) << info.substr(0, 300);
}

// The same for a long WebP recompressed: its canvases go from the decoder to the encoder one at
// a time, the loop count kept.
TEST(AnimationToWebp, LongWebpIsNotHeldWhole) {
  imgcodec::WebpOptions o;
  o.lossless = true;
  o.loop_count = 3;
  auto writer = imgcodec::WebpAnimationWriter::start(256, 256, o);
  ASSERT_TRUE(writer) << writer.error();
  const std::size_t count = 2600;
  imgcodec::Frame frame = solid(256, 256, 0);
  for (std::size_t i = 0; i < count; ++i) {
    frame.image.row(9)[4 * 7 + 2] = static_cast<std::uint8_t>(i % 2 ? 255 : 0);  // one pixel changes
    ASSERT_TRUE((*writer)->add(frame.image, 40));
  }
  auto bytes = (*writer)->finish();
  ASSERT_TRUE(bytes) << bytes.error();
  Scratch dir;
  std::string in = dir.path("long.webp"), out = dir.path("out.webp");
  ASSERT_TRUE(imgcodec::write_file(in, *bytes));
  auto r = imgcomp::compress_image_file(in, out, {});
  ASSERT_TRUE(r) << r.error().display();
  std::string info = run("webpmux -info '" + out + "'");
  EXPECT_NE(info.find("Number of frames: " + std::to_string(count)), std::string::npos) << info.substr(0, 300);
  EXPECT_NE(info.find("Loop Count : 3"), std::string::npos) << info.substr(0, 300);
}

// Animations to WebP with a resize: every canvas at the new size, from GIF and from WebP alike.
TEST(AnimationToWebp, ResizedFramesKeepTheirCount) {
  Scratch dir;
  imgcomp::CompressionParameters p;
  p.webp_lossless = true;
  p.resize_width = 2;
  p.resize_height = 3;
  for (std::string in : {write_gif(dir, 0), write_webp(dir, {solid(4, 4, 0), solid(4, 4, 2)}, 0)}) {
    std::string out = dir.path("resized.webp");
    auto r = in.ends_with(".gif") ? imgcomp::convert_image_file(in, out, p, imgcomp::ImageFormatCode::WebP)
                                  : imgcomp::compress_image_file(in, out, p);
    ASSERT_TRUE(r) << in << ": " << r.error().display();
    std::string info = run("webpmux -info '" + out + "'");
    EXPECT_NE(info.find("Canvas size: 2 x 3"), std::string::npos) << in << ": " << info;
    EXPECT_NE(info.find("Number of frames: 2"), std::string::npos) << in << ": " << info;
  }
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
#if !defined(__SANITIZE_ADDRESS__)
  // The address sanitizer keeps freed memory in quarantine, so the peak grows with the frames.
  EXPECT_LT(rise, 48) << "MiB";
#endif
  std::string info = run("webpinfo -summary '" + out + "'");
  EXPECT_NE(info.find("Number of frames: 300"), std::string::npos) << info;
}

}  // namespace
