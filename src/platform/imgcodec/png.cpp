// PNG decoding (libspng), the PNG building blocks (filters, chunks, assembly) and save_png.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <libdeflate.h>
#include <spng.h>

#include "platform/imgcodec/codec.h"
#include "platform/imgcodec/internal.h"
#include <atomic>

namespace imgcodec {

// --- Files ---

namespace {

// Appends up to `n` bytes read from `fd`; fewer only at the end of the file. False on an error.
bool read_up_to(int fd, Bytes& out, std::size_t n) {
  // `out` is grown to the full target first and trimmed back to the bytes received on every exit,
  // so the caller never sees unread zeros. Example: `out` holds 8 bytes, n is 8 and the file has 5
  // more; `want` is 16, the loop reads 5, the next read returns 0 and `out` ends at 13.
  std::size_t have = out.size(), want = have + n;
  out.resize(want);
  while (have < want) {
    ssize_t got = ::read(fd, out.data() + have, want - have);
    // A read interrupted by a signal is retried instead of being treated as a failure.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      // The bytes read before the error stay in `out`, and errno is left as the failing read set
      // it, for os_error.
      out.resize(have);
      return false;
    }
    // Zero means end of file; read_png_chunks and read_file both detect the end by `out` coming
    // back shorter than asked.
    if (got == 0) break;
    have += static_cast<std::size_t>(got);
  }
  out.resize(have);
  return true;
}

// PNG stores chunk lengths and header fields as big-endian 32-bit values.
std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

// A PNG is read a chunk at a time up to its IEND, and only as far as it can be a PNG of the
// size its header declares: the image data may not exceed what deflate could need for those
// pixels (stored blocks add a few bytes in 64 KiB; half as much again is far beyond any
// encoder), no other chunk may exceed the decoder's limit, and bytes that are no chunk end it.
// What is left unread the decoder sees as a file cut short.
Result<Bytes> read_png_chunks(int fd, Bytes out) {
  // 0x7FFFFFFF is the largest chunk length PNG allows; a larger value cannot start a chunk.
  constexpr std::uint32_t kMaxChunk = 0x7FFFFFFF;
  constexpr std::uint64_t kMaxOtherChunk = std::uint64_t{64} << 20;  // as decode_png allows
  std::uint64_t idat = 0, idat_limit = 0;
  std::uint32_t width = 0, height = 0;
  // `at` is the offset of the next chunk; it starts at 8 to skip the signature, which read_file
  // has already read among its first 16 bytes.
  for (std::size_t at = 8;;) {
    // The 8 bytes of length and type are read before the body, so the checks below run before
    // anything large is read. A file that ends here keeps what was read and stops the walk.
    if (out.size() < at + 8 && !read_up_to(fd, out, at + 8 - out.size())) return std::unexpected(os_error());
    if (out.size() < at + 8) break;
    std::uint32_t len = be32(&out[at]);
    std::uint8_t type[4];  // a copy: reading on moves the buffer
    std::memcpy(type, &out[at + 4], 4);
    // OR-ing with 0x20 folds upper case to lower, so one range test accepts both; any other byte
    // means the data is no longer chunks.
    bool letters = std::all_of(type, type + 4, [](std::uint8_t c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; });
    bool ihdr = !std::memcmp(type, "IHDR", 4);
    // IHDR must be the first chunk and only the first; a mismatch either way ends the read.
    if (!letters || len > kMaxChunk || (at == 8) != ihdr) break;
    if (ihdr && len != 13) break;
    bool is_idat = !std::memcmp(type, "IDAT", 4);
    // IDAT lengths are summed and checked before the body is read, so oversized image data is
    // refused without loading it. `idat_limit` is always set by then, because IHDR must come
    // first.
    if (is_idat) {
      idat += len;
      if (idat > idat_limit)
        return std::unexpected(fmt::format("PNG data is damaged: {} bytes of image data are more than a {}x{} "
                                           "picture can hold", idat, width, height));
    } else if (len > kMaxOtherChunk) {
      break;
    }
    // Length field, type, body and CRC: 12 bytes plus the body.
    std::size_t end = at + 12 + std::size_t{len};
    if (out.size() < end && !read_up_to(fd, out, end - out.size())) return std::unexpected(os_error());
    // A chunk cut off by the end of the file stops the walk; its partial bytes stay in `out`.
    if (out.size() < end) break;
    if (ihdr) {
      width = be32(&out[at + 8]);
      height = be32(&out[at + 12]);
      // Only width, height, bit depth and colour type matter for the row size, so the palette and
      // tRNS fields stay empty.
      PngLayout layout{width, height, out[at + 16], out[at + 17], {}, {}};
      // Interlacing adds a filter byte to each row of each of its seven passes.
      std::uint64_t raw = (std::uint64_t{png_row_bytes(layout)} + 8) * height;
      // Example: 100x100 8-bit RGB has 300-byte rows, so raw is (300+8)*100 = 30,800 and the limit
      // is 30,800 + 15,400 + 1,048,576 = 1,094,776 bytes. The 1 MiB term keeps small pictures from
      // being refused for encoder overhead.
      idat_limit = raw + raw / 2 + (std::uint64_t{1} << 20);
    }
    // IEND ends the read, so bytes after it are never loaded.
    if (!std::memcmp(type, "IEND", 4)) break;
    at = end;
  }
  // Whatever was read is returned even when the walk stopped early; the decoder then finds the
  // file cut short.
  return out;
}

}  // namespace

