/*
 * Converts colours through Little CMS, loaded at run time, and builds ICC profiles by hand.
 * LabToSrgb turns CIELab samples into sRGB. rgb_to_srgb and cmyk_to_rgb apply an embedded profile,
 * or leave the pixels unchanged or use a naive formula when lcms or the profile is unusable.
 * icc_space reads a profile's header. gray_icc_as_rgb and icc_from_gamma write matrix-and-curve
 * profiles through assemble_icc, with colorants in the same 16.16 fixed-point form as kD50 so that
 * R = G = B adds up exactly to white.
 */
#include <lcms2.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/imgcodec/codec.h"
#include "platform/imgcodec/dynlib.h"
#include "platform/imgcodec/internal.h"

namespace imgcodec {
namespace {

// Little Colour Management, opened at the first picture that needs it (a profile to apply, a
// CIELab TIFF). Without it the picture is converted as if it had no profile.
#define KS_LCMS_FUNCTIONS(X)                                                                            \
  X(cmsOpenProfileFromMem) X(cmsGetColorSpace) X(cmsCreate_sRGBProfile) X(cmsCreateTransform) X(cmsCloseProfile) \
  X(cmsDoTransform) X(cmsDeleteTransform) X(cmsCreateXYZProfile) X(cmsxyY2XYZ) X(cmsLab2XYZ) X(cmsAdaptToIlluminant) \
  X(cmsD50_XYZ)
struct Lcms {
  KS_LCMS_FUNCTIONS(KS_DL_MEMBER)
  std::string error;
};

// A non-empty `error` in the returned table means the library could not be used. Every caller
// checks it before calling anything else.
const Lcms& lcms() {
  return opened_library<Lcms>("liblcms2.so.2", "colour management",
                              [](Lcms& lib, void* handle, const char* what) { KS_LCMS_FUNCTIONS(KS_DL_LOAD) });
}

}  // namespace

struct LabToSrgb::Impl {
  cmsCIEXYZ white{};
  double to_d50[3][3]{};
  cmsHTRANSFORM transform = nullptr;
};

std::unique_ptr<LabToSrgb> LabToSrgb::open(double white_x, double white_y) {
  const Lcms& lc = lcms();
  // Written as `!(white_y > 0)` so that a NaN white is refused as well as zero or a negative
  // value.
  if (!lc.error.empty() || !(white_y > 0)) return nullptr;
  // L*a*b* relative to the file's white becomes XYZ under that white, then XYZ under D50 (the
  // profiles' connection space, Bradford), then sRGB. A Lab profile would take the values as
  // relative to D50 and tint everything written for another white.
  auto impl = std::make_unique<Impl>();
  // Y = 1 gives the white its unit luminance.
  cmsCIExyY white_xyy{white_x, white_y, 1.0};
  lc.cmsxyY2XYZ(&impl->white, &white_xyy);
  // Each column of the matrix is the adapted image of one unit vector. Because the adaptation is
  // linear, the matrix then maps any XYZ under the file's white to XYZ under D50.
  for (int i = 0; i < 3; ++i) {
    cmsCIEXYZ unit{i == 0 ? 1.0 : 0.0, i == 1 ? 1.0 : 0.0, i == 2 ? 1.0 : 0.0}, adapted;
    if (!lc.cmsAdaptToIlluminant(&adapted, &impl->white, lc.cmsD50_XYZ(), &unit)) return nullptr;
    impl->to_d50[0][i] = adapted.X, impl->to_d50[1][i] = adapted.Y, impl->to_d50[2][i] = adapted.Z;
  }
  cmsHPROFILE xyz = lc.cmsCreateXYZProfile();
  cmsHPROFILE srgb = lc.cmsCreate_sRGBProfile();
  if (xyz && srgb)
    impl->transform = lc.cmsCreateTransform(xyz, TYPE_XYZ_DBL, srgb, TYPE_RGB_8, INTENT_RELATIVE_COLORIMETRIC, 0);
  if (srgb) lc.cmsCloseProfile(srgb);
  if (xyz) lc.cmsCloseProfile(xyz);
  // The profiles are closed above whether or not the transform was made. A null transform means
  // open() fails and no LabToSrgb is returned.
  if (!impl->transform) return nullptr;
  return std::unique_ptr<LabToSrgb>(new LabToSrgb(std::move(impl)));
}

LabToSrgb::LabToSrgb(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Since open() returns null without a transform, every constructed object holds one to delete.
LabToSrgb::~LabToSrgb() { lcms().cmsDeleteTransform(impl_->transform); }

void LabToSrgb::convert(double* lab, std::uint8_t* rgb, std::size_t pixels) const {
  const Lcms& lc = lcms();
  const auto& m = impl_->to_d50;
  // Overwrites the caller's `lab` buffer in place with D50 XYZ. The single transform call
  // afterwards then reads that buffer as doubles.
  for (std::size_t i = 0; i < pixels; ++i) {
    double* p = lab + 3 * i;
    cmsCIELab in{p[0], p[1], p[2]};
    cmsCIEXYZ x;
    lc.cmsLab2XYZ(&impl_->white, &x, &in);
    for (int r = 0; r < 3; ++r) p[r] = m[r][0] * x.X + m[r][1] * x.Y + m[r][2] * x.Z;
  }
  lc.cmsDoTransform(impl_->transform, lab, rgb, static_cast<cmsUInt32Number>(pixels));
}

Image rgb_to_srgb(Image image, const Bytes& icc) {
  bool alpha = image.model == ColorModel::Rgba;
  // Only 8-bit RGB or RGBA with an RGB profile is converted; anything else is returned as it came.
  if ((image.model != ColorModel::Rgb && !alpha) || image.depth != 8 || icc_space(icc) != IccSpace::Rgb) return image;
  const Lcms& lc = lcms();
  if (!lc.error.empty()) return image;
  cmsHPROFILE in = lc.cmsOpenProfileFromMem(icc.data(), static_cast<cmsUInt32Number>(icc.size()));
  if (!in) return image;
  cmsHPROFILE srgb = lc.cmsCreate_sRGBProfile();
  cmsUInt32Number type = alpha ? TYPE_RGBA_8 : TYPE_RGB_8;
  // The input and output formats are the same, so rows are converted in place. cmsFLAGS_COPY_ALPHA
  // carries the alpha bytes through unchanged.
  cmsHTRANSFORM t = lc.cmsCreateTransform(in, type, srgb, type, INTENT_PERCEPTUAL,
                                          cmsFLAGS_BLACKPOINTCOMPENSATION | cmsFLAGS_COPY_ALPHA);
  lc.cmsCloseProfile(srgb);
  lc.cmsCloseProfile(in);
  if (!t) return image;
  for (std::uint32_t y = 0; y < image.height; ++y) lc.cmsDoTransform(t, image.row(y), image.row(y), image.width);
  lc.cmsDeleteTransform(t);
  return image;
}

Image cmyk_to_rgb(const Image& cmyk, const Bytes& icc, bool adobe_inverted) {
  Image out = Image::blank(cmyk.width, cmyk.height, ColorModel::Rgb);
  const Lcms& lc = lcms();
  // No profile, or no lcms, leaves `in` null and leads straight to the naive formula.
  cmsHPROFILE in = icc.empty() || !lc.error.empty() ? nullptr : lc.cmsOpenProfileFromMem(icc.data(), static_cast<cmsUInt32Number>(icc.size()));
  // A profile for another colour space is closed and ignored. If a CMYK transform cannot be made,
  // control also falls through to the formula below.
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
    // Worked example for plain CMYK (0, 255, 255, 0): after inversion it becomes (255, 0, 0, 255),
    // which gives RGB (255, 0, 0).
    if (!adobe_inverted) c = 255 - c, m = 255 - m, yy = 255 - yy, k = 255 - k;
    // Here c, m, y, k are the amounts of paper left (inverted ink).
    out.pixels[3 * i] = static_cast<std::uint8_t>(c * k / 255);
    out.pixels[3 * i + 1] = static_cast<std::uint8_t>(m * k / 255);
    out.pixels[3 * i + 2] = static_cast<std::uint8_t>(yy * k / 255);
  }
  return out;
}

}  // namespace imgcodec

