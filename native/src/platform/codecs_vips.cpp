// The codecs on Linux: libvips for the loaders, orientation, resizing and colour conversion;
// libjpeg for decoding JPEG files (faster than libvips's loader, several decoders can share one
// image, and it tells which rows have no data); lcms2 for embedded colour profiles. The encoder
// is in jpeg_encode_turbo.cpp.
#include <fcntl.h>
#include <lcms2.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vips/vips.h>

// jpeglib.h needs FILE and size_t declared before it.
#include <cstdio>
// clang-format off
#include <jpeglib.h>
#include <jerror.h>
// clang-format on

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/codecs.hpp"
#include "platform/jpeg_encode.hpp"

namespace snapvale::platform {

namespace {

// ---- memory ----

constexpr size_t HUGE_PAGE = size_t{2} << 20;
constexpr size_t SMALL_BLOCK = HUGE_PAGE;
// Mappings below this are not kept: a few huge pages fault in quickly, and a photo's file bytes,
// held only until its pixels are decoded, would otherwise stay resident through its encodings.
constexpr size_t KEPT_MAPPING = size_t{16} << 20;

size_t round_up(size_t n, size_t to) { return (n + to - 1) / to * to; }

void release_malloc(uint8_t* data, size_t) { std::free(data); }

// Mappings freed by one photo, kept for the next: faulting in and zeroing fresh pages for every
// photo costs about a tenth of its time. At most four are kept, so what stays resident is
// bounded by the few buffers of one photo.
class MappingPool {
 public:
  // The smallest kept mapping of at least `size` bytes, or nullptr.
  uint8_t* take(size_t size, size_t& capacity) {
    std::lock_guard lock(mutex_);
    auto best = kept_.end();
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
      if (it->second >= size && (best == kept_.end() || it->second < best->second)) best = it;
    }
    if (best == kept_.end()) return nullptr;
    uint8_t* data = best->first;
    capacity = best->second;
    kept_.erase(best);
    return data;
  }
  void give(uint8_t* data, size_t capacity) {
    if (capacity >= KEPT_MAPPING) {
      std::lock_guard lock(mutex_);
      if (kept_.size() < 4) {
        kept_.emplace_back(data, capacity);
        return;
      }
    }
    ::munmap(data, capacity);
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<uint8_t*, size_t>> kept_;
};

MappingPool& mapping_pool() {
  static MappingPool* pool = new MappingPool;  // never destroyed: buffers may outlive statics
  return *pool;
}

void release_mapping(uint8_t* data, size_t capacity) { mapping_pool().give(data, capacity); }

// A reserved block is never kept: it is not taken from the pool either.
void release_reserved(uint8_t* data, size_t capacity) { ::munmap(data, capacity); }

// A fresh block of `size` bytes that starts on a huge-page boundary, or nullptr.
uint8_t* map_block(size_t size) {
  // Over-map by one huge page so that the block can start on a huge-page boundary.
  const size_t mapped = size + HUGE_PAGE;
  void* base = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) return nullptr;
  auto* start = static_cast<uint8_t*>(base);
  auto* aligned =
      reinterpret_cast<uint8_t*>(round_up(reinterpret_cast<uintptr_t>(start), HUGE_PAGE));
  const size_t head = size_t(aligned - start);
  if (head > 0) ::munmap(start, head);
  const size_t tail = mapped - head - size;
  if (tail > 0) ::munmap(aligned + size, tail);
  ::madvise(aligned, size, MADV_HUGEPAGE);
  return aligned;
}

// ---- libvips set-up and errors ----

std::once_flag vips_once;
std::string vips_init_error;

void ignore_log(const gchar*, GLogLevelFlags, const gchar*, gpointer) {}

// The codecs' text of the last failure, on one line.
std::string take_vips_error() {
  char* raw = vips_error_buffer_copy();
  std::string text = raw != nullptr ? raw : "";
  g_free(raw);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at)) {
    text.replace(at, 1, "; ");
  }
  return text.empty() ? std::string("image codec failure") : text;
}

// The most threads that libvips runs a pipeline on (see vips_ready).
constexpr int VIPS_MAX_THREADS = 8;

// libvips is started once per process: it loads its modules at start, which is far too slow to
// repeat per photo. Only the four loaders read here stay reachable, and a load is never answered
// from libvips's operation cache (a file replaced under the same name must be read anew).
bool vips_ready(std::string& error) {
  std::call_once(vips_once, [] {
    if (VIPS_INIT("snapvale") != 0) {
      vips_init_error = take_vips_error();
      return;
    }
    vips_cache_set_max(0);
    // The decoder's and resampler's threads churn through buffers of a few hundred kB to a few
    // MB, one of each size per thread for every strip of the resize. Left in glibc's heaps, they
    // fragment them ever further, and a long-running process grows photo by photo. Above a fixed
    // threshold, below a 16-row strip of a 24-megapixel photo (288 kB), each is mapped by itself
    // and handed back at once: the memory between photos stays flat, for the time it takes to
    // fault the buffers in afresh.
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    // Each of the resize's threads maps buffers of its own; past eight they cost more than they
    // gain, since the decoders feed the resize no faster.
    vips_concurrency_set(std::min(vips_concurrency_get(), VIPS_MAX_THREADS));
    // Every thread that allocates would get a heap of its own, and the resampler's and the
    // encoder's threads leave a megabyte or two resident in each; two heaps are shared by all
    // at no measurable cost in time.
    mallopt(M_ARENA_MAX, 2);
    vips_block_untrusted_set(TRUE);
    vips_operation_block_set("VipsForeignLoad", TRUE);
    for (const char* allowed : {"VipsForeignLoadJpeg", "VipsForeignLoadPng", "VipsForeignLoadTiff",
                                "VipsForeignLoadWebp"}) {
      vips_operation_block_set(allowed, FALSE);
    }
    // The application writes no log; libvips's warnings about odd files would go to stderr.
    g_log_set_handler("VIPS",
                      static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE),
                      ignore_log, nullptr);
  });
  if (!vips_init_error.empty()) {
    error = vips_init_error;
    return false;
  }
  return true;
}

struct Unref {
  void operator()(VipsImage* image) const { g_object_unref(image); }
};
using VipsPtr = std::unique_ptr<VipsImage, Unref>;

// Runs one libvips operation that makes an image from `in`; the failure text on error.
template <class Op>
Result<VipsPtr> step(Op op) {
  VipsImage* out = nullptr;
  if (op(&out) != 0) {
    if (out != nullptr) g_object_unref(out);
    return fail(take_vips_error());
  }
  return VipsPtr(out);
}

Size size_of(const VipsImage* image) {
  return Size{static_cast<uint32_t>(image->Xsize), static_cast<uint32_t>(image->Ysize)};
}

// libvips's WebP loader stops the whole process on a file of no bytes instead of failing.
constexpr const char* EMPTY_FILE_TEXT = "the file is empty";

int empty_file_error() {
  vips_error_clear();
  vips_error(nullptr, "%s", EMPTY_FILE_TEXT);
  return -1;
}

