// The size-capped JPEG encoding of the capped tiers: a pixel budget for the standard tier, a size
// model for the first quality, a quality retry and one last shrink.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include "compress.hpp"
#include "files.hpp"
#include "platform/fs.hpp"
#include "text.hpp"

namespace snapvale {

namespace {

using platform::RgbImage;
using platform::Size;

// The size model: a quality q costs exp((q - intercept) / slope) bits per pixel.
struct Regime {
  double slope;
  double intercept;
  double retry_step;
};

Regime regime_for(double bits_per_pixel) {
  if (bits_per_pixel < 0.8) return Regime{15.024, 88.811, 0.056};
  return Regime{14.968, 84.426, 0.0673};
}

double bits_per_pixel(uint64_t target, uint64_t pixels) {
  return 8.0 * double(target) / double(pixels);
}

// Rounded half away from zero, then clamped (NaN counts as the lowest).
uint8_t rounded_quality(double x, uint8_t lowest, uint8_t highest) {
  double r = std::round(x);
  if (!(r >= lowest)) r = lowest;
  if (r > highest) r = highest;
  return static_cast<uint8_t>(r);
}

uint32_t rounded_side(double x) {
  const double r = std::round(x);
  if (!(r >= 1.0)) return 1;
  if (r >= double(std::numeric_limits<uint32_t>::max()))
    return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(r);
}

// The first bytes that tell the format.
constexpr size_t SNIFF_BYTES = 4096;

}  // namespace

Size tier_dimensions(QualityTier tier, uint32_t width, uint32_t height) {
  const Size size{std::max<uint32_t>(width, 1), std::max<uint32_t>(height, 1)};
  if (tier != QualityTier::standard) return size;
  const double pixels = double(size.pixels());
  if (pixels * 0.97 * 0.97 > double(PIXEL_BUDGET)) {
    const double s = std::sqrt(double(PIXEL_BUDGET) / pixels);
    return Size{rounded_side(size.width * s), rounded_side(size.height * s)};
  }
  return size;
}

Size fit_within(Size size, Size box) {
  const double w = std::max<uint32_t>(size.width, 1);
  const double h = std::max<uint32_t>(size.height, 1);
  const double scale = std::min(box.width / w, box.height / h);
  return Size{rounded_side(w * scale), rounded_side(h * scale)};
}

uint8_t initial_quality(QualityTier tier, uint64_t target, uint64_t pixels) {
  const LevelLimits& limits = level_limits(tier);
  const double b = bits_per_pixel(target, pixels);
  const Regime regime = regime_for(b);
  double x = regime.intercept + regime.slope * std::log(b);
  if (x > limits.default_quality) x = limits.default_quality;
  return rounded_quality(x, limits.lowest_quality, limits.highest_quality);
}

Result<EncodedFile> encode_jpeg(const std::filesystem::path& out, ByteView exif,
                                const RgbImage& image, uint8_t quality, platform::ByteSink* sink) {
  const int q = std::clamp<int>(quality, 1, 100);
  auto jpeg = platform::encode_baseline_jpeg(image, q, metadata_segments(exif, SRGB_PROFILE), sink);
  if (!jpeg) return fail("encode {}: {}", path_text(out), jpeg.error());
  return jpeg;
}

std::optional<Bytes> read_head(const std::filesystem::path& path) {
  SourceFile in;
  if (in.open(path) != 0 || !in.regular()) return std::nullopt;
  Bytes head(HEAD_BYTES, 0);
  size_t n = 0;
  if (platform::read_at(in.fd(), 0, head, n) != 0) return std::nullopt;
  head.resize(n);
  return head;
}

void CappedDigest::add(std::span<const uint8_t> bytes) {
  given_ += bytes.size();
  if (given_ <= cap_) sha256_.add(bytes);
}

std::string CappedDigest::of(ByteView file) {
  if (given_ == file.size() && given_ <= cap_) return sha256_.hex();
  return sha256_hex(file);
}

Result<EncodedJpeg> encode_within_cap(RgbImage image, QualityTier tier, const CappedCodec& codec) {
  const LevelLimits& limits = level_limits(tier);
  const uint64_t pixels = image.size.pixels();
  const Regime regime = regime_for(bits_per_pixel(limits.target, pixels));
  uint8_t q = initial_quality(tier, limits.target, pixels);

  auto first = codec.encode(image, q);
  if (!first) return first.failure();
  EncodedFile jpeg = std::move(first).value();

  // The retry aims at the target size; the test is against the cap.
  for (int retry = 0; retry < 3 && jpeg.size() > limits.cap; ++retry) {
    const double aimed =
        q + std::log(double(limits.target) / double(jpeg.size())) / regime.retry_step;
    const uint8_t next = rounded_quality(aimed, limits.lowest_quality, limits.highest_quality);
    if (next >= q) break;
    jpeg = EncodedFile();  // only its size was needed; the next file takes its place in memory
    auto again = codec.encode(image, next);
    if (!again) return again.failure();
    jpeg = std::move(again).value();
    q = next;
  }

  if (jpeg.size() > limits.cap) {
    const double f = 0.97 * std::sqrt(double(limits.cap) / double(jpeg.size()));
    const Size box{rounded_side(image.size.width * f), rounded_side(image.size.height * f)};
    const Size smaller = fit_within(image.size, box);
    jpeg = EncodedFile();
    auto shrunk = codec.resize(std::move(image), smaller);
    if (!shrunk) return shrunk.failure();
    image = std::move(shrunk).value();
    auto last = codec.encode(image, q);
    if (!last) return last.failure();
    jpeg = std::move(last).value();
  }
  return EncodedJpeg{std::move(jpeg), image.size};
}

int SourceFile::open(const std::filesystem::path& path) {
  if (int err = platform::open_read(path, fd_, platform::Wait::never)) return err;
  int err = 0;
  auto info = platform::file_info(fd_.get(), err);
  if (!info) {
    fd_.close();
    return err;
  }
  info_ = *info;
  return 0;
}

SourceFile::~SourceFile() = default;

bool SourceFile::regular() const { return info_.type == platform::FileType::regular; }
uint64_t SourceFile::size() const { return info_.size; }
unsigned SourceFile::permissions() const { return info_.permissions; }

int SourceFile::sniff(const std::filesystem::path& path, platform::ImageFormat& format) const {
  uint8_t head[SNIFF_BYTES];
  size_t n = 0;
  if (int err = platform::read_at(fd_.get(), 0, head, n)) return err;
  format = platform::sniff_image_format(std::span<const uint8_t>(head, n));
  if (format == platform::ImageFormat::unknown)
    format = platform::image_format_from_extension(path);
  return 0;
}

namespace {

// The whole file as its size said when it was opened (less, when it has shrunk since).
Result<platform::PixelBuffer> read_all(const SourceFile& file) {
  auto buffer = platform::PixelBuffer::allocate(file.size());
  if (!buffer) return buffer.failure();
  size_t length = 0;
  const std::span<uint8_t> into(buffer->data(), buffer->size());
  if (int err = platform::read_whole(file.fd(), into, length)) return fail(errno_text(err));
  buffer->shrink(length);
  return buffer;
}

bool too_many_pixels(Size size) { return size.pixels() > MAX_DECODED_PIXELS; }

Failure too_many_pixels_text(const std::string& shown, Size size) {
  return fail("decode {}: the image is {}x{} pixels; at most {} megapixels are decoded", shown,
              size.width, size.height, MAX_DECODED_PIXELS / 1'000'000);
}

}  // namespace

Result<CappedJpeg> compress_capped(const std::filesystem::path& src,
                                   const std::filesystem::path& out, QualityTier tier) {
  const std::string shown = path_text(src);
  int stat_err = 0;
  if (!platform::file_info(src, platform::Follow::links, stat_err)) {
    return fail("stat {}: {}", shown, source_error_text(src, stat_err));
  }

  SourceFile file;
  if (int err = file.open(src)) return fail("open {}: {}", shown, source_error_text(src, err));
  if (!file.regular()) return fail("read {}: {}", shown, NOT_REGULAR_TEXT);
  platform::ImageFormat format = platform::ImageFormat::unknown;
  if (int err = file.sniff(src, format)) return fail("format {}: {}", shown, errno_text(err));
  // A damaged header can claim billions of pixels from a few hundred bytes, and a file of many
  // gigabytes can be no image at all: both are refused before the file is read into memory.
  auto claimed = platform::read_dimensions(file.fd(), format);
  if (!claimed) return fail("decode {}: {}", shown, claimed.error());
  if (too_many_pixels(*claimed)) return too_many_pixels_text(shown, *claimed);

  // Format, orientation, EXIF and pixels all come from this one read, so that a photo replaced
  // meanwhile cannot lend its parts to another.
  auto content = read_all(file);
  if (!content) return fail("read {}: {}", shown, content.error());
  const ByteView bytes = content->bytes();
  format = platform::sniff_image_format(bytes.first(std::min(bytes.size(), SNIFF_BYTES)));
  if (format == platform::ImageFormat::unknown) format = platform::image_format_from_extension(src);

  RgbImage rgb;
  Bytes exif;
  {
    auto source = platform::ImageSource::from_buffer(std::move(content).value(), format);
    if (!source) return fail("decode {}: {}", shown, source.error());
    const Size stored = source->stored_size();
    if (too_many_pixels(stored)) return too_many_pixels_text(shown, stored);
    int orientation = source->orientation();
    if (orientation < 1 || orientation > 8) orientation = 1;

    if (auto payload = find_exif_app1(bytes.first(std::min(bytes.size(), HEAD_BYTES)))) {
      exif.assign(payload->begin(), payload->end());
    }

    Size upright = stored;
    if (orientation >= 5) std::swap(upright.width, upright.height);
    const Size dims = tier_dimensions(tier, upright.width, upright.height);
    const Size target = dims == upright ? upright : fit_within(upright, dims);

    // The first encoding may start while the rows are decoded.
    auto decoded = source->decode_rgb(orientation, target, platform::Rows::as_they_come);
    if (!decoded) return fail("read {}: {}", shown, decoded.error());
    rgb = std::move(decoded).value();
  }  // the file's bytes are not needed for the encodings, once decoded

  // The digest of each file is taken while its strips are coded (see CappedDigest).
  std::optional<CappedDigest> digest;
  const CappedCodec codec{
      [&](const RgbImage& image, uint8_t q) -> Result<EncodedFile> {
        digest.emplace(level_limits(tier).cap);
        auto jpeg = encode_jpeg(out, exif, image, q, &*digest);
        if (image.pending != nullptr) {
          if (auto decoded = image.pending->finish(); !decoded) {
            return fail("read {}: {}", shown, decoded.error());
          }
        }
        return jpeg;
      },
      [&](RgbImage image, Size size) -> Result<RgbImage> {
        auto resized = platform::shrink_rgb(std::move(image), size);
        if (!resized) return fail("encode {}: {}", path_text(out), resized.error());
        return resized;
      },
  };
  auto encoded = encode_within_cap(std::move(rgb), tier, codec);
  if (!encoded) return encoded.failure();
  // The file given back is the last one made.
  std::string sha256 = digest->of(encoded->bytes.bytes());
  return CappedJpeg{std::move(encoded->bytes), std::move(sha256), encoded->size, file.size(),
                    file.permissions()};
}

}  // namespace snapvale
