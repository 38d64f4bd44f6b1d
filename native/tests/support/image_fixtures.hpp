// Images made by the tests (smooth, noisy, quartered; JPEG with a chosen EXIF, PNG, TIFF, WebP)
// and a reader of what an encoded JPEG holds.
#pragma once

#include <gtest/gtest.h>
#include <lcms2.h>
#include <turbojpeg.h>
#include <vips/vips.h>

#include <array>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "jpeg_metadata.hpp"
#include "platform/codecs.hpp"

namespace snapvale::testing {

using platform::RgbImage;
using platform::Size;

struct Rgb {
  uint8_t r, g, b;
};

// Calls pixel once for each position, left to right and top to bottom, and packs the results
// without row padding. A 4 x 2 image takes 24 bytes. The order is part of the contract, since
// noise_image draws its random numbers in it.
inline RgbImage make_rgb(Size size, const std::function<Rgb(uint32_t x, uint32_t y)>& pixel) {
  auto buffer = platform::PixelBuffer::allocate(size.pixels() * 3);
  // EXPECT is used because an ASSERT can only return from a function without a result.
  EXPECT_TRUE(buffer.ok());
  uint8_t* p = buffer->data();
  for (uint32_t y = 0; y < size.height; ++y) {
    for (uint32_t x = 0; x < size.width; ++x) {
      Rgb c = pixel(x, y);
      *p++ = c.r;
      *p++ = c.g;
      *p++ = c.b;
    }
  }
  return RgbImage{std::move(buffer).value(), size};
}

// A gentle gradient: compresses far below every cap.
inline RgbImage smooth_image(Size size) {
  return make_rgb(size, [size](uint32_t x, uint32_t y) {
    // The division is by the size, not by the size less one, so 255 is not reached: at width 100
    // the last column gets 99 * 255 / 100 = 252.
    return Rgb{uint8_t(x * 255 / size.width), uint8_t(y * 255 / size.height), 128};
  });
}

// Random pixels: no quality brings them under a cap.
inline RgbImage noise_image(Size size, unsigned seed = 1) {
  std::mt19937 rng(seed);
  return make_rgb(size, [&rng](uint32_t, uint32_t) {
    // One draw serves a whole pixel, with a different byte for each channel. The standard fixes
    // the output of mt19937, so a seed gives the same image everywhere.
    uint32_t v = rng();
    return Rgb{uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16)};
  });
}

inline Rgb pixel_at(const RgbImage& image, uint32_t x, uint32_t y) {
  // In an image 4 pixels wide, x = 1 and y = 2 lie at (2 * 4 + 1) * 3 = 27. The position must be
  // inside the image; it is not checked.
  const uint8_t* p = image.pixels.data() + (size_t(y) * image.size.width + x) * 3;
  return Rgb{p[0], p[1], p[2]};
}

