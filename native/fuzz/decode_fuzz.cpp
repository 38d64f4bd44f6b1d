// Image decoding through compress_tier on small corrupted photos. The first byte picks the file's
// extension (its two low bits: jpg, png, tif, webp) and the tier (the next two: standard,
// high_resolution, maximum, original); the rest is the file. It is written to a temporary file
// and compressed to a temporary output; both are removed. No crash; a success wrote exactly what
// it answers; a failure is one of the command's texts naming the source or the output.
//
// Decoding needs memory in proportion to the pixels that a header claims, and a header of a few
// bytes can claim 65000 x 65000: inputs above MAX_PIXELS are left out so that a run stays within
// the fuzzer's memory limit.
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "compress.hpp"
#include "files.hpp"
#include "platform/codecs.hpp"

namespace {

namespace fs = std::filesystem;

fs::path dir;

[[noreturn]] void fault(const std::string& what) {
  std::fprintf(stderr, "decode: %s\n", what.c_str());
  std::abort();
}

constexpr uint64_t MAX_PIXELS = 16'000'000;

bool too_large(std::string_view content, const fs::path& src) {
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(content.data()), content.size());
  auto format = snapvale::platform::sniff_image_format(bytes);
  if (format == snapvale::platform::ImageFormat::unknown) {
    format = snapvale::platform::image_format_from_extension(src);
  }
  auto size = snapvale::platform::read_dimensions(bytes, format);
  return size.ok() && size->pixels() > MAX_PIXELS;
}

bool names(const std::string& text, std::string_view operation, const fs::path& path) {
  return text.starts_with(std::string(operation) + " " + path.string() + ": ");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string pattern = (fs::temp_directory_path() / "snapvale-fuzz-decode-XXXXXX");
  if (::mkdtemp(pattern.data()) == nullptr) fault("no temporary folder");
  dir = pattern;
  std::atexit([] {
    std::error_code ec;
    fs::remove_all(dir, ec);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static constexpr std::array<const char*, 4> extensions = {"jpg", "png", "tif", "webp"};
  static constexpr std::array<const char*, 4> tiers = {"standard", "high_resolution", "maximum",
                                                       "original"};
  const fs::path src = dir / (std::string("photo.") + extensions[data[0] & 3]);
  const fs::path out = dir / "out.jpg";
  const std::string tier = tiers[(data[0] >> 2) & 3];
  const std::string_view content(reinterpret_cast<const char*>(data + 1), size - 1);
  if (too_large(content, src)) return 0;
  {
    std::FILE* f = std::fopen(src.c_str(), "wb");
    if (f == nullptr) fault("cannot write the photo");
    if (!content.empty() && std::fwrite(content.data(), 1, content.size(), f) != content.size()) {
      fault("short write");
    }
    std::fclose(f);
  }

  auto r = snapvale::compress_tier(src.string(), out.string(), tier);
  if (r.ok()) {
    std::error_code ec;
    auto written = snapvale::read_file(out, ec);
    if (!written) fault("the answered output is not there");
    if (written->size() != r->compressed_bytes) fault("compressed_bytes is not the output's size");
    if (snapvale::sha256_hex(*written) != r->sha256) fault("sha256 is not the output's digest");
    if (r->width == 0 || r->height == 0) fault("an image without pixels");
    if (tier == "original") {
      if (*written != content) fault("the copy is not the source's bytes");
    } else if (written->size() < 2 || static_cast<uint8_t>((*written)[0]) != 0xFF ||
               static_cast<uint8_t>((*written)[1]) != 0xD8) {
      fault("the output is no JPEG");
    }
  } else {
    const std::string& e = r.error();
    bool known = false;
    for (const char* op : {"stat", "open", "format", "decode", "read", "dimensions"}) {
      known = known || names(e, op, src);
    }
    for (const char* op : {"encode", "mkdir", "write"}) known = known || names(e, op, out);
    if (!known) fault("not one of the command's texts: " + e);
  }
  std::error_code ec;
  fs::remove(src, ec);
  fs::remove(out, ec);
  return 0;
}
