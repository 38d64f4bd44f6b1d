// The codecs on Linux: libvips for the loaders, orientation, resizing and colour conversion;
// TurboJPEG for decoding ordinary JPEG files (faster than libvips's loader); the encoder is in
// jpeg_encode_turbo.cpp.
#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <turbojpeg.h>
#include <unistd.h>
#include <vips/vips.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "codecs.hpp"
#include "jpeg_encode.hpp"

namespace snapvale::platform {

namespace {

// ---- memory ----

constexpr size_t HUGE_PAGE = size_t{2} << 20;
constexpr size_t SMALL_BLOCK = HUGE_PAGE;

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
    {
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
    // MB. Under glibc's sliding mmap threshold these end up in per-thread arenas whose fragments
    // are never given back, and a long-running process grows photo by photo to twice the memory
    // that one photo needs; a fixed threshold hands them back at once, for some 5% of the time.
    mallopt(M_MMAP_THRESHOLD, 512 * 1024);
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

bool is_empty_file(const char* path) {
  struct stat st {};
  return ::stat(path, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0;
}

int load_file(ImageFormat format, const char* path, VipsAccess access, VipsImage** out) {
  if (is_empty_file(path)) {
    vips_error_clear();
    vips_error(nullptr, "%s", EMPTY_FILE_TEXT);
    return -1;
  }
  switch (format) {
    case ImageFormat::jpeg:
      return vips_jpegload(path, out, "access", access, "memory", TRUE, "fail_on",
                           VIPS_FAIL_ON_TRUNCATED, nullptr);
    case ImageFormat::png:
      return vips_pngload(path, out, "access", access, "memory", TRUE, "fail_on",
                          VIPS_FAIL_ON_TRUNCATED, nullptr);
    case ImageFormat::tiff:
      return vips_tiffload(path, out, "access", access, "memory", TRUE, "fail_on",
                           VIPS_FAIL_ON_TRUNCATED, nullptr);
    case ImageFormat::webp:
      return vips_webpload(path, out, "access", access, "memory", TRUE, "fail_on",
                           VIPS_FAIL_ON_TRUNCATED, nullptr);
    case ImageFormat::unknown:
      break;
  }
  return -1;
}

int load_buffer(ImageFormat format, std::span<const uint8_t> bytes, VipsImage** out) {
  void* data = const_cast<uint8_t*>(bytes.data());  // the loaders only read it
  switch (format) {
    case ImageFormat::jpeg:
      return vips_jpegload_buffer(data, bytes.size(), out, nullptr);
    case ImageFormat::png:
      return vips_pngload_buffer(data, bytes.size(), out, nullptr);
    case ImageFormat::tiff:
      return vips_tiffload_buffer(data, bytes.size(), out, nullptr);
    case ImageFormat::webp:
      return vips_webpload_buffer(data, bytes.size(), out, nullptr);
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
};

int copy_rows(VipsRegion* region, VipsRect* area, void* arg) {
  auto* target = static_cast<SinkTarget*>(arg);
  const size_t bytes = size_t(area->width) * 3;
  for (int y = area->top; y < VIPS_RECT_BOTTOM(area); ++y) {
    std::memcpy(target->data + size_t(y) * target->row_bytes + size_t(area->left) * 3,
                VIPS_REGION_ADDR(region, area->left, y), bytes);
  }
  return 0;
}

// Evaluates the pipeline (on libvips's worker threads) into a buffer of our own.
Result<RgbImage> render(VipsImage* image) {
  const Size size = size_of(image);
  auto buffer = PixelBuffer::allocate(size.pixels() * 3);
  if (!buffer) return buffer.failure();
  SinkTarget target{buffer->data(), size_t(size.width) * 3};
  if (vips_sink_disc(image, copy_rows, &target) != 0) return fail(take_vips_error());
  return RgbImage{std::move(buffer).value(), size};
}

Result<VipsPtr> wrap_rgb(const RgbImage& image) {
  VipsImage* wrapped =
      vips_image_new_from_memory(image.pixels.data(), image.pixels.size(), int(image.size.width),
                                 int(image.size.height), 3, VIPS_FORMAT_UCHAR);
  if (wrapped == nullptr) return fail(take_vips_error());
  wrapped->Type = VIPS_INTERPRETATION_sRGB;
  return VipsPtr(wrapped);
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

// ---- TurboJPEG ----

struct TjHandle {
  tjhandle h;
  explicit TjHandle(tjhandle handle) : h(handle) {}
  TjHandle(const TjHandle&) = delete;
  TjHandle& operator=(const TjHandle&) = delete;
  ~TjHandle() {
    if (h != nullptr) tjDestroy(h);
  }
};

std::optional<PixelBuffer> read_whole(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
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

// Decodes an ordinary (Y/Cb/Cr or grey) JPEG with TurboJPEG. Nothing when the file is better
// left to libvips: CMYK, not as its header said, or any decoder complaint, including a warning
// about damaged data, on which libvips decides.
std::optional<RgbImage> decode_with_turbojpeg(const std::filesystem::path& path, Size stored) {
  auto file = read_whole(path);
  if (!file) return std::nullopt;
  TjHandle tj(tjInitDecompress());
  if (tj.h == nullptr) return std::nullopt;
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  if (tjDecompressHeader3(tj.h, file->data(), file->size(), &width, &height, &subsampling,
                          &colorspace) != 0) {
    return std::nullopt;
  }
  if (colorspace == TJCS_CMYK || colorspace == TJCS_YCCK) return std::nullopt;
  const Size size{uint32_t(width), uint32_t(height)};
  if (size != stored) return std::nullopt;
  auto pixels = PixelBuffer::allocate(size.pixels() * 3);
  if (!pixels) return std::nullopt;
  if (tjDecompress2(tj.h, file->data(), file->size(), pixels->data(), width, 0, height, TJPF_RGB,
                    0) != 0) {
    return std::nullopt;
  }
  return RgbImage{std::move(pixels).value(), size};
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
  if (uint8_t* reused = mapping_pool().take(size, kept)) {
    return PixelBuffer(reused, size, kept, release_mapping);
  }
  // Over-map by one huge page so that the block can start on a huge-page boundary.
  const size_t body = round_up(size, HUGE_PAGE);
  const size_t mapped = body + HUGE_PAGE;
  void* base = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) return fail("out of memory for {} bytes", size);
  auto* start = static_cast<uint8_t*>(base);
  auto* aligned =
      reinterpret_cast<uint8_t*>(round_up(reinterpret_cast<uintptr_t>(start), HUGE_PAGE));
  const size_t head = size_t(aligned - start);
  if (head > 0) ::munmap(start, head);
  const size_t tail = mapped - head - body;
  if (tail > 0) ::munmap(aligned + body, tail);
  ::madvise(aligned, body, MADV_HUGEPAGE);
  return PixelBuffer(aligned, size, body, release_mapping);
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
  std::filesystem::path path;
  ImageFormat format = ImageFormat::unknown;
  VipsPtr header;
};

ImageSource::ImageSource(std::unique_ptr<State> state) : state_(std::move(state)) {}
ImageSource::ImageSource(ImageSource&&) noexcept = default;
ImageSource& ImageSource::operator=(ImageSource&&) noexcept = default;
ImageSource::~ImageSource() = default;

Result<ImageSource> ImageSource::open(const std::filesystem::path& path, ImageFormat format) {
  std::string error;
  if (!vips_ready(error)) return fail(error);
  if (format == ImageFormat::unknown) return fail(UNKNOWN_FORMAT_TEXT);
  auto header = step(
      [&](VipsImage** out) { return load_file(format, path.c_str(), VIPS_ACCESS_RANDOM, out); });
  if (!header) return header.failure();
  auto state = std::make_unique<State>();
  state->path = path;
  state->format = format;
  state->header = std::move(header).value();
  return ImageSource(std::move(state));
}

Size ImageSource::stored_size() const { return size_of(state_->header.get()); }

int ImageSource::orientation() const { return vips_image_get_orientation(state_->header.get()); }

Result<RgbImage> ImageSource::decode_rgb(int orientation, Size target) {
  if (state_->format == ImageFormat::jpeg) {
    if (auto decoded = decode_with_turbojpeg(state_->path, stored_size())) {
      return transform_rgb(std::move(*decoded), orientation, target);
    }
  }
  // A turn by 180 or 90 degrees reads the source out of order; otherwise the file is streamed.
  const VipsAccess access = orientation <= 2 ? VIPS_ACCESS_SEQUENTIAL : VIPS_ACCESS_RANDOM;
  auto image = step([&](VipsImage** out) {
    return load_file(state_->format, state_->path.c_str(), access, out);
  });
  if (!image) return image.failure();
  if (size_of(image->get()) != stored_size()) return fail("the file changed while it was read");
  auto flat = flatten_alpha(std::move(image).value());
  if (!flat) return flat.failure();
  auto upright = turn_upright(std::move(flat).value(), orientation);
  if (!upright) return upright.failure();
  auto resized = resize_to(std::move(upright).value(), target);
  if (!resized) return resized.failure();
  auto rgb = to_srgb8(std::move(resized).value());
  if (!rgb) return rgb.failure();
  return render(rgb->get());
}

// ---- header, resize, encode ----

Result<Size> read_dimensions(std::span<const uint8_t> bytes, ImageFormat format) {
  std::string error;
  if (!vips_ready(error)) return fail(error);
  if (format == ImageFormat::unknown) return fail(UNKNOWN_FORMAT_TEXT);
  auto header = step([&](VipsImage** out) { return load_buffer(format, bytes, out); });
  if (!header) return header.failure();
  return size_of(header->get());
}

Result<RgbImage> resize_rgb(const RgbImage& image, Size target) {
  std::string error;
  if (!vips_ready(error)) return fail(error);
  if (image.pixels.size() < image.size.pixels() * 3)
    return fail("RGB buffer smaller than its image");
  auto wrapped = wrap_rgb(image);
  if (!wrapped) return wrapped.failure();
  auto resized = resize_to(std::move(wrapped).value(), target);
  if (!resized) return resized.failure();
  return render(resized->get());
}

Result<PixelBuffer> encode_baseline_jpeg(const RgbImage& image, int quality) {
  return encode_jpeg_444(image.pixels.bytes(), image.size, std::clamp(quality, 1, 100));
}

}  // namespace snapvale::platform
