// JPEG through mozjpeg (our private static copy; see third_party/mozjpeg.cmake). Library errors
// leave through a replaced error_exit and longjmp; the functions that call setjmp keep no C++
// object of their own alive across it: their state lives in the caller's frame.
#include <sys/mman.h>

#include <algorithm>
#include <condition_variable>
#include <csetjmp>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>

// clang-format off
#include <jpeglib.h>
#include <jerror.h>
// clang-format on

#include "platform/imgcodec/codec.h"
#include "platform/imgcodec/internal.h"

// libjpeg's system-dependent memory manager (the part jmemsys.h leaves to each port; this
// replaces mozjpeg's jmemnobs.c, so libjpeg's own pools and limits are unchanged). Large blocks
// (the whole-picture coefficient arrays of a progressive encode or decode) are mapped on 2 MiB
// boundaries and marked for transparent huge pages: a 16-megapixel encode then takes about 3,000
// page faults instead of 26,000, a fifth of its time on this kind of machine. A header in front
// of every block keeps its kind and length, since libjpeg frees a large block with a size a
// little below the one it asked for. Hidden, so that the system libjpeg in the same process
// never binds to it.
namespace {
constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t kBlockHeader = 64;  // keeps the block aligned for libjpeg's SIMD code
struct BlockHeader {
  std::size_t mapped;  // 0: from malloc
  void* base;
};
}  // namespace