int load_buffer(ImageFormat format, std::span<const uint8_t> bytes, VipsAccess access,
                VipsImage** out) {
  if (bytes.empty()) return empty_file_error();
  void* data = const_cast<uint8_t*>(bytes.data());  // the loaders only read it
  switch (format) {
    case ImageFormat::jpeg:
      return vips_jpegload_buffer(data, bytes.size(), out, "access", access, "fail_on",
                                  VIPS_FAIL_ON_TRUNCATED, nullptr);
    case ImageFormat::png:
      return vips_pngload_buffer(data, bytes.size(), out, "access", access, "fail_on",
                                 VIPS_FAIL_ON_TRUNCATED, nullptr);
    case ImageFormat::tiff:
      return vips_tiffload_buffer(data, bytes.size(), out, "access", access, "fail_on",
                                  VIPS_FAIL_ON_TRUNCATED, nullptr);
    case ImageFormat::webp:
      return vips_webpload_buffer(data, bytes.size(), out, "access", access, "fail_on",
                                  VIPS_FAIL_ON_TRUNCATED, nullptr);
    case ImageFormat::unknown:
      break;
  }
  return -1;
}

int load_source(ImageFormat format, VipsSource* source, VipsImage** out) {
  switch (format) {
    case ImageFormat::jpeg:
      return vips_jpegload_source(source, out, nullptr);
    case ImageFormat::png:
      return vips_pngload_source(source, out, nullptr);
    case ImageFormat::tiff:
      return vips_tiffload_source(source, out, nullptr);
    case ImageFormat::webp:
      return vips_webpload_source(source, out, nullptr);
    case ImageFormat::unknown:
      break;
  }
  return -1;
}

// ---- the pixel pipeline ----

Result<VipsPtr> flatten_alpha(VipsPtr image) {
  if (!vips_image_hasalpha(image.get())) return image;
  double white = 255.0;
  if (image->BandFmt == VIPS_FORMAT_USHORT || image->BandFmt == VIPS_FORMAT_SHORT) {
    white = 65535.0;
  } else if (vips_band_format_isfloat(image->BandFmt)) {
    white = 1.0;
  }
  VipsArrayDouble* background = vips_array_double_newv(1, white);
  auto flat = step([&](VipsImage** out) {
    return vips_flatten(image.get(), out, "background", background, nullptr);
  });
  vips_area_unref(VIPS_AREA(background));
  return flat;
}

// The eight EXIF orientations as a turn clockwise followed by an optional mirroring.
Result<VipsPtr> turn_upright(VipsPtr image, int orientation) {
  VipsAngle angle = VIPS_ANGLE_D0;
  bool mirror = false;
  switch (orientation) {
    case 2:
      mirror = true;
      break;
    case 3:
      angle = VIPS_ANGLE_D180;
      break;
    case 4:
      angle = VIPS_ANGLE_D180;
      mirror = true;
      break;
    case 5:
      angle = VIPS_ANGLE_D90;
      mirror = true;
      break;
    case 6:
      angle = VIPS_ANGLE_D90;
      break;
    case 7:
      angle = VIPS_ANGLE_D270;
      mirror = true;
      break;
    case 8:
      angle = VIPS_ANGLE_D270;
      break;
    default:
      break;
  }
  if (angle != VIPS_ANGLE_D0) {
    auto turned = step([&](VipsImage** out) { return vips_rot(image.get(), out, angle, nullptr); });
    if (!turned) return turned;
    image = std::move(turned).value();
  }
  if (mirror) {
    return step([&](VipsImage** out) {
      return vips_flip(image.get(), out, VIPS_DIRECTION_HORIZONTAL, nullptr);
    });
  }
  return image;
}

// A true Lanczos-3 resample (no box pre-shrink: gap 0), with the scale of each side given
// separately so that the result has exactly the asked size.
Result<VipsPtr> resize_to(VipsPtr image, Size target) {
  if (size_of(image.get()) == target) return image;
  const double hscale = double(target.width) / image->Xsize;
  const double vscale = double(target.height) / image->Ysize;
  auto resized = step([&](VipsImage** out) {
    return vips_resize(image.get(), out, hscale, "vscale", vscale, "kernel", VIPS_KERNEL_LANCZOS3,
                       "gap", 0.0, nullptr);
  });
  if (resized && size_of(resized->get()) != target) {
    return fail("resize gave {}x{} pixels instead of {}x{}", (*resized)->Xsize, (*resized)->Ysize,
                target.width, target.height);
  }
  return resized;
}

Result<VipsPtr> to_srgb8(VipsPtr image) {
  if (image->Type != VIPS_INTERPRETATION_sRGB || image->BandFmt != VIPS_FORMAT_UCHAR) {
    auto srgb = step([&](VipsImage** out) {
      return vips_colourspace(image.get(), out, VIPS_INTERPRETATION_sRGB, nullptr);
    });
    if (!srgb) return srgb;
    image = std::move(srgb).value();
  }
  if (image->BandFmt != VIPS_FORMAT_UCHAR) {
    auto cast = step([&](VipsImage** out) { return vips_cast_uchar(image.get(), out, nullptr); });
    if (!cast) return cast;
    image = std::move(cast).value();
  }
  if (image->Bands > 3) {
    return step(
        [&](VipsImage** out) { return vips_extract_band(image.get(), out, 0, "n", 3, nullptr); });
  }
  if (image->Bands != 3) return fail("cannot turn an image of {} bands into RGB", image->Bands);
  return image;
}

struct SinkTarget {
  uint8_t* data;
  size_t row_bytes;
  size_t pixel_bytes;
};

int copy_rows(VipsRegion* region, VipsRect* area, void* arg) {
  auto* target = static_cast<SinkTarget*>(arg);
  const size_t bytes = size_t(area->width) * target->pixel_bytes;
  for (int y = area->top; y < VIPS_RECT_BOTTOM(area); ++y) {
    std::memcpy(
        target->data + size_t(y) * target->row_bytes + size_t(area->left) * target->pixel_bytes,
        VIPS_REGION_ADDR(region, area->left, y), bytes);
  }
  return 0;
}

// Evaluates the pipeline (on libvips's worker threads) into a buffer of our own; the image has
// `bands` bands of 8 bits.
Result<PixelBuffer> render_bands(VipsImage* image, size_t bands) {
  const Size size = size_of(image);
  auto buffer = PixelBuffer::allocate(size.pixels() * bands);
  if (!buffer) return buffer.failure();
  SinkTarget target{buffer->data(), size_t(size.width) * bands, bands};
  if (vips_sink_disc(image, copy_rows, &target) != 0) return fail(take_vips_error());
  return buffer;
}

Result<RgbImage> render(VipsImage* image) {
  auto pixels = render_bands(image, 3);
  if (!pixels) return pixels.failure();
  return RgbImage{std::move(pixels).value(), size_of(image)};
}

Result<VipsPtr> wrap_pixels(const PixelBuffer& pixels, Size size, int bands,
                            VipsInterpretation type) {
  VipsImage* wrapped = vips_image_new_from_memory(pixels.data(), pixels.size(), int(size.width),
                                                  int(size.height), bands, VIPS_FORMAT_UCHAR);
  if (wrapped == nullptr) return fail(take_vips_error());
  wrapped->Type = type;
  return VipsPtr(wrapped);
}

Result<VipsPtr> wrap_rgb(const RgbImage& image) {
  return wrap_pixels(image.pixels, image.size, 3, VIPS_INTERPRETATION_sRGB);
}

Result<RgbImage> transform_rgb(RgbImage image, int orientation, Size target) {
  if (orientation == 1 && image.size == target) return image;
  auto wrapped = wrap_rgb(image);
  if (!wrapped) return wrapped.failure();
  auto upright = turn_upright(std::move(wrapped).value(), orientation);
  if (!upright) return upright.failure();
  auto resized = resize_to(std::move(upright).value(), target);
  if (!resized) return resized.failure();
  return render(resized->get());
}

// ---- colour profiles ----

void ignore_lcms_error(cmsContext, cmsUInt32Number, const char*) {}

