// The quantiser's threads: libgomp must start with a passive wait policy, whatever the order in
// which the process loads its libraries. Checked from outside, in a fresh process of this test
// binary, through what libgomp itself reports when it starts.
#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <cstdlib>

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

}  // namespace
