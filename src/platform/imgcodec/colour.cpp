#include <lcms2.h>

#include "platform/imgcodec/codec.h"

namespace imgcodec {

Image cmyk_to_rgb(const Image& cmyk, const Bytes& icc, bool adobe_inverted) {
  Image out = Image::blank(cmyk.width, cmyk.height, ColorModel::Rgb);
  cmsHPROFILE in = icc.empty() ? nullptr : cmsOpenProfileFromMem(icc.data(), static_cast<cmsUInt32Number>(icc.size()));
  if (in && cmsGetColorSpace(in) == cmsSigCmykData) {
    cmsHPROFILE srgb = cmsCreate_sRGBProfile();
    // Adobe's files store CMYK inverted (0 = full ink).
    cmsHTRANSFORM t = cmsCreateTransform(in, adobe_inverted ? TYPE_CMYK_8_REV : TYPE_CMYK_8, srgb, TYPE_RGB_8,
                                         INTENT_PERCEPTUAL, cmsFLAGS_BLACKPOINTCOMPENSATION);
    cmsCloseProfile(srgb);
    cmsCloseProfile(in);
    if (t) {
      for (std::uint32_t y = 0; y < cmyk.height; ++y) cmsDoTransform(t, cmyk.row(y), out.row(y), cmyk.width);
      cmsDeleteTransform(t);
      return out;
    }
  } else if (in) {
    cmsCloseProfile(in);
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
