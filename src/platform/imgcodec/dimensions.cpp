/*
 * Reads width and height from an image file's header without decoding pixels, the parser picked by
 * extension. read_dimensions opens the file, rejects anything but a regular file, and hands a
 * Reader to one parser. Each parser either reads fixed offsets or walks segments, with the Reader
 * serving those small reads from a window refilled by pread. The descriptor is closed before
 * either the size or a message naming the format is returned.
 */
#include "platform/imgcodec/dimensions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include <fmt/format.h>

namespace imgcodec {
namespace {

enum class Format { Jpeg, Png, Gif, WebP, Tiff, Bmp };

// The extension without its dot, lower-cased byte by byte; no extension or an unknown one gives
// nullopt.
std::optional<Format> format_from_extension(const std::filesystem::path& path) {
  std::string ext = path.extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  if (ext == "jpg" || ext == "jpeg" || ext == "jpe" || ext == "jfif") return Format::Jpeg;
  if (ext == "png" || ext == "apng") return Format::Png;
  if (ext == "gif") return Format::Gif;
  if (ext == "webp") return Format::WebP;
  if (ext == "tif" || ext == "tiff") return Format::Tiff;
  if (ext == "bmp") return Format::Bmp;
  return std::nullopt;
}

const char* format_name(Format f) {
  switch (f) {
    case Format::Jpeg: return "Jpeg";
    case Format::Png: return "Png";
    case Format::Gif: return "Gif";
    case Format::WebP: return "WebP";
    case Format::Tiff: return "Tiff";
    case Format::Bmp: return "Bmp";
  }
  return "?";
}

// Reads from a file through a window of its bytes: the header walks take a few bytes at a
// time (two per JPEG marker, one per fill byte), so each read of the system fills the window.
class Reader {
 public:
  // Also bounds how far the GIF parser walks extensions.
  static constexpr std::size_t kWindow = 64 * 1024;
  explicit Reader(int fd) : fd_(fd), buf_(kWindow) {}
  // Fills `n` bytes at `offset`; false on a short read.
  bool read_at(std::uint64_t offset, void* out, std::size_t n) {
    auto* p = static_cast<unsigned char*>(out);
    while (n > 0) {
      // Outside the window, refill starting exactly at offset. A read straddling the window's end
      // copies what it has and refills at the next byte, e.g. 4 bytes at 65534 with the window at
      // 0 take 2, then 2 from a window at 65536.
      if (offset < start_ || offset >= start_ + len_) {
        if (!fill(offset)) return false;
      }
      std::size_t at = static_cast<std::size_t>(offset - start_);
      std::size_t take = std::min(n, len_ - at);
      std::memcpy(p, buf_.data() + at, take);
      p += take;
      offset += take;
      n -= take;
    }
    return true;
  }

 private:
  bool fill(std::uint64_t offset) {
    for (;;) {
      // pread leaves the file position alone; a read cut short by a signal is retried, and a
      // window near the end may hold fewer than kWindow bytes.
      ssize_t got = ::pread(fd_, buf_.data(), buf_.size(), static_cast<off_t>(offset));
      if (got < 0 && errno == EINTR) continue;
      // Zero means the offset is at or past the end, so read_at reports a short read.
      if (got <= 0) return false;
      start_ = offset;
      len_ = static_cast<std::size_t>(got);
      return true;
    }
  }