bool same_colorant(const cmsCIEXYZ* a, const cmsCIEXYZ* b) {
  constexpr double TOLERANCE = 0.002;  // the fixed-point rounding of different makers' profiles
  return a != nullptr && b != nullptr && std::fabs(a->X - b->X) < TOLERANCE &&
         std::fabs(a->Y - b->Y) < TOLERANCE && std::fabs(a->Z - b->Z) < TOLERANCE;
}

bool same_curve(const cmsToneCurve* a, const cmsToneCurve* b) {
  if (a == nullptr || b == nullptr) return false;
  for (int k = 0; k <= 32; ++k) {
    const float x = float(k) / 32.0f;
    if (std::fabs(cmsEvalToneCurveFloat(a, x) - cmsEvalToneCurveFloat(b, x)) > 0.002f) {
      return false;
    }
  }
  return true;
}

// An sRGB profile by any maker: the sRGB primaries and transfer curve, within their rounding.
bool describes_srgb(cmsHPROFILE profile, cmsHPROFILE srgb) {
  if (cmsGetColorSpace(profile) != cmsSigRgbData || !cmsIsMatrixShaper(profile)) return false;
  for (cmsTagSignature tag :
       {cmsSigRedColorantTag, cmsSigGreenColorantTag, cmsSigBlueColorantTag}) {
    if (!same_colorant(static_cast<const cmsCIEXYZ*>(cmsReadTag(profile, tag)),
                       static_cast<const cmsCIEXYZ*>(cmsReadTag(srgb, tag)))) {
      return false;
    }
  }
  for (cmsTagSignature tag : {cmsSigRedTRCTag, cmsSigGreenTRCTag, cmsSigBlueTRCTag}) {
    if (!same_curve(static_cast<const cmsToneCurve*>(cmsReadTag(profile, tag)),
                    static_cast<const cmsToneCurve*>(cmsReadTag(srgb, tag)))) {
      return false;
    }
  }
  return true;
}

// What the decoded pixels hold before any conversion: grey (one band, perhaps shown as three
// equal ones), RGB, or CMYK ink.
enum class Pixels { grey, rgb, cmyk };

// The conversion of a source's pixels to sRGB by the profile it carries (relative colorimetric,
// with black-point compensation). Grey and RGB pixels are converted in place in their 8-bit RGB
// form; CMYK pixels (four bytes, 255 for full ink) into a new RGB buffer.
class SourceColour {
 public:
  // Nothing for no profile, an sRGB one, one that cannot be read, or one for other pixels.
  static std::unique_ptr<SourceColour> for_profile(std::span<const uint8_t> icc, Pixels pixels) {
    if (icc.empty()) return nullptr;
    auto colour = std::unique_ptr<SourceColour>(new SourceColour);
    colour->context_ = cmsCreateContext(nullptr, nullptr);
    if (colour->context_ == nullptr) return nullptr;
    cmsSetLogErrorHandlerTHR(colour->context_, ignore_lcms_error);
    cmsHPROFILE source = cmsOpenProfileFromMemTHR(colour->context_, icc.data(), icc.size());
    cmsHPROFILE srgb = cmsCreate_sRGBProfileTHR(colour->context_);
    cmsUInt32Number input = 0;
    if (source != nullptr && srgb != nullptr) {
      const cmsColorSpaceSignature space = cmsGetColorSpace(source);
      if (space == cmsSigRgbData && pixels != Pixels::cmyk && !describes_srgb(source, srgb)) {
        input = TYPE_RGB_8;
      } else if (space == cmsSigGrayData && pixels == Pixels::grey) {
        input = COLORSPACE_SH(PT_GRAY) | CHANNELS_SH(1) | EXTRA_SH(2) | BYTES_SH(1);
      } else if (space == cmsSigCmykData && pixels == Pixels::cmyk) {
        input = TYPE_CMYK_8;
      }
    }
    if (input != 0) {
      // No cache: one transform serves several threads at once.
      colour->transform_ = cmsCreateTransformTHR(
          colour->context_, source, input, srgb, TYPE_RGB_8, INTENT_RELATIVE_COLORIMETRIC,
          cmsFLAGS_BLACKPOINTCOMPENSATION | cmsFLAGS_NOCACHE);
      colour->input_bytes_ = pixels == Pixels::cmyk ? 4 : 3;
    }
    if (source != nullptr) cmsCloseProfile(source);
    if (srgb != nullptr) cmsCloseProfile(srgb);
    if (colour->transform_ == nullptr) return nullptr;
    return colour;
  }

  SourceColour(const SourceColour&) = delete;
  SourceColour& operator=(const SourceColour&) = delete;
  ~SourceColour() {
    if (transform_ != nullptr) cmsDeleteTransform(transform_);
    if (context_ != nullptr) cmsDeleteContext(context_);
  }

  bool from_cmyk() const { return input_bytes_ == 4; }