Result<Bytes> read_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error());
  // Closes the descriptor on every return path, the error returns included.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // The first bytes decide: a file that starts as no image type is not read any further.
  constexpr std::size_t kHead = 16;
  Bytes out;
  if (!read_up_to(fd, out, kHead)) return std::unexpected(os_error());
  auto format = sniff_format(out);
  // A file with no known signature, or shorter than 16 bytes, comes back holding only what was
  // read so far (at most 16 bytes).
  if (!format || out.size() < kHead) return out;
  // PNG goes through the chunk walk, which reads no further than the header's declared size
  // allows.
  if (*format == Format::Png) return read_png_chunks(fd, std::move(out));
  struct stat st{};
  // One more than the size, so that the read which finds the end needs no larger buffer.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size) + 1);
  // Each round reads into the capacity left, or 64 KiB when none is left (unknown size, or a file
  // that grew), and the first read that adds nothing ends the loop. For a regular 1,000-byte file
  // the capacity is at least 1,001: the first round gets the remaining 984 bytes and the next gets
  // 0.
  for (;;) {
    std::size_t have = out.size();
    std::size_t room = out.capacity() - have;
    if (!read_up_to(fd, out, room ? room : std::size_t{1} << 16)) return std::unexpected(os_error());
    if (out.size() == have) break;
  }
  return out;
}

Result<void> write_file(const std::filesystem::path& path, std::span<const std::uint8_t> data) {
  // Writing to a temporary beside the target and renaming it over `path` means `path` holds either
  // the old file or the complete new one, never a partial write. The process id and a per-process
  // atomic counter keep concurrent writers from sharing one temporary name.
  std::filesystem::path tmp = path;
  static std::atomic<unsigned> counter{0};
  tmp += fmt::format(".part-{}-{}", ::getpid(), counter++);
  // O_TRUNC empties a leftover temporary of the same name; 0644 is further reduced by the umask.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(os_error());
  std::size_t done = 0;
  // write may accept fewer bytes than asked; the loop carries on from where it stopped.
  while (done < data.size()) {
    ssize_t put = ::write(fd, data.data() + done, data.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) {
      // errno is captured before close and unlink, which may overwrite it.
      auto err = os_error();
      ::close(fd);
      ::unlink(tmp.c_str());
      return std::unexpected(err);
    }
    done += static_cast<std::size_t>(put);
  }
  // close can report a deferred write error, so it is checked before the rename makes the file
  // visible; on either failure the temporary is removed.
  if (::close(fd) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
    auto err = os_error();
    ::unlink(tmp.c_str());
    return std::unexpected(err);
  }
  return {};
}

// Formats errno as it is at the call, so it must come before any other call that may change errno.
std::string os_error() { return fmt::format("{} (os error {})", std::strerror(errno), errno); }

// Only leading signature bytes are compared; at most the first 12 are needed, within the 16 that
// read_file reads before deciding.
std::optional<Format> sniff_format(std::span<const std::uint8_t> h) {
  auto starts = [&](const char* sig, std::size_t n, std::size_t at = 0) {
    return h.size() >= at + n && std::memcmp(h.data() + at, sig, n) == 0;
  };
  // The JPEG start-of-image marker followed by the 0xFF that begins the next marker.
  if (h.size() >= 3 && h[0] == 0xFF && h[1] == 0xD8 && h[2] == 0xFF) return Format::Jpeg;
  if (starts("\x89PNG\r\n\x1a\n", 8)) return Format::Png;
  if (starts("GIF87a", 6) || starts("GIF89a", 6)) return Format::Gif;
  // WebP is a RIFF file whose form type at offset 8 reads WEBP; the 4-byte size between them is
  // not checked.
  if (starts("RIFF", 4) && starts("WEBP", 4, 8)) return Format::WebP;
  // A little-endian (II) or big-endian (MM) byte-order mark followed by the version number in that
  // byte order.
  if (starts("II*\0", 4) || starts("MM\0*", 4)) return Format::Tiff;
  if (starts("II+\0", 4) || starts("MM\0+", 4)) return Format::Tiff;  // BigTIFF
  return std::nullopt;
}

Result<void> check_size(std::uint64_t width, std::uint64_t height, const char* format) {
  // Zero in either dimension is refused before the product is tested.
  if (width == 0 || height == 0)
    return std::unexpected(fmt::format("{} image has zero width or height", format));
  // The product is taken in 64 bits, so two 32-bit header fields cannot overflow it.
  if (width * height > kMaxPixels)
    return std::unexpected(fmt::format("{} image of {}x{} pixels is larger than the {} pixels allowed",
                                       format, width, height, kMaxPixels));
  return {};
}