  int fd_;
  std::vector<unsigned char> buf_;
  std::uint64_t start_ = 0;
  std::size_t len_ = 0;
};

std::uint32_t be16(const unsigned char* p) { return (p[0] << 8) | p[1]; }
std::uint32_t be32(const unsigned char* p) {
  return (std::uint32_t(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
}
std::uint32_t le16(const unsigned char* p) { return p[0] | (p[1] << 8); }
std::uint32_t le24(const unsigned char* p) { return p[0] | (p[1] << 8) | (p[2] << 16); }
// The top byte is widened before the shift by 24 so it cannot reach an int's sign bit.
std::uint32_t le32(const unsigned char* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t(p[3]) << 24);
}

using Result = std::expected<Dimensions, std::string>;

Result fail(Format f, std::string_view what) {
  return std::unexpected(fmt::format("Format error decoding {}: {}", format_name(f), what));
}

// Walks markers from SOI to the first start-of-frame segment, whose header holds height before
// width; a segment length counts its own two bytes, so adding it lands on the next marker.
Result jpeg(Reader& r) {
  unsigned char b[4];
  if (!r.read_at(0, b, 2) || b[0] != 0xFF || b[1] != 0xD8) return fail(Format::Jpeg, "not a JPEG file");
  std::uint64_t pos = 2;
  for (;;) {
    if (!r.read_at(pos, b, 2)) return fail(Format::Jpeg, "no frame header before the end of the file");
    if (b[0] != 0xFF) return fail(Format::Jpeg, "invalid marker");
    unsigned marker = b[1];
    if (marker == 0xFF) {  // fill byte
      ++pos;
      continue;
    }
    pos += 2;
    // SOI, TEM and RST0 to RST7 stand alone, without a length.
    if (marker == 0xD8 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;
    // End of image or start of scan before any frame header: no size can follow.
    if (marker == 0xD9 || marker == 0xDA) return fail(Format::Jpeg, "no frame header before the scan");
    if (!r.read_at(pos, b, 2)) return fail(Format::Jpeg, "truncated segment");
    std::uint32_t len = be16(b);
    if (len < 2) return fail(Format::Jpeg, "invalid segment length");
    // C0 to CF are frame headers except C4, C8 and CC, which are other segments.
    bool sof = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (sof) {
      unsigned char h[5];
      // Seven bytes: length, precision, height, width; e.g. 00 11 08 01 E0 02 80 gives height 480
      // and width 640.
      if (len < 7 || !r.read_at(pos + 2, h, 5)) return fail(Format::Jpeg, "truncated frame header");
      std::uint32_t height = be16(h + 1), width = be16(h + 3);
      if (width == 0 || height == 0) return fail(Format::Jpeg, "zero image size");
      return Dimensions{width, height};
    }
    pos += len;
  }
}

Result png(Reader& r) {
  unsigned char b[24];
  static const unsigned char sig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  // 24 bytes cover the signature, the first chunk's length and type, and IHDR's width and height,
  // all big-endian.
  if (!r.read_at(0, b, 24)) return fail(Format::Png, "file too short");
  if (std::memcmp(b, sig, 8) != 0) return fail(Format::Png, "invalid PNG signature");
  if (std::memcmp(b + 12, "IHDR", 4) != 0) return fail(Format::Png, "first chunk is not IHDR");
  std::uint32_t w = be32(b + 16), h = be32(b + 20);
  // PNG caps each side at 2^31 − 1.
  if (w == 0 || h == 0 || w > 0x7FFFFFFF || h > 0x7FFFFFFF) return fail(Format::Png, "invalid image size");
  return Dimensions{w, h};
}

Result gif(Reader& r) {
  unsigned char b[13];
  if (!r.read_at(0, b, 13)) return fail(Format::Gif, "file too short");
  if (std::memcmp(b, "GIF87a", 6) != 0 && std::memcmp(b, "GIF89a", 6) != 0)
    return fail(Format::Gif, "invalid GIF signature");
  std::uint32_t width = le16(b + 6), height = le16(b + 8);
  // The decoder widens a screen smaller than the first frame (0x0 among them) to take that
  // frame, as browsers do, so the first image descriptor is read too. The extensions before it
  // are skipped within one window of the file; a frame beyond that leaves the stored screen.
  std::uint64_t pos = 13;
  // A global colour table follows the screen descriptor when bit 7 is set, holding 3 × 2^(n+1)
  // bytes for low bits n; n = 7 skips 768.
  if (b[10] & 0x80) pos += 3u << ((b[10] & 7) + 1);
  while (pos < Reader::kWindow) {
    unsigned char k[10];
    if (!r.read_at(pos, k, 1)) break;
    // Image descriptor: left, top, width, height; a 0x0 screen with a frame at left 10 and width
    // 100 becomes 110 wide.
    if (k[0] == 0x2C) {
      if (!r.read_at(pos + 1, k, 8)) break;
      width = std::max(width, le16(k) + le16(k + 4));
      height = std::max(height, le16(k + 2) + le16(k + 6));
      break;
    }
    // Anything but an extension ends the walk, keeping the size found so far.
    if (k[0] != 0x21) break;
    pos += 2;  // introducer and label, then sub-blocks up to an empty one
    while (pos < Reader::kWindow && r.read_at(pos, k, 1)) {
      // Each sub-block is a length byte and that many bytes; a zero length ends the extension.
      pos += 1 + k[0];
      if (k[0] == 0) break;
    }
  }
  if (width == 0 || height == 0) return fail(Format::Gif, "zero image size");
  return Dimensions{width, height};
}

Result webp(Reader& r) {
  unsigned char b[30];
  if (!r.read_at(0, b, 30)) return fail(Format::WebP, "file too short");
  if (std::memcmp(b, "RIFF", 4) != 0 || std::memcmp(b + 8, "WEBP", 4) != 0)
    return fail(Format::WebP, "invalid RIFF/WEBP signature");
  const unsigned char* c = b + 12;
  const unsigned char* d = b + 20;
  // The chunk's tag is at 12 and its payload at 20; a lossy frame tag is three bytes, then the
  // start code, then 14-bit width and height with the top two bits masked off.
  if (std::memcmp(c, "VP8 ", 4) == 0) {
    if (d[3] != 0x9D || d[4] != 0x01 || d[5] != 0x2A) return fail(Format::WebP, "invalid VP8 frame tag");
    return Dimensions{le16(d + 6) & 0x3FFF, le16(d + 8) & 0x3FFF};
  }
  if (std::memcmp(c, "VP8L", 4) == 0) {
    if (d[0] != 0x2F) return fail(Format::WebP, "invalid VP8L signature");
    // Width minus one in the low 14 bits, height minus one in the next 14: 639 gives 640.
    std::uint32_t bits = le32(d + 1);
    return Dimensions{(bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1};
  }
  // Four flag bytes, then 24-bit canvas width and height, each stored minus one.
  if (std::memcmp(c, "VP8X", 4) == 0) return Dimensions{le24(d + 4) + 1, le24(d + 7) + 1};
  return fail(Format::WebP, "unknown first chunk");
}

Result tiff(Reader& r) {
  unsigned char b[16];
  if (!r.read_at(0, b, 8)) return fail(Format::Tiff, "file too short");
  bool little;
  if (b[0] == 'I' && b[1] == 'I') little = true;
  else if (b[0] == 'M' && b[1] == 'M') little = false;
  else return fail(Format::Tiff, "invalid byte order mark");
  auto u16 = [&](const unsigned char* p) { return little ? le16(p) : be16(p); };
  auto u32 = [&](const unsigned char* p) { return little ? le32(p) : be32(p); };
  // Two 32-bit halves in file order: the low half first when little-endian.
  auto u64 = [&](const unsigned char* p) {
    return little ? (std::uint64_t{u32(p + 4)} << 32) | u32(p) : (std::uint64_t{u32(p)} << 32) | u32(p + 4);
  };
  // Classic TIFF: 4-byte offsets, 12-byte entries; BigTIFF: 8-byte offsets, 20-byte entries.
  const std::uint32_t version = u16(b + 2);
  if (version != 42 && version != 43) return fail(Format::Tiff, "not a TIFF file");
  const bool big = version == 43;
  // BigTIFF's 16-byte header holds offset size 8, two reserved bytes, then an 8-byte directory
  // offset.
  if (big && (!r.read_at(0, b, 16) || u16(b + 4) != 8)) return fail(Format::Tiff, "invalid BigTIFF header");
  std::uint64_t ifd = big ? u64(b + 8) : u32(b + 4);
  unsigned char n[8];
  if (!r.read_at(ifd, n, big ? 8 : 2)) return fail(Format::Tiff, "truncated directory");
  std::uint64_t count = big ? u64(n) : u16(n);
  // Entries follow the count; an entry is tag, type, count and value, the value at 8 in classic
  // TIFF and 12 in BigTIFF.
  const std::uint64_t entry = big ? 20 : 12, first = ifd + (big ? 8 : 2), value_at = big ? 12 : 8;
  std::optional<std::uint32_t> w, h;
  // Only the first directory is read, and the walk stops once both sizes are found.
  for (std::uint64_t i = 0; i < count && !(w && h); ++i) {
    unsigned char e[20];
    if (!r.read_at(first + entry * i, e, entry)) return fail(Format::Tiff, "truncated directory");
    std::uint32_t tag = u16(e), type = u16(e + 2);
    // Types 3 and 4 are SHORT and LONG, 16 is LONG8 in BigTIFF only; other types are skipped, not
    // failed. Tags 256 and 257 are image width and length.
    std::uint64_t value = type == 3 ? u16(e + value_at) : type == 4 ? u32(e + value_at) : type == 16 && big ? u64(e + value_at) : 0;
    if (type != 3 && type != 4 && !(type == 16 && big)) continue;
    if (value > 0xFFFFFFFFu) return fail(Format::Tiff, "image size out of range");
    if (tag == 256) w = static_cast<std::uint32_t>(value);
    if (tag == 257) h = static_cast<std::uint32_t>(value);
  }
  if (!w || !h || *w == 0 || *h == 0) return fail(Format::Tiff, "image size tags missing");
  return Dimensions{*w, *h};
}

Result bmp(Reader& r) {
  unsigned char b[26];
  if (!r.read_at(0, b, 26) || b[0] != 'B' || b[1] != 'M') return fail(Format::Bmp, "invalid BMP signature");
  // Width and height sit at 18 and 22, past the file header, as signed values.
  std::int32_t w = static_cast<std::int32_t>(le32(b + 18)), h = static_cast<std::int32_t>(le32(b + 22));
  // A negative height marks rows stored top-down; INT32_MIN has no positive counterpart, so it is
  // refused.
  if (w <= 0 || h == 0 || h == INT32_MIN) return fail(Format::Bmp, "invalid image size");
  return Dimensions{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h < 0 ? -h : h)};
}

}  // namespace

std::expected<Dimensions, std::string> read_dimensions(const std::filesystem::path& path) {
  auto format = format_from_extension(path);
  // Opened without blocking and checked before any read: a pipe or a device never ends a read.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  // Opened before the extension is checked, so a missing file reports the system error.
  if (fd < 0) return std::unexpected(fmt::format("{} (os error {})", std::strerror(errno), errno));
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(std::string("The image could not be read: not a regular file"));
  }
  Reader reader(fd);
  Result result = std::unexpected(std::string("The image format could not be determined"));
  if (format) {
    switch (*format) {
      case Format::Jpeg: result = jpeg(reader); break;
      case Format::Png: result = png(reader); break;
      case Format::Gif: result = gif(reader); break;
      case Format::WebP: result = webp(reader); break;
      case Format::Tiff: result = tiff(reader); break;
      case Format::Bmp: result = bmp(reader); break;
    }
  }
  ::close(fd);
  return result;
}

}  // namespace imgcodec
