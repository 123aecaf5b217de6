// The quantiser's threads: libgomp must start with a passive wait policy, whatever the order in
// which the process loads its libraries. Checked from outside, in a fresh process of this test
// binary, through what libgomp itself reports when it starts. And its memory over many frames.
#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "image_test_util.h"
#include "platform/imgcomp/internal.h"

namespace {

TEST(Quantiser, ThreadsWaitPassively) {
  if (std::getenv("KS_QUANTISE_ONCE")) {
    // The child: one quantisation of an image with too many colours to keep them all.
    imgcodec::Image img = imgcodec::Image::blank(64, 64, imgcodec::ColorModel::Rgba);
    for (std::size_t i = 0; i < img.pixels.size(); ++i)
      img.pixels[i] = i % 4 == 3 ? 255 : static_cast<std::uint8_t>((i * 2654435761u) >> 13);
    auto pal = imgcomp::quantize({&img}, 75, 1.0f);
    ASSERT_TRUE(pal) << pal.error();
    return;
  }
  char self[PATH_MAX] = {0};
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  std::string out = image_test::run(std::string("env -u OMP_WAIT_POLICY -u GOMP_SPINCOUNT KS_QUANTISE_ONCE=1 "
                                                "OMP_DISPLAY_ENV=verbose '") +
                                    self + "' --gtest_filter=Quantiser.ThreadsWaitPassively 2>&1");
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
  EXPECT_NE(out.find("GOMP_SPINCOUNT = '0'"), std::string::npos) << out;
}

// The frames of an animation quantised together: the library's working copies of each frame
// (colours as floats, four times the pixels) are not all held at once. 300 frames of 96x96 take
// 10 MiB as pixels; the copies of all of them would take another 45. Measured in a fresh process
// of this test binary: a fork after the quantiser's threads have started would hang.
TEST(Quantiser, ManyFramesDoNotHoldTheLibrarysCopiesOfAll) {
#if !defined(__SANITIZE_ADDRESS__)
  if (std::getenv("KS_QUANTISE_FRAMES")) {
    std::vector<imgcodec::Image> frames(300, imgcodec::Image::blank(96, 96, imgcodec::ColorModel::Rgba));
    for (std::size_t f = 0; f < frames.size(); ++f)
      for (std::size_t i = 0; i < frames[f].pixels.size(); ++i)
        frames[f].pixels[i] = i % 4 == 3 ? 255 : static_cast<std::uint8_t>(((i + f * 7) * 2654435761u) >> 13);
    std::vector<const imgcodec::Image*> ptrs;
    for (const auto& f : frames) ptrs.push_back(&f);
    long rise = image_test::memory_rise_mib([&] {
      auto pal = imgcomp::quantize(ptrs, 75, 0.5f);
      if (!pal || pal->indices.size() != frames.size()) std::abort();
    });
    std::printf("rise %ld MiB\n", rise);
    return;
  }
  char self[PATH_MAX] = {0};
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  std::string out = image_test::run(std::string("KS_QUANTISE_FRAMES=1 '") + self +
                                    "' --gtest_filter=Quantiser.ManyFramesDoNotHoldTheLibrarysCopiesOfAll 2>&1");
  auto at = out.find("rise ");
  ASSERT_NE(at, std::string::npos) << out;
  long rise = std::atol(out.c_str() + at + 5);
  EXPECT_GE(rise, 0) << out;
  EXPECT_LT(rise, 24) << "MiB";
#endif
}

}  // namespace