Result<void> check_memory(std::uint64_t bytes, const char* format) {
  // The reported figure is rounded up to whole MiB: 5,000,000 bytes show as 5 MiB.
  if (bytes > kMaxImageBytes)
    return std::unexpected(fmt::format("{} image needs {} MiB of memory to decode, more than the {} MiB allowed",
                                       format, (bytes + (1u << 20) - 1) >> 20, kMaxImageBytes >> 20));
  return {};
}

// --- CRC and chunks ---

std::uint32_t crc32(std::span<const std::uint8_t> data, std::uint32_t crc) {
  // Continues from `crc`, so one checksum can be built over several spans.
  return libdeflate_crc32(crc, data.data(), data.size());
}

void append_png_chunk(Bytes& out, const char type[4], std::span<const std::uint8_t> data) {
  // The CRC covers the type and the data but not the length, hence the offset of the type is
  // remembered.
  std::uint32_t n = static_cast<std::uint32_t>(data.size());
  std::uint8_t len[4] = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                         static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  out.insert(out.end(), len, len + 4);
  std::size_t type_at = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  // out.data() is taken after the inserts, since inserting may move the buffer.
  std::uint32_t c = crc32({out.data() + type_at, data.size() + 4});
  std::uint8_t cb[4] = {static_cast<std::uint8_t>(c >> 24), static_cast<std::uint8_t>(c >> 16),
                        static_cast<std::uint8_t>(c >> 8), static_cast<std::uint8_t>(c)};
  out.insert(out.end(), cb, cb + 4);
}

// --- PNG building blocks ---

namespace {

// PNG's Paeth predictor: of left (a), above (b) and upper-left (c), the one nearest a+b-c, ties
// going to a, then to b. Example: a=10, b=20, c=15 gives p=15 with distances 5, 5 and 0, so c
// wins.
std::uint8_t paeth(int a, int b, int c) {
  int p = a + b - c;
  int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return static_cast<std::uint8_t>(a);
  if (pb <= pc) return static_cast<std::uint8_t>(b);
  return static_cast<std::uint8_t>(c);
}

// `bpp` is the distance back to the same byte of the pixel to the left. Bytes left of the first
// pixel, and the row above the first row (`prev` null), count as zero.
void filter_row(int type, const std::uint8_t* row, const std::uint8_t* prev, std::size_t n, std::size_t bpp,
                std::uint8_t* out) {
  for (std::size_t i = 0; i < n; ++i) {
    int a = i >= bpp ? row[i - bpp] : 0;
    int b = prev ? prev[i] : 0;
    int c = (prev && i >= bpp) ? prev[i - bpp] : 0;
    int v = row[i];
    switch (type) {
      // Types 0 to 4 are None, Sub, Up, Average and Paeth; any other value is filtered as Paeth.
      // The casts make each subtraction wrap modulo 256.
      case 0: out[i] = static_cast<std::uint8_t>(v); break;
      case 1: out[i] = static_cast<std::uint8_t>(v - a); break;
      case 2: out[i] = static_cast<std::uint8_t>(v - b); break;
      // The sum is taken in int before halving, so 200 and 100 average to 150 without 8-bit
      // overflow.
      case 3: out[i] = static_cast<std::uint8_t>(v - ((a + b) >> 1)); break;
      default: out[i] = static_cast<std::uint8_t>(v - paeth(a, b, c)); break;
    }
  }
}

}  // namespace

// Samples per pixel for each PNG colour type: grey 1, RGB 3, palette 1, grey+alpha 2, anything
// else 4. Rounding up covers depths below 8 bits: ten 1-bit grey pixels take (10+7)/8 = 2 bytes.
std::size_t png_row_bytes(const PngLayout& layout) {
  int samples = layout.color_type == 0 ? 1 : layout.color_type == 2 ? 3 : layout.color_type == 3 ? 1
              : layout.color_type == 4 ? 2 : 4;
  return (static_cast<std::size_t>(layout.width) * samples * layout.bit_depth + 7) / 8;
}