namespace imgcodec {
namespace {

// ICC profiles store every number big-endian.
std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}
void put_be32(Bytes& out, std::size_t at, std::uint32_t v) {
  for (int k = 0; k < 4; ++k) out[at + k] = static_cast<std::uint8_t>(v >> (24 - 8 * k));
}

constexpr std::uint32_t kD50[3] = {0xF6D6, 0x10000, 0xD32D};

Bytes xyz_tag(const std::uint32_t v[3]) {
  Bytes t = {'X', 'Y', 'Z', ' ', 0, 0, 0, 0};
  t.resize(20);
  for (int k = 0; k < 3; ++k) put_be32(t, 8 + 4 * k, v[k]);
  return t;
}

using IccTags = std::vector<std::pair<std::string, Bytes>>;

// A profile of the given header (its first 128 bytes; the size is filled in) and tags, each
// tag's data on a four-byte boundary.
Bytes assemble_icc(Bytes out, const IccTags& tags) {
  // The tag table follows the 128-byte header: a count, then a 12-byte entry (signature, offset,
  // size) per tag. For two tags, the first tag's data begins at 132 + 24 = 156.
  out.resize(132 + 12 * tags.size());
  put_be32(out, 128, static_cast<std::uint32_t>(tags.size()));
  for (std::size_t i = 0; i < tags.size(); ++i) {
    while (out.size() % 4) out.push_back(0);
    std::size_t entry = 132 + 12 * i;
    std::memcpy(&out[entry], tags[i].first.data(), 4);
    // Offsets are counted from the start of the profile, taken after the padding to four bytes.
    put_be32(out, entry + 4, static_cast<std::uint32_t>(out.size()));
    put_be32(out, entry + 8, static_cast<std::uint32_t>(tags[i].second.size()));
    out.insert(out.end(), tags[i].second.begin(), tags[i].second.end());
  }
  // The total size goes into the header's first field, once every tag has been appended.
  put_be32(out, 0, static_cast<std::uint32_t>(out.size()));
  return out;
}

}  // namespace

