// WebP through libwebp: still and animated decoding (demux), lossy, lossless and animated
// encoding, and the ICC and EXIF chunks (mux).
#include <algorithm>
#include <cstring>
#include <memory>

#include <fmt/format.h>
#include <webp/decode.h>
#include <webp/demux.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include "platform/imgcodec/codec.h"
#include "platform/imgcodec/internal.h"

namespace imgcodec {
namespace {

// Deleters that let std::unique_ptr free each libwebp handle through its own delete function, so
// every early return below releases the demuxer, decoder, encoder or mux.
struct DemuxFree {
  void operator()(WebPDemuxer* d) const { WebPDemuxDelete(d); }
};
struct AnimDecFree {
  void operator()(WebPAnimDecoder* d) const { WebPAnimDecoderDelete(d); }
};
struct AnimEncFree {
  void operator()(WebPAnimEncoder* e) const { WebPAnimEncoderDelete(e); }
};
struct MuxFree {
  void operator()(WebPMux* m) const { WebPMuxDelete(m); }
};

// Copies the first chunk with the given fourcc (libwebp numbers chunks from 1), or returns empty
// Bytes when there is none. The copy is made before the iterator is released because the iterator
// points into the demuxer's data.
Bytes chunk(WebPDemuxer* demux, const char* fourcc) {
  WebPChunkIterator it;
  Bytes out;
  if (WebPDemuxGetChunk(demux, fourcc, 1, &it)) out.assign(it.chunk.bytes, it.chunk.bytes + it.chunk.size);
  WebPDemuxReleaseChunkIterator(&it);
  return out;
}

// Maps libwebp encoder error codes to message text. Any code not listed falls to the generic text.
const char* vp8_error(WebPEncodingError e) {
  switch (e) {
    case VP8_ENC_ERROR_OUT_OF_MEMORY: return "out of memory";
    case VP8_ENC_ERROR_BITSTREAM_OUT_OF_MEMORY: return "out of memory for the bitstream";
    case VP8_ENC_ERROR_BAD_DIMENSION: return "bad picture size";
    case VP8_ENC_ERROR_PARTITION0_OVERFLOW: return "partition 0 overflow";
    case VP8_ENC_ERROR_PARTITION_OVERFLOW: return "partition overflow";
    case VP8_ENC_ERROR_BAD_WRITE: return "write error";
    case VP8_ENC_ERROR_FILE_TOO_BIG: return "file too big";
    default: return "encoder error";
  }
}

// Imports the image into the picture's own buffers, so the converted copy may go out of scope on
// return. The picture may hold memory even on failure, so the caller must free it.
Result<void> import(WebPPicture& pic, const Image& input) {
  // 8-bit RGB and RGBA are read where they are; anything else is converted first.
  bool alpha = has_alpha(input.model);
  ColorModel wanted = alpha ? ColorModel::Rgba : ColorModel::Rgb;
  Image converted;
  if (input.depth != 8 || input.model != wanted) converted = alpha ? to_rgba(input) : to_rgb(input);
  // An empty converted image means no conversion ran, so the input is read in place.
  const Image& img = converted.pixels.empty() ? input : converted;
  pic.width = static_cast<int>(img.width);
  pic.height = static_cast<int>(img.height);
  int ok = alpha ? WebPPictureImportRGBA(&pic, img.pixels.data(), static_cast<int>(img.row_bytes()))
                 : WebPPictureImportRGB(&pic, img.pixels.data(), static_cast<int>(img.row_bytes()));
  if (!ok) return std::unexpected(std::string("WebP: out of memory"));
  return {};
}

// Starts from libwebp's defaults and overrides only quality, method and lossless. Validation then
// rejects values outside libwebp's ranges, such as a quality above 100.
Result<WebPConfig> config_for(const WebpOptions& o) {
  WebPConfig config;
  if (!WebPConfigInit(&config)) return std::unexpected(std::string("WebP: library version mismatch"));
  config.quality = static_cast<float>(o.quality);
  config.method = o.method;
  config.lossless = o.lossless ? 1 : 0;
  // With exact off, the lossless encoder need not keep the RGB values under fully transparent
  // pixels.
  if (o.lossless) config.exact = 0;
  config.thread_level = 1;
  if (!WebPValidateConfig(&config)) return std::unexpected(std::string("WebP: invalid settings"));
  return config;
}

// Returns the bitstream untouched when there is neither ICC nor EXIF. The mux is created with
// copy_data 0, so it refers to webp's buffer, which this parameter keeps alive until assembly.
// Each chunk is set with copy_data 1, so the mux holds its own copy.
Result<Bytes> add_chunks(Bytes webp, const WebpOptions& o) {
  if (o.icc.empty() && o.exif.empty()) return webp;
  WebPData in{webp.data(), webp.size()};
  std::unique_ptr<WebPMux, MuxFree> mux(WebPMuxCreate(&in, 0));
  if (!mux) return std::unexpected(std::string("WebP: cannot add metadata"));
  if (!o.icc.empty()) {
    WebPData icc{o.icc.data(), o.icc.size()};
    if (WebPMuxSetChunk(mux.get(), "ICCP", &icc, 1) != WEBP_MUX_OK) return std::unexpected(std::string("WebP: ICC"));
  }
  if (!o.exif.empty()) {
    WebPData exif{o.exif.data(), o.exif.size()};
    if (WebPMuxSetChunk(mux.get(), "EXIF", &exif, 1) != WEBP_MUX_OK) return std::unexpected(std::string("WebP: EXIF"));
  }
  WebPData out;
  WebPDataInit(&out);
  if (WebPMuxAssemble(mux.get(), &out) != WEBP_MUX_OK) return std::unexpected(std::string("WebP: assembling failed"));
  // The assembled data belongs to libwebp, so it is copied out before WebPDataClear releases it.
  Bytes result(out.bytes, out.bytes + out.size);
  WebPDataClear(&out);
  return result;
}

// Encodes an imported picture and frees it.
Result<Bytes> encode_still(WebPPicture& pic, const WebPConfig& config, const WebpOptions& o) {
  // The memory writer collects the encoder's output in a growing buffer that libwebp owns until
  // WebPMemoryWriterClear.
  WebPMemoryWriter writer;
  WebPMemoryWriterInit(&writer);
  pic.writer = WebPMemoryWrite;
  pic.custom_ptr = &writer;
  int ok = WebPEncode(&config, &pic);
  // The error code is read before WebPPictureFree runs. The written bytes are copied even when
  // encoding failed, but they are dropped in that case.
  WebPEncodingError code = pic.error_code;
  WebPPictureFree(&pic);
  Bytes out(writer.mem, writer.mem + writer.size);
  WebPMemoryWriterClear(&writer);
  if (!ok) return std::unexpected(fmt::format("WebP: {}", vp8_error(code)));
  return add_chunks(std::move(out), o);
}

// Both sides are checked against libwebp's own limit. A 20000x100 input fails here before any
// pixels are imported.
Result<void> check_dimensions(std::uint32_t w, std::uint32_t h) {
  if (w > WEBP_MAX_DIMENSION || h > WEBP_MAX_DIMENSION)
    return std::unexpected(
        fmt::format("WebP cannot hold {}x{} pixels (at most {} on a side)", w, h, WEBP_MAX_DIMENSION));
  return {};
}

}  // namespace

// Reads the features first as a quick validity check, then demuxes the container for its canvas
// size, metadata chunks and animation flag. Animated files go through the animation decoder;
// stills are decoded straight into a preallocated image.
Result<Picture> decode_webp(std::span<const std::uint8_t> data, std::size_t max_frames) {
  WebPBitstreamFeatures features;
  if (WebPGetFeatures(data.data(), data.size(), &features) != VP8_STATUS_OK)
    return std::unexpected(std::string("WebP: not a valid WebP file"));
  WebPData wd{data.data(), data.size()};
  std::unique_ptr<WebPDemuxer, DemuxFree> demux(WebPDemux(&wd));
  if (!demux) return std::unexpected(std::string("WebP: damaged container"));
  // These are canvas dimensions, which for an animation cover every frame.
  std::uint32_t w = WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_WIDTH);
  std::uint32_t h = WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_HEIGHT);
  if (auto ok = check_size(w, h, "WebP"); !ok) return std::unexpected(ok.error());
  Picture pic;
  pic.format = Format::WebP;
  std::uint32_t flags = WebPDemuxGetI(demux.get(), WEBP_FF_FORMAT_FLAGS);
  pic.meta.icc = chunk(demux.get(), "ICCP");
  pic.meta.exif = chunk(demux.get(), "EXIF");
  pic.meta.xmp = chunk(demux.get(), "XMP ");
  // Removes a leading "Exif\0\0" marker, which some files put before the EXIF payload. The check
  // needs more than six bytes, so a chunk that is only the marker stays as it is.
  if (pic.meta.exif.size() > 6 && !std::memcmp(pic.meta.exif.data(), "Exif\0\0", 6))
    pic.meta.exif.erase(pic.meta.exif.begin(), pic.meta.exif.begin() + 6);
  if (!pic.meta.exif.empty()) pic.meta.orientation = exif_orientation(pic.meta.exif);

  if (flags & ANIMATION_FLAG) {
    std::uint32_t count = WebPDemuxGetI(demux.get(), WEBP_FF_FRAME_COUNT);
    // Only the frames kept are held: a caller that takes the first one needs one canvas.
    std::uint64_t kept = max_frames ? std::min<std::uint64_t>(count, max_frames) : count;
    if (auto ok = check_memory(kept * w * h * 4, "WebP"); !ok) return std::unexpected(ok.error());
    WebPAnimDecoderOptions opts;
    WebPAnimDecoderOptionsInit(&opts);
    // MODE_RGBA gives non-premultiplied RGBA, matching ColorModel::Rgba.
    opts.color_mode = MODE_RGBA;
    opts.use_threads = 0;
    std::unique_ptr<WebPAnimDecoder, AnimDecFree> dec(WebPAnimDecoderNew(&wd, &opts));
    if (!dec) return std::unexpected(std::string("WebP: cannot decode the animation"));
    WebPAnimInfo info;
    if (!WebPAnimDecoderGetInfo(dec.get(), &info)) return std::unexpected(std::string("WebP: animation info"));
    pic.animated = true;
    pic.loop_count = info.loop_count;
    pic.background_rgba = info.bgcolor;
    // GetNext reports each frame's end time, counted from the start. Delays are the differences:
    // timestamps 100 and 250 give delays 100 and 150. A timestamp that goes backwards gives a
    // delay of 0, not a negative value.
    int prev = 0;
    while (WebPAnimDecoderHasMoreFrames(dec.get()) && (!max_frames || pic.frames.size() < max_frames)) {
      std::uint8_t* buf;
      int ts;
      if (!WebPAnimDecoderGetNext(dec.get(), &buf, &ts)) return std::unexpected(std::string("WebP: damaged frame"));
      Frame f;
      // The buffer is the whole composited canvas and belongs to the decoder, which reuses it on
      // the next call, so it is copied into a fresh image.
      f.image = Image::blank(info.canvas_width, info.canvas_height, ColorModel::Rgba);
      std::memcpy(f.image.pixels.data(), buf, f.image.pixels.size());
      f.delay_ms = static_cast<std::uint32_t>(std::max(0, ts - prev));
      prev = ts;
      pic.frames.push_back(std::move(f));
    }
    // This catches a file whose animation flag is set but whose decoder yields no frame.
    if (pic.frames.empty()) return std::unexpected(std::string("WebP animation has no frame"));
    return pic;
  }

  bool alpha = features.has_alpha;
  if (auto ok = check_memory(std::uint64_t{w} * h * (alpha ? 4 : 3), "WebP"); !ok) return std::unexpected(ok.error());
  Image img = Image::blank(w, h, alpha ? ColorModel::Rgba : ColorModel::Rgb);
  // Decodes straight into the preallocated buffer with its row stride. A null return means the
  // data could not be decoded.
  std::uint8_t* ok = alpha ? WebPDecodeRGBAInto(data.data(), data.size(), img.pixels.data(), img.pixels.size(),
                                                static_cast<int>(img.row_bytes()))
                           : WebPDecodeRGBInto(data.data(), data.size(), img.pixels.data(), img.pixels.size(),
                                               static_cast<int>(img.row_bytes()));
  if (!ok) return std::unexpected(std::string("WebP: damaged image data"));
  pic.frames.push_back({std::move(img), 0});
  return pic;
}