Bytes png_filter(const PngLayout& layout, std::span<const std::uint8_t> rows, PngFilter strategy) {
  std::size_t rb = png_row_bytes(layout);
  int samples = layout.color_type == 0 ? 1 : layout.color_type == 2 ? 3 : layout.color_type == 3 ? 1
              : layout.color_type == 4 ? 2 : 4;
  // Bytes per whole pixel, at least 1 for depths below 8 bits: 16-bit RGBA gives 8 and 1-bit grey
  // gives 1.
  std::size_t bpp = std::max<std::size_t>(1, static_cast<std::size_t>(samples) * layout.bit_depth / 8);
  // Each output row is a filter-type byte followed by `rb` filtered bytes.
  Bytes out((rb + 1) * layout.height);
  Bytes trial(rb);
  for (std::uint32_t y = 0; y < layout.height; ++y) {
    const std::uint8_t* row = rows.data() + rb * y;
    // Filters always predict from the unfiltered previous row, as PNG defines them.
    const std::uint8_t* prev = y ? rows.data() + rb * (y - 1) : nullptr;
    std::uint8_t* dst = out.data() + (rb + 1) * y;
    // For any strategy other than MinSum, the enumerator's value is used directly as the filter
    // type.
    int type = static_cast<int>(strategy);
    if (strategy == PngFilter::MinSum) {
      // The filter whose output has the smallest sum of absolute signed bytes.
      std::uint64_t best = UINT64_MAX;
      for (int t = 0; t < 5; ++t) {
        filter_row(t, row, prev, rb, bpp, trial.data());
        std::uint64_t sum = 0;
        // Each byte is read as signed, so 255 scores 1 and 128 scores 128, and small differences
        // of either sign score low. The strict comparison keeps the lowest type among ties.
        for (std::size_t i = 0; i < rb; ++i) sum += static_cast<std::uint64_t>(std::abs(static_cast<std::int8_t>(trial[i])));
        if (sum < best) {
          best = sum;
          type = t;
        }
      }
    }
    dst[0] = static_cast<std::uint8_t>(type);
    filter_row(type, row, prev, rb, bpp, dst + 1);
  }
  return out;
}

Bytes png_assemble(const PngLayout& layout, std::span<const std::uint8_t> zlib_idat,
                   const std::vector<Bytes>& raw_chunks) {
  Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  std::uint8_t ihdr[13];
  auto be32 = [](std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24); p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8); p[3] = static_cast<std::uint8_t>(v);
  };
  be32(ihdr, layout.width);
  be32(ihdr + 4, layout.height);
  ihdr[8] = static_cast<std::uint8_t>(layout.bit_depth);
  ihdr[9] = static_cast<std::uint8_t>(layout.color_type);
  // Compression method, filter method and interlace are all 0, so the output is never interlaced.
  ihdr[10] = ihdr[11] = ihdr[12] = 0;
  append_png_chunk(out, "IHDR", ihdr);
  // `raw_chunks` are complete chunks (length, type, data and CRC), copied as they are before PLTE
  // and IDAT.
  for (const Bytes& c : raw_chunks) out.insert(out.end(), c.begin(), c.end());
  if (!layout.palette_rgb.empty()) append_png_chunk(out, "PLTE", layout.palette_rgb);
  if (!layout.trns.empty()) append_png_chunk(out, "tRNS", layout.trns);
  // IDAT in pieces of at most 1 MiB, as readers with small buffers expect.
  constexpr std::size_t kPiece = 1 << 20;
  // The loop runs at least once, so empty data still gets one empty IDAT, and the break ends it
  // there. 2.5 MiB of data goes out as pieces of 1, 1 and 0.5 MiB.
  for (std::size_t at = 0; at < zlib_idat.size() || at == 0; at += kPiece) {
    std::size_t n = std::min(kPiece, zlib_idat.size() - at);
    append_png_chunk(out, "IDAT", zlib_idat.subspan(at, n));
    if (zlib_idat.empty()) break;
  }
  append_png_chunk(out, "IEND", {});
  return out;
}

Bytes zlib_compress(std::span<const std::uint8_t> data, int level) {
  // `level` goes to libdeflate unchanged; a level it refuses gives a null compressor and an empty
  // result, which callers take as failure.
  std::unique_ptr<libdeflate_compressor, decltype(&libdeflate_free_compressor)> c(
      libdeflate_alloc_compressor(level), libdeflate_free_compressor);
  if (!c) return {};
  // The buffer is sized to libdeflate's worst-case bound, so compression cannot run out of room;
  // it is then trimmed to the length actually written.
  Bytes out(libdeflate_zlib_compress_bound(c.get(), data.size()));
  std::size_t n = libdeflate_zlib_compress(c.get(), data.data(), data.size(), out.data(), out.size());
  out.resize(n);
  return out;
}

Result<Bytes> zlib_decompress(std::span<const std::uint8_t> data, std::size_t limit) {
  std::unique_ptr<libdeflate_decompressor, decltype(&libdeflate_free_decompressor)> d(
      libdeflate_alloc_decompressor(), libdeflate_free_decompressor);
  if (!d) return std::unexpected(std::string("out of memory"));
  // The first try is four times the input (at least 4096), never more than `limit`, and each retry
  // grows fourfold up to the limit. With 10,000 bytes and a 16 MiB limit the sizes are 40,000,
  // 160,000, 640,000, 2,560,000, 10,240,000 and then 16 MiB.
  std::size_t cap = std::min<std::size_t>(limit, std::max<std::size_t>(data.size() * 4, 4096));
  for (;;) {
    // Each try starts over with a fresh buffer, since libdeflate inflates the whole stream in one
    // call.
    Bytes out(cap);
    std::size_t got = 0;
    auto r = libdeflate_zlib_decompress(d.get(), data.data(), data.size(), out.data(), out.size(), &got);
    if (r == LIBDEFLATE_SUCCESS) {
      out.resize(got);
      return out;
    }
    // Any result other than lack of space, or lack of space at the limit, is reported as bad data:
    // an oversized stream is refused, never truncated.
    if (r != LIBDEFLATE_INSUFFICIENT_SPACE || cap >= limit) return std::unexpected(std::string("bad zlib data"));
    cap = std::min(limit, cap * 4);
  }
}