  // `pixels` pixels from `in` to 8-bit RGB at `out`, which may be `in` for grey and RGB.
  void convert(const uint8_t* in, uint8_t* out, size_t pixels) const {
    const size_t cores = std::max(1u, std::thread::hardware_concurrency());
    const size_t workers = std::clamp<size_t>(pixels / 500'000, 1, std::min<size_t>(cores, 8));
    const size_t share = (pixels + workers - 1) / workers;
    auto run = [&](size_t first) {
      const size_t count = std::min(share, pixels - first);
      cmsDoTransform(transform_, in + first * input_bytes_, out + first * 3,
                     cmsUInt32Number(count));
    };
    std::vector<std::thread> threads;
    for (size_t first = share; first < pixels; first += share) threads.emplace_back(run, first);
    run(0);
    for (auto& thread : threads) thread.join();
  }

 private:
  SourceColour() = default;
  cmsContext context_ = nullptr;
  cmsHTRANSFORM transform_ = nullptr;
  size_t input_bytes_ = 3;
};

// The bands of an image without its alpha.
Pixels pixels_of(const VipsImage* image) {
  const int bands = image->Bands - (vips_image_hasalpha(const_cast<VipsImage*>(image)) ? 1 : 0);
  if (bands >= 4 && image->Type == VIPS_INTERPRETATION_CMYK) return Pixels::cmyk;
  return bands <= 1 ? Pixels::grey : Pixels::rgb;
}

std::unique_ptr<SourceColour> colour_of(VipsImage* header) {
  const void* data = nullptr;
  size_t length = 0;
  if (!vips_image_get_typeof(header, VIPS_META_ICC_NAME) ||
      vips_image_get_blob(header, VIPS_META_ICC_NAME, &data, &length) != 0) {
    vips_error_clear();
    return nullptr;
  }
  return SourceColour::for_profile({static_cast<const uint8_t*>(data), length}, pixels_of(header));
}

// Flattens, turns, resizes and converts an image that libvips reads to 8-bit sRGB.
Result<RgbImage> finish_in_vips(VipsPtr image, int orientation, Size target,
                                const SourceColour* colour) {
  auto flat = flatten_alpha(std::move(image));
  if (!flat) return flat.failure();
  auto upright = turn_upright(std::move(flat).value(), orientation);
  if (!upright) return upright.failure();
  auto resized = resize_to(std::move(upright).value(), target);
  if (!resized) return resized.failure();
  if (colour != nullptr && colour->from_cmyk()) {
    VipsPtr ink = std::move(resized).value();
    if (ink->BandFmt != VIPS_FORMAT_UCHAR) {
      auto cast = step([&](VipsImage** out) {
        return vips_cast_uchar(ink.get(), out, "shift", ink->BandFmt == VIPS_FORMAT_USHORT,
                               nullptr);
      });
      if (!cast) return cast.failure();
      ink = std::move(cast).value();
    }
    if (ink->Bands > 4) {
      auto four = step(
          [&](VipsImage** out) { return vips_extract_band(ink.get(), out, 0, "n", 4, nullptr); });
      if (!four) return four.failure();
      ink = std::move(four).value();
    }
    auto cmyk = render_bands(ink.get(), 4);
    if (!cmyk) return cmyk.failure();
    const Size size = size_of(ink.get());
    auto rgb = PixelBuffer::allocate(size.pixels() * 3);
    if (!rgb) return rgb.failure();
    colour->convert(cmyk->data(), rgb->data(), size.pixels());
    return RgbImage{std::move(rgb).value(), size};
  }
  auto srgb = to_srgb8(std::move(resized).value());
  if (!srgb) return srgb.failure();
  auto rgb = render(srgb->get());
  if (rgb && colour != nullptr) {
    colour->convert(rgb->pixels.data(), rgb->pixels.data(), rgb->size.pixels());
  }
  return rgb;
}

// ---- JPEG decoding (libjpeg, for the warnings that say which rows have no data) ----

// The rows of a streamed JPEG that libvips asks for at a time: two MCU rows of a 4:2:0 file.
constexpr uint32_t JPEG_STREAM_ROWS = 16;
// The rows that one decoder takes at a time, and how many decoders share an image: each passes
// over the bands before its own, which costs about half to two thirds of decoding them, since
// the entropy-coded data must still be read.
constexpr uint32_t JPEG_BAND_ROWS = 64;
constexpr uint32_t JPEG_DECODERS = 4;
// The time to pass over a band, as a share of the time to decode it.
constexpr double JPEG_SKIP_COST = 0.5;
// The bands held for libvips per decoder: the decoders run this far ahead of the resize at most.
constexpr uint32_t JPEG_RING_BANDS = 2;
// The rows handed out that the ring still keeps: libvips's cache of the rows it has been given
// may drop a few that its resize then asks for again.
constexpr uint32_t JPEG_KEPT_ROWS = 128;

// After these the decoder makes up rows: the data ended (the end of the file, or a marker, came
// first) or was so damaged that it skipped ahead. A file whose data ends just before its
// end-of-image marker counts too: whether its last rows were whole cannot be told apart from a
// progressive file that lost its last scans.
bool loses_rows(int code) {
  return code == JWRN_JPEG_EOF || code == JWRN_HIT_MARKER || code == JWRN_HUFF_BAD_CODE ||
         code == JWRN_MUST_RESYNC;
}

struct JpegErrors {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
  char text[JMSG_LENGTH_MAX];
};

[[noreturn]] void jpeg_failed(j_common_ptr info) {
  auto* errors = reinterpret_cast<JpegErrors*>(info->err);
  info->err->format_message(info, errors->text);
  std::longjmp(errors->jump, 1);
}

void jpeg_message(j_common_ptr info, int level) {
  if (level < 0 && loses_rows(info->err->msg_code)) jpeg_failed(info);
}

// A libjpeg decompressor over a JPEG held in memory, giving 8-bit RGB (grey and Y/Cb/Cr alike)
// or CMYK ink (255 for full ink) for CMYK and YCCK files, rows from the top. Its state lives
// apart from the frames that longjmp returns to; after a failure every call fails with the same
// text.
class JpegReader {
 public:
  explicit JpegReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  JpegReader(const JpegReader&) = delete;
  JpegReader& operator=(const JpegReader&) = delete;
  ~JpegReader() {
    if (created_) jpeg_destroy_decompress(&info_);
  }

  // Reads the header and starts the decompression.
  bool start() {
    info_.err = jpeg_std_error(&errors_.manager);
    errors_.manager.error_exit = jpeg_failed;
    errors_.manager.emit_message = jpeg_message;
    if (setjmp(errors_.jump) != 0) return failed();
    jpeg_create_decompress(&info_);
    created_ = true;
    jpeg_mem_src(&info_, bytes_.data(), static_cast<unsigned long>(bytes_.size()));
    jpeg_read_header(&info_, TRUE);
    ink_ = info_.jpeg_color_space == JCS_CMYK || info_.jpeg_color_space == JCS_YCCK;
    info_.out_color_space = ink_ ? JCS_CMYK : JCS_EXT_RGB;
    jpeg_start_decompress(&info_);
    return true;
  }

  Size size() const { return Size{info_.output_width, info_.output_height}; }
  int bands() const { return info_.output_components; }
  uint32_t next_row() const { return info_.output_scanline; }
  // Adobe's CMYK files store the ink inverted.
  bool inverted_ink() const { return ink_ && info_.saw_Adobe_marker; }
  bool progressive() const { return info_.progressive_mode; }
  const std::string& failure() const { return failure_; }

  // The next `count` rows, one pointer for each.
  bool read_rows(uint8_t* const* rows, uint32_t count) {
    if (!failure_.empty()) return false;
    if (setjmp(errors_.jump) != 0) return failed();
    const uint32_t end = info_.output_scanline + count;
    while (info_.output_scanline < end) {
      const uint32_t done = count - (end - info_.output_scanline);
      jpeg_read_scanlines(&info_, const_cast<JSAMPARRAY>(rows + done), end - info_.output_scanline);
    }
    return true;
  }

  // Passes over `count` rows, decoding only what later rows depend on.
  bool skip_rows(uint32_t count) {
    if (!failure_.empty()) return false;
    if (setjmp(errors_.jump) != 0) return failed();
    jpeg_skip_scanlines(&info_, count);
    return true;
  }

  // Passes over whatever rows are left and reads on to the end of the image: data that ends
  // early fails here too. The last row is decoded, since libjpeg skips a last row unread.
  bool finish() {
    if (!failure_.empty()) return false;
    const uint32_t height = size().height;
    if (next_row() + 1 < height && !skip_rows(height - 1 - next_row())) return false;
    std::vector<uint8_t> scratch(size_t(size().width) * size_t(bands()));
    uint8_t* row = scratch.data();
    if (next_row() < height && !read_rows(&row, 1)) return false;
    if (setjmp(errors_.jump) != 0) return failed();
    jpeg_finish_decompress(&info_);
    return true;
  }

 private:
  bool failed() {
    failure_ = errors_.text;
    return false;
  }

  std::span<const uint8_t> bytes_;
  jpeg_decompress_struct info_{};
  JpegErrors errors_{};
  bool created_ = false;
  bool ink_ = false;
  std::string failure_;
};

struct DecodedJpeg {
  PixelBuffer pixels;
  Size size;
  int bands = 3;
};

// The first band of each decoder's run when the whole image is decoded at once, then the number
// of bands. A decoder passes over the runs above its own, so the runs get shorter down the image
// for all decoders to end at about the same time; none is empty (`count` <= `bands`).
std::vector<uint32_t> band_runs(uint32_t bands, uint32_t count) {
  const double rest = 1.0 - JPEG_SKIP_COST;  // each run's length against the one above it
  const double total = 1.0 - std::pow(rest, count);
  std::vector<uint32_t> first(count + 1, bands);
  first[0] = 0;
  for (uint32_t k = 1; k < count; ++k) {
    const double share = (1.0 - std::pow(rest, k)) / total;
    const auto at = uint32_t(std::lround(share * bands));
    first[k] = std::clamp(at, first[k - 1] + 1, bands - (count - k));
  }
  return first;
}

// A JPEG decoded into a ring of rows that libvips reads as an image, or into one buffer for the
// whole image (JPEG_DECODERS says how many decoders share it; a progressive file has one). For
// the ring, the rows are cut into bands that the decoders take in turn, each passing over the
// bands of the others. A request for rows waits until they are decoded, and a decoder waits until
// the rows that its band would overwrite have been handed out. So the resize works on the first
// rows while the last ones are still being decoded, and the whole decoded image is never held.
// For one buffer, each decoder takes a run of bands that follow each other (see band_runs). The
// decoder of the last rows reads the file to its end, and a failure of any decoder fails every
// request that waits.
class JpegFeed {
 public:
  // `whole`: a buffer for all rows, which nobody reads as an image; otherwise a ring.
  JpegFeed(std::span<const uint8_t> bytes, JpegReader& first, bool whole)
      : bytes_(bytes), first_(first), whole_(whole) {}
  JpegFeed(const JpegFeed&) = delete;
  JpegFeed& operator=(const JpegFeed&) = delete;
  // Stops the decoders at their next band and waits for them: no thread outlives the feed.
  ~JpegFeed() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    moved_.notify_all();
    for (auto& decoder : decoders_) decoder.join();
  }

