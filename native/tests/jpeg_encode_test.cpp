// The baseline encoder: its file layout, the strips joined by restart markers, and its
// independence from the process environment.
#include "platform/jpeg_encode.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

// clang-format off
#include <cstddef>  // jpeglib.h needs size_t and FILE declared first
#include <cstdio>
#include <jpeglib.h>
// clang-format on

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "compress.hpp"
#include "support/image_fixtures.hpp"
#include "support/support.hpp"

namespace snapvale {
namespace {

using platform::encode_jpeg_444;
using platform::JpegStripPlan;
using platform::plan_jpeg_strips;
using platform::RgbImage;
using platform::Size;

// Detail everywhere, so that every block of every strip carries its own coefficients.
RgbImage textured_image(Size size) {
  return testing::make_rgb(size, [](uint32_t x, uint32_t y) {
    const uint32_t h = (x * 2654435761u) ^ (y * 2246822519u);
    return testing::Rgb{uint8_t(x * 3 + (h >> 27)), uint8_t(y * 5 + (h >> 29)),
                        uint8_t((x ^ y) + (h >> 28))};
  });
}

// Every sample drawn at random: at the highest quality its file is larger than its pixels.
RgbImage noise_image(Size size) {
  return testing::make_rgb(size, [](uint32_t x, uint32_t y) {
    const uint32_t h = (x * 2654435761u) ^ (y * 2246822519u) ^ ((x + y) * 3266489917u);
    const uint32_t g = h * 668265263u ^ (h >> 15);
    return testing::Rgb{uint8_t(g), uint8_t(g >> 8), uint8_t(g >> 16)};
  });
}

Bytes encode(const RgbImage& image, int quality, uint32_t max_strips, ByteView after_soi = {}) {
  auto jpeg = encode_jpeg_444(image.pixels.bytes(), image.size, quality, max_strips, after_soi);
  EXPECT_TRUE(jpeg.ok()) << jpeg.error();
  if (!jpeg.ok()) return {};
  return Bytes(jpeg->bytes().begin(), jpeg->bytes().end());
}

// What lies around the entropy-coded data: the DRI value, the markers found in the data after
// the scan header, and whether the file ends with EOI.
struct ScanLayout {
  std::optional<uint32_t> restart_interval;
  std::vector<uint8_t> data_markers;
  bool ends_with_eoi = false;
};

ScanLayout scan_layout(ByteView b) {
  ScanLayout out;
  size_t i = 2;
  bool scan = false;
  while (!scan && i + 4 <= b.size() && b[i] == 0xFF) {
    const uint8_t marker = b[i + 1];
    const size_t length = size_t(b[i + 2]) << 8 | b[i + 3];
    if (marker == 0xDD) out.restart_interval = uint32_t(b[i + 4] << 8 | b[i + 5]);
    scan = marker == 0xDA;
    i += 2 + length;
  }
  for (; i + 1 < b.size(); ++i) {
    if (b[i] == 0xFF && b[i + 1] != 0x00) out.data_markers.push_back(b[i + 1]);
  }
  out.ends_with_eoi = b.size() >= 2 && b[b.size() - 2] == 0xFF && b[b.size() - 1] == 0xD9;
  return out;
}

// libjpeg's own encode of the whole image in one pass with the restart interval: what a joined
// file must equal byte for byte.
Bytes reference_with_restarts(const RgbImage& image, int quality, uint32_t restart_interval) {
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr err{};
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  unsigned char* data = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &data, &size);
  cinfo.image_width = image.size.width;
  cinfo.image_height = image.size.height;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  for (int c = 0; c < 3; ++c)
    cinfo.comp_info[c].h_samp_factor = cinfo.comp_info[c].v_samp_factor = 1;
  cinfo.dct_method = JDCT_ISLOW;
  cinfo.restart_interval = restart_interval;
  jpeg_start_compress(&cinfo, TRUE);
  const size_t stride = size_t(image.size.width) * 3;
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(image.pixels.data() + cinfo.next_scanline * stride);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  Bytes out(data, data + size);
  std::free(data);
  return out;
}

Bytes decoded_by_turbojpeg(ByteView jpeg) {
  const RgbImage image = testing::decode_jpeg(jpeg);
  return Bytes(image.pixels.bytes().begin(), image.pixels.bytes().end());
}

Bytes decoded_by_vips(ByteView jpeg) {
  testing::start_vips();
  testing::VipsOwner image;
  image.image = vips_image_new_from_buffer(jpeg.data(), jpeg.size(), "", nullptr);
  EXPECT_NE(image.image, nullptr) << vips_error_buffer();
  if (image.image == nullptr) return {};
  size_t n = 0;
  void* pixels = vips_image_write_to_memory(image.image, &n);
  Bytes out(static_cast<uint8_t*>(pixels), static_cast<uint8_t*>(pixels) + n);
  g_free(pixels);
  return out;
}

// Pillow (Debian's, beside the system python3) decodes each file into "<file>.rgb"; one interpreter
// for all of them.
void decode_with_pillow(const std::vector<std::filesystem::path>& files) {
  std::string command =
      "/usr/bin/python3 -c 'import sys\nfrom PIL import Image\nfor p in sys.argv[1:]:\n"
      "  open(p + \".rgb\", \"wb\").write(Image.open(p).convert(\"RGB\").tobytes())'";
  for (const auto& f : files) command += " '" + f.string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0)
      << "Debian's python3 with Pillow (python3-pil) is needed";
}

