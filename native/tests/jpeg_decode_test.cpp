// The JPEG decoder, whose bands several threads decode at once, straight into the first resize
// when there is one: the pixels of one decoder going through the whole file, the same pixels as
// decoding the whole image and resizing it afterwards, and a file that ends early fails wherever
// it ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>

#include "platform/codecs.hpp"
#include "platform/jpeg_encode.hpp"
#include "support/image_fixtures.hpp"
#include "support/support.hpp"

namespace snapvale {
namespace {

using platform::ImageFormat;
using platform::ImageSource;
using platform::RgbImage;
using platform::Size;
using testing::TempDir;

using Saver = std::function<void(const std::filesystem::path&, const RgbImage&)>;

Saver ours(ByteView exif = {}) {
  return [exif = Bytes(exif.begin(), exif.end())](const std::filesystem::path& p,
                                                  const RgbImage& image) {
    testing::save_jpeg(p, image, 90, exif);
  };
}

Saver with_vips(const char* options) {
  return [options](const std::filesystem::path& p, const RgbImage& image) {
    testing::save_with_vips(p, image, nullptr, 0, options);
  };
}

// TurboJPEG's own encoder, for the chroma layouts that the others do not make.
Saver turbo(int subsampling) {
  return [subsampling](const std::filesystem::path& p, const RgbImage& image) {
    tjhandle tj = tjInitCompress();
    unsigned char* out = nullptr;
    unsigned long size = 0;
    ASSERT_EQ(tjCompress2(tj, image.pixels.data(), int(image.size.width), 0, int(image.size.height),
                          TJPF_RGB, &out, &size, subsampling, 85, 0),
              0);
    testing::write_bytes(p, ByteView(out, size));
    tjFree(out);
    tjDestroy(tj);
  };
}

Saver grey() {
  return [](const std::filesystem::path& p, const RgbImage& image) {
    testing::save_with_vips(p, image, [](VipsImage* in) {
      VipsImage* out = nullptr;
      vips_colourspace(in, &out, VIPS_INTERPRETATION_B_W, nullptr);
      return out;
    });
  };
}

Bytes saved(const Saver& save, Size size) {
  TempDir dir;
  const auto path = dir / "photo.jpg";
  save(path, testing::noise_image(size));
  return testing::read_bytes(path);
}

Result<RgbImage> decode(ByteView jpeg, int orientation, Size target) {
  auto source = ImageSource::from_buffer(jpeg, ImageFormat::jpeg);
  if (!source) return source.failure();
  return source->decode_rgb(orientation, target);
}

// The offset of the first byte after the scan header.
size_t scan_data_at(const Bytes& jpeg) {
  for (size_t i = 2; i + 4 <= jpeg.size();) {
    const size_t length = size_t(jpeg[i + 2]) << 8 | jpeg[i + 3];
    if (jpeg[i + 1] == 0xDA) return i + 2 + length;
    i += 2 + length;
  }
  ADD_FAILURE() << "no scan";
  return 0;
}

void expect_same_pixels(const RgbImage& got, const RgbImage& expected) {
  ASSERT_EQ(got.size, expected.size);
  const size_t bytes = got.size.pixels() * 3;
  ASSERT_GE(got.pixels.size(), bytes);
  ASSERT_GE(expected.pixels.size(), bytes);
  const auto* a = got.pixels.data();
  const auto* b = expected.pixels.data();
  const size_t first = size_t(std::mismatch(a, a + bytes, b).first - a);
  EXPECT_EQ(first, bytes) << "first differing pixel at row " << first / 3 / got.size.width
                          << ", column " << first / 3 % got.size.width;
}

// The image is cut into bands, which the decoders share when there are several: the pixels are
// still those of one decoder going through the whole file.
TEST(JpegDecode, BandsDecodedApartGiveThePixelsOfOneDecoder) {
  struct Case {
    const char* name;
    Saver save;
    Size stored;
  } cases[] = {
      {"4:4:4", turbo(TJSAMP_444), {301, 700}},
      {"4:2:2", turbo(TJSAMP_422), {301, 700}},
      {"4:2:0", turbo(TJSAMP_420), {333, 701}},
      {"4:4:0", turbo(TJSAMP_440), {300, 650}},
      {"4:1:1", turbo(TJSAMP_411), {333, 517}},
      {"grey", turbo(TJSAMP_GRAY), {300, 700}},
      {"progressive", with_vips("[Q=85,interlace]"), {300, 600}},
      {"one band", turbo(TJSAMP_420), {500, 40}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes jpeg = saved(c.save, c.stored);
    auto got = decode(jpeg, 1, c.stored);
    ASSERT_TRUE(got.ok()) << got.error();
    expect_same_pixels(*got, testing::decode_jpeg(jpeg));
  }
}

TEST(StreamedJpegDecode, SamePixelsAsDecodingWholeThenResizing) {
  struct Case {
    const char* name;
    Saver save;
    Size stored;
    int orientation;
    Size target;
  } cases[] = {
      // Taller than the rows held at once, and not a whole number of bands.
      {"4:4:4", ours(), {640, 601}, 1, {400, 376}},
      {"4:2:0, odd sides", with_vips("[Q=85]"), {333, 517}, 1, {200, 311}},
      {"progressive", with_vips("[Q=85,interlace]"), {500, 300}, 1, {300, 180}},
      {"grey", grey(), {300, 700}, 1, {150, 350}},
      {"mirrored", ours(testing::exif_with_orientation(2)), {480, 320}, 2, {300, 200}},
      {"a column", ours(), {7, 2000}, 1, {3, 857}},
      {"one band", ours(), {900, 12}, 1, {450, 6}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes jpeg = saved(c.save, c.stored);
    auto whole = decode(jpeg, c.orientation, c.stored);
    ASSERT_TRUE(whole.ok()) << whole.error();
    auto expected = platform::resize_rgb(*whole, c.target);
    ASSERT_TRUE(expected.ok()) << expected.error();
    auto got = decode(jpeg, c.orientation, c.target);
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(got->pixels.size(), c.target.pixels() * 3);
    expect_same_pixels(*got, *expected);
  }
}

// Streamed into the resize, or decoded whole at its own size.
TEST(StreamedJpegDecode, AFileThatEndsEarlyFailsWhereverItEnds) {
  struct Photo {
    const char* name;
    Saver save;
  } photos[] = {{"4:4:4", ours()},
                {"4:2:0", with_vips("[Q=85]")},
                {"progressive", with_vips("[Q=85,interlace]")}};
  const Size stored{640, 601}, target{320, 300};
  for (const auto& photo : photos) {
    const Bytes whole = saved(photo.save, stored);
    const size_t data_at = scan_data_at(whole);
    struct Cut {
      const char* name;
      size_t keep;
      bool in_the_data;
    } cuts[] = {
        {"in the header", data_at / 2, false},
        {"in the first rows", data_at + 200, true},
        {"half", whole.size() / 2, true},
        {"in the last rows", whole.size() - 100, true},
        {"end marker only", whole.size() - 2, true},
    };
    for (const auto& cut : cuts) {
      SCOPED_TRACE(std::string(photo.name) + " cut " + cut.name);
      const Bytes bytes(whole.begin(), whole.begin() + ptrdiff_t(cut.keep));
      for (Size size : {target, stored}) {
        SCOPED_TRACE(size == stored ? "whole" : "streamed");
        auto got = decode(bytes, 1, size);
        ASSERT_FALSE(got.ok());
        if (cut.in_the_data) {
          EXPECT_EQ(got.error(), "Premature end of JPEG file");
        }
      }
    }
    // Nothing is left behind that would trouble the next photo.
    auto again = decode(whole, 1, target);
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(again->size, target);
  }
}

// A source holding its own copy of the file's bytes.
Result<ImageSource> owning_source(ByteView jpeg) {
  auto bytes = platform::PixelBuffer::allocate(jpeg.size());
  if (!bytes) return bytes.failure();
  std::memcpy(bytes->data(), jpeg.data(), jpeg.size());
  return ImageSource::from_buffer(std::move(bytes).value(), ImageFormat::jpeg);
}

Result<RgbImage> decode_as_they_come(ByteView jpeg) {
  auto source = owning_source(jpeg);
  if (!source) return source.failure();
  return source->decode_rgb(1, source->stored_size(), platform::Rows::as_they_come);
}

// An image handed over while its rows are decoded: an encoding that waits for them codes the
// decoded pixels, and the pixels are the decoder's once it has ended. Large enough that the
// encoding starts long before the last rows are there.
TEST(JpegDecode, RowsAsTheyComeAreWaitedFor) {
  struct Case {
    const char* name;
    Saver save;
  } cases[] = {
      {"4:4:4", turbo(TJSAMP_444)},
      {"4:2:0", turbo(TJSAMP_420)},
      {"grey", turbo(TJSAMP_GRAY)},
      {"progressive", with_vips("[Q=85,interlace]")},
  };
  const Size size{2400, 1601};
  constexpr uint32_t STRIPS = 8;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes jpeg = saved(c.save, size);
    const RgbImage expected = testing::decode_jpeg(jpeg);
    auto reference = platform::encode_jpeg_444(expected.pixels.bytes(), size, 90, STRIPS);
    ASSERT_TRUE(reference.ok()) << reference.error();

    auto got = decode_as_they_come(jpeg);
    ASSERT_TRUE(got.ok()) << got.error();
    ASSERT_NE(got->pending, nullptr);
    auto coded =
        platform::encode_jpeg_444(got->pixels.bytes(), size, 90, STRIPS, {}, got->pending.get());
    ASSERT_TRUE(coded.ok()) << coded.error();
    auto ended = got->pending->finish();
    ASSERT_TRUE(ended.ok()) << ended.error();
    EXPECT_TRUE(std::ranges::equal(coded->bytes(), reference->bytes())) << "not the same file";
    expect_same_pixels(*got, expected);
  }
}

TEST(JpegDecode, RowsAsTheyComeFromAFileThatEndsEarly) {
  const Bytes whole = saved(turbo(TJSAMP_420), {2400, 1601});
  for (size_t keep : {whole.size() / 4, whole.size() / 2, whole.size() - 100}) {
    SCOPED_TRACE(keep);
    const Bytes cut(whole.begin(), whole.begin() + ptrdiff_t(keep));
    auto got = decode_as_they_come(cut);
    ASSERT_TRUE(got.ok()) << got.error();
    ASSERT_NE(got->pending, nullptr);
    auto coded =
        platform::encode_jpeg_444(got->pixels.bytes(), got->size, 90, 8, {}, got->pending.get());
    EXPECT_FALSE(coded.ok());
    auto ended = got->pending->finish();
    ASSERT_FALSE(ended.ok());
    EXPECT_EQ(ended.error(), "Premature end of JPEG file");
  }
  // Dropped before any row is asked for: the decoders are stopped first.
  for (int i = 0; i < 3; ++i) {
    auto dropped = decode_as_they_come(whole);
    ASSERT_TRUE(dropped.ok()) << dropped.error();
  }
}

// Only a JPEG that needs no turn, resize or conversion, from a source that holds its bytes, is
// handed over early.
TEST(JpegDecode, RowsAsTheyComeOnlyWhenNothingElseIsToBeDone) {
  const Bytes jpeg = saved(ours(), {640, 480});
  auto borrowed = ImageSource::from_buffer(jpeg, ImageFormat::jpeg);
  ASSERT_TRUE(borrowed.ok()) << borrowed.error();
  auto image = borrowed->decode_rgb(1, {640, 480}, platform::Rows::as_they_come);
  ASSERT_TRUE(image.ok()) << image.error();
  EXPECT_EQ(image->pending, nullptr) << "the bytes are the caller's";
  struct Case {
    const char* name;
    int orientation;
    Size target;
  } cases[] = {{"mirrored", 2, {640, 480}}, {"turned", 6, {480, 640}}, {"resized", 1, {320, 240}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto source = owning_source(jpeg);
    ASSERT_TRUE(source.ok()) << source.error();
    auto got = source->decode_rgb(c.orientation, c.target, platform::Rows::as_they_come);
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(got->pending, nullptr);
    EXPECT_EQ(got->size, c.target);
  }
}

// The last shrink writes the smaller image over the larger one as it goes: the pixels of a resize
// into a buffer of its own, whatever the shape.
TEST(ShrinkRgb, InItsOwnBufferGivesThePixelsOfAResize) {
  struct Case {
    const char* name;
    Size from, to;
  } cases[] = {
      {"a mild shrink", {1200, 900}, {1164, 873}}, {"a strong shrink", {1200, 900}, {400, 300}},
      {"rows only", {600, 900}, {600, 700}},       {"columns only", {900, 600}, {700, 600}},
      {"a column", {7, 2000}, {5, 1400}},          {"a row", {2000, 3}, {1000, 2}},
      {"to one pixel", {300, 200}, {1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RgbImage image = testing::noise_image(c.from);
    auto expected = platform::resize_rgb(image, c.to);
    ASSERT_TRUE(expected.ok()) << expected.error();
    RgbImage copy{platform::PixelBuffer::allocate(image.pixels.size()).value(), image.size};
    std::memcpy(copy.pixels.data(), image.pixels.data(), image.pixels.size());
    const uint8_t* buffer = copy.pixels.data();
    auto got = platform::shrink_rgb(std::move(copy), c.to);
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(got->pixels.data(), buffer) << "not shrunk in its own buffer";
    EXPECT_EQ(got->pixels.size(), c.to.pixels() * 3);
    expect_same_pixels(*got, *expected);
  }
  // Larger on a side: a resize into a new buffer.
  auto larger = platform::shrink_rgb(testing::noise_image({100, 80}), {120, 60});
  ASSERT_TRUE(larger.ok()) << larger.error();
  EXPECT_EQ(larger->size, (Size{120, 60}));
}

}  // namespace
}  // namespace snapvale