// Packs 8-bit samples of an image into PNG rows for the layout (no filter bytes).
Bytes png_pack_rows(const Image& image, const PngLayout& layout) {
  std::size_t rb = png_row_bytes(layout);
  Bytes rows(rb * layout.height);
  int ch = image.channels();
  for (std::uint32_t y = 0; y < image.height; ++y) {
    std::uint8_t* d = rows.data() + rb * y;
    // 16-bit samples are written high byte first, PNG's byte order; 8-bit rows are copied `rb`
    // bytes at a time.
    if (image.depth == 16) {
      const auto* s = reinterpret_cast<const std::uint16_t*>(image.row(y));
      for (std::size_t i = 0; i < std::size_t{image.width} * ch; ++i) {
        d[2 * i] = static_cast<std::uint8_t>(s[i] >> 8);
        d[2 * i + 1] = static_cast<std::uint8_t>(s[i]);
      }
    } else {
      std::memcpy(d, image.row(y), rb);
    }
  }
  return rows;
}

// Grey maps to 0, grey+alpha to 4, RGB to 2, and every other model to 6 (RGBA).
int png_color_type(ColorModel model) {
  switch (model) {
    case ColorModel::Gray: return 0;
    case ColorModel::GrayAlpha: return 4;
    case ColorModel::Rgb: return 2;
    default: return 6;
  }
}

Bytes png_iccp_chunk(const Bytes& icc) {
  // The iCCP body is the profile name, its terminating zero and a compression-method byte of 0
  // (deflate), followed by the zlib stream.
  Bytes data = {'I', 'C', 'C', ' ', 'P', 'r', 'o', 'f', 'i', 'l', 'e', 0, 0};
  Bytes z = zlib_compress(icc, 9);
  // When compression fails the chunk is empty and encode_png writes the picture without a profile.
  if (z.empty()) return {};
  data.insert(data.end(), z.begin(), z.end());
  Bytes chunk;
  append_png_chunk(chunk, "iCCP", data);
  return chunk;
}

Result<Bytes> encode_png(const Image& input, const Bytes& icc, int level) {
  // PNG has no CMYK colour type: the pixels are converted to RGB and the profile is not passed on.
  if (input.model == ColorModel::Cmyk) return encode_png(to_rgb(input), {}, level);
  PngLayout layout{input.width, input.height, input.depth, png_color_type(input.model), {}, {}};
  Bytes z;
  {
    Bytes rows = png_pack_rows(input, layout);
    Bytes filtered = png_filter(layout, rows, PngFilter::MinSum);
    // The unfiltered rows are freed before compression, so only the filtered rows and the
    // compressed output exist together.
    rows = {};
    z = zlib_compress(filtered, level);
  }
  if (z.empty()) return std::unexpected(std::string("PNG compression failed"));
  std::vector<Bytes> chunks;
  if (!icc.empty())
    if (Bytes c = png_iccp_chunk(icc); !c.empty()) chunks.push_back(std::move(c));
  return png_assemble(layout, z, chunks);
}

Result<void> save_png(const Image& input, const std::filesystem::path& path, const Bytes& icc) {
  // Encoded at encode_png's default level.
  auto png = encode_png(input, icc);
  if (!png) return std::unexpected(png.error());
  return write_file(path, *png);
}

// --- Decoding ---