  Status start() {
    const Size size = first_.size();
    row_bytes_ = size_t(size.width) * size_t(first_.bands());
    const uint32_t bands = (size.height + JPEG_BAND_ROWS - 1) / JPEG_BAND_ROWS;
    const uint32_t cores = std::max(1u, std::thread::hardware_concurrency());
    const uint32_t count =
        first_.progressive() ? 1 : std::clamp(std::min(bands, cores / 2), 1u, JPEG_DECODERS);
    readers_.push_back(&first_);
    for (uint32_t k = 1; k < count; ++k) {
      auto& reader = others_.emplace_back(std::make_unique<JpegReader>(bytes_));
      if (!reader->start()) return fail(reader->failure());
      readers_.push_back(reader.get());
    }
    ring_rows_ =
        whole_ ? size.height
               : std::min(size.height, JPEG_RING_BANDS * count * JPEG_BAND_ROWS + JPEG_KEPT_ROWS);
    auto buffer = PixelBuffer::allocate(row_bytes_ * ring_rows_);
    if (!buffer) return buffer.failure();
    pixels_ = std::move(buffer).value();
    rows_ = pixels_.data();
    band_done_.assign(bands, false);
    if (whole_) runs_ = band_runs(bands, count);
    std::lock_guard lock(mutex_);  // the decoders wait until all have started
    try {
      for (uint32_t k = 0; k < count; ++k) {
        decoders_.emplace_back([this, k] { decode(k); });
        ++running_;
      }
    } catch (const std::system_error&) {
      return fail("cannot start a thread to decode the photo");
    }
    return {};
  }

  // The image that libvips reads; the feed must outlive it.
  Result<VipsPtr> image() {
    VipsPtr image(vips_image_new());
    const Size size = first_.size();
    vips_image_init_fields(image.get(), int(size.width), int(size.height), first_.bands(),
                           VIPS_FORMAT_UCHAR, VIPS_CODING_NONE, VIPS_INTERPRETATION_sRGB, 1.0, 1.0);
    if (vips_image_pipelinev(image.get(), VIPS_DEMAND_STYLE_THINSTRIP, nullptr) != 0 ||
        vips_image_generate(image.get(), nullptr, generate, nullptr, this, nullptr) != 0) {
      return fail(take_vips_error());
    }
    return step([&](VipsImage** out) {
      return vips_sequential(image.get(), out, "tile_height", int(JPEG_STREAM_ROWS), nullptr);
    });
  }

  // Once libvips has read all that it needs: lets the decoders run to the end of the image,
  // past rows that nobody asked for, and waits for them; their failure, if any.
  Status finish() {
    std::unique_lock lock(mutex_);
    handed_ = first_.size().height;
    moved_.notify_all();
    moved_.wait(lock, [&] { return running_ == 0; });
    if (!failure_.empty()) return fail(failure_);
    return {};
  }

  // Whether libvips asked for rows that the ring no longer holds.
  bool asked_again() {
    std::lock_guard lock(mutex_);
    return asked_again_;
  }

  // The decoders' text once one has failed, or nothing.
  std::string failure() {
    std::lock_guard lock(mutex_);
    return failure_;
  }

  // The buffer of all rows, for a feed of the whole image: once `finish` has succeeded, or at
  // once when the one who takes it waits for the rows (wait_rows) and ends the feed before
  // freeing it.
  PixelBuffer take_pixels() { return std::move(pixels_); }

  // Waits until rows [top, end) of a feed for the whole image are decoded; false once a decoder
  // has failed.
  bool wait_rows(uint32_t top, uint32_t end) {
    const uint32_t first = top / JPEG_BAND_ROWS;
    const uint32_t past = std::min<uint32_t>((end + JPEG_BAND_ROWS - 1) / JPEG_BAND_ROWS,
                                             uint32_t(band_done_.size()));
    std::unique_lock lock(mutex_);
    moved_.wait(lock, [&] {
      if (!failure_.empty()) return true;
      for (uint32_t band = first; band < past; ++band) {
        if (!band_done_[band]) return false;
      }
      return true;
    });
    return failure_.empty();
  }

  // The file's bytes, which the decoders read, freed once the last of them has ended.
  void keep_bytes(PixelBuffer bytes) { kept_bytes_ = std::move(bytes); }

 private:
  void decode(uint32_t k) {
    JpegReader& reader = *readers_[k];
    const uint32_t height = reader.size().height;
    const auto count = uint32_t(readers_.size());
    std::vector<uint8_t*> rows(JPEG_BAND_ROWS);
    const uint32_t first = whole_ ? runs_[k] : k;
    const uint32_t past = whole_ ? runs_[k + 1] : uint32_t(band_done_.size());
    const uint32_t step = whole_ ? 1 : count;
    bool ok = true;
    for (uint32_t band = first; ok && band < past; band += step) {
      const uint32_t top = band * JPEG_BAND_ROWS;
      const uint32_t rows_in_band = std::min(JPEG_BAND_ROWS, height - top);
      {
        std::unique_lock lock(mutex_);
        moved_.wait(lock, [&] {
          const uint32_t end = top + rows_in_band;
          return stopping_ || !failure_.empty() || end <= ring_rows_ ||
                 end + kept_rows() <= handed_ + ring_rows_;
        });
        if (stopping_ || !failure_.empty()) break;
      }
      for (uint32_t i = 0; i < rows_in_band; ++i) rows[i] = row(top + i);
      ok = (reader.next_row() == top || reader.skip_rows(top - reader.next_row())) &&
           reader.read_rows(rows.data(), rows_in_band);
      if (ok) {
        std::lock_guard lock(mutex_);
        band_done_[band] = true;
        while (decoded_ < height && band_done_[decoded_ / JPEG_BAND_ROWS]) {
          decoded_ = std::min(height, decoded_ + JPEG_BAND_ROWS);
        }
      }
      moved_.notify_all();
    }
    bool stopped = false;
    {
      std::lock_guard lock(mutex_);
      stopped = stopping_ || !failure_.empty();
    }
    // The rows below a run in one buffer are its other decoders' to read.
    const bool last_rows = !whole_ || k + 1 == count;
    if (ok && !stopped && last_rows) ok = reader.finish();
    PixelBuffer file;  // freed here when this is the last decoder to end
    {
      std::lock_guard lock(mutex_);
      if (!ok && failure_.empty()) failure_ = reader.failure();
      if (--running_ == 0) file = std::move(kept_bytes_);
    }
    moved_.notify_all();
  }

