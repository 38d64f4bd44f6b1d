// The compression command (module lib): one photo to the JPEG of a capped quality tier, or a
// byte-for-byte copy for the tier "original"; and the size-capped encoding behind it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "bridge/json.hpp"
#include "files.hpp"
#include "jpeg_metadata.hpp"
#include "platform/codecs.hpp"
#include "platform/fs.hpp"
#include "quality.hpp"
#include "result.hpp"

namespace snapvale {

// ---- the command ----

struct CompressResult {
  std::string src_path;
  std::string dest_path;
  std::string file_name;
  uint64_t original_bytes = 0;
  uint64_t compressed_bytes = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  std::string sha256;
};

void to_json(bridge::OrderedJson& j, const CompressResult& result);

// <parent>/<folder>/<stem>.jpg; the parent is "." for a root or an empty path, the stem "photo"
// when the name has none.
std::filesystem::path default_compressed_path(const std::filesystem::path& src,
                                              std::string_view folder);

// The last component of a path ("" for a root, an empty path, or one ending in "..").
std::string last_component(const std::filesystem::path& path);

std::string mkdir_error(const std::filesystem::path& folder, const std::error_code& ec);
std::string write_error(const std::filesystem::path& file, const std::error_code& ec);

Result<CompressResult> compress_tier(std::string src_path, std::optional<std::string> dest_path,
                                     std::string tier);

// ---- the size-capped encoding (every tier but the original) ----

// The standard tier's pixel budget: the pixel count whose 512000-byte target gives exactly
// quality 78.
inline constexpr uint64_t PIXEL_BUDGET = 8411441;
// Largest read for the EXIF segment of a source.
inline constexpr size_t HEAD_BYTES = 262144;
// The largest photo the capped tiers decode (a 250 MP image is 750 MB of 8-bit RGB).
inline constexpr uint64_t MAX_DECODED_PIXELS = 250'000'000;

platform::Size tier_dimensions(QualityTier tier, uint32_t width, uint32_t height);
// The size within `box` that keeps the aspect ratio of `size`: both sides scaled by the smaller
// of the two ratios, each rounded and at least 1.
platform::Size fit_within(platform::Size size, platform::Size box);
uint8_t initial_quality(QualityTier tier, uint64_t target, uint64_t pixels);

// The file of a photo as encoded, in a buffer of its own.
using EncodedFile = platform::PixelBuffer;

// Encodes the pixels at the quality (0 counts as 1, above 100 as 100) with the EXIF payload (if
// not empty) and the built-in sRGB profile after the start-of-image marker; `sink`, if any, is
// given the file's bytes in order as they are coded. Failure: "encode {out}: {cause}".
Result<EncodedFile> encode_jpeg(const std::filesystem::path& out, ByteView exif,
                                const platform::RgbImage& image, uint8_t quality,
                                platform::ByteSink* sink = nullptr);

// At most the first HEAD_BYTES bytes of the file from one read; nothing when it cannot be read.
std::optional<Bytes> read_head(const std::filesystem::path& path);

struct EncodedJpeg {
  EncodedFile bytes;
  platform::Size size;
};

// The digest of an encoded file, taken while it is coded, as far as the tier's cap: a larger file
// is coded again, unless it is the last one, whose digest is then taken from its bytes.
class CappedDigest : public platform::ByteSink {
 public:
  explicit CappedDigest(uint64_t cap) : cap_(cap) {}
  void add(std::span<const uint8_t> bytes) override;
  // The digest of `file`, the bytes that were given.
  std::string of(ByteView file);

 private:
  uint64_t cap_;
  uint64_t given_ = 0;
  Sha256 sha256_;
};

// What the encoding sequence needs of the codecs.
struct CappedCodec {
  std::function<Result<EncodedFile>(const platform::RgbImage&, uint8_t quality)> encode;
  // Takes the image, which the shrink may make in its own buffer.
  std::function<Result<platform::RgbImage>(platform::RgbImage, platform::Size)> resize;
};

// The first encoding, at most three quality retries while the JPEG is above the tier's cap, and
// one last shrink when it still is; the last JPEG is given back whatever its size, and it is
// always the last one that `codec.encode` made.
Result<EncodedJpeg> encode_within_cap(platform::RgbImage image, QualityTier tier,
                                      const CappedCodec& codec);

struct CappedJpeg {
  EncodedFile bytes;
  std::string sha256;  // of `bytes`
  platform::Size size;
  uint64_t source_bytes = 0;
  unsigned permissions = 0644;  // the source's permission bits, for the output
};

// A source photo open for reading. Opening never waits (a FIFO or a device named like a photo
// would block in open() or in read()), and only a regular file is read.
class SourceFile {
 public:
  // The errno of a failed open(), or nothing.
  int open(const std::filesystem::path& path);
  SourceFile() = default;
  SourceFile(const SourceFile&) = delete;
  SourceFile& operator=(const SourceFile&) = delete;
  ~SourceFile();

  int fd() const { return fd_.get(); }
  bool regular() const;
  uint64_t size() const;
  unsigned permissions() const;
  // The format that the first bytes name, else the one that the extension names; the errno of a
  // failed read, or nothing.
  int sniff(const std::filesystem::path& path, platform::ImageFormat& format) const;

 private:
  platform::ScopedFd fd_;
  platform::FileInfo info_;
};

inline constexpr const char* NOT_REGULAR_TEXT = "not a regular file";

// The cause for a source that could not be opened or found: the system's text, or, for a name
// that came from bytes that are not UTF-8 text (so the path names no file), a hint to rename it.
std::string source_error_text(const std::filesystem::path& src, int err);

// Decodes the source, turns it upright, sizes it for the tier and encodes it within the cap.
Result<CappedJpeg> compress_capped(const std::filesystem::path& src,
                                   const std::filesystem::path& out, QualityTier tier);

}  // namespace snapvale