namespace {

struct SpngFree {
  void operator()(spng_ctx* c) const { spng_ctx_free(c); }
};

// Chunks that only describe how to show the pixels, kept whatever the metadata setting.
bool colour_chunk(const char* t) {
  // gAMA, cHRM, sRGB, iCCP and cICP.
  return !std::memcmp(t, "gAMA", 4) || !std::memcmp(t, "cHRM", 4) || !std::memcmp(t, "sRGB", 4) ||
         !std::memcmp(t, "iCCP", 4) || !std::memcmp(t, "cICP", 4);
}

bool is_text_chunk(const std::uint8_t* type) {
  return !std::memcmp(type, "tEXt", 4) || !std::memcmp(type, "zTXt", 4) || !std::memcmp(type, "iTXt", 4);
}

// The file as libspng reads it when text chunks come before the image data: the same bytes
// without those chunks. It would otherwise inflate every compressed one into memory, and fail
// the whole picture when one is beyond its chunk limits, where viewers just pass over it. We
// read the text from the bytes ourselves.
struct WithoutText {
  std::span<const std::uint8_t> data;
  // Ranges of `data` passed to the decoder in order; the text chunks lie in the gaps between them.
  std::vector<std::pair<std::size_t, std::size_t>> pieces;  // [begin, end) of the bytes shown
  std::size_t piece = 0;
  std::size_t at = 0;  // within the current piece
};

// libspng's read callback fills exactly `length` bytes, crossing piece boundaries as needed. When
// the pieces run out first it reports end of stream. Example: with pieces [0,100) and [150,300), a
// 120-byte read from the start copies 100 bytes, then 20 from offset 150.
int read_without_text(spng_ctx*, void* user, void* dest, std::size_t length) {
  auto& s = *static_cast<WithoutText*>(user);
  auto* out = static_cast<std::uint8_t*>(dest);
  while (length) {
    if (s.piece == s.pieces.size()) return SPNG_IO_EOF;
    auto [begin, end] = s.pieces[s.piece];
    std::size_t n = std::min(length, end - begin - s.at);
    std::memcpy(out, s.data.data() + begin + s.at, n);
    out += n;
    length -= n;
    s.at += n;
    // Moving on as soon as a piece is used up keeps `at` inside the current piece.
    if (begin + s.at == end) ++s.piece, s.at = 0;
  }
  return 0;
}

}  // namespace

// A whole chunk starts with its 4-byte length, so the type sits at offset 4.
bool png_chunk_is_colour(const Bytes& chunk) { return chunk.size() >= 8 && colour_chunk(reinterpret_cast<const char*>(chunk.data() + 4)); }

// Builds an ICC profile from gAMA and cHRM, or returns an empty one when an iCCP or sRGB chunk is
// present, gAMA is missing or out of range, or the chunks describe what viewers assume anyway.
Bytes png_gamma_profile(const std::vector<Bytes>& chunks, bool gray) {
  auto be = [](const std::uint8_t* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
  };
  std::uint32_t gamma = 0;
  double chrm[8];
  bool has_chrm = false;
  for (const Bytes& c : chunks) {
    const char* type = reinterpret_cast<const char*>(c.data() + 4);
    std::size_t len = c.size() - 12;
    // A profile or the sRGB chunk outranks gAMA and cHRM.
    if (!std::memcmp(type, "iCCP", 4) || !std::memcmp(type, "sRGB", 4)) return {};
    // gAMA holds the gamma times 100000, and a later gAMA replaces an earlier one. cHRM holds
    // eight such values, and any value outside (0,1) discards the whole cHRM.
    if (!std::memcmp(type, "gAMA", 4) && len == 4) gamma = be(c.data() + 8);
    if (!std::memcmp(type, "cHRM", 4) && len == 32) {
      has_chrm = true;
      for (int i = 0; i < 8; ++i) {
        chrm[i] = be(c.data() + 8 + 4 * i) / 100000.0;
        if (chrm[i] <= 0 || chrm[i] >= 1) has_chrm = false;
      }
    }
  }
  if (gamma == 0) return {};
  // The stored value is the encoding gamma; its reciprocal is the display exponent. A stored 45455
  // gives 2.19998, within 0.05 of 2.2, so with sRGB primaries no profile is made.
  double exponent = 100000.0 / gamma;
  if (exponent < 0.2 || exponent > 10) return {};  // not a screen's gamma: viewers pass over it
  // What viewers do without the chunks is about gamma 2.2 on sRGB's primaries.
  static const double srgb[8] = {0.3127, 0.3290, 0.64, 0.33, 0.30, 0.60, 0.15, 0.06};
  bool srgb_primaries = true;
  // Without a valid cHRM, or for grey, the primaries count as sRGB's, so only the exponent
  // decides.
  if (has_chrm && !gray)
    for (int i = 0; i < 8; ++i) srgb_primaries = srgb_primaries && std::abs(chrm[i] - srgb[i]) < 0.01;
  if (std::abs(exponent - 2.2) < 0.05 && srgb_primaries) return {};
  return icc_from_gamma(exponent, has_chrm && !gray ? chrm : nullptr, gray);
}

