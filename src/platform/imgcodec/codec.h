#pragma once
// Reading and writing the five image types: JPEG (mozjpeg), PNG (libpng), GIF (giflib), WebP
// (libwebp with demux and mux) and TIFF (libtiff). Decoders take the type from the content,
// check the declared size before they allocate, and turn every library failure into an error
// text; a truncated or damaged file is an error, never a crash.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/imgcodec/image.h"

namespace imgcodec {

using Bytes = std::vector<std::uint8_t>;
template <typename T>
using Result = std::expected<T, std::string>;

// The type from the first bytes, or nothing.
std::optional<Format> sniff_format(std::span<const std::uint8_t> head);

// The file's bytes. Its first bytes are checked first: when they are no image type, only they
// are returned (sniff_format then says so) and the rest of the file is never read.
Result<Bytes> read_file(const std::filesystem::path& path);
// Writes through a sibling temporary file and a rename, so a failure leaves no partial file.
Result<void> write_file(const std::filesystem::path& path, std::span<const std::uint8_t> data);

// An APPn or COM segment of a JPEG file, kept verbatim.
struct JpegMarker {
  int code;  // 0xE0..0xEF, 0xFE
  Bytes data;
};

struct Metadata {
  Bytes icc;   // ICC profile
  Bytes exif;  // TIFF structure, without the "Exif\0\0" prefix
  Bytes xmp;
  int orientation = 1;                      // from the EXIF block
  std::vector<JpegMarker> jpeg_markers;     // every APPn/COM segment of a JPEG source
  std::vector<Bytes> png_chunks;            // ancillary PNG chunks (length, type, data, CRC)
};

struct Frame {
  Image image;              // the full canvas, composited (animations)
  std::uint32_t delay_ms = 0;
};

struct Picture {
  Format format = Format::Png;
  std::vector<Frame> frames;  // one for still images; pages of a multi-page TIFF
  bool animated = false;      // GIF or WebP animation (frames are timed)
  std::uint32_t loop_count = 0;  // times the animation plays; 0 = forever
  std::uint32_t background_rgba = 0;
  Metadata meta;
  bool jpeg_adobe_cmyk = false;  // inverted CMYK values (Adobe marker)
};

// Decodes every frame (or page) at its own depth and colour model: 16-bit PNG and TIFF stay
// 16-bit, CMYK JPEG stays CMYK, grey stays grey. `max_frames` (0: all) stops an animation after
// that many frames, for callers that keep only the first; `animated` still tells the truth.
Result<Picture> decode(std::span<const std::uint8_t> data, std::size_t max_frames = 0);
Result<Picture> decode_file(const std::filesystem::path& path);

// The first frame only, upright (EXIF orientation applied), at 8 bits, in RGB, RGBA, gray or
// gray+alpha; CMYK goes through its profile. `icc`, when given, receives the profile that
// describes the result's colours (none after CMYK, which comes out as sRGB).
Result<Image> decode_display_file(const std::filesystem::path& path, Bytes* icc = nullptr);

// CMYK (as the decoders give it) to RGB through the embedded profile (lcms2), or with the naive
// formula when there is none or it cannot be used. `adobe_inverted`: 0 means full ink.
Image cmyk_to_rgb(const Image& cmyk, const Bytes& icc, bool adobe_inverted);

// The data colour space an ICC profile's header declares (None: no profile, or too short to
// be one). A profile describes one colour model: viewers pass over an RGB profile on grey
// samples and a grey one on RGB or palette samples.
enum class IccSpace { None, Rgb, Gray, Other };
IccSpace icc_space(std::span<const std::uint8_t> icc);
// A grey profile as the RGB profile that shows neutral pixels alike: its tone curve on each
// channel and colorants that add up to the connection space's white. For grey pixels stored as
// RGB (a palette, WebP). Empty when the profile has no grey tone curve or is malformed.
Bytes gray_icc_as_rgb(std::span<const std::uint8_t> icc);

// A matrix-and-curve profile of a pure power law (the decoding exponent, 2.2 for most screens)
// and the given primaries and white (CIE xy: white, red, green, blue; null: sRGB's), or of that
// curve alone for grey.
Bytes icc_from_gamma(double exponent, const double* chromaticities, bool gray);
// What a PNG's gAMA and cHRM chunks (the ancillary chunks as Metadata::png_chunks holds them)
// tell viewers when it has no iCCP or sRGB chunk, as a profile for a target without those
// chunks; empty when they are missing or say about what sRGB says.
Bytes png_gamma_profile(const std::vector<Bytes>& chunks, bool gray);

// 8-bit RGB or RGBA described by an RGB profile, turned into sRGB through it (lcms2), for a
// target that holds no profile; alpha is kept. Unchanged when there is no such profile or it
// cannot be used.
Image rgb_to_srgb(Image image, const Bytes& icc);

// resize_lanczos3, refused with a message when its buffers would exceed kMaxImageBytes.
Result<Image> resize(const Image& image, std::uint32_t width, std::uint32_t height);

// PNG at its own depth and model, with the ICC profile when one is given (the colours mean
// nothing certain without it); no other metadata. Writes through a temporary file.
Result<void> save_png(const Image& image, const std::filesystem::path& path, const Bytes& icc = {});
// The same PNG in memory, deflated at `level` (1 fastest to 12 smallest).
Result<Bytes> encode_png(const Image& image, const Bytes& icc = {}, int level = 6);

// --- Encoders ---

struct JpegOptions {
  int quality = 75;          // 1..100
  int subsampling = 4;       // 0 4:4:4, 1 4:2:2, 2 4:2:0, 3 4:1:1, 4 the encoder's choice
  bool progressive = true;   // with optimised scans
  bool trellis = true;
  bool adobe_cmyk = false;   // the CMYK samples are inverted (written with an Adobe marker)
  std::vector<JpegMarker> markers;  // written after the JFIF/Adobe header, in this order
  Bytes icc;                        // written as APP2 ICC_PROFILE segments
};
Result<Bytes> encode_jpeg(const Image& image, const JpegOptions& options);

// A JPEG decoded on a thread of its own, a band of rows ahead of the caller, for work that
// takes each row once and in order (a re-encode): the decoding overlaps that work and no whole
// picture is held. open() reads the header (for a progressive file, every scan) with the checks
// and metadata of decode(); start() starts the thread. The destructor stops and joins it.
class JpegRowReader {
 public:
  static Result<std::unique_ptr<JpegRowReader>> open(std::span<const std::uint8_t> data);
  ~JpegRowReader();
  JpegRowReader(const JpegRowReader&) = delete;
  JpegRowReader& operator=(const JpegRowReader&) = delete;