  // Hands out the rows as the decoders make them, a band at a time, so that a request taller
  // than the ring is served too.
  static int generate(VipsRegion* region, void*, void* a, void*, gboolean*) {
    auto* feed = static_cast<JpegFeed*>(a);
    const VipsRect& area = region->valid;
    const size_t pixel_bytes = size_t(feed->first_.bands());
    const size_t bytes = size_t(area.width) * pixel_bytes;
    const auto bottom = uint32_t(VIPS_RECT_BOTTOM(&area));
    for (auto y = uint32_t(area.top); y < bottom;) {
      uint32_t ready = 0;
      {
        std::unique_lock lock(feed->mutex_);
        if (y + feed->kept_rows() < feed->handed_) {
          feed->asked_again_ = true;
          vips_error(nullptr, "JPEG rows asked for again, from row %u", y);
          return -1;
        }
        if (y > feed->handed_) {
          feed->handed_ = y;  // rows skipped over are never asked for
          feed->moved_.notify_all();
        }
        feed->moved_.wait(lock, [&] { return !feed->failure_.empty() || feed->decoded_ > y; });
        if (!feed->failure_.empty()) {
          vips_error(nullptr, "%s", feed->failure_.c_str());
          return -1;
        }
        ready = std::min(feed->decoded_, bottom);
      }
      for (; y < ready; ++y) {
        std::memcpy(VIPS_REGION_ADDR(region, area.left, int(y)),
                    feed->row(y) + size_t(area.left) * pixel_bytes, bytes);
      }
      {
        std::lock_guard lock(feed->mutex_);
        feed->handed_ = std::max(feed->handed_, y);
      }
      feed->moved_.notify_all();
    }
    return 0;
  }

  uint32_t kept_rows() const { return whole_ ? 0 : JPEG_KEPT_ROWS; }

  uint8_t* row(uint32_t y) { return rows_ + size_t(y % ring_rows_) * row_bytes_; }

  std::span<const uint8_t> bytes_;
  JpegReader& first_;
  bool whole_;
  std::vector<std::unique_ptr<JpegReader>> others_;
  std::vector<JpegReader*> readers_;  // the first, then the others
  PixelBuffer pixels_;
  uint8_t* rows_ = nullptr;  // the pixels, also once they are taken
  PixelBuffer kept_bytes_;   // the file, when the feed is to free it once the decoders end
  size_t row_bytes_ = 0;
  uint32_t ring_rows_ = 0;
  std::vector<std::thread> decoders_;
  std::mutex mutex_;
  std::condition_variable moved_;
  std::vector<bool> band_done_;
  std::vector<uint32_t> runs_;  // for one buffer: see band_runs
  uint32_t decoded_ = 0;        // rows decoded from the top without a gap
  uint32_t handed_ = 0;         // rows handed out to libvips, which asks for each once and in order
  uint32_t running_ = 0;
  std::string failure_;
  bool asked_again_ = false;
  bool stopping_ = false;
};

// The whole image into one buffer.
Result<DecodedJpeg> decode_jpeg(std::span<const uint8_t> bytes) {
  JpegReader reader(bytes);
  if (!reader.start()) return fail(reader.failure());
  JpegFeed feed(bytes, reader, true);
  if (auto started = feed.start(); !started) return started.failure();
  if (auto finished = feed.finish(); !finished) return finished.failure();
  DecodedJpeg d{feed.take_pixels(), reader.size(), reader.bands()};
  if (reader.inverted_ink()) {
    uint8_t* p = d.pixels.data();
    for (size_t i = 0, n = d.pixels.size(); i < n; ++i) p[i] = uint8_t(255 - p[i]);
  }
  return d;
}

// An RGB JPEG decoded into one buffer that is handed over at once: see ImageSource::decode_rgb.
// The feed takes the file's bytes and frees them once its decoders have ended.
class PendingJpeg : public PendingRows {
 public:
  explicit PendingJpeg(std::span<const uint8_t> bytes)
      : reader_(bytes), feed_(bytes, reader_, true) {}

  JpegReader& reader() { return reader_; }

  // Starts the decoders on a reader that has started; the buffer they decode into.
  Result<PixelBuffer> start(PixelBuffer bytes) {
    feed_.keep_bytes(std::move(bytes));
    if (auto started = feed_.start(); !started) return started.failure();
    return feed_.take_pixels();
  }

  bool wait(uint32_t top, uint32_t end) override { return feed_.wait_rows(top, end); }

  Status finish() override {
    if (!finished_) {
      result_ = feed_.finish();
      finished_ = true;
    }
    return result_;
  }

 private:
  JpegReader reader_;
  JpegFeed feed_;
  bool finished_ = false;
  Status result_;
};

// Decodes, turns (mirrors only: a turn reads the image out of order) and resizes an RGB JPEG in
// one pass, without ever holding the whole decoded image. Nothing when libvips asked for rows
// that were no longer held: the caller decodes the whole image instead.
std::optional<Result<RgbImage>> decode_jpeg_resized(std::span<const uint8_t> bytes,
                                                    JpegReader& reader, int orientation,
                                                    Size target) {
  JpegFeed feed(bytes, reader, false);
  if (auto started = feed.start(); !started) return started.failure();
  auto streamed = feed.image();
  if (!streamed) return streamed.failure();
  auto upright = turn_upright(std::move(streamed).value(), orientation);
  if (!upright) return upright.failure();
  auto resized = resize_to(std::move(upright).value(), target);
  if (!resized) return resized.failure();
  auto rgb = render(resized->get());
  if (std::string failure = feed.failure(); !failure.empty()) return fail(failure);
  if (feed.asked_again()) return std::nullopt;
  if (!rgb) return rgb;
  if (auto finished = feed.finish(); !finished) return finished.failure();
  return rgb;
}

// ---- shrinking in place ----

// Rows more than the Lanczos-3 window that the input rows still to be read may start above.
constexpr int64_t SHRINK_SPARE_ROWS = 16;

// An RGB image shrunk within its own buffer. libvips writes the result strip by strip from the
// top, computing one strip ahead at most; a resized row waits aside until no strip still to be
// computed reads the input rows that its place overlaps, since the output rows are shorter and
// fewer than the input rows they replace. A read of input rows already overwritten, which the
// window's geometry rules out, fails the shrink rather than give wrong pixels.
class InPlaceShrink {
 public:
  InPlaceShrink(RgbImage& image, Size target)
      : image_(image),
        target_(target),
        in_row_(size_t(image.size.width) * 3),
        out_row_(size_t(target.width) * 3),
        vscale_(double(target.height) / image.size.height) {}

  Result<RgbImage> run() {
    VipsPtr source(vips_image_new());
    vips_image_init_fields(source.get(), int(image_.size.width), int(image_.size.height), 3,
                           VIPS_FORMAT_UCHAR, VIPS_CODING_NONE, VIPS_INTERPRETATION_sRGB, 1.0, 1.0);
    if (vips_image_pipelinev(source.get(), VIPS_DEMAND_STYLE_THINSTRIP, nullptr) != 0 ||
        vips_image_generate(source.get(), nullptr, generate, nullptr, this, nullptr) != 0) {
      return fail(take_vips_error());
    }
    auto resized = resize_to(std::move(source), target_);
    if (!resized) return resized.failure();
    if (vips_sink_disc(resized->get(), write, this) != 0) return fail(take_vips_error());
    std::lock_guard lock(mutex_);
    flush(UINT64_MAX);
    if (written_ != target_.height) return fail("the shrink left rows unwritten");
    image_.pixels.shrink(target_.pixels() * 3);
    image_.size = target_;
    return std::move(image_);
  }