inline void write_bytes(const std::filesystem::path& path, ByteView bytes) {
  // Missing parent folders are made here, so callers can name a nested path straight away.
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// A file that cannot be opened reads as empty, without an error.
inline Bytes read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// ---- EXIF payloads ----

// "Exif", 0, 0 and a TIFF header with an IFD0 holding Make ("Test") and Orientation.
inline Bytes exif_with_orientation(int orientation, bool little = false) {
  // Writes 16 bits in the chosen byte order; put32 is built on it and orders its two halves the
  // same way. The value 8 becomes 08 00 00 00 in little-endian order and 00 00 00 08 in big-endian
  // order.
  auto put16 = [little](Bytes& b, uint16_t v) {
    if (little) {
      b.push_back(uint8_t(v));
      b.push_back(uint8_t(v >> 8));
    } else {
      b.push_back(uint8_t(v >> 8));
      b.push_back(uint8_t(v));
    }
  };
  auto put32 = [&](Bytes& b, uint32_t v) {
    if (little) {
      put16(b, uint16_t(v));
      put16(b, uint16_t(v >> 16));
    } else {
      put16(b, uint16_t(v >> 16));
      put16(b, uint16_t(v));
    }
  };
  // These six bytes come before the TIFF header, and offsets inside the TIFF data do not count
  // them.
  Bytes p = {'E', 'x', 'i', 'f', 0, 0};
  p.push_back(little ? 'I' : 'M');
  p.push_back(little ? 'I' : 'M');
  put16(p, 42);
  // The directory follows the 8-byte header directly.
  put32(p, 8);
  // Two entries follow, in the ascending order of tags that TIFF requires.
  put16(p, 2);
  put16(p, 0x010F);  // Make, ASCII "Test\0" stored after the directory
  put16(p, 2);
  put32(p, 5);
  // Five bytes do not fit the 4-byte value field, so the field holds an offset instead: header 8,
  // entry count 2, two entries of 12 and the link to the next directory 4 give 38.
  put32(p, 8 + 2 + 24 + 4);
  put16(p, 0x0112);  // Orientation, one SHORT
  put16(p, 3);
  put32(p, 1);
  // A SHORT fills the first two bytes of the value field in either byte order, and the zero after
  // it pads the rest.
  put16(p, uint16_t(orientation));
  put16(p, 0);
  // A zero link says that no further directory follows.
  put32(p, 0);
  for (char c : std::string("Test")) p.push_back(uint8_t(c));
  p.push_back(0);
  return p;
}

// The Orientation of IFD0 in an EXIF payload; 0 when it holds none.
inline int exif_orientation(ByteView p) {
  // The prefix of 6, the header of 8 and an entry count of 2 make 16 bytes, the least that can be
  // read below. The payload must start with the "Exif" prefix, as the byte order is taken from
  // position 6.
  if (p.size() < 16) return 0;
  const bool little = p[6] == 'I';
  auto get16 = [&](size_t at) {
    return little ? uint16_t(p[at] | p[at + 1] << 8) : uint16_t(p[at] << 8 | p[at + 1]);
  };
  auto get32 = [&](size_t at) {
    return little ? uint32_t(get16(at)) | uint32_t(get16(at + 2)) << 16
                  : uint32_t(get16(at)) << 16 | uint32_t(get16(at + 2));
  };
  // The stored offset counts from the TIFF header, so the prefix is added: 8 becomes 14.
  const size_t ifd = 6 + get32(10);
  if (ifd + 2 > p.size()) return 0;
  const size_t count = get16(ifd);
  // The second condition stops at the last entry that fits completely, whatever count the payload
  // claims.
  for (size_t i = 0; i < count && ifd + 2 + 12 * (i + 1) <= p.size(); ++i) {
    const size_t e = ifd + 2 + 12 * i;
    // The value starts 8 bytes into an entry, after tag, type and count. In a payload of
    // exif_with_orientation the second entry starts at 28, so its value is read at 36.
    if (get16(e) == 0x0112) return get16(e + 8);
  }
  return 0;
}

// ---- files ----

// A JPEG of the pixels (4:4:4 at the quality), with `exif` as its first segment when given; the
// payload goes in as it is, orientation included.
inline void save_jpeg(const std::filesystem::path& path, const RgbImage& image, int quality = 90,
                      ByteView exif = {}) {
  auto encoded = platform::encode_baseline_jpeg(image, quality);
  ASSERT_TRUE(encoded.ok()) << encoded.error();
  ByteView jpeg = encoded->bytes();
  // The first two bytes are the start-of-image marker, which has to stay in front of the inserted
  // segment.
  Bytes out(jpeg.begin(), jpeg.begin() + 2);
  if (!exif.empty()) {
    // A segment length counts its own two bytes but not the marker: a payload of 49 bytes is
    // stored as 51. Two bytes hold the length, so the payload may have at most 65533.
    const size_t length = exif.size() + 2;
    out.insert(out.end(), {0xFF, 0xE1, uint8_t(length >> 8), uint8_t(length)});
    out.insert(out.end(), exif.begin(), exif.end());
  }
  out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
  write_bytes(path, out);
}

// save_with_vips calls this for each file; once libvips is running, a further start does nothing.
inline void start_vips() { ASSERT_EQ(VIPS_INIT("snapvale-tests"), 0); }

// Drops its reference on every way out of the scope, including the early return of a failed
// ASSERT.
struct VipsOwner {
  VipsImage* image = nullptr;
  ~VipsOwner() {
    if (image != nullptr) g_object_unref(image);
  }
};

// Writes the image with libvips's saver for the file's extension (".png", ".tif", ".webp",
// ".jpg"); `edit` may turn it into another band layout or format before saving, and
// `orientation` tags it.
inline void save_with_vips(const std::filesystem::path& path, const RgbImage& image,
                           const std::function<VipsImage*(VipsImage*)>& edit = nullptr,
                           int orientation = 0, const char* options = "") {
  start_vips();
  std::filesystem::create_directories(path.parent_path());
  VipsOwner base;
  // libvips reads the caller's pixels in place without copying them, so image has to live until
  // the file is written.
  base.image =
      vips_image_new_from_memory(image.pixels.data(), image.pixels.size(), int(image.size.width),
                                 int(image.size.height), 3, VIPS_FORMAT_UCHAR);
  ASSERT_NE(base.image, nullptr);
  VipsOwner edited;
  VipsImage* out = base.image;
  if (edit) {
    // edit must return a reference of its own, because edited releases it separately from base.
    edited.image = edit(base.image);
    ASSERT_NE(edited.image, nullptr) << vips_error_buffer();
    out = edited.image;
  }
  if (orientation != 0) vips_image_set_int(out, "orientation", orientation);
  // libvips takes saver options from brackets after the file name, as in "a.jpg[Q=80]".
  const std::string target = path.string() + options;
  ASSERT_EQ(vips_image_write_to_file(out, target.c_str(), nullptr), 0) << vips_error_buffer();
}

// The PNG with an eXIf chunk (a TIFF header and its directories) after its header chunk.
inline Bytes with_png_exif(const Bytes& png, ByteView tiff) {
  auto crc32 = [](ByteView data) {
    uint32_t crc = 0xFFFFFFFFu;
    for (uint8_t byte : data) {
      crc ^= byte;
      // Computes the CRC bit by bit, without a table. When the low bit is set, 0 - 1 wraps to all
      // ones and lets the polynomial through; otherwise the mask is zero and only the shift
      // remains.
      for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
  };
  auto put32 = [](Bytes& b, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) b.push_back(uint8_t(v >> shift));
  };
  // The chunk type and the data share one buffer because the CRC covers both, while the length
  // written before them counts the data alone.
  Bytes body(4 + tiff.size());
  std::memcpy(body.data(), "eXIf", 4);
  std::memcpy(body.data() + 4, tiff.data(), tiff.size());
  // This comes to 33 bytes, the 13 being the IHDR data between its length, type and CRC. The PNG
  // must be at least that long.
  const size_t after_header = 8 + 4 + 4 + 13 + 4;  // signature, then IHDR
  Bytes out(png.begin(), png.begin() + after_header);
  put32(out, uint32_t(tiff.size()));
  out.insert(out.end(), body.begin(), body.end());
  put32(out, crc32(body));
  out.insert(out.end(), png.begin() + after_header, png.end());
  return out;
}

// ---- reading an encoded JPEG ----

struct JpegInfo {
  std::vector<uint8_t> markers;  // every marker up to and including the start of scan
  uint8_t frame = 0;             // SOFn marker
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> sampling;              // per component: horizontal << 4 | vertical
  std::map<int, std::array<int, 64>> tables;  // quantisation tables in zigzag order
  // Unset when the JPEG has no such segment; with several, the last one stays.
  std::optional<Bytes> app1;
  Bytes app2;  // the concatenated payloads
};

// Walks the segments from the start-of-image marker by their stored lengths and collects what the
// tests compare. It stops at the start of scan, at a byte that is not a marker, or at a segment
// that runs past the end.
inline JpegInfo inspect_jpeg(ByteView b) {
  JpegInfo info;
  EXPECT_TRUE(b.size() >= 4 && b[0] == 0xFF && b[1] == 0xD8);
  size_t i = 2;
  while (i + 4 <= b.size() && b[i] == 0xFF) {
    const uint8_t marker = b[i + 1];
    const size_t length = size_t(b[i + 2]) << 8 | b[i + 3];
    // The marker is recorded before the checks that may end the walk, so the start of scan is in
    // the list too.
    info.markers.push_back(marker);
    // Compressed data follows the start of scan and has no segment lengths to step by.
    if (marker == 0xDA || i + 2 + length > b.size()) break;
    const uint8_t* p = &b[i + 4];
    const size_t n = length - 2;
    if (marker == 0xE1) info.app1 = Bytes(p, p + n);
    if (marker == 0xE2) info.app2.insert(info.app2.end(), p, p + n);
    if (marker == 0xDB) {
      // One segment may hold several tables, so the loop advances by the size of each: 65 bytes
      // with 8-bit values, 129 with 16-bit values.
      for (size_t at = 0; at < n;) {
        // The high half of the byte tells the width of the values, the low half the number of the
        // table.
        const int precision = p[at] >> 4, id = p[at] & 15;
        std::array<int, 64> table{};
        for (int k = 0; k < 64; ++k) {
          table[k] = precision ? (p[at + 1 + 2 * k] << 8 | p[at + 2 + 2 * k]) : p[at + 1 + k];
        }
        info.tables[id] = table;
        at += 1 + 64 * (precision ? 2 : 1);
      }
    }
    // The three excluded codes lie in the range of the frame markers but do not start a frame; C4,
    // for one, holds Huffman tables.
    if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
      info.frame = marker;
      // The byte before the height is the sample precision, and the height is stored ahead of the
      // width.
      info.height = uint32_t(p[1] << 8 | p[2]);
      info.width = uint32_t(p[3] << 8 | p[4]);
      // Each component takes three bytes: id, sampling, table number. In a 4:2:0 image the first
      // component gives 0x22, and in a 4:4:4 image each gives 0x11.
      for (int c = 0; c < p[5]; ++c) info.sampling.push_back(p[6 + 3 * c + 1]);
    }
    i += 2 + length;
  }
  return info;
}

