// GIF to GIF keeps the frames' own colours: local and global tables merged into one, transparent
// indices that differ per frame, unchanged pixels cleared in animations without transparency.
// What each frame shows is compared with ImageMagick's own reading of the source.
#include <gif_lib.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "image_test_util.h"
#include "lib/commands/image.h"
#include "platform/imgcodec/codec.h"
#include "platform/imgcomp/imgcomp.h"

namespace {

using image_test::run;
using image_test::Scratch;

struct FixtureFrame {
  int left, top, width, height;
  std::vector<GifColorType> local;  // empty: the global table
  int transparent;                  // -1: none
  int disposal;
  std::vector<std::uint8_t> indices;
};

std::string write_fixture(const std::string& path, int width, int height, const std::vector<GifColorType>& global,
                          const std::vector<FixtureFrame>& frames) {
  auto map_of = [](const std::vector<GifColorType>& colours) {
    int size = 2;
    while (size < static_cast<int>(colours.size())) size <<= 1;
    ColorMapObject* m = GifMakeMapObject(size, nullptr);
    for (std::size_t i = 0; i < colours.size(); ++i) m->Colors[i] = colours[i];
    return m;
  };
  // giflib keeps a copy of a frame's local table and drops it unfreed when a later frame has
  // none: it is freed here before each frame and at the end.
  auto drop_local_copy = [](GifFileType* g) {
    if (g && g->Image.ColorMap) {
      GifFreeMapObject(g->Image.ColorMap);
      g->Image.ColorMap = nullptr;
    }
  };
  int err = 0;
  GifFileType* gif = EGifOpenFileName(path.c_str(), false, &err);
  EXPECT_NE(gif, nullptr);
  EGifSetGifVersion(gif, true);
  ColorMapObject* gmap = map_of(global);
  EGifPutScreenDesc(gif, width, height, 8, 0, gmap);
  GifFreeMapObject(gmap);
  for (const auto& f : frames) {
    GraphicsControlBlock gcb{f.disposal, false, 10, f.transparent};
    GifByteType ext[4];
    EGifGCBToExtension(&gcb, ext);
    EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, ext);
    ColorMapObject* lmap = f.local.empty() ? nullptr : map_of(f.local);
    drop_local_copy(gif);
    EGifPutImageDesc(gif, f.left, f.top, f.width, f.height, false, lmap);
    if (lmap) GifFreeMapObject(lmap);
    std::vector<GifPixelType> row(f.width);
    for (int y = 0; y < f.height; ++y) {
      for (int x = 0; x < f.width; ++x) row[x] = f.indices[y * f.width + x];
      EGifPutLine(gif, row.data(), f.width);
    }
  }
  drop_local_copy(gif);
  EGifCloseFile(gif, &err);
  return path;
}

// Every frame as ImageMagick composites it, RGBA; transparent pixels all alike.
std::string shown(const std::string& path) {
  std::string px = run("convert '" + path + "' -coalesce rgba:-");
  for (std::size_t i = 0; i + 3 < px.size(); i += 4)
    if (px[i + 3] == 0) px[i] = px[i + 1] = px[i + 2] = 0;
  return px;
}

std::string recompress(const Scratch& dir, const std::string& in, int quality) {
  std::string out = dir.path("out-" + std::to_string(quality) + ".gif");
  auto r = imgcomp::compress_image_file(in, out, commands::build_params(static_cast<std::uint8_t>(quality), "gif"));
  EXPECT_TRUE(r) << (r ? "" : r.error().display());
  return out;
}

const GifColorType kRed{255, 0, 0}, kGreen{0, 255, 0}, kBlue{0, 0, 255}, kWhite{255, 255, 255}, kBlack{0, 0, 0},
    kYellow{255, 255, 0}, kCyan{0, 255, 255};

std::vector<std::uint8_t> pattern(int w, int h, std::vector<std::uint8_t> cycle) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(w) * h);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = cycle[(i / 3 + i % 5) % cycle.size()];
  return out;
}

// The colours lie far apart, so even the lossy codes of quality 75 must give them back exactly.
// Local tables are merged into one; frames all on the global table keep its numbering and their
// own transparent indices, and a frame of low indices is coded with fewer bits.
TEST(GifPalettes, LocalTablesAndTransparentIndicesShowTheSame) {
  const GifColorType kMagenta{255, 0, 255};
  const std::vector<GifColorType> global = {kRed, kGreen, kBlue, kWhite, kBlack, kYellow, kCyan, kMagenta};
  struct Case {
    const char* name;
    std::vector<FixtureFrame> frames;
  };
  std::vector<Case> cases = {
      {"local tables",
       {
           // Global table; index 3 (white) is transparent here.
           {0, 0, 8, 8, {}, 3, 1, pattern(8, 8, {0, 1, 2, 3})},
           // A local table in another order; its index 0 is transparent, and its white is opaque.
           {2, 2, 4, 4, {kBlack, kYellow, kWhite, kCyan}, 0, 1, pattern(4, 4, {0, 1, 2, 3, 2})},
           // Back to the global table, without transparency, cleared afterwards.
           {1, 1, 6, 5, {}, -1, 2, pattern(6, 5, {3, 2, 1})},
           {0, 0, 8, 8, {kCyan, kRed}, 1, 1, pattern(8, 8, {0, 1, 1})},
       }},
      {"one table",
       {
           {0, 0, 8, 8, {}, 3, 1, pattern(8, 8, {0, 1, 2, 3, 6})},
           {2, 2, 4, 4, {}, 0, 1, pattern(4, 4, {0, 1, 2})},  // indices below 4: two-bit codes
           {1, 1, 6, 5, {}, -1, 2, pattern(6, 5, {7, 6, 5})},
           {0, 0, 8, 8, {}, 2, 3, pattern(8, 8, {4, 2, 1})},  // index 4 at most: three bits
           {3, 0, 5, 8, {}, 7, 1, pattern(5, 8, {7, 3, 7, 0})},
       }},
  };
  for (const auto& c : cases) {
    Scratch dir;
    std::string src = write_fixture(dir.path("in.gif"), 8, 8, global, c.frames);
    std::string want = shown(src);
    ASSERT_EQ(want.size(), 4u * 8 * 8 * c.frames.size()) << c.name;
    for (int q : {100, 75}) EXPECT_EQ(shown(recompress(dir, src, q)), want) << c.name << ", quality " << q;
  }
}