extern "C" {
#define KS_JMEM __attribute__((visibility("hidden")))
KS_JMEM void* jpeg_get_small(j_common_ptr, size_t size) { return std::malloc(size); }
KS_JMEM void jpeg_free_small(j_common_ptr, void* object, size_t) { std::free(object); }

KS_JMEM void* jpeg_get_large(j_common_ptr, size_t size) {
  std::size_t need = size + kBlockHeader;
  void* base = nullptr;
  std::size_t mapped = 0;
  // From three quarters of a huge page up: a megapixel's luma coefficients (just under 2 MiB,
  // twice) then take two huge pages instead of a thousand small ones, 2 % of the encode's time.
  if (need >= kHugePage / 4 * 3) {
    std::size_t len = (need + kHugePage - 1) & ~(kHugePage - 1);
    void* p = ::mmap(nullptr, len + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    auto at = reinterpret_cast<std::uintptr_t>(p);
    auto start = (at + kHugePage - 1) & ~(std::uintptr_t{kHugePage} - 1);
    if (start > at) ::munmap(p, start - at);
    if (std::size_t tail = at + len + kHugePage - (start + len)) ::munmap(reinterpret_cast<void*>(start + len), tail);
    base = reinterpret_cast<void*>(start);
    mapped = len;
    ::madvise(base, len, MADV_HUGEPAGE);  // advice only: without it the block still works
  } else {
    base = std::malloc(need);
    if (!base) return nullptr;
  }
  auto* header = static_cast<BlockHeader*>(base);
  header->mapped = mapped;
  header->base = base;
  return static_cast<char*>(base) + kBlockHeader;
}

KS_JMEM void jpeg_free_large(j_common_ptr, void* object, size_t) {
  if (!object) return;
  auto* header = reinterpret_cast<BlockHeader*>(static_cast<char*>(object) - kBlockHeader);
  if (header->mapped) {
    ::munmap(header->base, header->mapped);
  } else {
    std::free(header->base);
  }
}

KS_JMEM size_t jpeg_mem_available(j_common_ptr cinfo, size_t, size_t max_bytes_needed, size_t already_allocated) {
  if (cinfo->mem->max_memory_to_use) {
    if (static_cast<size_t>(cinfo->mem->max_memory_to_use) > already_allocated)
      return cinfo->mem->max_memory_to_use - already_allocated;
    return 0;
  }
  return max_bytes_needed;
}

struct backing_store_struct;
KS_JMEM void jpeg_open_backing_store(j_common_ptr cinfo, backing_store_struct*, long) {
  ERREXIT(cinfo, JERR_NO_BACKING_STORE);
}
KS_JMEM long jpeg_mem_init(j_common_ptr) { return 0; }
KS_JMEM void jpeg_mem_term(j_common_ptr) {}
#undef KS_JMEM
}

namespace imgcodec {
namespace {

struct ErrorManager {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
  char warning[JMSG_LENGTH_MAX];
  int warnings;
};

extern "C" void on_error_exit(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}

extern "C" void on_emit_message(j_common_ptr cinfo, int level) {
  auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
  if (level >= 0 || !cinfo->is_decompressor) return;
  // Stray bytes between the segments leave every pixel intact; viewers ignore them, and so do we.
  if (cinfo->err->msg_code == JWRN_EXTRANEOUS_DATA) return;
  // Any other warning means damaged data (libjpeg fills what is missing with grey): we refuse
  // the file instead of handing back a silently broken picture, and stop at once rather than
  // work through the rest of a broken stream.
  err->warnings++;
  (*cinfo->err->format_message)(cinfo, err->warning);
  std::snprintf(err->message, sizeof err->message, "%s", err->warning);
  std::longjmp(err->jump, 1);
}

// More scans than any encoder writes; each one costs a pass over the whole picture.
constexpr int kMaxScans = 1000;

extern "C" void on_progress(j_common_ptr cinfo) {
  if (!cinfo->is_decompressor) return;
  auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
  if (d->input_scan_number > kMaxScans) {
    auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
    std::snprintf(err->message, sizeof err->message, "the file has more than %d scans", kMaxScans);
    std::longjmp(err->jump, 1);
  }
}

void init_errors(ErrorManager& err) {
  jpeg_std_error(&err.pub);
  err.pub.error_exit = on_error_exit;
  err.pub.emit_message = on_emit_message;
  err.message[0] = err.warning[0] = 0;
  err.warnings = 0;
}

// The text for a failure that left through the jump.
std::string failure(const ErrorManager& err) {
  return err.warnings ? fmt::format("JPEG data is damaged: {}", err.warning) : fmt::format("JPEG: {}", err.message);
}

// After the header: refuses pictures beyond the memory allowed, and headers that claim more
// blocks than the file can hold. With Huffman coding every 8x8 block takes at least one bit
// (its DC code) in the scan that first covers it. Arithmetic coding has no such floor.
Result<void> check_claim(j_decompress_ptr d, std::size_t size) {
  if (auto ok = check_size(d->image_width, d->image_height, "JPEG"); !ok) return ok;
  if (auto ok = check_memory(std::uint64_t{d->image_width} * d->image_height * d->num_components, "JPEG"); !ok)
    return ok;
  if (!d->arith_code) {
    std::uint64_t blocks = 0;
    for (int c = 0; c < d->num_components; ++c)
      blocks += std::uint64_t{d->comp_info[c].width_in_blocks} * d->comp_info[c].height_in_blocks;
    if (blocks > std::uint64_t{size} * 8)
      return std::unexpected(fmt::format("JPEG data is damaged: {} bytes cannot hold a {}x{} picture", size,
                                         d->image_width, d->image_height));
  }
  return {};
}

void limit(j_decompress_ptr d, jpeg_progress_mgr& progress) {
  progress.progress_monitor = on_progress;
  d->progress = &progress;
  // libjpeg's own buffers (the coefficients of a progressive file, two bytes a sample) stay
  // within the same bound.
  d->mem->max_memory_to_use = static_cast<long>(2 * kMaxImageBytes);
}

const char kExif[] = "Exif\0\0";
const char kXmp[] = "http://ns.adobe.com/xap/1.0/";
const char kIcc[] = "ICC_PROFILE";

bool starts_with(const JpegMarker& m, int code, const char* sig, std::size_t n) {
  return m.code == code && m.data.size() >= n && std::memcmp(m.data.data(), sig, n) == 0;
}

void save_markers(j_decompress_ptr d) {
  jpeg_save_markers(d, JPEG_COM, 0xFFFF);
  for (int m = 0; m < 16; ++m) jpeg_save_markers(d, JPEG_APP0 + m, 0xFFFF);
}

// The profile from its numbered APP2 parts, or nothing when they do not make one whole: every
// part says the same count, and each number from 1 to that count comes exactly once. Viewers
// read it so (libjpeg's own reader) and show the picture without a profile otherwise.
Bytes join_icc_parts(std::vector<std::pair<int, Bytes>>& parts, int count) {
  std::sort(parts.begin(), parts.end(), [](auto& a, auto& b) { return a.first < b.first; });
  if (parts.empty() || count < 1 || parts.size() != static_cast<std::size_t>(count)) return {};
  Bytes icc;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (parts[i].first != static_cast<int>(i) + 1) return {};
    icc.insert(icc.end(), parts[i].second.begin(), parts[i].second.end());
  }
  return icc;
}

void collect_markers(j_decompress_ptr d, Metadata& meta) {
  std::vector<std::pair<int, Bytes>> icc_parts;
  int icc_count = 0;
  for (jpeg_saved_marker_ptr m = d->marker_list; m; m = m->next) {
    JpegMarker marker{m->marker, Bytes(m->data, m->data + m->data_length)};
    if (starts_with(marker, JPEG_APP0 + 2, kIcc, 12) && marker.data.size() >= 14) {
      int count = marker.data[13];
      icc_count = icc_parts.empty() || icc_count == count ? count : -1;
      icc_parts.emplace_back(marker.data[12], Bytes(marker.data.begin() + 14, marker.data.end()));
      continue;
    }
    if (starts_with(marker, JPEG_APP0 + 1, kExif, 6)) meta.exif.assign(marker.data.begin() + 6, marker.data.end());
    if (starts_with(marker, JPEG_APP0 + 1, kXmp, sizeof kXmp)) meta.xmp.assign(marker.data.begin() + sizeof kXmp, marker.data.end());
    // The encoder writes its own JFIF and Adobe headers; a multi-picture index would point at
    // images that a re-encode does not carry along.
    if (starts_with(marker, JPEG_APP0, "JFIF", 5) || starts_with(marker, JPEG_APP0 + 14, "Adobe", 5) ||
        starts_with(marker, JPEG_APP0 + 2, "MPF", 4))
      continue;
    meta.jpeg_markers.push_back(std::move(marker));
  }
  meta.icc = join_icc_parts(icc_parts, icc_count);
  if (!meta.exif.empty()) meta.orientation = exif_orientation(meta.exif);
}

struct DecodeState {
  Picture* pic;
  std::string* error;
};

bool decode_impl(const std::uint8_t* data, std::size_t size, DecodeState& st) {
  jpeg_decompress_struct d;
  ErrorManager err;
  jpeg_progress_mgr progress{};
  init_errors(err);
  d.err = &err.pub;
  jpeg_create_decompress(&d);
  if (setjmp(err.jump)) {
    *st.error = failure(err);
    jpeg_destroy_decompress(&d);
    return false;
  }
  limit(&d, progress);
  jpeg_mem_src(&d, data, static_cast<unsigned long>(size));
  save_markers(&d);
  jpeg_read_header(&d, TRUE);
  if (auto ok = check_claim(&d, size); !ok) {
    *st.error = ok.error();
    jpeg_destroy_decompress(&d);
    return false;
  }
  ColorModel model;
  if (d.jpeg_color_space == JCS_CMYK || d.jpeg_color_space == JCS_YCCK) {
    d.out_color_space = JCS_CMYK;
    model = ColorModel::Cmyk;
  } else if (d.num_components == 1) {
    d.out_color_space = JCS_GRAYSCALE;
    model = ColorModel::Gray;
  } else {
    d.out_color_space = JCS_RGB;
    model = ColorModel::Rgb;
  }
  st.pic->jpeg_adobe_cmyk = model == ColorModel::Cmyk && d.saw_Adobe_marker;
  jpeg_start_decompress(&d);
  st.pic->frames.resize(1);
  Image& img = st.pic->frames[0].image;
  img = Image::blank(d.output_width, d.output_height, model);
  while (d.output_scanline < d.output_height) {
    JSAMPROW row = img.row(d.output_scanline);
    jpeg_read_scanlines(&d, &row, 1);
  }
  collect_markers(&d, st.pic->meta);
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  return true;
}

void write_markers(j_compress_ptr c, const std::vector<JpegMarker>& markers, const Bytes& icc) {
  // ICC profiles go in APP2 segments of at most 65519 bytes of profile each.
  constexpr std::size_t kChunk = 65519;
  std::size_t parts = (icc.size() + kChunk - 1) / kChunk;
  if (parts > 255) parts = 0;  // not representable; drop rather than write a broken profile
  for (std::size_t i = 0; i < parts; ++i) {
    std::size_t n = std::min(kChunk, icc.size() - i * kChunk);
    Bytes seg(kIcc, kIcc + 12);
    seg.push_back(static_cast<std::uint8_t>(i + 1));
    seg.push_back(static_cast<std::uint8_t>(parts));
    seg.insert(seg.end(), icc.begin() + static_cast<std::ptrdiff_t>(i * kChunk),
               icc.begin() + static_cast<std::ptrdiff_t>(i * kChunk + n));
    jpeg_write_marker(c, JPEG_APP0 + 2, seg.data(), static_cast<unsigned>(seg.size()));
  }
  for (const JpegMarker& m : markers)
    if (m.data.size() <= 65533) jpeg_write_marker(c, m.code, m.data.data(), static_cast<unsigned>(m.data.size()));
}

// The encoder's input, a band of rows at a time.
struct RowFeed {
  virtual ~RowFeed() = default;
  // Pointers to the next rows (at most `max`); 0 when there are none left.
  virtual std::uint32_t next(JSAMPROW* rows, std::uint32_t max) = 0;
};

struct ImageFeed final : RowFeed {
  explicit ImageFeed(const Image& i) : img(i) {}
  std::uint32_t next(JSAMPROW* rows, std::uint32_t max) override {
    std::uint32_t n = std::min(max, img.height - y);
    for (std::uint32_t i = 0; i < n; ++i) rows[i] = const_cast<JSAMPROW>(img.row(y + i));
    y += n;
    return n;
  }
  const Image& img;
  std::uint32_t y = 0;
};

// Output into one malloc'd block that grows by realloc (large blocks move without a copy).
struct GrowingDest {
  jpeg_destination_mgr pub;
  unsigned char* buf;
  std::size_t cap;
  std::size_t size;
};

extern "C" void dest_init(j_compress_ptr c) {
  auto* d = reinterpret_cast<GrowingDest*>(c->dest);
  d->pub.next_output_byte = d->buf;
  d->pub.free_in_buffer = d->cap;
}

extern "C" boolean dest_grow(j_compress_ptr c) {
  auto* d = reinterpret_cast<GrowingDest*>(c->dest);
  std::size_t cap = d->cap * 2;
  auto* p = static_cast<unsigned char*>(std::realloc(d->buf, cap));
  if (!p) ERREXIT1(c, JERR_OUT_OF_MEMORY, 10);
  d->pub.next_output_byte = p + d->cap;
  d->pub.free_in_buffer = cap - d->cap;
  d->buf = p;
  d->cap = cap;
  return TRUE;
}

extern "C" void dest_term(j_compress_ptr c) {
  auto* d = reinterpret_cast<GrowingDest*>(c->dest);
  d->size = d->cap - d->pub.free_in_buffer;
}

struct EncodeState {
  std::uint32_t width, height;
  ColorModel model;
  RowFeed* feed;
  const JpegOptions* opt;
  Bytes* out;
  std::string* error;
  // The destination lives here, outside the frame that longjmp leaves.
  GrowingDest dest{};
};

bool encode_impl(EncodeState& st) {
  jpeg_compress_struct c;
  ErrorManager err;
  init_errors(err);
  c.err = &err.pub;
  jpeg_create_compress(&c);
  if (setjmp(err.jump)) {
    *st.error = fmt::format("JPEG: {}", err.message);
    jpeg_destroy_compress(&c);
    std::free(st.dest.buf);
    st.dest.buf = nullptr;
    return false;
  }
  const JpegOptions& o = *st.opt;
  // Room for a quarter of the raw samples; untouched pages cost nothing.
  int channels = channel_count(st.model);
  st.dest.cap = std::max<std::size_t>(std::size_t{1} << 16, std::size_t{st.width} * st.height * channels / 4);
  st.dest.buf = static_cast<unsigned char*>(std::malloc(st.dest.cap));
  if (!st.dest.buf) ERREXIT1(&c, JERR_OUT_OF_MEMORY, 10);
  st.dest.pub.init_destination = dest_init;
  st.dest.pub.empty_output_buffer = dest_grow;
  st.dest.pub.term_destination = dest_term;
  c.dest = &st.dest.pub;
  c.image_width = st.width;
  c.image_height = st.height;
  c.input_components = channels;
  c.in_color_space = st.model == ColorModel::Gray ? JCS_GRAYSCALE : st.model == ColorModel::Cmyk ? JCS_CMYK : JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_c_set_bool_param(&c, JBOOLEAN_TRELLIS_QUANT, o.trellis ? TRUE : FALSE);
  jpeg_c_set_bool_param(&c, JBOOLEAN_TRELLIS_QUANT_DC, o.trellis ? TRUE : FALSE);
  jpeg_set_quality(&c, o.quality, TRUE);
  if (c.jpeg_color_space == JCS_YCbCr && o.subsampling >= 0 && o.subsampling <= 3) {
    static const int h[4] = {1, 2, 2, 4}, v[4] = {1, 1, 2, 1};
    c.comp_info[0].h_samp_factor = h[o.subsampling];
    c.comp_info[0].v_samp_factor = v[o.subsampling];
    for (int i = 1; i < 3; ++i) c.comp_info[i].h_samp_factor = c.comp_info[i].v_samp_factor = 1;
  }
  c.optimize_coding = TRUE;
  if (o.progressive) {
    jpeg_simple_progression(&c);
  } else {
    jpeg_c_set_bool_param(&c, JBOOLEAN_OPTIMIZE_SCANS, FALSE);
    c.num_scans = 0;
    c.scan_info = nullptr;
  }
  jpeg_start_compress(&c, TRUE);
  write_markers(&c, o.markers, o.icc);
  JSAMPROW rows[16];
  while (c.next_scanline < c.image_height) {
    std::uint32_t n = st.feed->next(rows, 16);
    if (n == 0) {
      // The source stopped (damaged): no output.
      *st.error = "JPEG: the source ended early";
      jpeg_destroy_compress(&c);
      std::free(st.dest.buf);
      st.dest.buf = nullptr;
      return false;
    }
    jpeg_write_scanlines(&c, rows, n);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  st.out->assign(st.dest.buf, st.dest.buf + st.dest.size);
  std::free(st.dest.buf);
  st.dest.buf = nullptr;
  return true;
}

struct TranscodeState {
  std::span<const std::uint8_t> in;
  bool progressive;
  const std::vector<JpegMarker>* markers;
  const Bytes* icc;
  Bytes* out;
  std::string* error;
  unsigned char* buf = nullptr;
  unsigned long size = 0;
};

bool transcode_impl(TranscodeState& st) {
  jpeg_decompress_struct d;
  jpeg_compress_struct c;
  ErrorManager derr, cerr;
  init_errors(derr);
  init_errors(cerr);
  d.err = &derr.pub;
  c.err = &cerr.pub;
  jpeg_create_decompress(&d);
  jpeg_create_compress(&c);
  jpeg_progress_mgr progress{};
  if (setjmp(derr.jump) || setjmp(cerr.jump)) {
    *st.error = derr.message[0] ? failure(derr) : failure(cerr);
    jpeg_destroy_compress(&c);
    jpeg_destroy_decompress(&d);
    std::free(st.buf);
    st.buf = nullptr;
    return false;
  }
  limit(&d, progress);
  jpeg_mem_src(&d, st.in.data(), static_cast<unsigned long>(st.in.size()));
  jpeg_read_header(&d, TRUE);
  if (auto ok = check_claim(&d, st.in.size()); !ok) {
    *st.error = ok.error();
    jpeg_destroy_compress(&c);
    jpeg_destroy_decompress(&d);
    return false;
  }
  jvirt_barray_ptr* coefs = jpeg_read_coefficients(&d);
  jpeg_mem_dest(&c, &st.buf, &st.size);
  jpeg_copy_critical_parameters(&d, &c);
  c.optimize_coding = TRUE;
  if (st.progressive) {
    jpeg_simple_progression(&c);
  } else {
    jpeg_c_set_bool_param(&c, JBOOLEAN_OPTIMIZE_SCANS, FALSE);
    c.num_scans = 0;
    c.scan_info = nullptr;
  }
  jpeg_write_coefficients(&c, coefs);
  write_markers(&c, *st.markers, *st.icc);
  jpeg_finish_compress(&c);
  jpeg_finish_decompress(&d);
  jpeg_destroy_compress(&c);
  jpeg_destroy_decompress(&d);
  st.out->assign(st.buf, st.buf + st.size);
  std::free(st.buf);
  st.buf = nullptr;
  return true;
}

}  // namespace

// The decoder, its band of rows and the hand-over between its thread and the caller. Rows are
// decoded into the band at their number modulo kBandRows; `decoded` counts the rows written,
// `released` the rows the caller is done with.
struct JpegRowReader::State {
  std::span<const std::uint8_t> data;
  jpeg_decompress_struct d;
  ErrorManager err;
  jpeg_progress_mgr progress{};
  bool created = false;
  std::uint32_t width = 0, height = 0;
  std::size_t row_bytes = 0;
  ColorModel model = ColorModel::Rgb;
  bool adobe_cmyk = false;
  Metadata meta;
  std::string error;
  std::unique_ptr<std::uint8_t[]> band;  // left uninitialised: every row is written before it is read

  std::thread thread;
  std::mutex m;
  std::condition_variable cv;
  std::uint32_t decoded = 0;   // guarded by m
  std::uint32_t released = 0;  // guarded by m
  std::uint32_t handed = 0;    // guarded by m: rows the caller holds now
  bool failed = false;         // guarded by m
  bool stop = false;           // guarded by m
  bool done = false;           // guarded by m

  ~State() {
    if (thread.joinable()) {
      {
        std::lock_guard lock(m);
        stop = true;
      }
      cv.notify_all();
      thread.join();
    }
    if (created) jpeg_destroy_decompress(&d);
  }
};

namespace {

using RowState = JpegRowReader::State;

// Header and checks, as decode_impl does them; the picture stays in libjpeg's hands.
bool open_rows(RowState& s) {
  init_errors(s.err);
  s.d.err = &s.err.pub;
  jpeg_create_decompress(&s.d);
  s.created = true;
  if (setjmp(s.err.jump)) {
    s.error = failure(s.err);
    return false;
  }
  limit(&s.d, s.progress);
  jpeg_mem_src(&s.d, s.data.data(), static_cast<unsigned long>(s.data.size()));
  save_markers(&s.d);
  jpeg_read_header(&s.d, TRUE);
  if (auto ok = check_claim(&s.d, s.data.size()); !ok) {
    s.error = ok.error();
    return false;
  }
  if (s.d.jpeg_color_space == JCS_CMYK || s.d.jpeg_color_space == JCS_YCCK) {
    s.d.out_color_space = JCS_CMYK;
    s.model = ColorModel::Cmyk;
  } else if (s.d.num_components == 1) {
    s.d.out_color_space = JCS_GRAYSCALE;
    s.model = ColorModel::Gray;
  } else {
    s.d.out_color_space = JCS_RGB;
    s.model = ColorModel::Rgb;
  }
  s.adobe_cmyk = s.model == ColorModel::Cmyk && s.d.saw_Adobe_marker;
  // A progressive file is read whole here; its segments between the scans are then known too.
  jpeg_start_decompress(&s.d);
  collect_markers(&s.d, s.meta);
  s.width = s.d.output_width;
  s.height = s.d.output_height;
  s.row_bytes = std::size_t{s.width} * channel_count(s.model);
  return true;
}

// Waits until row y has a free place in the band; false when the caller stopped.
bool wait_for_room(RowState& s, std::uint32_t y) {
  std::unique_lock lock(s.m);
  s.cv.wait(lock, [&] { return s.stop || y - s.released < JpegRowReader::kBandRows; });
  return !s.stop;
}

void publish(RowState& s, std::uint32_t decoded) {
  {
    std::lock_guard lock(s.m);
    s.decoded = decoded;
  }
  s.cv.notify_all();
}

void end_rows(RowState& s, bool failed) {
  {
    std::lock_guard lock(s.m);
    s.failed = failed;
    s.done = true;
  }
  s.cv.notify_all();
}

// The decoding thread.
void decode_rows(RowState& s) {
  if (setjmp(s.err.jump)) {
    s.error = failure(s.err);
    end_rows(s, true);
    return;
  }
  while (s.d.output_scanline < s.d.output_height) {
    std::uint32_t y = s.d.output_scanline;
    if (!wait_for_room(s, y)) return;
    JSAMPROW row = s.band.get() + s.row_bytes * (y % JpegRowReader::kBandRows);
    jpeg_read_scanlines(&s.d, &row, 1);
    std::uint32_t n = s.d.output_scanline;
    if (n % 8 == 0 || n == s.height) publish(s, n);
  }
  // The rest of the stream, up to its end marker, is checked as decode() checks it.
  jpeg_finish_decompress(&s.d);
  end_rows(s, false);
}

struct ReaderFeed final : RowFeed {
  explicit ReaderFeed(JpegRowReader& r) : reader(r) {}
  std::uint32_t next(JSAMPROW* rows, std::uint32_t max) override {
    std::uint32_t got = 0;
    const std::uint8_t* first = reader.next(max, got);
    std::size_t stride = std::size_t{reader.width()} * channel_count(reader.model());
    for (std::uint32_t i = 0; i < got; ++i) rows[i] = const_cast<JSAMPROW>(first + stride * i);
    return got;
  }
  JpegRowReader& reader;
};

}  // namespace

JpegRowReader::JpegRowReader(std::unique_ptr<State> state) : s_(std::move(state)) {}
JpegRowReader::~JpegRowReader() = default;

Result<std::unique_ptr<JpegRowReader>> JpegRowReader::open(std::span<const std::uint8_t> data) {
  auto s = std::make_unique<State>();
  s->data = data;
  if (!open_rows(*s)) return std::unexpected(s->error);
  return std::unique_ptr<JpegRowReader>(new JpegRowReader(std::move(s)));
}

std::uint32_t JpegRowReader::width() const { return s_->width; }
std::uint32_t JpegRowReader::height() const { return s_->height; }
ColorModel JpegRowReader::model() const { return s_->model; }
bool JpegRowReader::adobe_cmyk() const { return s_->adobe_cmyk; }
const Metadata& JpegRowReader::meta() const { return s_->meta; }

bool JpegRowReader::start() {
  if (s_->thread.joinable() || s_->done) return false;
  try {
    s_->band.reset(new std::uint8_t[s_->row_bytes * kBandRows]);
    s_->thread = std::thread([s = s_.get()] { decode_rows(*s); });
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

const std::uint8_t* JpegRowReader::next(std::uint32_t count, std::uint32_t& got) {
  State& s = *s_;
  got = 0;
  std::unique_lock lock(s.m);
  // The rows handed out last time are given back.
  s.released += s.handed;
  s.handed = 0;
  s.cv.notify_all();
  std::uint32_t from = s.released;
  if (from >= s.height || !s.thread.joinable()) return nullptr;
  std::uint32_t want = std::min(count, s.height - from);
  s.cv.wait(lock, [&] { return s.failed || s.done || s.decoded >= from + want; });
  if (s.failed || s.decoded < from + want) return nullptr;
  got = s.handed = want;
  return s.band.get() + s.row_bytes * (from % kBandRows);
}

Result<void> JpegRowReader::finish() {
  State& s = *s_;
  if (s.thread.joinable()) {
    {
      std::lock_guard lock(s.m);
      if (!s.done) s.stop = true;
    }
    s.cv.notify_all();
    s.thread.join();
  }
  if (s.failed) return std::unexpected(s.error);
  return {};
}

Result<Bytes> encode_jpeg(JpegRowReader& rows, const JpegOptions& options) {
  if (options.quality < 1 || options.quality > 100)
    return std::unexpected(fmt::format("JPEG quality {} is outside 1..100", options.quality));
  Bytes out;
  std::string error;
  ReaderFeed feed(rows);
  EncodeState st{rows.width(), rows.height(), rows.model(), &feed, &options, &out, &error};
  if (!encode_impl(st)) return std::unexpected(error);
  return out;
}

Result<Picture> decode_jpeg(std::span<const std::uint8_t> data) {
  Picture pic;
  pic.format = Format::Jpeg;
  std::string error;
  DecodeState st{&pic, &error};
  if (!decode_impl(data.data(), data.size(), st)) return std::unexpected(error);
  return pic;
}

Result<Bytes> encode_jpeg(const Image& input, const JpegOptions& options) {
  if (options.quality < 1 || options.quality > 100)
    return std::unexpected(fmt::format("JPEG quality {} is outside 1..100", options.quality));
  // JPEG has no alpha and only 8-bit samples here; an image that needs neither change is
  // encoded where it is.
  Image converted;
  if (input.depth != 8 || has_alpha(input.model)) {
    converted = has_alpha(input.model) ? flatten(input, 255, 255, 255) : to_8bit(input);
  }
  const Image& img = converted.pixels.empty() ? input : converted;
  Bytes out;
  std::string error;
  ImageFeed feed(img);
  EncodeState st{img.width, img.height, img.model, &feed, &options, &out, &error};
  if (!encode_impl(st)) return std::unexpected(error);
  return out;
}

Result<Bytes> transcode_jpeg_lossless(std::span<const std::uint8_t> jpeg, bool progressive,
                                      const std::vector<JpegMarker>& markers, const Bytes& icc) {
  Bytes out;
  std::string error;
  TranscodeState st{jpeg, progressive, &markers, &icc, &out, &error};
  if (!transcode_impl(st)) return std::unexpected(error);
  return out;
}

}  // namespace imgcodec