Result<Picture> decode_png(std::span<const std::uint8_t> data) {
  // One walk over the chunks: the image data present, and the text chunks before it.
  std::uint64_t idat = 0;
  // `shown` gets pieces only when a text chunk precedes the first IDAT; otherwise libspng reads
  // the buffer directly.
  WithoutText shown{data, {}};
  {
    std::size_t from = 0;
    bool seen_idat = false;
    // The walk stops once fewer than 8 bytes remain; the lengths it meets are not trusted.
    for (std::size_t at = 8; at + 8 <= data.size();) {
      std::uint64_t len = (std::uint32_t(data[at]) << 24) | (data[at + 1] << 16) | (data[at + 2] << 8) | data[at + 3];
      const std::uint8_t* type = &data[at + 4];
      if (!std::memcmp(type, "IDAT", 4)) {
        // Only IDAT bytes actually in the file count: a chunk claiming 1 GB in a 1 KB file adds
        // under 1 KB.
        idat += std::min<std::uint64_t>(len, data.size() - at - 8);
        seen_idat = true;
      } else if (!seen_idat && is_text_chunk(type) && len + 12 <= data.size() - at) {
        shown.pieces.emplace_back(from, at);
        from = at + 12 + static_cast<std::size_t>(len);
      }
      at += 12 + len;
    }
    // The last piece runs to the end of the file.
    if (!shown.pieces.empty()) shown.pieces.emplace_back(from, data.size());
  }
  std::unique_ptr<spng_ctx, SpngFree> ctx(spng_ctx_new(0));
  if (!ctx) return std::unexpected(std::string("out of memory"));
  // libspng's own limits are set wide, so check_size and check_memory below decide the size; each
  // chunk, and chunk memory in total, is held to 64 MiB.
  spng_set_image_limits(ctx.get(), 0x7FFFFFFF, 0x7FFFFFFF);
  spng_set_chunk_limits(ctx.get(), 64u << 20, 64u << 20);
  // A CRC error in a critical chunk fails the decode; an ancillary chunk with a bad CRC is
  // discarded.
  spng_set_crc_action(ctx.get(), SPNG_CRC_ERROR, SPNG_CRC_DISCARD);
  if (shown.pieces.empty()) {
    spng_set_png_buffer(ctx.get(), data.data(), data.size());
  } else {
    spng_set_png_stream(ctx.get(), read_without_text, &shown);
  }
  spng_ihdr ihdr{};
  if (int e = spng_get_ihdr(ctx.get(), &ihdr))
    return std::unexpected(fmt::format("PNG header: {}", spng_strerror(e)));
  if (auto ok = check_size(ihdr.width, ihdr.height, "PNG"); !ok) return std::unexpected(ok.error());
  bool sixteen = ihdr.bit_depth == 16;
  // 4 bytes a pixel, or 8 for 16-bit: the RGBA size the decode may pass through, whatever model
  // the picture ends up in.
  if (auto ok = check_memory(std::uint64_t{ihdr.width} * ihdr.height * (sixteen ? 8 : 4), "PNG"); !ok)
    return std::unexpected(ok.error());
  // Deflate expands at most about 1032 times: the compressed data present in the file bounds the
  // picture it can hold, whatever the header says.
  {
    PngLayout layout{ihdr.width, ihdr.height, ihdr.bit_depth, ihdr.color_type, {}, {}};
    std::uint64_t raw = std::uint64_t{png_row_bytes(layout)} * ihdr.height;
    // Example: 10000x10000 8-bit RGB needs 300,000,000 raw bytes, so fewer than about 290,635
    // bytes of image data are refused.
    if (raw > idat * 1032 + 65536)
      return std::unexpected(fmt::format("PNG data is damaged: {} bytes of image data cannot hold a {}x{} picture",
                                         idat, ihdr.width, ihdr.height));
  }
  spng_trns trns{};
  // A tRNS chunk gives any colour type an alpha channel.
  bool has_trns = spng_get_trns(ctx.get(), &trns) == 0;
  bool gray = ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE || ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA;
  bool alpha = ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA ||
               ihdr.color_type == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA || has_trns;
  // Palette pictures are not grey, so they become Rgb or Rgba.
  ColorModel model = gray ? (alpha ? ColorModel::GrayAlpha : ColorModel::Gray) : (alpha ? ColorModel::Rgba : ColorModel::Rgb);

  // Decoded straight into the picture's own model where the decoder offers it (8-bit RGB, grey
  // and grey+alpha, RGBA); 16-bit sources other than RGBA go through RGBA and keep the channels
  // they need.
  int fmt_code = sixteen ? SPNG_FMT_RGBA16 : SPNG_FMT_RGBA8;
  // SPNG_DECODE_TRNS turns the tRNS entries into alpha in the output.
  int flags = SPNG_DECODE_TRNS;
  ColorModel decoded = ColorModel::Rgba;
  if (!sixteen) {
    decoded = model;
    if (model == ColorModel::Rgb) {
      fmt_code = SPNG_FMT_RGB8;
    } else if (model == ColorModel::Gray) {
      fmt_code = SPNG_FMT_G8;
      // Plain grey has no tRNS, so no transparency is applied.
      flags = 0;
    } else if (model == ColorModel::GrayAlpha && ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE) {
      fmt_code = SPNG_FMT_GA8;  // grey with a transparent value
    } else if (model == ColorModel::GrayAlpha) {
      // Grey+alpha exists only at 8 and 16 bits, so an 8-bit source already has the wanted layout.
      fmt_code = SPNG_FMT_PNG;  // 8-bit grey+alpha as stored
      flags = 0;
    }
  }
  std::size_t size = 0;
  if (int e = spng_decoded_image_size(ctx.get(), fmt_code, &size))
    return std::unexpected(fmt::format("PNG: {}", spng_strerror(e)));
  Image image = Image::blank(ihdr.width, ihdr.height, decoded, sixteen ? 16 : 8);
  // libspng writes straight into `image.pixels`, so the size it asks for must equal the blank
  // image's size.
  if (image.pixels.size() != size) return std::unexpected(std::string("PNG: unexpected image size"));
  if (int e = spng_decode_image(ctx.get(), image.pixels.data(), size, fmt_code, flags))
    return std::unexpected(fmt::format("PNG data: {}", spng_strerror(e)));

  Picture pic;
  pic.format = Format::Png;
  // 16-bit pictures other than RGBA are cut down to their model's channels; the frame's second
  // field is 0.
  pic.frames.push_back({decoded == model ? std::move(image) : select_channels(image, model), 0});

  // Ancillary chunks, walked from the bytes (the decoder has checked the structure).
  std::size_t at = 8;
  // A second walk over the original bytes, text chunks included.
  while (at + 12 <= data.size()) {
    std::uint32_t len = (std::uint32_t(data[at]) << 24) | (data[at + 1] << 16) | (data[at + 2] << 8) | data[at + 3];
    // A length that runs past the end of the file ends the walk.
    if (len > data.size() - at - 12) break;
    const char* type = reinterpret_cast<const char*>(&data[at + 4]);
    // Bit 0x20 of the first letter (lower case) marks an ancillary chunk.
    bool ancillary = (type[0] & 0x20) != 0;
    // The decoder may finish before it reads the last CRC; a damaged file is refused all the same.
    std::uint32_t stored = (std::uint32_t(data[at + 8 + len]) << 24) | (data[at + 9 + len] << 16) |
                           (data[at + 10 + len] << 8) | data[at + 11 + len];
    // A bad CRC refuses the file for a critical chunk; an ancillary chunk with one is skipped,
    // neither kept nor read.
    if (crc32(data.subspan(at + 4, len + 4)) != stored) {
      if (!ancillary) return std::unexpected(fmt::format("PNG: CRC error in chunk {}", std::string(type, 4)));
      at += 12 + len;
      continue;
    }
    bool keepable = colour_chunk(type) || !std::memcmp(type, "tEXt", 4) || !std::memcmp(type, "zTXt", 4) ||
                    !std::memcmp(type, "iTXt", 4) || !std::memcmp(type, "pHYs", 4) ||
                    !std::memcmp(type, "tIME", 4) || !std::memcmp(type, "eXIf", 4);
    // Kept chunks are stored whole, with length, type and CRC.
    if (ancillary && keepable) pic.meta.png_chunks.emplace_back(data.begin() + at, data.begin() + at + 12 + len);
    if (!std::memcmp(type, "eXIf", 4)) pic.meta.exif.assign(data.begin() + at + 8, data.begin() + at + 8 + len);
    if (!std::memcmp(type, "iCCP", 4)) {
      // The iCCP profile name runs up to a zero byte; `name_end + 2` skips that byte and the
      // compression method. A profile that fails to inflate, or inflates past 16 MiB, is left out
      // without an error.
      std::size_t name_end = at + 8;
      while (name_end < at + 8 + len && data[name_end] != 0) ++name_end;
      if (name_end + 2 <= at + 8 + len) {
        auto icc = zlib_decompress(data.subspan(name_end + 2, at + 8 + len - name_end - 2), 16u << 20);
        if (icc) pic.meta.icc = std::move(*icc);
      }
    }
    if (!std::memcmp(type, "IEND", 4)) break;
    at += 12 + len;
  }
  // The orientation comes from the eXIf chunk.
  if (!pic.meta.exif.empty()) pic.meta.orientation = exif_orientation(pic.meta.exif);
  return pic;
}

Image select_channels(const Image& rgba, ColorModel model) {
  // RGBA is returned as a copy of the input.
  if (model == ColorModel::Rgba) return rgba;
  Image out = Image::blank(rgba.width, rgba.height, model, rgba.depth);
  int ch = out.channels();
  std::size_t count = std::size_t{rgba.width} * rgba.height;
  // One generic loop serves 8-bit and 16-bit samples. Grey takes R, grey+alpha takes R and A, and
  // other models take the first channels in order.
  auto pick = [&](auto* s, auto* d) {
    for (std::size_t i = 0; i < count; ++i) {
      switch (model) {
        case ColorModel::Gray: d[i] = s[4 * i]; break;
        case ColorModel::GrayAlpha: d[2 * i] = s[4 * i]; d[2 * i + 1] = s[4 * i + 3]; break;
        default:
          for (int c = 0; c < ch; ++c) d[ch * i + c] = s[4 * i + c];
      }
    }
  };
  if (rgba.depth == 16)
    pick(reinterpret_cast<const std::uint16_t*>(rgba.pixels.data()), reinterpret_cast<std::uint16_t*>(out.pixels.data()));
  else
    pick(rgba.pixels.data(), out.pixels.data());
  return out;
}

}  // namespace imgcodec