// Only the first frame's size is checked, since it also sets the animation canvas. A single frame,
// or animated set to false, takes the still path, and any later frames are then ignored.
Result<Bytes> encode_webp(const std::vector<Frame>& frames, bool animated, const WebpOptions& o) {
  if (frames.empty()) return std::unexpected(std::string("WebP: no frame to encode"));
  auto config = config_for(o);
  if (!config) return std::unexpected(config.error());
  if (auto ok = check_dimensions(frames[0].image.width, frames[0].image.height); !ok)
    return std::unexpected(ok.error());

  if (!animated || frames.size() == 1) {
    WebPPicture pic;
    if (!WebPPictureInit(&pic)) return std::unexpected(std::string("WebP: library version mismatch"));
    // The lossless encoder works on ARGB, and lossy works on the YUV planes that the import builds
    // when use_argb is 0.
    pic.use_argb = o.lossless ? 1 : 0;
    // The picture is freed here because the import may have allocated memory before failing.
    if (auto ok = import(pic, frames[0].image); !ok) {
      WebPPictureFree(&pic);
      return std::unexpected(ok.error());
    }
    return encode_still(pic, *config, o);
  }

  // Each frame is added with its own delay, which sets the start time of the next frame.
  WebpAnimationWriter writer;
  if (auto ok = writer.begin(frames[0].image.width, frames[0].image.height, o); !ok)
    return std::unexpected(ok.error());
  for (const Frame& f : frames)
    if (auto ok = writer.add(f.image, f.delay_ms); !ok) return std::unexpected(ok.error());
  return writer.finish();
}

}  // namespace imgcodec