 private:
  // Input rows below this are (partly) overwritten by output rows.
  uint64_t overwritten() const { return (written_ * out_row_ + in_row_ - 1) / in_row_; }

  // The first input row that output rows from `row` on may read.
  uint64_t first_read_from(uint32_t row) const {
    const double centre = (row + 0.5) / vscale_ - 0.5;
    const double window = 3.0 / std::min(vscale_, 1.0);
    return uint64_t(std::max<int64_t>(0, int64_t(std::floor(centre - window)) - SHRINK_SPARE_ROWS));
  }

  static int generate(VipsRegion* region, void*, void* a, void*, gboolean*) {
    auto* shrink = static_cast<InPlaceShrink*>(a);
    const VipsRect& area = region->valid;
    auto overwritten = [&] {
      std::lock_guard lock(shrink->mutex_);
      return uint64_t(area.top) < shrink->overwritten();
    };
    if (overwritten()) return shrink->asked_too_late(area.top);
    const uint8_t* pixels = shrink->image_.pixels.data();
    for (int y = area.top; y < VIPS_RECT_BOTTOM(&area); ++y) {
      std::memcpy(VIPS_REGION_ADDR(region, area.left, y),
                  pixels + size_t(y) * shrink->in_row_ + size_t(area.left) * 3,
                  size_t(area.width) * 3);
    }
    // Overwritten while they were copied: the copy cannot be trusted either.
    if (overwritten()) return shrink->asked_too_late(area.top);
    return 0;
  }

  int asked_too_late(int row) {
    vips_error(nullptr, "the shrink read row %d after overwriting it", row);
    return -1;
  }

  static int write(VipsRegion* region, VipsRect* area, void* a) {
    auto* shrink = static_cast<InPlaceShrink*>(a);
    std::lock_guard lock(shrink->mutex_);
    for (int y = area->top; y < VIPS_RECT_BOTTOM(area); ++y) {
      const auto* row = reinterpret_cast<const uint8_t*>(VIPS_REGION_ADDR(region, 0, y));
      shrink->waiting_.insert(shrink->waiting_.end(), row, row + shrink->out_row_);
    }
    shrink->flush(shrink->first_read_from(uint32_t(VIPS_RECT_BOTTOM(area))) * shrink->in_row_);
    return 0;
  }

  // Writes the waiting rows that fit below byte `free_below`.
  void flush(uint64_t free_below) {
    while (first_waiting_ < waiting_.size() && (written_ + 1) * out_row_ <= free_below) {
      std::memcpy(image_.pixels.data() + written_ * out_row_, waiting_.data() + first_waiting_,
                  out_row_);
      first_waiting_ += out_row_;
      ++written_;
    }
    if (first_waiting_ > waiting_.size() / 2) {
      waiting_.erase(waiting_.begin(), waiting_.begin() + ptrdiff_t(first_waiting_));
      first_waiting_ = 0;
    }
  }

  RgbImage& image_;
  const Size target_;
  const size_t in_row_;
  const size_t out_row_;
  const double vscale_;
  std::mutex mutex_;
  uint64_t written_ = 0;  // output rows in their place
  std::vector<uint8_t> waiting_;
  size_t first_waiting_ = 0;
};

std::optional<PixelBuffer> read_whole(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<PixelBuffer> out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    auto buffer = PixelBuffer::allocate(size_t(st.st_size));
    if (buffer) {
      size_t got = 0;
      while (got < buffer->size()) {
        ssize_t n = ::read(fd, buffer->data() + got, buffer->size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += size_t(n);
      }
      if (got == buffer->size()) out = std::move(buffer).value();
    }
  }
  ::close(fd);
  return out;
}

}  // namespace

// ---- PixelBuffer ----

Result<PixelBuffer> PixelBuffer::allocate(size_t size) {
  if (size < SMALL_BLOCK) {
    auto* data = static_cast<uint8_t*>(std::malloc(std::max<size_t>(size, 1)));
    if (data == nullptr) return fail("out of memory for {} bytes", size);
    return PixelBuffer(data, size, release_malloc);
  }
  size_t kept = 0;
  if (uint8_t* reused = size >= KEPT_MAPPING ? mapping_pool().take(size, kept) : nullptr) {
    return PixelBuffer(reused, size, kept, release_mapping);
  }
  const size_t body = round_up(size, HUGE_PAGE);
  uint8_t* data = map_block(body);
  if (data == nullptr) return fail("out of memory for {} bytes", size);
  return PixelBuffer(data, size, body, release_mapping);
}

Result<PixelBuffer> PixelBuffer::reserve(size_t size) {
  const size_t body = round_up(std::max<size_t>(size, 1), HUGE_PAGE);
  uint8_t* data = map_block(body);
  if (data == nullptr) return fail("out of memory for {} bytes", size);
  return PixelBuffer(data, size, body, release_reserved);
}

void PixelBuffer::fit(size_t size) {
  shrink(size);
  if (release_ != release_reserved) return;
  const size_t kept = round_up(std::max<size_t>(size_, 1), HUGE_PAGE);
  if (kept < capacity_) {
    ::munmap(data_ + kept, capacity_ - kept);
    capacity_ = kept;
  }
}