IccSpace icc_space(std::span<const std::uint8_t> icc) {
  // A profile shorter than the header plus the tag count is treated as no profile. Offset 16 holds
  // the data colour space signature.
  if (icc.size() < 132) return IccSpace::None;
  if (!std::memcmp(icc.data() + 16, "RGB ", 4)) return IccSpace::Rgb;
  if (!std::memcmp(icc.data() + 16, "GRAY", 4)) return IccSpace::Gray;
  return IccSpace::Other;
}

Bytes gray_icc_as_rgb(std::span<const std::uint8_t> icc) {
  if (icc_space(icc) != IccSpace::Gray) return {};
  std::uint32_t count = be32(icc.data() + 128);
  // `icc.size()` is at least 132 here, so this cannot underflow. It refuses a count whose table
  // would run past the end.
  if (count > (icc.size() - 132) / 12) return {};
  // The tags kept (the texts, the white point, its adaptation), and the tone curve.
  IccTags tags;
  Bytes curve;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint8_t* e = icc.data() + 132 + 12 * i;
    std::uint32_t off = be32(e + 4), size = be32(e + 8);
    // Compared by subtraction so that a large offset plus size cannot wrap around.
    if (off > icc.size() || size > icc.size() - off) return {};
    std::string sig(reinterpret_cast<const char*>(e), 4);
    Bytes data(icc.begin() + off, icc.begin() + off + size);
    // If kTRC appears more than once, the last one wins. Tags not listed here are dropped.
    if (sig == "kTRC") curve = data;
    if (sig == "desc" || sig == "cprt" || sig == "wtpt" || sig == "chad") tags.emplace_back(sig, std::move(data));
  }
  if (curve.empty()) return {};
  // The D50-adapted sRGB colorants, the blue one's Z rounded so that the three add up to D50
  // exactly: R = G = B then lands where the grey profile puts that grey.
  static const std::uint32_t colorants[3][3] = {
      {0x6FA0, 0x38F5, 0x0390}, {0x6297, 0xB787, 0x18D9}, {0x249F, 0x0F84, 0xB6C4}};
  tags.emplace_back("rXYZ", xyz_tag(colorants[0]));
  tags.emplace_back("gXYZ", xyz_tag(colorants[1]));
  tags.emplace_back("bXYZ", xyz_tag(colorants[2]));
  for (const char* sig : {"rTRC", "gTRC", "bTRC"}) tags.emplace_back(sig, curve);
  Bytes header(icc.begin(), icc.begin() + 128);
  std::memcpy(&header[12], "mntr", 4);  // a matrix and curves are a display profile's form
  std::memcpy(&header[16], "RGB ", 4);
  std::fill(header.begin() + 84, header.begin() + 100, 0);  // the profile ID no longer matches
  return assemble_icc(std::move(header), tags);
}

namespace {

using Mat3 = std::array<std::array<double, 3>, 3>;

// The adjugate over the determinant. The cyclic indices give each cofactor its sign and transpose
// it at the same time. `m` must be invertible.
Mat3 inverse(const Mat3& m) {
  double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
               m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
  Mat3 r{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      int a = (j + 1) % 3, b = (j + 2) % 3, c = (i + 1) % 3, d = (i + 2) % 3;
      r[i][j] = (m[a][c] * m[b][d] - m[a][d] * m[b][c]) / det;
    }
  return r;
}

std::array<double, 3> times(const Mat3& m, const std::array<double, 3>& v) {
  return {m[0][0] * v[0] + m[0][1] * v[1] + m[0][2] * v[2], m[1][0] * v[0] + m[1][1] * v[1] + m[1][2] * v[2],
          m[2][0] * v[0] + m[2][1] * v[1] + m[2][2] * v[2]};
}

// xyY with Y = 1 to XYZ. For example, white (0.3127, 0.3290) gives about (0.9505, 1, 1.0891).
std::array<double, 3> xyz_of(double x, double y) { return {x / y, 1.0, (1.0 - x - y) / y}; }

// Signed 16.16 fixed point, with negatives stored as two's complement. For example, 0.5 becomes
// 0x8000 and 1.0 becomes 0x10000.
std::uint32_t s15f16(double v) { return static_cast<std::uint32_t>(static_cast<std::int32_t>(std::lround(v * 65536.0))); }

}  // namespace

