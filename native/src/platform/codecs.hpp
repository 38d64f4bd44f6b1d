// Image codecs behind a narrow interface: recognising the four formats read (JPEG, PNG, TIFF,
// WebP), reading a header, decoding to upright 8-bit RGB with a Lanczos-3 resize, and a baseline
// 4:4:4 JPEG encoder. Every failure is the codecs' own text; the caller adds the operation and
// the path.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>

#include "result.hpp"

namespace snapvale::platform {

enum class ImageFormat { unknown, jpeg, png, tiff, webp };

// The codecs' text for a file in none of the formats read (HEIC, GIF, SVG, PDF, most raw files).
inline constexpr const char* UNKNOWN_FORMAT_TEXT = "not a JPEG, PNG, TIFF or WebP image";

// The format that a file's first bytes name; unknown for any other format. A TIFF is known by its
// byte-order mark and 42 alone, since its directory may lie anywhere in the file.
ImageFormat sniff_image_format(std::span<const uint8_t> head);
// The format that a file's extension names (jpg, jpeg, png, tif, tiff, webp; any case).
ImageFormat image_format_from_extension(const std::filesystem::path& path);

struct Size {
  uint32_t width = 0;
  uint32_t height = 0;
  uint64_t pixels() const { return uint64_t{width} * height; }
  bool operator==(const Size&) const = default;
};

// An owned block of memory, its content undefined until written. Large blocks are backed by huge
// pages, and those of pixels (16 MiB and more) are reused from photo to photo, since faulting in a
// fresh 72 MB decode buffer page by page costs more than a tenth of a photo's time.
class PixelBuffer {
 public:
  PixelBuffer() = default;
  static Result<PixelBuffer> allocate(size_t size);
  // A fresh mapped block of `size` bytes, neither taken from the blocks kept for reuse nor kept
  // itself: memory is taken only for the pages written, and `fit` gives back the rest. For a
  // file whose length is known only once it is written, within a bound far above its usual one.
  static Result<PixelBuffer> reserve(size_t size);
  // Takes over a block that `release(data, size)` frees.
  PixelBuffer(uint8_t* data, size_t size, void (*release)(uint8_t*, size_t))
      : PixelBuffer(data, size, size, release) {}
  PixelBuffer(PixelBuffer&& other) noexcept;
  PixelBuffer& operator=(PixelBuffer&& other) noexcept;
  PixelBuffer(const PixelBuffer&) = delete;
  PixelBuffer& operator=(const PixelBuffer&) = delete;
  ~PixelBuffer();

  uint8_t* data() { return data_; }
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  std::span<const uint8_t> bytes() const { return {data_, size_}; }
  // Keeps the first `size` bytes; the block itself stays as large.
  void shrink(size_t size) { size_ = std::min(size, size_); }
  // Keeps the first `size` bytes, and a reserved block gives back its whole huge pages past them.
  void fit(size_t size);

 private:
  PixelBuffer(uint8_t* data, size_t size, size_t capacity, void (*release)(uint8_t*, size_t))
      : data_(data), size_(size), capacity_(capacity), release_(release) {}

  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;  // what `release_` is given
  void (*release_)(uint8_t*, size_t) = nullptr;
};

// Rows of an image that is handed over while they are still being decoded.
class PendingRows {
 public:
  virtual ~PendingRows() = default;
  // Waits until rows [top, end) have been decoded; false once the decoding has failed.
  virtual bool wait(uint32_t top, uint32_t end) = 0;
  // Waits until the decoding has ended; its failure, if any (the same text on every call).
  virtual Status finish() = 0;
};

// Takes bytes in order, a piece at a time, from one thread at a time.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual void add(std::span<const uint8_t> bytes) = 0;
};

// 8-bit RGB: three bytes per pixel, red first, rows from the top, no padding.
struct RgbImage {
  PixelBuffer pixels;
  Size size;
  // While the rows are decoded, for those who ask for them (see ImageSource::decode_rgb). Ended,
  // and so waited for, before `pixels` is freed.
  std::unique_ptr<PendingRows> pending = nullptr;
};

// When decode_rgb hands an image over: once its rows are decoded, or at once when it can.
enum class Rows { decoded, as_they_come };

// An image held in memory whose header has been read; its pixels are decoded on demand, from the
// same bytes.
class ImageSource {
 public:
  // `bytes` must outlive the source.
  static Result<ImageSource> from_buffer(std::span<const uint8_t> bytes, ImageFormat format);
  // The same, taking the bytes.
  static Result<ImageSource> from_buffer(PixelBuffer bytes, ImageFormat format);
  // Reads the whole file into memory first.
  static Result<ImageSource> open(const std::filesystem::path& path, ImageFormat format);
  ImageSource(ImageSource&&) noexcept;
  ImageSource& operator=(ImageSource&&) noexcept;
  ~ImageSource();

  Size stored_size() const;
  // The EXIF orientation (1 to 8) that the file records; 1 when it records none.
  int orientation() const;
  // Decodes the pixels, turns them by `orientation`, resizes the upright image to exactly
  // `target` with a Lanczos-3 filter when that differs from its size, and converts it to 8-bit
  // sRGB (alpha flattened onto white, deeper samples reduced, colours converted from an embedded
  // profile other than sRGB). A JPEG whose data ends early or is damaged, so that some of its
  // rows would not come from the file, fails.
  //
  // Rows::as_they_come: a JPEG that the source holds the bytes of, and that needs no turn,
  // resize or colour conversion, is handed over while its rows are decoded. Its `pending` then
  // says which rows are there, and takes the bytes, which are freed once the decoding ends; a
  // failure of the decoding shows there.
  Result<RgbImage> decode_rgb(int orientation, Size target, Rows rows = Rows::decoded);

  struct State;

 private:
  explicit ImageSource(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The stored width and height from the header of an image held in memory, without decoding.
Result<Size> read_dimensions(std::span<const uint8_t> bytes, ImageFormat format);
// The same from a file open for reading, reading only what the header needs (a TIFF's directory
// may lie at its end); the descriptor's offset is left anywhere.
Result<Size> read_dimensions(int fd, ImageFormat format);

// The image resized to exactly `target` with a Lanczos-3 filter.
Result<RgbImage> resize_rgb(const RgbImage& image, Size target);
// The same, taking the image: one shrunk on both sides is made in its own buffer, each row written
// once the rows it replaces have been read, so that the two are never held at once. After a
// failure the image is lost.
Result<RgbImage> shrink_rgb(RgbImage image, Size target);

// A baseline JPEG of the pixels: Y, Cb, Cr without chroma subsampling, the JPEG standard's example
// tables scaled by `quality` (1 to 100), the accurate DCT; the start-of-image marker, the
// `after_soi` segments as they are, a JFIF APP0 header, then the tables, frame and scan. A large
// image is coded in strips on several threads, joined by restart markers (see jpeg_encode.hpp).
// Refuses a side of 0 or above 65535. `sink`, if any, is given the file's bytes in order as they
// are coded.
Result<PixelBuffer> encode_baseline_jpeg(const RgbImage& image, int quality,
                                         std::span<const uint8_t> after_soi = {},
                                         ByteSink* sink = nullptr);

}  // namespace snapvale::platform