// ---- cutting into strips ----

TEST(JpegStrips, WholeMcuRowsWithinASixteenBitRestartInterval) {
  struct Case {
    Size size;
    uint32_t asked;
    JpegStripPlan expected;
  } cases[] = {
      {{64, 48}, 1, {1, 6, 0}},
      {{64, 48}, 3, {3, 2, 16}},
      {{64, 48}, 100, {6, 1, 8}},  // never more strips than MCU rows
      {{203, 157}, 4, {4, 5, 130}},
      {{1, 1}, 5, {1, 1, 0}},
      {{7, 3}, 0, {1, 1, 0}},
      {{1000, 500}, 0, {1, 63, 0}},  // too small for threads to pay
      {{65535, 64}, 8, {8, 1, 8192}},
      // Two strips of the widest image would need an interval of 516096 MCUs.
      {{65535, 1000}, 2, {18, 7, 57344}},
      {{65500, 1000}, 2, {16, 8, 65504}},
  };
  for (const auto& c : cases) {
    const JpegStripPlan plan = plan_jpeg_strips(c.size, c.asked);
    EXPECT_EQ(plan.strips, c.expected.strips) << c.size.width << "x" << c.size.height;
    EXPECT_EQ(plan.mcu_rows_per_strip, c.expected.mcu_rows_per_strip) << c.size.width;
    EXPECT_EQ(plan.restart_interval, c.expected.restart_interval) << c.size.width;
  }
}

TEST(JpegStrips, ALargePhotoIsSharedAmongTheCores) {
  const JpegStripPlan plan = plan_jpeg_strips({6000, 4000});
  if (std::thread::hardware_concurrency() > 1) {
    EXPECT_GT(plan.strips, 1u);
  }
  EXPECT_LE(plan.restart_interval, 65535u);
  EXPECT_GE(uint64_t{plan.strips} * plan.mcu_rows_per_strip, 500u);  // every MCU row is coded
}

// ---- the file ----

TEST(JpegEncode, OneStripIsTheReferenceEncodersFile) {
  // TurboJPEG with the accurate DCT writes what libjpeg's reference encoder writes.
  for (Size size : {Size{64, 48}, Size{203, 157}, Size{1, 1}, Size{9, 300}}) {
    const RgbImage image = textured_image(size);
    for (int quality : {1, 49, 50, 78, 96, 100}) {
      tjhandle tj = tjInitCompress();
      unsigned char* data = nullptr;
      unsigned long length = 0;
      ASSERT_EQ(tjCompress2(tj, image.pixels.data(), int(size.width), 0, int(size.height), TJPF_RGB,
                            &data, &length, TJSAMP_444, quality, TJFLAG_ACCURATEDCT),
                0);
      const Bytes expected(data, data + length);
      tjFree(data);
      tjDestroy(tj);
      EXPECT_EQ(encode(image, quality, 1), expected)
          << size.width << "x" << size.height << " q" << quality;
    }
  }
}