PixelBuffer::PixelBuffer(PixelBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      release_(std::exchange(other.release_, nullptr)) {}

PixelBuffer& PixelBuffer::operator=(PixelBuffer&& other) noexcept {
  if (this != &other) {
    if (data_ != nullptr && release_ != nullptr) release_(data_, capacity_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    release_ = std::exchange(other.release_, nullptr);
  }
  return *this;
}

PixelBuffer::~PixelBuffer() {
  if (data_ != nullptr && release_ != nullptr) release_(data_, capacity_);
}

// ---- formats ----

ImageFormat sniff_image_format(std::span<const uint8_t> head) {
  // libvips looks for a TIFF's first directory too, which may lie past the bytes given.
  static constexpr uint8_t tiff_le[4] = {'I', 'I', 42, 0};
  static constexpr uint8_t tiff_be[4] = {'M', 'M', 0, 42};
  if (head.size() >= 4 &&
      (std::memcmp(head.data(), tiff_le, 4) == 0 || std::memcmp(head.data(), tiff_be, 4) == 0)) {
    return ImageFormat::tiff;
  }
  std::string ignored;
  if (head.empty() || !vips_ready(ignored)) return ImageFormat::unknown;
  const char* loader = vips_foreign_find_load_buffer(head.data(), head.size());
  if (loader == nullptr) {
    vips_error_clear();
    return ImageFormat::unknown;
  }
  // Only these four loaders may read outside input; whatever else libvips recognises is refused.
  const std::string_view name(loader);
  if (name == "VipsForeignLoadJpegBuffer") return ImageFormat::jpeg;
  if (name == "VipsForeignLoadPngBuffer") return ImageFormat::png;
  if (name == "VipsForeignLoadTiffBuffer") return ImageFormat::tiff;
  if (name == "VipsForeignLoadWebpBuffer") return ImageFormat::webp;
  return ImageFormat::unknown;
}

ImageFormat image_format_from_extension(const std::filesystem::path& path) {
  std::string ext = path.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  if (ext == ".jpg" || ext == ".jpeg") return ImageFormat::jpeg;
  if (ext == ".png") return ImageFormat::png;
  if (ext == ".tif" || ext == ".tiff") return ImageFormat::tiff;
  if (ext == ".webp") return ImageFormat::webp;
  return ImageFormat::unknown;
}

// ---- ImageSource ----

struct ImageSource::State {
  PixelBuffer owned;  // when the source read the file itself
  std::span<const uint8_t> bytes;
  ImageFormat format = ImageFormat::unknown;
  VipsPtr header;
};

ImageSource::ImageSource(std::unique_ptr<State> state) : state_(std::move(state)) {}
ImageSource::ImageSource(ImageSource&&) noexcept = default;
ImageSource& ImageSource::operator=(ImageSource&&) noexcept = default;
ImageSource::~ImageSource() = default;

Result<ImageSource> ImageSource::from_buffer(std::span<const uint8_t> bytes, ImageFormat format) {
  std::string error;
  if (!vips_ready(error)) return fail(error);
  if (format == ImageFormat::unknown) return fail(UNKNOWN_FORMAT_TEXT);
  auto header =
      step([&](VipsImage** out) { return load_buffer(format, bytes, VIPS_ACCESS_RANDOM, out); });
  if (!header) return header.failure();
  auto state = std::make_unique<State>();
  state->bytes = bytes;
  state->format = format;
  state->header = std::move(header).value();
  return ImageSource(std::move(state));
}

Result<ImageSource> ImageSource::from_buffer(PixelBuffer bytes, ImageFormat format) {
  auto source = from_buffer(bytes.bytes(), format);
  if (!source) return source.failure();
  source->state_->owned = std::move(bytes);
  return source;
}

Result<ImageSource> ImageSource::open(const std::filesystem::path& path, ImageFormat format) {
  auto file = read_whole(path);
  if (!file) return fail("cannot read the file");
  return from_buffer(std::move(*file), format);
}

Size ImageSource::stored_size() const { return size_of(state_->header.get()); }

int ImageSource::orientation() const { return vips_image_get_orientation(state_->header.get()); }

Result<RgbImage> ImageSource::decode_rgb(int orientation, Size target, Rows rows) {
  const auto colour = colour_of(state_->header.get());
  if (state_->format == ImageFormat::jpeg && rows == Rows::as_they_come && orientation == 1 &&
      target == stored_size() && colour == nullptr && state_->owned.data() != nullptr) {
    auto pending = std::make_unique<PendingJpeg>(state_->bytes);
    if (!pending->reader().start()) return fail(pending->reader().failure());
    if (pending->reader().size() != stored_size()) {
      return fail("the file changed while it was read");
    }
    if (pending->reader().bands() == 3) {
      auto pixels = pending->start(std::move(state_->owned));
      state_->bytes = {};  // the decoders' now, and freed when they end
      if (!pixels) return pixels.failure();
      return RgbImage{std::move(pixels).value(), target, std::move(pending)};
    }
  }
  if (state_->format == ImageFormat::jpeg) {
    Size upright = stored_size();
    if (orientation >= 5) std::swap(upright.width, upright.height);
    if (orientation <= 2 && target != upright) {
      JpegReader reader(state_->bytes);
      if (!reader.start()) return fail(reader.failure());
      if (reader.size() != stored_size()) return fail("the file changed while it was read");
      if (reader.bands() == 3) {
        if (auto rgb = decode_jpeg_resized(state_->bytes, reader, orientation, target)) {
          if (*rgb && colour != nullptr) {
            colour->convert((*rgb)->pixels.data(), (*rgb)->pixels.data(), (*rgb)->size.pixels());
          }
          return std::move(*rgb);
        }
      }
    }
    auto decoded = decode_jpeg(state_->bytes);
    if (!decoded) return decoded.failure();
    DecodedJpeg& jpeg = *decoded;
    if (jpeg.size != stored_size()) return fail("the file changed while it was read");
    if (jpeg.bands == 3) {
      auto rgb = transform_rgb(RgbImage{std::move(jpeg.pixels), jpeg.size}, orientation, target);
      if (rgb && colour != nullptr) {
        colour->convert(rgb->pixels.data(), rgb->pixels.data(), rgb->size.pixels());
      }
      return rgb;
    }
    auto ink = wrap_pixels(jpeg.pixels, jpeg.size, jpeg.bands, VIPS_INTERPRETATION_CMYK);
    if (!ink) return ink.failure();
    return finish_in_vips(std::move(ink).value(), orientation, target, colour.get());
  }
  // A turn by 180 or 90 degrees reads the source out of order; otherwise the file is streamed.
  const VipsAccess access = orientation <= 2 ? VIPS_ACCESS_SEQUENTIAL : VIPS_ACCESS_RANDOM;
  auto image = step(
      [&](VipsImage** out) { return load_buffer(state_->format, state_->bytes, access, out); });
  if (!image) return image.failure();
  if (size_of(image->get()) != stored_size()) return fail("the file changed while it was read");
  return finish_in_vips(std::move(image).value(), orientation, target, colour.get());
}

// ---- header, resize, encode ----

Result<Size> read_dimensions(std::span<const uint8_t> bytes, ImageFormat format) {
  std::string error;
  if (!vips_ready(error)) return fail(error);
  if (format == ImageFormat::unknown) return fail(UNKNOWN_FORMAT_TEXT);
  auto header =
      step([&](VipsImage** out) { return load_buffer(format, bytes, VIPS_ACCESS_RANDOM, out); });
  if (!header) return header.failure();
  return size_of(header->get());
}

Result<Size> read_dimensions(int fd, ImageFormat format) {
  std::string error;
  if (!vips_ready(error)) return fail(error);
  if (format == ImageFormat::unknown) return fail(UNKNOWN_FORMAT_TEXT);
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size == 0) return fail(EMPTY_FILE_TEXT);
  ::lseek(fd, 0, SEEK_SET);
  VipsSource* source = vips_source_new_from_descriptor(fd);
  if (source == nullptr) return fail(take_vips_error());
  auto header = step([&](VipsImage** out) { return load_source(format, source, out); });
  g_object_unref(source);
  if (!header) return header.failure();
  return size_of(header->get());
}

namespace {

// Waits for the rows of an image that is still being decoded; the decoding's failure, if any.
Status rows_decoded(const RgbImage& image) {
  if (image.pending == nullptr) return {};
  return image.pending->finish();
}

}  // namespace

Result<RgbImage> resize_rgb(const RgbImage& image, Size target) {
  std::string error;
  if (!vips_ready(error)) return fail(error);
  if (auto decoded = rows_decoded(image); !decoded) return decoded.failure();
  if (image.pixels.size() < image.size.pixels() * 3)
    return fail("RGB buffer smaller than its image");
  auto wrapped = wrap_rgb(image);
  if (!wrapped) return wrapped.failure();
  auto resized = resize_to(std::move(wrapped).value(), target);
  if (!resized) return resized.failure();
  return render(resized->get());
}

Result<RgbImage> shrink_rgb(RgbImage image, Size target) {
  std::string error;
  if (!vips_ready(error)) return fail(error);
  if (auto decoded = rows_decoded(image); !decoded) return decoded.failure();
  if (image.pixels.size() < image.size.pixels() * 3)
    return fail("RGB buffer smaller than its image");
  if (target.width > image.size.width || target.height > image.size.height || target.width == 0 ||
      target.height == 0 || target == image.size) {
    return resize_rgb(image, target);
  }
  return InPlaceShrink(image, target).run();
}

Result<PixelBuffer> encode_baseline_jpeg(const RgbImage& image, int quality,
                                         std::span<const uint8_t> after_soi, ByteSink* sink) {
  return encode_jpeg_444(image.pixels.bytes(), image.size, std::clamp(quality, 1, 100), 0,
                         after_soi, image.pending.get(), sink);
}

}  // namespace snapvale::platform