  std::uint32_t width() const;
  std::uint32_t height() const;
  ColorModel model() const;  // Gray, Rgb or Cmyk, 8 bits
  bool adobe_cmyk() const;
  const Metadata& meta() const;

  // False when no thread could be started (nothing was decoded then).
  bool start();
  // Waits for the next `count` rows (fewer at the end), stored one after the other (row_bytes
  // each) and valid until the next call; null with `got` 0 after the last row or on damage.
  // Every call takes the same `count`, which divides kBandRows.
  static constexpr std::uint32_t kBandRows = 64;
  const std::uint8_t* next(std::uint32_t count, std::uint32_t& got);
  // Waits for the decoder: its error when the data was damaged. After a caller stopped early,
  // the decoder is stopped and this succeeds.
  Result<void> finish();

  struct State;

 private:
  explicit JpegRowReader(std::unique_ptr<State> state);
  std::unique_ptr<State> s_;
};
// Encodes every row of the reader. When it fails, the reader's finish() tells whether the
// source was damaged.
Result<Bytes> encode_jpeg(JpegRowReader& rows, const JpegOptions& options);

// Re-encodes a JPEG by copying its DCT coefficients: no generation loss. The Huffman tables
// are optimised (and the scans made progressive when asked).
Result<Bytes> transcode_jpeg_lossless(std::span<const std::uint8_t> jpeg, bool progressive,
                                      const std::vector<JpegMarker>& markers, const Bytes& icc);

struct WebpOptions {
  int quality = 75;       // 0..100; for lossless, the effort
  bool lossless = false;
  int method = 4;         // 0 (fast) .. 6 (small)
  Bytes icc;
  Bytes exif;
  std::uint32_t loop_count = 0;
};
Result<Bytes> encode_webp(const std::vector<Frame>& frames, bool animated, const WebpOptions& options);
// Lossy, from the rows of an RGB JPEG as they are decoded; the same bytes as encoding the
// decoded picture. When it fails, the reader's finish() tells whether the source was damaged.
Result<Bytes> encode_webp(JpegRowReader& rows, const WebpOptions& options);
// An animation written a frame at a time (each frame the whole canvas, as encode_webp takes
// them): only the encoder's own frames are held, not the animation's.
class WebpAnimationWriter {
 public:
  WebpAnimationWriter();
  ~WebpAnimationWriter();
  Result<void> begin(std::uint32_t width, std::uint32_t height, const WebpOptions& options);
  Result<void> add(const Image& frame, std::uint32_t delay_ms);  // after a successful begin
  Result<Bytes> finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

struct TiffOptions {
  int algorithm = 2;      // 0 none, 1 LZW, 2 Deflate, 3 PackBits
  int deflate_level = 6;  // 1..9
  Bytes icc;
};
// Writes every frame as a page.
Result<Bytes> encode_tiff(const std::vector<Frame>& frames, const TiffOptions& options);

// --- GIF in its own terms (frames as stored, for recompression that keeps every detail) ---

struct GifFrame {
  std::uint32_t left = 0, top = 0, width = 0, height = 0;
  std::uint32_t delay_cs = 0;  // hundredths of a second
  int disposal = 0;            // 0..3 as in the graphics control extension
  bool interlaced = false;
  Bytes rgba;                  // width*height*4; the transparent index has alpha 0
  bool has_transparency = false;
  // Read with `indexed`: the stored indices (width*height) instead of `rgba`, the frame's own
  // colour table (RGB triples; empty: the global one applies) and the transparent index.
  Bytes indices;
  Bytes palette_rgb;
  int transparent = -1;
};
struct GifAnimation {
  std::uint32_t width = 0, height = 0;
  std::optional<std::uint32_t> loop_count;  // NETSCAPE2.0 block; nothing = play once
  Bytes palette_rgb;                        // the global colour table, read with `indexed`
  std::vector<GifFrame> frames;
  bool more_frames = false;  // frames left unread after `max_frames`
};
// Takes each frame as it is read, instead of `frames`; the animation holds what was read before it.
using GifFrameSink = std::function<Result<void>(GifFrame&&, const GifAnimation&)>;
Result<GifAnimation> decode_gif_frames(std::span<const std::uint8_t> data,
                                       std::size_t max_frames = 0, bool indexed = false,
                                       const GifFrameSink& sink = {});
// The canvas that frames read as RGBA are drawn on, one after another: draw() a frame, take the
// canvas, then dispose() of the frame as it asks before the next is drawn.
class GifCanvas {
 public:
  GifCanvas(std::uint32_t width, std::uint32_t height);
  void draw(GifFrame& frame);  // may take the frame's pixels
  void dispose(const GifFrame& frame);
  Image image;