struct StripCase {
  Size size;
  uint32_t strips;
  int quality;
  bool noise = false;  // a file larger than the image's pixels
};

// Heights that are and are not whole MCU rows, a last strip shorter than the others, more strips
// than there are restart markers (RST7 is followed by RST0), the widest image libjpeg takes, and
// files larger than their pixels, in one strip and in several.
constexpr StripCase STRIP_CASES[] = {
    {{64, 48}, 3, 90},         {{203, 157}, 4, 78},       {{64, 200}, 25, 96},
    {{9, 300}, 7, 50},         {{4100, 64}, 8, 66},       {{65500, 16}, 2, 97},
    {{1200, 900}, 0, 88},      {{17, 17}, 3, 100},        {{640, 8}, 1, 80},
    {{301, 77}, 1, 100, true}, {{301, 77}, 5, 100, true}, {{1200, 900}, 0, 100, true},
};

RgbImage image_for(const StripCase& c) {
  return c.noise ? noise_image(c.size) : textured_image(c.size);
}

TEST(JpegEncode, StripsAreJoinedByRestartMarkersUnderOneHeader) {
  for (const StripCase& c : STRIP_CASES) {
    SCOPED_TRACE(::testing::Message()
                 << c.size.width << "x" << c.size.height << " in " << c.strips);
    const RgbImage image = image_for(c);
    const JpegStripPlan plan = plan_jpeg_strips(c.size, c.strips);
    const Bytes jpeg = encode(image, c.quality, c.strips);
    if (c.noise) {
      EXPECT_GT(jpeg.size(), c.size.pixels() * 3);
    }

    const auto info = testing::inspect_jpeg(jpeg);
    EXPECT_EQ(info.frame, 0xC0);
    EXPECT_EQ(info.width, c.size.width);
    EXPECT_EQ(info.height, c.size.height);
    EXPECT_EQ(info.sampling, (std::vector<uint8_t>{0x11, 0x11, 0x11}));
    EXPECT_EQ(testing::quality_of(info), c.quality);
    ASSERT_FALSE(info.markers.empty());
    EXPECT_EQ(info.markers.front(), 0xE0) << "JFIF first";

    const ScanLayout layout = scan_layout(jpeg);
    std::vector<uint8_t> expected_markers;
    for (uint32_t k = 0; k + 1 < plan.strips; ++k) expected_markers.push_back(0xD0 + k % 8);
    expected_markers.push_back(0xD9);
    EXPECT_EQ(layout.data_markers, expected_markers);
    EXPECT_TRUE(layout.ends_with_eoi);
    if (plan.strips == 1) {
      EXPECT_FALSE(layout.restart_interval.has_value());
    } else {
      EXPECT_EQ(layout.restart_interval, plan.restart_interval);
      // Each strip flushed to a byte boundary with 1-bits, as libjpeg pads before a restart.
      EXPECT_EQ(jpeg, reference_with_restarts(image, c.quality, plan.restart_interval));
    }
  }
}

TEST(JpegEncode, SegmentsGivenGoRightAfterTheStartOfImage) {
  const Bytes app1 = {0xFF, 0xE1, 0x00, 0x06, 'a', 'b', 'c', 'd'};
  const RgbImage image = textured_image(Size{300, 200});
  for (uint32_t strips : {1u, 7u}) {
    SCOPED_TRACE(::testing::Message() << strips << " strips");
    const Bytes plain = encode(image, 80, strips);
    ASSERT_GT(plain.size(), 2u);
    Bytes expected(plain.begin(), plain.begin() + 2);
    expected.insert(expected.end(), app1.begin(), app1.end());
    expected.insert(expected.end(), plain.begin() + 2, plain.end());
    EXPECT_EQ(encode(image, 80, strips, app1), expected);
    EXPECT_EQ(encode(image, 80, strips, {}), plain);
  }
}

