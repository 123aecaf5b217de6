#include <lcms2.h>

#include "platform/imgcodec/codec.h"
#include "platform/imgcodec/dynlib.h"

namespace imgcodec {
namespace {

// Little Colour Management, opened at the first CMYK picture with a profile. Without it the
// picture is converted as if it had none.
#define KS_LCMS_FUNCTIONS(X)                                                                            \
  X(cmsOpenProfileFromMem) X(cmsGetColorSpace) X(cmsCreate_sRGBProfile) X(cmsCreateTransform) X(cmsCloseProfile) \
  X(cmsDoTransform) X(cmsDeleteTransform)
struct Lcms {
  KS_LCMS_FUNCTIONS(KS_DL_MEMBER)
  std::string error;
};

const Lcms& lcms() {
  return opened_library<Lcms>("liblcms2.so.2", "colour management",
                              [](Lcms& lib, void* handle, const char* what) { KS_LCMS_FUNCTIONS(KS_DL_LOAD) });
}

}  // namespace

Image cmyk_to_rgb(const Image& cmyk, const Bytes& icc, bool adobe_inverted) {
  Image out = Image::blank(cmyk.width, cmyk.height, ColorModel::Rgb);
  const Lcms& lc = lcms();
  cmsHPROFILE in = icc.empty() || !lc.error.empty() ? nullptr : lc.cmsOpenProfileFromMem(icc.data(), static_cast<cmsUInt32Number>(icc.size()));
  if (in && lc.cmsGetColorSpace(in) == cmsSigCmykData) {
    cmsHPROFILE srgb = lc.cmsCreate_sRGBProfile();
    // Adobe's files store CMYK inverted (0 = full ink).
    cmsHTRANSFORM t = lc.cmsCreateTransform(in, adobe_inverted ? TYPE_CMYK_8_REV : TYPE_CMYK_8, srgb, TYPE_RGB_8,
                                         INTENT_PERCEPTUAL, cmsFLAGS_BLACKPOINTCOMPENSATION);
    lc.cmsCloseProfile(srgb);
    lc.cmsCloseProfile(in);
    if (t) {
      for (std::uint32_t y = 0; y < cmyk.height; ++y) lc.cmsDoTransform(t, cmyk.row(y), out.row(y), cmyk.width);
      lc.cmsDeleteTransform(t);
      return out;
    }
  } else if (in) {
    lc.cmsCloseProfile(in);
  }
  std::size_t n = std::size_t{cmyk.width} * cmyk.height;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t* s = &cmyk.pixels[4 * i];
    unsigned c = s[0], m = s[1], yy = s[2], k = s[3];
    if (!adobe_inverted) c = 255 - c, m = 255 - m, yy = 255 - yy, k = 255 - k;
    // Here c, m, y, k are the amounts of paper left (inverted ink).
    out.pixels[3 * i] = static_cast<std::uint8_t>(c * k / 255);
    out.pixels[3 * i + 1] = static_cast<std::uint8_t>(m * k / 255);
    out.pixels[3 * i + 2] = static_cast<std::uint8_t>(yy * k / 255);
  }
  return out;
}

}  // namespace imgcodec