 private:
  std::uint32_t x0_ = 0, x1_ = 0, y0_ = 0, y1_ = 0;  // of the frame drawn last, on the canvas
  std::vector<std::uint8_t> saved_;                  // what a "restore to previous" frame covered
  bool first_ = true;
};
// A frame's delay as shown.
std::uint32_t gif_delay_ms(std::uint32_t delay_cs);
// A frame's indices as RGBA through its own table or else `global_rgb`: the transparent index
// transparent black, an index past the table opaque black.
Bytes gif_frame_rgba(const GifFrame& frame, const Bytes& global_rgb);
// GIF's loop block counts the repetitions after the first play (0 = forever; no block = play
// once); Picture::loop_count counts the plays, as WebP does.
std::uint32_t gif_plays(const std::optional<std::uint32_t>& loop_extension);
std::optional<std::uint32_t> gif_loop_extension(std::uint32_t plays);

// One palette for all frames; indices per frame (width*height each).
struct IndexedGif {
  std::uint32_t width = 0, height = 0;
  // 0: the LZW codes repeat the indices exactly. Above, a code may go on through a pixel whose
  // palette colour is within this squared RGB distance of the one stored there (never through
  // the transparent index), which makes the codes longer and the file smaller.
  std::uint32_t lossy_distance = 0;
  std::optional<std::uint32_t> loop_count;
  std::vector<std::uint8_t> palette_rgb;  // up to 256 entries
  int transparent_index = -1;
  struct Frame {
    std::uint32_t left, top, width, height, delay_cs;
    int disposal;
    bool uses_transparency;
    Bytes indices;
    // Optional, for the lossy codes: per pixel another index that shows the same there (the
    // transparent index over an unchanged pixel, or what a transparent pixel lets show);
    // the pixel's own index where there is none.
    Bytes alternatives = {};
    int transparent = -1;  // the frame's own transparent index, instead of `transparent_index`
  };
  std::vector<Frame> frames;
};
Result<Bytes> encode_gif(const IndexedGif& gif);

// --- PNG building blocks, shared by save_png and the lossless optimiser ---

std::uint32_t crc32(std::span<const std::uint8_t> data, std::uint32_t crc = 0);
// Appends a complete chunk (length, type, data, CRC) to `out`.
void append_png_chunk(Bytes& out, const char type[4], std::span<const std::uint8_t> data);

struct PngLayout {
  std::uint32_t width = 0, height = 0;
  int bit_depth = 8;   // 1, 2, 4, 8, 16
  int color_type = 6;  // 0 gray, 2 RGB, 3 palette, 4 gray+alpha, 6 RGBA
  Bytes palette_rgb;   // PLTE
  Bytes trns;          // tRNS
};
// Bytes of one packed row, without the filter byte.
std::size_t png_row_bytes(const PngLayout& layout);
int png_color_type(ColorModel model);
// Rows of an 8- or 16-bit image in the layout's byte order (16-bit big-endian), unfiltered.
Bytes png_pack_rows(const Image& image, const PngLayout& layout);

enum class PngFilter { None = 0, Sub = 1, Up = 2, Average = 3, Paeth = 4, MinSum = 5 };
// Filtered scanlines (a filter byte before each row), ready to deflate.
Bytes png_filter(const PngLayout& layout, std::span<const std::uint8_t> rows, PngFilter strategy);
// Signature, IHDR, the given raw chunks, PLTE, tRNS, IDAT pieces and IEND.
Bytes png_assemble(const PngLayout& layout, std::span<const std::uint8_t> zlib_idat,
                   const std::vector<Bytes>& raw_chunks);
// A complete iCCP chunk holding the profile; empty when it cannot be compressed.
Bytes png_iccp_chunk(const Bytes& icc);
// True for chunks that say how to show the colours (gAMA, cHRM, sRGB, iCCP, cICP).
bool png_chunk_is_colour(const Bytes& chunk);

// zlib streams through libdeflate (levels 1..12). compress gives an empty buffer on failure.
Bytes zlib_compress(std::span<const std::uint8_t> data, int level);
Result<Bytes> zlib_decompress(std::span<const std::uint8_t> data, std::size_t limit);

}  // namespace imgcodec