// The sink is given the file in order while the strips are coded, whichever thread codes which
// strip: its bytes are the file's, with the caller's segments, whatever the number of strips.
TEST(JpegEncode, TheSinkIsGivenTheFileInOrder) {
  struct Collect : platform::ByteSink {
    Bytes bytes;
    void add(std::span<const uint8_t> piece) override {
      bytes.insert(bytes.end(), piece.begin(), piece.end());
    }
  };
  const Bytes app1 = {0xFF, 0xE1, 0x00, 0x06, 'a', 'b', 'c', 'd'};
  for (const StripCase& c : STRIP_CASES) {
    for (ByteView segments : {ByteView(), ByteView(app1)}) {
      SCOPED_TRACE(::testing::Message() << c.size.width << "x" << c.size.height << " in "
                                        << c.strips << ", segments " << segments.size());
      const RgbImage image = image_for(c);
      Collect sink;
      auto jpeg = encode_jpeg_444(image.pixels.bytes(), image.size, c.quality, c.strips, segments,
                                  nullptr, &sink);
      ASSERT_TRUE(jpeg.ok()) << jpeg.error();
      EXPECT_TRUE(std::ranges::equal(sink.bytes, jpeg->bytes()));
    }
  }
}

// The strips of every encoding share one set of threads: encodings at once must each get their
// own image's file, whichever threads code their strips.
TEST(JpegEncode, EncodingsAtOnceEachGetTheirOwnFile) {
  struct Job {
    Size size;
    int quality;
    uint32_t strips;
  } jobs[] = {{{640, 480}, 90, 12}, {{500, 333}, 75, 9}, {{1024, 64}, 60, 8},
              {{96, 800}, 85, 40},  {{333, 333}, 95, 5}, {{800, 600}, 50, 30}};
  std::vector<RgbImage> images;
  std::vector<Bytes> alone;
  for (const Job& job : jobs) {
    images.push_back(textured_image(job.size));
    alone.push_back(encode(images.back(), job.quality, job.strips));
  }
  std::vector<std::vector<Bytes>> together(std::size(jobs));
  std::vector<std::thread> threads;
  for (size_t i = 0; i < std::size(jobs); ++i) {
    threads.emplace_back([&, i] {
      for (int round = 0; round < 4; ++round) {
        auto jpeg = encode_jpeg_444(images[i].pixels.bytes(), jobs[i].size, jobs[i].quality,
                                    jobs[i].strips);
        together[i].push_back(jpeg ? Bytes(jpeg->bytes().begin(), jpeg->bytes().end()) : Bytes());
      }
    });
  }
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < std::size(jobs); ++i) {
    for (const Bytes& got : together[i]) EXPECT_TRUE(got == alone[i]) << "encoding " << i;
  }
}

TEST(JpegEncode, CommonDecodersReadStripsAsTheSamePixelsAsOneStrip) {
  testing::TempDir dir;
  std::vector<std::filesystem::path> files;
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> pairs;
  for (const StripCase& c : STRIP_CASES) {
    SCOPED_TRACE(::testing::Message()
                 << c.size.width << "x" << c.size.height << " in " << c.strips);
    const RgbImage image = textured_image(c.size);
    const Bytes strips = encode(image, c.quality, c.strips);
    const Bytes single = encode(image, c.quality, 1);
    EXPECT_EQ(decoded_by_turbojpeg(strips), decoded_by_turbojpeg(single));
    EXPECT_EQ(decoded_by_vips(strips), decoded_by_vips(single));
    const std::string name = std::to_string(files.size());
    files.push_back(dir / (name + "-strips.jpg"));
    files.push_back(dir / (name + "-single.jpg"));
    testing::write_bytes(files[files.size() - 2], strips);
    testing::write_bytes(files.back(), single);
    pairs.emplace_back(files[files.size() - 2], files.back());
  }
  decode_with_pillow(files);
  for (const auto& [strips, single] : pairs) {
    const Bytes a = testing::read_bytes(strips.string() + ".rgb");
    EXPECT_FALSE(a.empty()) << strips;
    EXPECT_EQ(a, testing::read_bytes(single.string() + ".rgb")) << strips;
  }
}