// The quantisation tables that a quality gives: the JPEG standard's Annex K examples scaled.
inline std::array<int, 64> scaled_annex_k(bool chroma, int quality) {
  static constexpr int luma[64] = {16,  11,  10,  16,  24, 40, 51,  61,  12,  12,  14,  19,  26,
                                   58,  60,  55,  14,  13, 16, 24,  40,  57,  69,  56,  14,  17,
                                   22,  29,  51,  87,  80, 62, 18,  22,  37,  56,  68,  109, 103,
                                   77,  24,  35,  55,  64, 81, 104, 113, 92,  49,  64,  78,  87,
                                   103, 121, 120, 101, 72, 92, 95,  98,  112, 100, 103, 99};
  static constexpr int chrominance[64] = {
      17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99, 24, 26, 56, 99, 99, 99,
      99, 99, 47, 66, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
      99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};
  static constexpr int zigzag[64] = {
      0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
      41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
      30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
  // Gives the scale in percent: quality 25 doubles the entries, 50 leaves them as they are and 90
  // takes a fifth. The quality must be from 1 to 100, since 0 would divide by zero.
  const int s = quality < 50 ? 5000 / quality : 200 - 2 * quality;
  std::array<int, 64> out{};
  for (int k = 0; k < 64; ++k) {
    // The examples are listed row by row, while JpegInfo holds its tables in zigzag order, so
    // position k is translated first: k = 2 reads entry 8, the start of the second row.
    const int entry = (chroma ? chrominance : luma)[zigzag[k]];
    // Adding 50 rounds to the nearest whole number: 16 at quality 90 gives (16 * 20 + 50) / 100 =
    // 3. At quality 100 everything comes to 0 and is raised to 1, because a divisor cannot be
    // zero.
    out[k] = std::clamp((entry * s + 50) / 100, 1, 255);
  }
  return out;
}

// The quality whose scaled tables the JPEG holds; 0 when none does.
inline int quality_of(const JpegInfo& info) {
  // Both tables are needed, so a JPEG with a single one, as grey images usually have, answers 0.
  if (!info.tables.count(0) || !info.tables.count(1)) return 0;
  for (int q = 1; q <= 100; ++q) {
    if (info.tables.at(0) == scaled_annex_k(false, q) &&
        info.tables.at(1) == scaled_annex_k(true, q)) {
      return q;
    }
  }
  return 0;
}

inline RgbImage decode_jpeg(ByteView bytes) {
  tjhandle tj = tjInitDecompress();
  int w = 0, h = 0, ss = 0, cs = 0;
  // The header is read first because the buffer is allocated from the size it gives.
  EXPECT_EQ(tjDecompressHeader3(tj, bytes.data(), bytes.size(), &w, &h, &ss, &cs), 0);
  auto buffer = platform::PixelBuffer::allocate(size_t(w) * h * 3);
  // The 0 after the width is the row pitch and means rows without padding, the layout that
  // pixel_at expects.
  EXPECT_EQ(tjDecompress2(tj, bytes.data(), bytes.size(), buffer->data(), w, 0, h, TJPF_RGB, 0), 0);
  tjDestroy(tj);
  return RgbImage{std::move(buffer).value(), Size{uint32_t(w), uint32_t(h)}};
}

// ---- colour profiles (made with lcms2) ----

struct LcmsProfile {
  cmsHPROFILE h = nullptr;
  // Takes over the handle, which must not be closed elsewhere.
  explicit LcmsProfile(cmsHPROFILE p) : h(p) {}
  LcmsProfile(const LcmsProfile&) = delete;
  LcmsProfile& operator=(const LcmsProfile&) = delete;
  ~LcmsProfile() {
    if (h != nullptr) cmsCloseProfile(h);
  }
  Bytes bytes() const {
    cmsUInt32Number length = 0;
    // Without a buffer the call only reports the length needed; the second call then fills a
    // buffer of that size.
    EXPECT_TRUE(cmsSaveProfileToMem(h, nullptr, &length));
    Bytes out(length);
    EXPECT_TRUE(cmsSaveProfileToMem(h, out.data(), &length));
    return out;
  }
};

// Uses one curve for all three channels and takes it over: the profile holds its own copy, so the
// curve is freed here. The caller has to close the returned profile, for instance through
// LcmsProfile.
inline cmsHPROFILE rgb_profile(cmsCIExyYTRIPLE primaries, cmsToneCurve* curve) {
  cmsCIExyY d65{0.3127, 0.3290, 1.0};
  cmsToneCurve* curves[3] = {curve, curve, curve};
  cmsHPROFILE p = cmsCreateRGBProfile(&d65, &primaries, curves);
  cmsFreeToneCurve(curve);
  return p;
}

inline cmsToneCurve* srgb_curve() {
  // Type 4 raises a * x + b to the first parameter from the last one upwards and is a straight
  // line below it. An input of 0.04 lies under 0.04045 and gives 0.04 / 12.92, about 0.0031.
  const double params[5] = {2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045};
  return cmsBuildParametricToneCurve(nullptr, 4, params);
}

inline cmsHPROFILE adobe_rgb_profile() {
  // The exponent is 2.19921875, written as the fraction that defines it.
  return rgb_profile({{0.64, 0.33, 1}, {0.21, 0.71, 1}, {0.15, 0.06, 1}},
                     cmsBuildGamma(nullptr, 563.0 / 256.0));
}

inline cmsHPROFILE display_p3_profile() {
  return rgb_profile({{0.680, 0.320, 1}, {0.265, 0.690, 1}, {0.150, 0.060, 1}}, srgb_curve());
}

inline cmsHPROFILE linear_grey_profile() {
  cmsToneCurve* linear = cmsBuildGamma(nullptr, 1.0);
  cmsHPROFILE p = cmsCreateGrayProfile(cmsD50_xyY(), linear);
  cmsFreeToneCurve(linear);
  return p;
}

// A printer-like CMYK profile: ink darkens a paper white, a little dull and warm, and black ink
// is not quite black, so that its colours differ from any naive conversion.
struct CmykModel {
  cmsHTRANSFORM to_lab;
  cmsHTRANSFORM from_lab;
};

inline void ink_to_rgb(const double ink[4], double rgb[3]) {
  const double k = ink[3];
  for (int i = 0; i < 3; ++i) {
    // Paper is 0.95 in red, 0.92 in green and 0.89 in blue, which gives the warm tint. Full black
    // ink alone leaves 0.95 * 0.12 = 0.114 of red.
    const double paper = 0.95 - 0.03 * i;
    rgb[i] = paper * (1 - 0.9 * ink[i]) * (1 - 0.88 * k);
  }
}

inline cmsHPROFILE cmyk_profile() {
  cmsHPROFILE srgb = cmsCreate_sRGBProfile();
  cmsHPROFILE lab = cmsCreateLab4Profile(nullptr);
  CmykModel model{
      cmsCreateTransform(srgb, TYPE_RGB_DBL, lab, TYPE_Lab_DBL, INTENT_RELATIVE_COLORIMETRIC, 0),
      cmsCreateTransform(lab, TYPE_Lab_DBL, srgb, TYPE_RGB_DBL, INTENT_RELATIVE_COLORIMETRIC, 0)};
  // The transforms keep what they need, so the profiles can be closed before the first use.
  cmsCloseProfile(srgb);
  cmsCloseProfile(lab);

  cmsHPROFILE p = cmsCreateProfilePlaceholder(nullptr);
  cmsSetProfileVersion(p, 4.3);
  cmsSetDeviceClass(p, cmsSigOutputClass);
  cmsSetColorSpace(p, cmsSigCmykData);
  cmsSetPCS(p, cmsSigLabData);
  cmsWriteTag(p, cmsSigMediaWhitePointTag, cmsD50_XYZ());

  cmsPipeline* a2b = cmsPipelineAlloc(nullptr, 4, 3);
  // Nine grid points for each of four inks make 6561 nodes, and the sampler below runs once for
  // each.
  cmsStage* forward = cmsStageAllocCLut16bit(nullptr, 9, 4, 3, nullptr);
  cmsStageSampleCLut16bit(
      forward,
      [](const cmsUInt16Number in[], cmsUInt16Number out[], void* cargo) -> cmsInt32Number {
        const auto* m = static_cast<const CmykModel*>(cargo);
        double ink[4], rgb[3];
        for (int i = 0; i < 4; ++i) ink[i] = in[i] / 65535.0;
        ink_to_rgb(ink, rgb);
        cmsCIELab lab;
        // The model works in sRGB, but the table must hold Lab, the connection space set above.
        cmsDoTransform(m->to_lab, rgb, &lab, 1);
        cmsFloat2LabEncoded(out, &lab);
        return TRUE;
      },
      &model, 0);
  // The layout that an A-to-B tag can hold: curves, table, curves.
  cmsPipelineInsertStage(a2b, cmsAT_END, cmsStageAllocToneCurves(nullptr, 4, nullptr));
  // The pipeline owns its stages from here on, so they are not freed separately.
  cmsPipelineInsertStage(a2b, cmsAT_END, forward);
  cmsPipelineInsertStage(a2b, cmsAT_END, cmsStageAllocToneCurves(nullptr, 3, nullptr));
  cmsWriteTag(p, cmsSigAToB0Tag, a2b);
  // Writing the tag stored a copy, so the pipeline can go.
  cmsPipelineFree(a2b);

  cmsPipeline* b2a = cmsPipelineAlloc(nullptr, 3, 4);
  // Three inputs allow a finer grid: 17 points each make 4913 nodes.
  cmsStage* back = cmsStageAllocCLut16bit(nullptr, 17, 3, 4, nullptr);
  cmsStageSampleCLut16bit(
      back,
      [](const cmsUInt16Number in[], cmsUInt16Number out[], void* cargo) -> cmsInt32Number {
        const auto* m = static_cast<const CmykModel*>(cargo);
        cmsCIELab lab;
        cmsLabEncoded2Float(&lab, in);
        double rgb[3];
        cmsDoTransform(m->from_lab, &lab, rgb, 1);
        // Invert ink_to_rgb with as little black as the darkest channel needs.
        double want[3];
        for (int i = 0; i < 3; ++i) want[i] = std::clamp(rgb[i] / (0.95 - 0.03 * i), 0.0, 1.0);
        // Chooses the black at which the brightest channel needs no coloured ink. If each channel
        // wants 0.56, k is 0.44 / 0.88 = 0.5, and black alone gives 1 - 0.44 = 0.56.
        const double k = std::clamp((1 - std::max({want[0], want[1], want[2]})) / 0.88, 0.0, 1.0);
        double ink[4] = {0, 0, 0, k};
        for (int i = 0; i < 3; ++i) {
          // The divisor stays at 0.12 or more because k is at most 1. With k = 0.5, a channel that
          // wants 0.28 gets (1 - 0.5) / 0.9, about 0.56 of its ink.
          ink[i] = std::clamp((1 - want[i] / (1 - 0.88 * k)) / 0.9, 0.0, 1.0);
        }
        for (int i = 0; i < 4; ++i) out[i] = cmsUInt16Number(std::lround(ink[i] * 65535));
        return TRUE;
      },
      &model, 0);
  cmsPipelineInsertStage(b2a, cmsAT_END, cmsStageAllocToneCurves(nullptr, 3, nullptr));
  cmsPipelineInsertStage(b2a, cmsAT_END, back);
  cmsPipelineInsertStage(b2a, cmsAT_END, cmsStageAllocToneCurves(nullptr, 4, nullptr));
  cmsWriteTag(p, cmsSigBToA0Tag, b2a);
  cmsPipelineFree(b2a);

  // The transforms must last until both tables are sampled, because the samplers call them.
  cmsDeleteTransform(model.to_lab);
  cmsDeleteTransform(model.from_lab);
  return p;
}

// What a colour-managed tool makes of source pixels: relative colorimetric with black-point
// compensation into sRGB.
inline Rgb reference_srgb(cmsHPROFILE source, cmsUInt32Number format, const uint8_t* pixel) {
  cmsHPROFILE srgb = cmsCreate_sRGBProfile();
  // format must describe the layout of one source pixel and match the colour space of source,
  // which stays open for the caller.
  cmsHTRANSFORM t =
      cmsCreateTransform(source, format, srgb, TYPE_RGB_8, INTENT_RELATIVE_COLORIMETRIC,
                         cmsFLAGS_BLACKPOINTCOMPENSATION);
  uint8_t out[3] = {0, 0, 0};
  EXPECT_NE(t, nullptr);
  // Without a transform the answer stays black, and the expectation above has already failed the
  // test.
  if (t != nullptr) cmsDoTransform(t, pixel, out, 1);
  cmsDeleteTransform(t);
  cmsCloseProfile(srgb);
  return Rgb{out[0], out[1], out[2]};
}

// CIE76 colour difference of two sRGB colours.
inline double delta_e(Rgb a, Rgb b) {
  cmsHPROFILE srgb = cmsCreate_sRGBProfile();
  cmsHPROFILE lab = cmsCreateLab4Profile(nullptr);
  cmsHTRANSFORM t =
      cmsCreateTransform(srgb, TYPE_RGB_8, lab, TYPE_Lab_DBL, INTENT_RELATIVE_COLORIMETRIC, 0);
  // Both colours go through the transform in one call as two neighbouring pixels.
  const uint8_t in[6] = {a.r, a.g, a.b, b.r, b.g, b.b};
  cmsCIELab out[2];
  cmsDoTransform(t, in, out, 2);
  cmsDeleteTransform(t);
  cmsCloseProfile(srgb);
  cmsCloseProfile(lab);
  // The result is the straight distance in Lab: 0 for equal colours and about 100 between black
  // and white.
  return cmsDeltaE(&out[0], &out[1]);
}

}  // namespace snapvale::testing