// Without any transparency in the source, what a frame leaves unchanged becomes transparent and
// the frame shrinks, through every disposal, and the frames still show the same.
TEST(GifPalettes, UnchangedPixelsClearedWithoutChangingAFrame) {
  Scratch dir;
  std::vector<std::uint8_t> red(64, 0), dot = red;
  for (int y = 5; y < 7; ++y)
    for (int x = 5; x < 7; ++x) dot[y * 8 + x] = 1;
  std::vector<FixtureFrame> frames = {
      {0, 0, 8, 8, {}, -1, 1, red},
      {0, 0, 8, 8, {}, -1, 3, dot},  // shown, then the red canvas comes back
      {0, 0, 8, 8, {}, -1, 1, red},  // nothing changes: one transparent pixel is enough
      {0, 0, 8, 8, {}, -1, 2, dot},  // cleared afterwards: keeps its rectangle
      {0, 0, 8, 8, {}, -1, 1, pattern(8, 8, {0, 1, 2})},
  };
  std::string src = write_fixture(dir.path("in.gif"), 8, 8, {kRed, kBlue, kGreen, kBlack}, frames);
  std::string out = recompress(dir, src, 100);
  EXPECT_EQ(shown(out), shown(src));
  EXPECT_EQ(run("identify -format '%wx%h%X%Y|' '" + out + "'"), "8x8+0+0|2x2+5+5|1x1+0+0|8x8+0+0|8x8+0+0|");
  EXPECT_EQ(shown(recompress(dir, src, 75)), shown(src));
}

// Two one-pixel frames on a 16000x16000 screen: following the canvas must not cost the screen.
TEST(GifPalettes, TinyFramesOnAHugeScreenCostOnlyTheirData) {
  Scratch dir;
  std::string src = write_fixture(dir.path("in.gif"), 16000, 16000, {kRed, kBlue},
                                  {{0, 0, 1, 1, {}, -1, 1, {0}}, {5, 5, 1, 1, {}, -1, 1, {1}}});
#if !defined(__SANITIZE_ADDRESS__)
  // Under the address sanitizer its own allocator's mappings in the child count too.
  long rise = image_test::memory_rise_mib([&] { (void)recompress(dir, src, 75); });
  EXPECT_GE(rise, 0);
  EXPECT_LT(rise, 48) << "MiB";
#endif
  EXPECT_EQ(run("identify -format '%wx%h%X%Y|' '" + recompress(dir, src, 75) + "'"), "1x1+0+0|1x1+5+5|");
}

// A long animation is held as indices, one byte a pixel: 2600 frames of 256x256 (the allowance
// four times over in colour) are read for recompression, not refused as too large.
TEST(GifPalettes, LongAnimationsCountTheirIndicesNotColours) {
  imgcodec::IndexedGif one;
  one.width = one.height = 256;
  one.palette_rgb = {255, 0, 0, 0, 0, 255};
  one.frames.push_back({0, 0, 256, 256, 4, 1, false, imgcodec::Bytes(256 * 256, 1)});
  const imgcodec::Bytes single = *imgcodec::encode_gif(one);
  // The frame's blocks (control extension to its last data block) repeated before the trailer.
  const std::size_t start = 13 + 6;
  ASSERT_EQ(single[start], 0x21);
  imgcodec::Bytes frame(single.begin() + start, single.end() - 1), data(single.begin(), single.begin() + start);
  const std::size_t count = 2600;
  for (std::size_t i = 0; i < count; ++i) data.insert(data.end(), frame.begin(), frame.end());
  data.push_back(0x3B);
  auto anim = imgcodec::decode_gif_frames(data, 0, true);
  ASSERT_TRUE(anim) << anim.error();
  EXPECT_EQ(anim->frames.size(), count);
}

// Local tables that hold more colours together than one table can: the quantiser decides, and
// the frames keep their places and count.
TEST(GifPalettes, MoreColoursThanOneTableStillRecompress) {
  Scratch dir;
  std::vector<FixtureFrame> frames;
  for (int f = 0; f < 2; ++f) {
    std::vector<GifColorType> local(256);
    std::vector<std::uint8_t> idx(16 * 16);
    for (int i = 0; i < 256; ++i) {
      local[i] = {static_cast<GifByteType>(i), static_cast<GifByteType>(f ? 255 - i : i / 2), static_cast<GifByteType>(f * 100)};
      idx[i] = static_cast<std::uint8_t>(i);
    }
    frames.push_back({f * 2, f, 16, 16, local, -1, 1, idx});
  }
  std::string src = write_fixture(dir.path("in.gif"), 18, 17, {kBlack, kWhite}, frames);
  std::string out = recompress(dir, src, 75);
  EXPECT_EQ(run("identify -format '%wx%h%X%Y|' '" + out + "'"), "16x16+0+0|16x16+2+1|");
  // Close to the source: a few units per channel at most on average.
  std::string err = run("compare -metric MAE '" + src + "[1]' '" + out + "[1]' null: 2>&1");
  EXPECT_LT(std::stod(err), 2000.0) << err;
}

}  // namespace