namespace imgcodec {

// Builds the YUV planes band by band from the reader instead of holding the whole RGB image. This
// supports only lossy encoding from RGB, since lossless would need ARGB pixels.
Result<Bytes> encode_webp(JpegRowReader& rows, const WebpOptions& o) {
  if (o.lossless || rows.model() != ColorModel::Rgb)
    return std::unexpected(std::string("WebP: rows are encoded lossy from RGB only"));
  auto config = config_for(o);
  if (!config) return std::unexpected(config.error());
  std::uint32_t w = rows.width(), h = rows.height();
  if (auto ok = check_dimensions(w, h); !ok) return std::unexpected(ok.error());
  WebPPicture pic;
  if (!WebPPictureInit(&pic)) return std::unexpected(std::string("WebP: library version mismatch"));
  pic.use_argb = 0;
  pic.width = static_cast<int>(w);
  pic.height = static_cast<int>(h);
  // With use_argb 0, this allocates the Y, U and V planes that each band is copied into.
  if (!WebPPictureAlloc(&pic)) return std::unexpected(std::string("WebP: out of memory"));
  // Each band of rows goes through libwebp's own RGB import, then into its place. The import
  // averages the chroma of row pairs and nothing wider, so even bands give the same planes
  // as one import of the whole picture.
  constexpr std::uint32_t kBand = 32;
  static_assert(JpegRowReader::kBandRows % kBand == 0 && kBand % 2 == 0);
  WebPPicture band;
  // A scratch picture, filled again by each band's import and freed once after the loop.
  WebPPictureInit(&band);
  band.use_argb = 0;
  band.width = pic.width;
  std::uint32_t y = 0;
  // Source rows are read as packed RGB, three bytes per pixel.
  std::size_t stride = std::size_t{w} * 3;
  // Chroma planes are half width, rounded up: a width of 101 gives 51 chroma samples.
  std::size_t uv_width = (std::size_t{w} + 1) / 2;
  bool ok = true;
  while (y < h) {
    std::uint32_t got = 0;
    const std::uint8_t* first = rows.next(kBand, got);
    if (!first) break;
    band.height = static_cast<int>(got);
    if (!WebPPictureImportRGB(&band, first, static_cast<int>(stride))) {
      ok = false;
      break;
    }
    for (std::uint32_t r = 0; r < got; ++r)
      std::memcpy(pic.y + std::size_t{y + r} * pic.y_stride, band.y + std::size_t{r} * band.y_stride, w);
    // A band of got rows has (got+1)/2 chroma rows, so 5 rows give 3. A band that starts at row 64
    // writes from chroma row 32.
    for (std::uint32_t r = 0; r < (got + 1) / 2; ++r) {
      std::size_t to = std::size_t{y / 2 + r} * pic.uv_stride, from = std::size_t{r} * band.uv_stride;
      std::memcpy(pic.u + to, band.u + from, uv_width);
      std::memcpy(pic.v + to, band.v + from, uv_width);
    }
    y += got;
  }
  WebPPictureFree(&band);
  // If the reader stops before h rows while every import succeeded, the source ended early.
  if (!ok || y < h) {
    WebPPictureFree(&pic);
    return std::unexpected(std::string(ok ? "WebP: the source ended early" : "WebP: out of memory"));
  }
  return encode_still(pic, *config, o);
}

// State shared by begin, add and finish. It holds the validated config, the options that finish
// needs for the metadata chunks, the canvas size and the running start time of the next frame.
struct WebpAnimationWriter::State {
  WebPConfig config;
  WebpOptions options;
  std::unique_ptr<WebPAnimEncoder, AnimEncFree> encoder;
  int width = 0, height = 0;
  int timestamp = 0;
};

// These are defaulted here, where State is a complete type, so the pointer that owns it can
// destroy it.
WebpAnimationWriter::WebpAnimationWriter() = default;
WebpAnimationWriter::~WebpAnimationWriter() = default;

// Opens an encoder for a fixed canvas. The state is replaced only after the encoder exists, so a
// failed begin leaves any earlier state as it was.
Result<void> WebpAnimationWriter::begin(std::uint32_t width, std::uint32_t height,
                                        const WebpOptions& o) {
  auto config = config_for(o);
  if (!config) return std::unexpected(config.error());
  if (auto ok = check_dimensions(width, height); !ok) return std::unexpected(ok.error());
  WebPAnimEncoderOptions aopts;
  if (!WebPAnimEncoderOptionsInit(&aopts))
    return std::unexpected(std::string("WebP: library version mismatch"));
  aopts.anim_params.loop_count = static_cast<int>(o.loop_count);
  // With allow_mixed off, every frame uses the config's lossy or lossless mode instead of a choice
  // made per frame.
  aopts.allow_mixed = 0;
  auto s = std::make_unique<State>();
  s->config = *config;
  s->options = o;
  s->width = static_cast<int>(width);
  s->height = static_cast<int>(height);
  s->encoder.reset(WebPAnimEncoderNew(s->width, s->height, &aopts));
  if (!s->encoder) return std::unexpected(std::string("WebP: cannot start the animation"));
  state_ = std::move(s);
  return {};
}

// Converts the frame to 8-bit RGBA when needed. It is imported at the canvas size given to begin,
// not at the frame's own size.
Result<void> WebpAnimationWriter::add(const Image& frame, std::uint32_t delay_ms) {
  State& s = *state_;
  WebPPicture pic;
  WebPPictureInit(&pic);
  pic.use_argb = 1;
  bool ready = frame.model == ColorModel::Rgba && frame.depth == 8;
  Image converted = ready ? Image{} : to_rgba(frame);
  const Image& rgba = ready ? frame : converted;
  pic.width = s.width;
  pic.height = s.height;
  if (!WebPPictureImportRGBA(&pic, rgba.pixels.data(), static_cast<int>(rgba.row_bytes()))) {
    WebPPictureFree(&pic);
    return std::unexpected(std::string("WebP: out of memory"));
  }
  // The encoder keeps its own copy, so the picture is freed right after. Delays of 100 and 100
  // give start times 0 and 100, and a final timestamp of 200.
  int ok = WebPAnimEncoderAdd(s.encoder.get(), &pic, s.timestamp, &s.config);
  WebPPictureFree(&pic);
  if (!ok)
    return std::unexpected(fmt::format("WebP: {}", WebPAnimEncoderGetError(s.encoder.get())));
  s.timestamp += static_cast<int>(delay_ms);
  return {};
}

// A null frame at the final timestamp ends the stream and sets how long the last frame lasts. ICC
// and EXIF are added to the assembled animation afterwards.
Result<Bytes> WebpAnimationWriter::finish() {
  State& s = *state_;
  if (!WebPAnimEncoderAdd(s.encoder.get(), nullptr, s.timestamp, nullptr))
    return std::unexpected(fmt::format("WebP: {}", WebPAnimEncoderGetError(s.encoder.get())));
  WebPData data;
  WebPDataInit(&data);
  if (!WebPAnimEncoderAssemble(s.encoder.get(), &data))
    return std::unexpected(fmt::format("WebP: {}", WebPAnimEncoderGetError(s.encoder.get())));
  Bytes out(data.bytes, data.bytes + data.size);
  WebPDataClear(&data);
  return add_chunks(std::move(out), s.options);
}

}  // namespace imgcodec