TEST(JpegEncode, RefusesWhatNoBaselineJpegHolds) {
  struct Case {
    Size size;
    int quality;
    size_t bytes;
    const char* text;
  } cases[] = {
      {{0, 10},
       80,
       0,
       "an image of 0x10 pixels is beyond the JPEG limit of 1 to 65535 pixels a side"},
      {{65536, 1},
       80,
       65536 * 3,
       "an image of 65536x1 pixels is beyond the JPEG limit of 1 to 65535 pixels a side"},
      // libjpeg's own limit, a little below the format's.
      {{65501, 1}, 80, 65501 * 3, "Maximum supported image dimension is 65500 pixels"},
      {{16, 16}, 0, 768, "quality 0 is outside 1 to 100"},
      {{16, 16}, 101, 768, "quality 101 is outside 1 to 100"},
      {{16, 16}, 80, 767, "RGB buffer smaller than its image"},
  };
  std::vector<uint8_t> pixels(65536 * 3);
  for (const auto& c : cases) {
    auto jpeg =
        encode_jpeg_444(std::span<const uint8_t>(pixels.data(), c.bytes), c.size, c.quality);
    ASSERT_FALSE(jpeg.ok()) << c.text;
    EXPECT_EQ(jpeg.error(), c.text);
  }
}

// ---- the environment ----

class ScopedEnvironment {
 public:
  explicit ScopedEnvironment(std::vector<std::pair<std::string, std::string>> values)
      : values_(std::move(values)) {
    for (const auto& [name, value] : values_) ::setenv(name.c_str(), value.c_str(), 1);
  }
  ~ScopedEnvironment() {
    for (const auto& [name, value] : values_) ::unsetenv(name.c_str());
  }

 private:
  std::vector<std::pair<std::string, std::string>> values_;
};

TEST(JpegEncode, TurboJpegEnvironmentVariablesChangeNothing) {
  // The standard Huffman table of the luminance DC coefficients (JPEG standard, Annex K.3): an
  // optimised table would count its codes otherwise.
  const Bytes standard_dc_luma = {0x00, 0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0,  0, 0,
                                  0,    0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  const std::vector<std::pair<std::string, std::string>> all = {
      {"TJ_PROGRESSIVE", "1"}, {"TJ_ARITHMETIC", "1"}, {"TJ_RESTART", "1"}, {"TJ_OPTIMIZE", "1"}};
  std::vector<std::vector<std::pair<std::string, std::string>>> settings = {all};
  for (const auto& one : all) settings.push_back({one});
  for (Size size : {Size{64, 48}, Size{1200, 900}}) {
    const RgbImage image = textured_image(size);
    auto plain = encode_jpeg("/out/a.jpg", {}, image, 85);
    ASSERT_TRUE(plain.ok()) << plain.error();
    for (const auto& setting : settings) {
      SCOPED_TRACE(::testing::Message()
                   << size.width << " with " << setting.front().first << " of " << setting.size());
      auto jpeg = [&] {
        ScopedEnvironment env(setting);
        return encode_jpeg("/out/a.jpg", {}, image, 85);
      }();
      if (!jpeg.ok()) {
        ADD_FAILURE() << jpeg.error();
        continue;
      }
      const Bytes changed(jpeg->bytes().begin(), jpeg->bytes().end());
      EXPECT_TRUE(changed == Bytes(plain->bytes().begin(), plain->bytes().end()))
          << "the same file as without the variables";
      EXPECT_EQ(testing::inspect_jpeg(changed).frame, 0xC0) << "baseline, Huffman-coded";
      EXPECT_EQ(scan_layout(changed).restart_interval.value_or(0),
                plan_jpeg_strips(size).restart_interval);
      EXPECT_NE(std::search(changed.begin(), changed.end(), standard_dc_luma.begin(),
                            standard_dc_luma.end()),
                changed.end())
          << "standard Huffman tables";
    }
  }
}

}  // namespace
}  // namespace snapvale