Bytes icc_from_gamma(double exponent, const double* chromaticities, bool gray) {
  // The pairs are in the order white, red, green, blue, each as CIE x then y.
  static const double srgb[8] = {0.3127, 0.3290, 0.64, 0.33, 0.30, 0.60, 0.15, 0.06};
  const double* c = chromaticities ? chromaticities : srgb;
  IccTags tags;
  const char* text = gray ? "Grey from PNG gamma" : "RGB from PNG gamma and chromaticities";
  const std::size_t n = std::strlen(text) + 1;
  Bytes desc(12 + n + 4 + 4 + 2 + 1 + 67, 0);  // no Unicode nor Macintosh text after the ASCII
  std::memcpy(desc.data(), "desc", 4);
  put_be32(desc, 8, static_cast<std::uint32_t>(n));
  std::memcpy(desc.data() + 12, text, n);
  tags.emplace_back("desc", std::move(desc));
  tags.emplace_back("wtpt", xyz_tag(kD50));
  // A curve with a single entry holds a plain exponent in 8.8 fixed point. For example, 2.2 × 256
  // = 563.2 rounds to 563, stored as 0x02 0x33. The clamp keeps at least 1 and no more than 16
  // bits.
  Bytes curve = {'c', 'u', 'r', 'v', 0, 0, 0, 0, 0, 0, 0, 1};
  auto g = static_cast<std::uint16_t>(std::clamp(std::lround(exponent * 256.0), 1L, 65535L));
  curve.push_back(static_cast<std::uint8_t>(g >> 8));
  curve.push_back(static_cast<std::uint8_t>(g));
  curve.resize(16, 0);
  if (gray) {
    tags.emplace_back("kTRC", curve);
  } else {
    // Colorants from the primaries scaled to the white, then adapted to D50 (Bradford).
    Mat3 prim{};
    for (int i = 0; i < 3; ++i) {
      auto col = xyz_of(c[2 + 2 * i], c[3 + 2 * i]);
      for (int k = 0; k < 3; ++k) prim[k][i] = col[k];
    }
    auto white = xyz_of(c[0], c[1]);
    // The scale makes the three primary columns sum to the white. With R = G = B = 1, the result
    // is exactly the white's XYZ.
    auto scale = times(inverse(prim), white);
    static const Mat3 bradford{{{0.8951, 0.2664, -0.1614}, {-0.7502, 1.7135, 0.0367}, {0.0389, -0.0685, 1.0296}}};
    // Bradford adaptation scales the cone responses by the ratio between the destination white
    // (D50's XYZ) and the source white, then returns to XYZ.
    auto cone_src = times(bradford, white), cone_dst = times(bradford, {0.9642, 1.0, 0.8249});
    Mat3 inv_b = inverse(bradford);
    std::uint32_t col[3][3];
    for (int i = 0; i < 3; ++i) {
      std::array<double, 3> v{prim[0][i] * scale[i], prim[1][i] * scale[i], prim[2][i] * scale[i]};
      auto cone = times(bradford, v);
      for (int k = 0; k < 3; ++k) cone[k] *= cone_dst[k] / cone_src[k];
      auto adapted = times(inv_b, cone);
      for (int k = 0; k < 3; ++k) col[i][k] = s15f16(adapted[k]);
    }
    // The blue colorant takes the rounding, so that R = G = B is exactly the white's grey.
    for (int k = 0; k < 3; ++k) col[2][k] = kD50[k] - col[0][k] - col[1][k];
    tags.emplace_back("rXYZ", xyz_tag(col[0]));
    tags.emplace_back("gXYZ", xyz_tag(col[1]));
    tags.emplace_back("bXYZ", xyz_tag(col[2]));
    for (const char* sig : {"rTRC", "gTRC", "bTRC"}) tags.emplace_back(sig, curve);
  }
  // Fields set in the header: offset 8 is the profile version, 12 the device class, 16 the data
  // colour space, 20 the connection space, 36 the 'acsp' signature and 68 the connection-space
  // illuminant. All other header bytes stay zero.
  Bytes header(128, 0);
  put_be32(header, 8, 0x02100000);
  std::memcpy(&header[12], "mntr", 4);
  std::memcpy(&header[16], gray ? "GRAY" : "RGB ", 4);
  std::memcpy(&header[20], "XYZ ", 4);
  std::memcpy(&header[36], "acsp", 4);
  for (int k = 0; k < 3; ++k) put_be32(header, 68 + 4 * k, kD50[k]);
  return assemble_icc(std::move(header), tags);
}

}  // namespace imgcodec
