/*
 * Checks the photo compressor in stages, from pure arithmetic to whole files. Tables first pin the
 * output size and starting quality per tier; then the retry-and-shrink sequence runs against a
 * scripted codec that replays chosen file sizes, so no pixels are coded. Next the real encoder's
 * output is parsed marker by marker. Finally a fixture with a temporary directory writes source
 * images, runs compress_capped on them and compares header, pixels, metadata or failure text.
 * Helpers that call libvips directly start it first, and the expected values of the later stages
 * rest on the numbers pinned in the earlier ones.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>

#include "compress.hpp"
#include "support/image_fixtures.hpp"
#include "support/support.hpp"

namespace snapvale {
namespace {

using platform::RgbImage;
using platform::Size;
using testing::TempDir;

constexpr QualityTier STANDARD = QualityTier::standard;
constexpr QualityTier HIGH = QualityTier::high_resolution;
constexpr QualityTier MAXIMUM = QualityTier::maximum;

// ---- sizing and the size model ----

TEST(TierDimensions, StandardTierShrinksToThePixelBudget) {
  // The expected sides agree with one scale, sqrt(budget / pixels), applied to both sides, rounded
  // to the nearest pixel and kept at 1 or more. With a budget near 8411441 pixels, 6000x4000 gives
  // 0.592 and so 3552x2368. 3660x2440 would need 0.9705, which is above 0.97, so it stays as it
  // is: a shrink of under 3 per cent is not made. HIGH and MAXIMUM keep their sides even at
  // 20000x20000, but a zero side still becomes 1.
  struct Case {
    QualityTier level;
    uint32_t w, h;
    Size expected;
  } cases[] = {
      {STANDARD, 6000, 4000, {3552, 2368}},
      {STANDARD, 4000, 6000, {2368, 3552}},
      {STANDARD, 4032, 3024, {3349, 2512}},
      {STANDARD, 12000, 1000, {10047, 837}},
      {STANDARD, 3000, 2000, {3000, 2000}},
      {STANDARD, 3660, 2440, {3660, 2440}},
      // 8939782 pixels times 0.97 twice is not above the budget; one pixel more is.
      {STANDARD, 8939782, 1, {8939782, 1}},
      {STANDARD, 8939783, 1, {8671589, 1}},
      {STANDARD, 0, 0, {1, 1}},
      {HIGH, 6000, 4000, {6000, 4000}},
      {MAXIMUM, 20000, 20000, {20000, 20000}},
      {HIGH, 0, 7, {1, 7}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tier_dimensions(c.level, c.w, c.h), c.expected)
        << tier_word(c.level) << " " << c.w << "x" << c.h;
  }
}

// The smaller of the two side ratios scales both sides, so the result can fall short of the box on
// one side. For 12000x1000 in 10047x837 the ratios are 0.83725 and 0.837; the second wins and the
// width becomes 10044, not 10047. A side that would round to nothing is held at 1, as with
// 100000x1 in a 10x10 box.
TEST(FitWithin, KeepsTheAspectRatioByTheSmallerScale) {
  struct Case {
    Size size, box, expected;
  } cases[] = {
      {{12000, 1000}, {10047, 837}, {10044, 837}},
      {{6000, 4000}, {3552, 2368}, {3552, 2368}},
      {{4032, 3024}, {3349, 2512}, {3349, 2512}},
      {{2000, 1000}, {1000, 1000}, {1000, 500}},
      {{100000, 1}, {10, 10}, {10, 1}},
      {{3, 3}, {1, 1}, {1, 1}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fit_within(c.size, c.box), c.expected) << c.size.width << "x" << c.size.height;
  }
}

// The rows sit on both sides of each switch point, so a changed rounding or comparison shows up
// here. Bits per pixel are 8 * target / pixels, so 0.8 at 24641530 pixels means a HIGH target of
// 2464153 bytes. One more pixel falls into the other regime and the quality jumps up from 81 to
// 85, so quality does not simply fall as images grow. Huge images end at the tier's lowest
// quality: 66, 62 and 82.
TEST(InitialQuality, BothRegimesOfTheSizeModel) {
  struct Case {
    QualityTier level;
    uint64_t pixels;
    uint8_t expected;
  } cases[] = {
      {STANDARD, 3552ull * 2368, 78},
      {STANDARD, 3000ull * 2000, 78},
      {STANDARD, 8930400, 77},
      // The model gives just above 77.5 at the boundary.
      {STANDARD, 8696085, 78},
      {STANDARD, 8696086, 77},
      {STANDARD, 1000000000, 66},
      {HIGH, 6000ull * 4000, 81},
      {HIGH, 1000000000, 62},
      {MAXIMUM, 6000ull * 4000, 96},
      {MAXIMUM, 1000000000, 82},
      // 0.8 bits per pixel exactly is the upper regime (81); just below it the lower (85).
      {HIGH, 24641530, 81},
      {HIGH, 24641531, 85},
      {STANDARD, 0, 78},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(initial_quality(c.level, level_limits(c.level).target, c.pixels), c.expected)
        << tier_word(c.level) << " pixels " << c.pixels;
  }
  // A target of zero gives the lowest quality, and it takes precedence over a pixel count of zero,
  // which with a normal target gives the highest (78). Both zero inputs must be settled before the
  // model divides or takes a logarithm.
  EXPECT_EQ(initial_quality(STANDARD, 0, 1000), 66);
  EXPECT_EQ(initial_quality(STANDARD, 0, 0), 66);
}

// ---- the encoding sequence, with an encoder that answers chosen sizes ----

struct FakeCodec {
  // When the list runs out, further encodings answer 1 byte. That is under the cap, so an
  // unplanned extra encoding ends the sequence and then shows up as a mismatch in the recorded
  // steps.
  std::vector<size_t> sizes;  // what each encoding answers, in turn
  // Quality and image size of each call, in call order. A failing call is recorded as well, so the
  // length counts attempts rather than successes.
  std::vector<std::pair<int, Size>> encodings;
  std::vector<Size> resizes;
  bool fail_resize = false;
  // Index of the encoding that fails, counted from 0. The default is the largest size_t, which no
  // call index reaches, so nothing fails unless a test sets it.
  size_t fail_encoding = size_t(-1);

  // Both callbacks hold a pointer to this object, so the FakeCodec must outlive the CappedCodec
  // and must not be moved while it is in use. In return the test can read the recorded calls
  // straight from its own variable afterwards.
  CappedCodec codec() {
    return CappedCodec{
        [this](const RgbImage& image, uint8_t q) -> Result<EncodedFile> {
          // Taken before the call is recorded, so the first encoding has index 0 and lines up with
          // sizes[0].
          const size_t k = encodings.size();
          encodings.emplace_back(q, image.size);
          if (k == fail_encoding) return fail("encode out.jpg: broken");
          return platform::PixelBuffer::allocate(k < sizes.size() ? sizes[k] : 1);
        },
        [this](RgbImage, Size size) -> Result<RgbImage> {
          resizes.push_back(size);
          if (fail_resize) return fail("encode out.jpg: no resize");
          return RgbImage{{}, size};
        },
    };
  }
};

// Carries a size but no pixel memory. That suffices because the fake codec reads nothing but the
// size; the real encoder needs actual pixels.
RgbImage sized(uint32_t w, uint32_t h) { return RgbImage{{}, Size{w, h}}; }

TEST(EncodeWithinCap, RetriesAimAtTheTargetAndTheLastShrinkFollows) {
  using Steps = std::vector<std::pair<int, Size>>;
  // Each case scripts the file sizes and lists the encodings they must lead to. The HIGH steps
  // agree with a drop of ln(bytes / target) / 0.0673: 4000000 bytes against a target of 2464153
  // gives 7.2, so 88 becomes 81, then 3500000 gives 76 and 3000000 gives 73. For the final shrink,
  // 877x658 has 0.192 of the pixels of 2000x1500, which would bring 3000000 bytes to about 577000,
  // below the 614400 cap.
  struct Case {
    const char* name;
    QualityTier level;
    Size size;
    std::vector<size_t> sizes;
    Steps expected;
    size_t result_bytes;
  } cases[] = {
      {"first encoding under the cap",
       STANDARD,
       {2000, 1500},
       {400000},
       {{78, {2000, 1500}}},
       400000},
      {"exactly at the cap is not too large",
       STANDARD,
       {2000, 1500},
       {614400},
       {{78, {2000, 1500}}},
       614400},
      {"one retry is enough",
       STANDARD,
       {2000, 1500},
       {700000, 500000},
       {{78, {2000, 1500}}, {73, {2000, 1500}}},
       500000},
      // Upper regime (step 0.0673): 78 -> 73 -> 69 -> 66, then the last shrink at 66.
      {"three retries, then the last shrink",
       STANDARD,
       {2000, 1500},
       {700000, 650000, 630000, 620000, 300000},
       {{78, {2000, 1500}},
        {73, {2000, 1500}},
        {69, {2000, 1500}},
        {66, {2000, 1500}},
        {66, {1931, 1448}}},
       300000},
      // Lower regime (step 0.056): 78 -> 70.
      {"the retry step of the lower regime",
       STANDARD,
       {3552, 2368},
       {800000, 600000},
       {{78, {3552, 2368}}, {70, {3552, 2368}}},
       600000},
      // Clamped at the lowest quality: the next retry would not go lower, so retrying stops.
      {"retrying stops at the lowest quality",
       STANDARD,
       {2000, 1500},
       {5000000, 3000000, 900000},
       {{78, {2000, 1500}}, {66, {2000, 1500}}, {66, {877, 658}}},
       900000},
      {"level 1: 88 -> 81 -> 76 -> 73 and the shrink",
       HIGH,
       {1000, 1000},
       {4000000, 3500000, 3000000, 2800000, 1000000},
       {{88, {1000, 1000}},
        {81, {1000, 1000}},
        {76, {1000, 1000}},
        {73, {1000, 1000}},
        {73, {939, 939}}},
       1000000},
      {"the last JPEG is given back whatever its size",
       MAXIMUM,
       {1000, 1000},
       {40000000, 30000000, 20000000},
       {{96, {1000, 1000}}, {82, {1000, 1000}}, {82, {573, 573}}},
       20000000},
  };
  for (const auto& c : cases) {
    FakeCodec fake;
    fake.sizes = c.sizes;
    auto got = encode_within_cap(sized(c.size.width, c.size.height), c.level, fake.codec());
    ASSERT_TRUE(got.ok()) << c.name;
    EXPECT_EQ(fake.encodings, c.expected) << c.name;
    EXPECT_EQ(got->bytes.size(), c.result_bytes) << c.name;
    // The answered size has to be that of the last encoding, not of the input; the two differ once
    // the image has been shrunk.
    EXPECT_EQ(got->size, c.expected.back().second) << c.name;
    // The shrink happens at most once, so a single resize is expected exactly when the last step
    // has other sides than the input. A resize to the same size would fail here too.
    EXPECT_EQ(fake.resizes.size(), c.expected.back().second == c.size ? 0u : 1u) << c.name;
  }
}

// The digest taken while a file is coded is the file's, whether or not the file went past the
// cap, and whatever the pieces it came in.
TEST(CappedDigest, IsTheFilesDigest) {
  Bytes file(10000);
  // The i / 256 term makes neighbouring 256-byte blocks differ. With i * 7 alone the pattern would
  // repeat every 256 bytes, and a digest that mixed up two such blocks would still match.
  for (size_t i = 0; i < file.size(); ++i) file[i] = uint8_t(i * 7 + i / 256);
  // The cap and the piece size vary separately. 333 does not divide 10000, so that case ends with
  // a piece of 10 bytes. In the last case 6000 of the 10000 bytes are added, yet of() must still
  // answer for the whole file, so the running hash cannot be its sole source.
  struct Case {
    const char* name;
    uint64_t cap;
    size_t piece;
    size_t given;  // bytes of the file given to the digest
  } cases[] = {
      {"under the cap", 20000, 1000, 10000}, {"exactly the cap", 10000, 333, 10000},
      {"past the cap", 4000, 1000, 10000},   {"one piece", 10000, 10000, 10000},
      {"not all given", 20000, 1000, 6000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CappedDigest digest(c.cap);
    for (size_t at = 0; at < c.given; at += c.piece) {
      digest.add(ByteView(file).subspan(at, std::min(c.piece, c.given - at)));
    }
    EXPECT_EQ(digest.of(file), sha256_hex(file));
  }
}

// An error from either callback must come back with its text unchanged and stop further work. The
// sizes are far above the cap so that the sequence is forced to reach the step that fails.
TEST(EncodeWithinCap, FailuresEndTheSequence) {
  FakeCodec broken_retry;
  broken_retry.sizes = {5000000};
  // Index 1 is the second encoding, the first retry. The first one succeeds with 5000000 bytes, so
  // an oversized but valid JPEG exists, and still the error is returned rather than that JPEG.
  broken_retry.fail_encoding = 1;
  auto a = encode_within_cap(sized(2000, 1500), STANDARD, broken_retry.codec());
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error(), "encode out.jpg: broken");

  FakeCodec broken_shrink;
  broken_shrink.sizes = {5000000, 4000000};
  broken_shrink.fail_resize = true;
  auto b = encode_within_cap(sized(2000, 1500), STANDARD, broken_shrink.codec());
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error(), "encode out.jpg: no resize");
  // 78 and then 66, the lowest quality, which leads directly to the shrink. A third entry would
  // mean that encoding went on after the resize had failed.
  EXPECT_EQ(broken_shrink.encodings.size(), 2u);
}

// ---- the encoder ----

TEST(EncodeJpeg, BaselineFourFourFourWithScaledAnnexKTables) {
  const RgbImage image = testing::smooth_image({64, 48});
  const Bytes exif = testing::exif_with_orientation(6);
  // Qualities outside 1 to 100 are clamped, so 0 is coded as 1 and 150 as 100. The rows 49 and 50
  // stand on either side of the point where libjpeg's usual scaling of the tables changes formula.
  // The quality is read back from the tables in the file, not from what the encoder says.
  struct Case {
    uint8_t asked;
    int used;
  } cases[] = {{1, 1}, {25, 25}, {49, 49}, {50, 50}, {78, 78}, {100, 100}, {0, 1}, {150, 100}};
  for (const auto& c : cases) {
    auto jpeg = encode_jpeg("/out/a.jpg", exif, image, c.asked);
    ASSERT_TRUE(jpeg.ok()) << jpeg.error();
    const auto info = testing::inspect_jpeg(jpeg->bytes());
    EXPECT_EQ(testing::quality_of(info), c.used) << int(c.asked);
    EXPECT_EQ(info.frame, 0xC0) << "baseline";
    // The high half of each byte is the horizontal sampling factor and the low half the vertical
    // one. Three times 1x1 means the colour channels keep full resolution (4:4:4).
    EXPECT_EQ(info.sampling, (std::vector<uint8_t>{0x11, 0x11, 0x11}));
    EXPECT_EQ(info.width, 64u);
    EXPECT_EQ(info.height, 48u);
  }
}

// Marker order is part of the contract: APP1 with the EXIF, APP2 with the colour profile, then
// APP0 with the JFIF header. Without EXIF the APP1 segment is left out altogether instead of being
// written empty, and the profile comes first.
TEST(EncodeJpeg, MetadataStandsAheadOfTheJfifHeader) {
  const RgbImage image = testing::smooth_image({32, 32});
  auto with_exif = encode_jpeg("/out/a.jpg", testing::exif_with_orientation(6, true), image, 80);
  ASSERT_TRUE(with_exif.ok());
  auto info = testing::inspect_jpeg(with_exif->bytes());
  ASSERT_GE(info.markers.size(), 3u);
  EXPECT_EQ(std::vector<uint8_t>(info.markers.begin(), info.markers.begin() + 3),
            (std::vector<uint8_t>{0xE1, 0xE2, 0xE0}));
  ASSERT_TRUE(info.app1.has_value());
  // The source EXIF says 6 but the written one must say 1. The pixels passed to the encoder count
  // as upright, so a viewer that still found 6 would turn them once more.
  EXPECT_EQ(testing::exif_orientation(*info.app1), 1);
  // An ICC segment starts with this zero-terminated name, followed by the chunk number and the
  // chunk count. 1, 1 means that the whole profile fits in one segment.
  Bytes expected_app2 = {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0, 1, 1};
  expected_app2.insert(expected_app2.end(), SRGB_PROFILE.begin(), SRGB_PROFILE.end());
  EXPECT_EQ(info.app2, expected_app2);

  auto without = encode_jpeg("/out/a.jpg", {}, image, 80);
  ASSERT_TRUE(without.ok());
  info = testing::inspect_jpeg(without->bytes());
  EXPECT_EQ(std::vector<uint8_t>(info.markers.begin(), info.markers.begin() + 2),
            (std::vector<uint8_t>{0xE2, 0xE0}));
  EXPECT_FALSE(info.app1.has_value());
}

// A JPEG frame header stores each side in 16 bits, so 65535 is the largest that can be written.
// The refusal has to be an error that names the output path.
TEST(EncodeJpeg, RefusesSidesOfZeroOrAbove65535) {
  for (Size size : {Size{0, 10}, Size{10, 0}, Size{65536, 1}, Size{1, 65536}}) {
    // The extra 3 bytes keep the buffer from being empty when a side is zero. The refusal must
    // therefore come from the sides, not from absent pixel memory.
    RgbImage image{platform::PixelBuffer::allocate(size.pixels() * 3 + 3).value(), size};
    auto jpeg = encode_jpeg("/out/wide.jpg", {}, image, 80);
    ASSERT_FALSE(jpeg.ok());
    EXPECT_EQ(jpeg.error().rfind("encode /out/wide.jpg: ", 0), 0u) << jpeg.error();
  }
}

// ---- formats ----

TEST(SniffImageFormat, FirstBytesNameTheFormat) {
  // In the two valid TIFF heads the last four bytes place the directory at offset 65536, one in
  // each byte order, so a check that expects it right after the 8-byte header would miss them. The
  // order mark has to agree with itself and be followed by 42. An empty head is a legal input and
  // gives unknown.
  struct Case {
    const char* name;
    Bytes head;
    platform::ImageFormat format;
  } cases[] = {
      {"TIFF, little-endian, directory elsewhere",
       {'I', 'I', 42, 0, 0, 0, 1, 0},
       platform::ImageFormat::tiff},
      {"TIFF, big-endian, directory elsewhere",
       {'M', 'M', 0, 42, 0, 1, 0, 0},
       platform::ImageFormat::tiff},
      {"TIFF mark without 42", {'I', 'I', 43, 0, 0, 0, 1, 0}, platform::ImageFormat::unknown},
      {"mixed marks", {'I', 'M', 42, 0, 0, 0, 1, 0}, platform::ImageFormat::unknown},
      {"JPEG", {0xFF, 0xD8, 0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F', 0}, platform::ImageFormat::jpeg},
      {"PNG",
       {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13},
       platform::ImageFormat::png},
      {"text", {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o'}, platform::ImageFormat::unknown},
      {"nothing", {}, platform::ImageFormat::unknown},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::sniff_image_format(c.head), c.format) << c.name;
  }
}

// ---- read_head ----

TEST(ReadHead, AtMostTheFirst262144Bytes) {
  TempDir dir;
  std::string large(300000, 'x');
  // Index 262143 is the last byte inside the head. Finding 'y' at the back shows that the cut
  // falls exactly there and that the bytes come from the start of the file.
  large[262143] = 'y';
  testing::write_file(dir / "large", large);
  testing::write_file(dir / "small", "abc");
  testing::write_file(dir / "empty", "");
  auto head = read_head(dir / "large");
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->size(), HEAD_BYTES);
  EXPECT_EQ(head->back(), 'y');
  EXPECT_EQ(read_head(dir / "small"), (Bytes{'a', 'b', 'c'}));
  // An empty file gives an empty head that is present, whereas a missing file or a directory gives
  // no head at all. Callers can tell the two apart.
  EXPECT_EQ(read_head(dir / "empty"), Bytes{});
  EXPECT_FALSE(read_head(dir / "missing").has_value());
  EXPECT_FALSE(read_head(dir.path()).has_value());
}

// ---- compress_capped on real files ----

class CompressCapped : public ::testing::Test {
 protected:
  // Passed to compress_capped as the output path. The tests take the JPEG from the returned bytes;
  // the path itself reappears in the encoder's failure text.
  std::filesystem::path out() const { return dir_ / "out.jpg"; }

  // Compresses and checks the JPEG's own header against the size answered.
  testing::JpegInfo compress_ok(const std::filesystem::path& src, QualityTier level,
                                CappedJpeg* keep = nullptr) {
    auto got = compress_capped(src, out(), level);
    EXPECT_TRUE(got.ok()) << got.error();
    // GoogleTest's ASSERT macros need a function that returns void, so a failure is recorded by
    // the EXPECT above and an empty JpegInfo is returned. Callers that go on to read info will
    // then usually report further failures.
    if (!got.ok()) return {};
    auto info = testing::inspect_jpeg(got->bytes.bytes());
    EXPECT_EQ(info.width, got->size.width);
    EXPECT_EQ(info.height, got->size.height);
    EXPECT_EQ(got->source_bytes, std::filesystem::file_size(src));
    // Moved out last, because the checks above still read the bytes and the size from got.
    if (keep != nullptr) *keep = std::move(got).value();
    return info;
  }

  TempDir dir_;
};

// Runs the earlier tables end to end through a real decode and encode. 12000x1000 comes out as
// 10044x837 rather than the 10047x837 of tier_dimensions, since the result is fitted into that box
// with its aspect ratio kept. 3660x2440 stays unshrunk with 8930400 pixels, which is just enough
// to start at 77 instead of 78.
TEST_F(CompressCapped, SizeAndFirstQualityByLevel) {
  struct Case {
    QualityTier level;
    Size source;
    Size expected;
    int quality;
  } cases[] = {
      {STANDARD, {6000, 4000}, {3552, 2368}, 78}, {STANDARD, {4000, 6000}, {2368, 3552}, 78},
      {STANDARD, {4032, 3024}, {3349, 2512}, 78}, {STANDARD, {3000, 2000}, {3000, 2000}, 78},
      {STANDARD, {3660, 2440}, {3660, 2440}, 77}, {STANDARD, {12000, 1000}, {10044, 837}, 78},
      {HIGH, {6000, 4000}, {6000, 4000}, 81},     {MAXIMUM, {6000, 4000}, {6000, 4000}, 96},
  };
  for (const auto& c : cases) {
    const auto src = dir_ / "smooth.jpg";
    testing::save_jpeg(src, testing::smooth_image(c.source));
    const auto info = compress_ok(src, c.level);
    EXPECT_EQ(Size(info.width, info.height), c.expected)
        << c.source.width << "x" << c.source.height;
    // A smooth photo is under every cap at once: the first encoding is the result.
    EXPECT_EQ(testing::quality_of(info), c.quality) << c.source.width << "x" << c.source.height;
    EXPECT_EQ(info.frame, 0xC0);
    EXPECT_EQ(info.sampling, (std::vector<uint8_t>{0x11, 0x11, 0x11}));
  }
}

TEST_F(CompressCapped, ADetailedPhotoIsRetriedAndShrunk) {
  const auto src = dir_ / "noise.jpg";
  const Size source{1800, 1200};
  testing::save_jpeg(src, testing::noise_image(source), 95, testing::exif_with_orientation(1));
  CappedJpeg got;
  const auto info = compress_ok(src, STANDARD, &got);
  // Random pixels stay far above the cap at any quality: 78, then the lowest (66), then the
  // last shrink at 66, which keeps the aspect ratio.
  EXPECT_EQ(testing::quality_of(info), 66);
  EXPECT_LT(got.size.width, source.width);
  // 1800 / 1200 is 1.5. Rounding each side to whole pixels moves the ratio slightly, hence the
  // tolerance.
  EXPECT_NEAR(double(got.size.width) / got.size.height, 1.5, 0.01);
  // The EXIF goes into every encoding, the shrunk one included.
  ASSERT_TRUE(info.app1.has_value());
  EXPECT_EQ(testing::exif_orientation(*info.app1), 1);
}

// Four solid quarters, to tell every turn and mirroring apart.
testing::Rgb quarter_colour(uint32_t x, uint32_t y, Size size) {
  const bool right = x >= size.width / 2, bottom = y >= size.height / 2;
  if (!right && !bottom) return {220, 30, 30};
  if (right && !bottom) return {30, 200, 30};
  if (!right && bottom) return {30, 30, 220};
  return {240, 240, 240};
}

// The stored pixels whose display under `orientation` is the upright image.
RgbImage stored_for(Size upright, int orientation) {
  // Orientations 5 to 8 involve a quarter turn or a transposition, so the stored image has its
  // sides exchanged: 96x64 upright is stored as 64x96.
  const bool swap = orientation >= 5;
  const Size stored = swap ? Size{upright.height, upright.width} : upright;
  const uint32_t W = stored.width, H = stored.height;
  return testing::make_rgb(stored, [&](uint32_t x, uint32_t y) {
    uint32_t ux = x, uy = y;
    // Maps a stored position to the upright position it is shown at. For orientation 6 and an
    // upright 96x64, W is 64 and H is 96, so stored (0, 0) takes its colour from upright (95, 0):
    // the first stored row is the right edge of the display. Orientation 1 falls through to the
    // default and copies positions as they are.
    switch (orientation) {
      case 2:
        ux = W - 1 - x;
        break;
      case 3:
        ux = W - 1 - x;
        uy = H - 1 - y;
        break;
      case 4:
        uy = H - 1 - y;
        break;
      case 5:
        ux = y;
        uy = x;
        break;
      case 6:
        ux = H - 1 - y;
        uy = x;
        break;
      case 7:
        ux = H - 1 - y;
        uy = W - 1 - x;
        break;
      case 8:
        ux = y;
        uy = W - 1 - x;
        break;
      default:
        break;
    }
    return quarter_colour(ux, uy, upright);
  });
}

void expect_upright_quarters(const RgbImage& image, const std::string& what) {
  // The sides are unequal, so a missing quarter turn shows up as 64x96 before any pixel is
  // compared. The ASSERT leaves this helper but not the test that called it.
  ASSERT_EQ(image.size, (Size{96, 64})) << what;
  // The centres of the four quarters, each 48x32, far from the borders where JPEG blurs
  // neighbouring colours into each other. The tolerance of 12 covers the remaining coding loss,
  // while the quarter colours lie much further apart.
  for (auto [x, y] : {std::pair{24u, 16u}, {72u, 16u}, {24u, 48u}, {72u, 48u}}) {
    const auto want = quarter_colour(x, y, image.size);
    const auto got = testing::pixel_at(image, x, y);
    EXPECT_NEAR(got.r, want.r, 12) << what << " at " << x << "," << y;
    EXPECT_NEAR(got.g, want.g, 12) << what << " at " << x << "," << y;
    EXPECT_NEAR(got.b, want.b, 12) << what << " at " << x << "," << y;
  }
}

TEST_F(CompressCapped, EveryExifOrientationComesOutUpright) {
  const Size upright{96, 64};
  for (int orientation = 1; orientation <= 8; ++orientation) {
    // The byte order of the EXIF block, big-endian (MM) and then little-endian (II). The
    // orientation tag has to be read, and rewritten as 1, in both.
    for (bool little : {false, true}) {
      const auto src = dir_ / "turned.jpg";
      testing::save_jpeg(src, stored_for(upright, orientation), 95,
                         testing::exif_with_orientation(orientation, little));
      CappedJpeg got;
      const auto info = compress_ok(src, HIGH, &got);
      const std::string what =
          "orientation " + std::to_string(orientation) + (little ? " II" : " MM");
      expect_upright_quarters(testing::decode_jpeg(got.bytes.bytes()), what);
      ASSERT_TRUE(info.app1.has_value()) << what;
      EXPECT_EQ(testing::exif_orientation(*info.app1), 1) << what;
    }
  }
}

// The orientation stored in these formats must be applied to the pixels, but no EXIF is passed on,
// so the output starts with the profile's APP2 marker. Orientation 6 alone is enough to tell
// whether the turn was made, because it exchanges the sides.
TEST_F(CompressCapped, OtherFormatsAreTurnedButCarryNoExif) {
  const Size upright{96, 64};
  for (const char* name : {"turned.tif", "turned.webp", "turned.png"}) {
    const auto src = dir_ / name;
    testing::save_with_vips(src, stored_for(upright, 6), nullptr, 6,
                            std::string(name).ends_with(".webp") ? "[lossless]" : "");
    if (std::string(name).ends_with(".png")) {
      // libvips's PNG saver keeps no orientation: add the eXIf chunk by hand.
      const Bytes exif = testing::exif_with_orientation(6);
      // The PNG eXIf chunk starts directly with the TIFF header, so the 6-byte "Exif\0\0" prefix
      // that a JPEG APP1 segment needs is cut off.
      testing::write_bytes(
          src, testing::with_png_exif(testing::read_bytes(src), ByteView(exif).subspan(6)));
    }
    CappedJpeg got;
    const auto info = compress_ok(src, STANDARD, &got);
    expect_upright_quarters(testing::decode_jpeg(got.bytes.bytes()), name);
    EXPECT_FALSE(info.app1.has_value()) << name;
    EXPECT_EQ(info.markers.front(), 0xE2) << name;
  }
}

TEST_F(CompressCapped, EveryLayoutBecomesEightBitRgb) {
  const RgbImage base = testing::make_rgb({40, 30}, [](uint32_t, uint32_t) {
    return testing::Rgb{200, 100, 50};
  });
  auto grey = [](VipsImage* in) {
    VipsImage* out = nullptr;
    vips_colourspace(in, &out, VIPS_INTERPRETATION_B_W, nullptr);
    return out;
  };
  auto deep = [](VipsImage* in) {
    VipsImage* out = nullptr;
    vips_colourspace(in, &out, VIPS_INTERPRETATION_RGB16, nullptr);
    return out;
  };
  // Adds a fourth band of zeros, an alpha channel that is fully transparent everywhere. The
  // expected result is white, so transparent pixels are laid over white and their hidden 200, 100,
  // 50 must not show through.
  auto transparent = [](VipsImage* in) {
    VipsImage* out = nullptr;
    vips_bandjoin_const1(in, &out, 0.0, nullptr);
    return out;
  };
  auto cmyk = [](VipsImage* in) {
    VipsImage* out = nullptr;
    vips_colourspace(in, &out, VIPS_INTERPRETATION_CMYK, nullptr);
    return out;
  };
  // One flat colour goes through each layout and should come back within the tolerance. It is
  // widest for CMYK, where the colour passes through ink values and back, and narrowest for the
  // transparent images, whose result is plain white.
  struct Case {
    const char* name;
    std::function<VipsImage*(VipsImage*)> edit;
    testing::Rgb expected;
    int tolerance;
  } cases[] = {
      {"rgb.png", nullptr, {200, 100, 50}, 4},
      {"grey.png", grey, {121, 121, 121}, 6},
      {"grey.jpg", grey, {121, 121, 121}, 6},
      {"deep.png", deep, {200, 100, 50}, 4},
      {"deep.tif", deep, {200, 100, 50}, 4},
      {"transparent.png", transparent, {255, 255, 255}, 2},
      {"transparent.webp", transparent, {255, 255, 255}, 2},
      {"cmyk.jpg", cmyk, {200, 100, 50}, 30},
  };
  for (const auto& c : cases) {
    const auto src = dir_ / c.name;
    testing::save_with_vips(src, base, c.edit, 0,
                            std::string(c.name).ends_with(".webp") ? "[lossless]" : "");
    CappedJpeg got;
    const auto info = compress_ok(src, STANDARD, &got);
    // Three components even for a grey source: the output is a colour JPEG whatever the layout it
    // came from.
    EXPECT_EQ(info.sampling.size(), 3u) << c.name;
    const RgbImage decoded = testing::decode_jpeg(got.bytes.bytes());
    ASSERT_EQ(decoded.size, (Size{40, 30})) << c.name;
    const auto px = testing::pixel_at(decoded, 20, 15);
    EXPECT_NEAR(px.r, c.expected.r, c.tolerance) << c.name;
    EXPECT_NEAR(px.g, c.expected.g, c.tolerance) << c.name;
    EXPECT_NEAR(px.b, c.expected.b, c.tolerance) << c.name;
  }
}

// ---- colour profiles ----

// Four flat stripes of 16 pixels (whole JPEG blocks), one colour each.
struct Stripes {
  static constexpr Size size{64, 16};
  // Needs four entries of equal length, since pixels() picks one by x / 16 for x from 0 to 63 and
  // channels() looks at the first alone.
  std::vector<std::vector<uint8_t>> colours;  // one pixel of the source's own layout each
  size_t channels() const { return colours.front().size(); }
  Bytes pixels() const {
    Bytes out;
    for (uint32_t y = 0; y < size.height; ++y) {
      for (uint32_t x = 0; x < size.width; ++x) {
        const auto& c = colours[x / 16];
        out.insert(out.end(), c.begin(), c.end());
      }
    }
    return out;
  }
};

// Saves the stripes with libvips (".jpg", ".png", ".tif") under a profile, or none.
void save_stripes(const std::filesystem::path& path, const Stripes& stripes, ByteView profile) {
  testing::start_vips();
  const Bytes pixels = stripes.pixels();
  testing::VipsOwner image;
  // libvips takes its own copy, so the image does not depend on the local pixel buffer. The 64 and
  // 16 must stay equal to Stripes::size, or the buffer length no longer matches.
  image.image = vips_image_new_from_memory_copy(pixels.data(), pixels.size(), 64, 16,
                                                int(stripes.channels()), VIPS_FORMAT_UCHAR);
  ASSERT_NE(image.image, nullptr);
  // Raw memory says nothing about what its channels mean, so the interpretation is set by hand
  // from their number. Four channels are ink here, not RGB with alpha.
  image.image->Type = stripes.channels() == 4   ? VIPS_INTERPRETATION_CMYK
                      : stripes.channels() == 1 ? VIPS_INTERPRETATION_B_W
                                                : VIPS_INTERPRETATION_sRGB;
  // An empty profile leaves the image untagged, which is how the tests obtain a source without a
  // profile.
  if (!profile.empty()) {
    vips_image_set_blob_copy(image.image, VIPS_META_ICC_NAME, profile.data(), profile.size());
  }
  // High quality and unsubsampled colour keep the stored JPEG close to the given numbers, so that
  // a later difference comes from the conversion rather than from preparing the source. The other
  // formats use the saver's defaults.
  const std::string target =
      path.string() + (path.extension() == ".jpg" ? "[Q=98,subsample_mode=off]" : "");
  ASSERT_EQ(vips_image_write_to_file(image.image, target.c_str(), nullptr), 0)
      << vips_error_buffer();
}

TEST_F(CompressCapped, ColoursOfOtherProfilesAreConvertedToSrgb) {
  const testing::LcmsProfile adobe(testing::adobe_rgb_profile());
  const testing::LcmsProfile p3(testing::display_p3_profile());
  const testing::LcmsProfile cmyk(testing::cmyk_profile());
  const testing::LcmsProfile grey(testing::linear_grey_profile());
  const std::vector<std::vector<uint8_t>> rgb = {
      {161, 7, 41}, {30, 160, 60}, {40, 60, 200}, {200, 190, 170}};
  const std::vector<std::vector<uint8_t>> ink = {
      {0, 230, 200, 40}, {200, 40, 230, 10}, {20, 20, 20, 0}, {10, 80, 160, 90}};
  const std::vector<std::vector<uint8_t>> greys = {{30}, {90}, {160}, {230}};
  // Holds references to the profiles and colour lists above, which therefore have to outlive the
  // table. The format tells Little CMS how one source pixel is laid out: three, four or one 8-bit
  // channel.
  struct Case {
    const char* name;
    const testing::LcmsProfile& profile;
    cmsUInt32Number format;
    const std::vector<std::vector<uint8_t>>& colours;
  } cases[] = {
      {"adobe.jpg", adobe, TYPE_RGB_8, rgb},  {"adobe.png", adobe, TYPE_RGB_8, rgb},
      {"p3.jpg", p3, TYPE_RGB_8, rgb},        {"p3.tif", p3, TYPE_RGB_8, rgb},
      {"cmyk.jpg", cmyk, TYPE_CMYK_8, ink},   {"cmyk.tif", cmyk, TYPE_CMYK_8, ink},
      {"grey.jpg", grey, TYPE_GRAY_8, greys},
  };
  for (const auto& c : cases) {
    const auto src = dir_ / c.name;
    save_stripes(src, Stripes{c.colours}, c.profile.bytes());
    for (QualityTier level : {STANDARD, MAXIMUM}) {
      CappedJpeg got;
      compress_ok(src, level, &got);
      const RgbImage out = testing::decode_jpeg(got.bytes.bytes());
      ASSERT_EQ(out.size, Stripes::size) << c.name;
      for (size_t k = 0; k < c.colours.size(); ++k) {
        // The reference is computed from the original numbers, before any file coding, so the
        // measured difference includes the losses of both the source file and the output.
        const auto want = testing::reference_srgb(c.profile.h, c.format, c.colours[k].data());
        // The middle of stripe k: x is 8, 24, 40 and 56. Because stripe borders coincide with
        // block borders, no 8x8 block mixes two colours.
        const auto seen = testing::pixel_at(out, uint32_t(16 * k + 8), 8);
        EXPECT_LT(testing::delta_e(seen, want), 2.0)
            << c.name << " " << tier_word(level) << " stripe " << k << ": " << int(seen.r) << ","
            << int(seen.g) << "," << int(seen.b) << " instead of " << int(want.r) << ","
            << int(want.g) << "," << int(want.b);
      }
    }
  }
}

// A source tagged as sRGB must give the very same pixels as the same source without a tag. Even a
// conversion from sRGB to sRGB could shift values by a rounding step, so the three profiles, which
// differ in their bytes, each have to be recognised as sRGB.
TEST_F(CompressCapped, SrgbAndUntaggedSourcesKeepTheirNumbers) {
  const testing::LcmsProfile lcms_srgb(cmsCreate_sRGBProfile());
  const Bytes builtin(SRGB_PROFILE.begin(), SRGB_PROFILE.end());
  // Another maker's sRGB profile (version 2, curves as tables of 1024 entries), from a photograph.
  Bytes from_photograph;
  {
    testing::start_vips();
    testing::VipsOwner photo;
    photo.image = vips_image_new_from_file(
        "/usr/share/wallpapers/Path/contents/images/2560x1600.jpg", nullptr);
    ASSERT_NE(photo.image, nullptr) << "scripts/install-deps.sh installs it";
    const void* data = nullptr;
    size_t length = 0;
    ASSERT_EQ(vips_image_get_blob(photo.image, VIPS_META_ICC_NAME, &data, &length), 0);
    // vips_image_get_blob hands out a pointer into the image's own memory, so the bytes are copied
    // before photo goes out of scope.
    from_photograph.assign(static_cast<const uint8_t*>(data),
                           static_cast<const uint8_t*>(data) + length);
  }
  const Stripes stripes{{{161, 7, 41}, {30, 160, 60}, {40, 60, 200}, {200, 190, 170}}};
  for (const char* ext : {".jpg", ".png"}) {
    const auto untagged = dir_ / (std::string("untagged") + ext);
    save_stripes(untagged, stripes, {});
    CappedJpeg plain;
    compress_ok(untagged, STANDARD, &plain);
    const RgbImage expected = testing::decode_jpeg(plain.bytes.bytes());
    for (const Bytes& profile : {lcms_srgb.bytes(), builtin, from_photograph}) {
      const auto tagged = dir_ / (std::string("tagged") + ext);
      save_stripes(tagged, stripes, profile);
      CappedJpeg got;
      compress_ok(tagged, STANDARD, &got);
      const RgbImage decoded = testing::decode_jpeg(got.bytes.bytes());
      // This also guards the comparison below: std::equal gets just the start of the second range
      // and relies on both being equally long.
      ASSERT_EQ(decoded.size, expected.size);
      EXPECT_TRUE(std::equal(expected.pixels.bytes().begin(), expected.pixels.bytes().end(),
                             decoded.pixels.bytes().begin()))
          << ext << " with a profile of " << profile.size() << " bytes";
    }
  }
}

TEST_F(CompressCapped, ExifBeyondTheHeadIsNotCarried) {
  // 300 kB of other APPn segments push the EXIF segment past the first 262144 bytes.
  const auto plain = dir_ / "plain.jpg";
  testing::save_jpeg(plain, testing::smooth_image({64, 64}));
  Bytes jpeg = testing::read_bytes(plain);
  // The first two bytes are the start-of-image marker, which must stay in front. The rest of the
  // original file follows after the inserted segments.
  Bytes padded(jpeg.begin(), jpeg.begin() + 2);
  for (int i = 0; i < 5; ++i) {
    // An APP11 header with length 0xEA62 = 60002, which counts its own two bytes plus the 60000
    // that follow. Five such segments take 5 * 60004 = 300020 bytes, so the EXIF segment begins at
    // offset 300022, beyond the 262144 bytes of the head.
    padded.insert(padded.end(), {0xFF, 0xEB, 0xEA, 0x62});
    padded.insert(padded.end(), 60000, uint8_t(i));
  }
  const Bytes exif = testing::exif_with_orientation(1);
  // The segment length includes its own two bytes but not the marker, and is written high byte
  // first.
  const size_t length = exif.size() + 2;
  padded.insert(padded.end(), {0xFF, 0xE1, uint8_t(length >> 8), uint8_t(length)});
  padded.insert(padded.end(), exif.begin(), exif.end());
  padded.insert(padded.end(), jpeg.begin() + 2, jpeg.end());
  const auto src = dir_ / "padded.jpg";
  testing::write_bytes(src, padded);
  const auto info = compress_ok(src, STANDARD);
  EXPECT_FALSE(info.app1.has_value());
  EXPECT_EQ(info.markers.front(), 0xE2);
}

TEST_F(CompressCapped, FailureTexts) {
  const std::string out_text = out().string();
  // A success is turned into a text that matches none of the expected messages, so an unexpected
  // success fails the comparison and can be read in the output.
  auto text_of = [&](const std::filesystem::path& src, QualityTier level = STANDARD) {
    auto got = compress_capped(src, out(), level);
    return got.ok() ? std::string("(no failure)") : got.error();
  };
  // Asks for something after the prefix as well, so a message that ends at the colon without a
  // reason does not pass. The reason itself comes from a library and is not compared word for
  // word.
  auto starts = [](const std::string& text, const std::string& prefix) {
    return text.rfind(prefix, 0) == 0 && text.size() > prefix.size();
  };

  const auto missing = dir_ / "missing.jpg";
  EXPECT_EQ(text_of(missing), "stat " + missing.string() + ": No such file or directory");

  // A socket has metadata but cannot be opened, even by root.
  const auto socket_path = dir_ / "photo.jpg.sock";
  int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The structure is zeroed and the copy stops one byte short of the array, so the path stays
  // zero-terminated.
  std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(text_of(socket_path), "open " + socket_path.string() + ": No such device or address");
  ::close(s);

  const auto folder = dir_ / "folder.jpg";
  std::filesystem::create_directory(folder);
  // Opening a directory for reading succeeds on Linux, so it gets past the open step and is
  // reported under "read" instead.
  EXPECT_EQ(text_of(folder), "read " + folder.string() + ": not a regular file");

  const std::string unknown = platform::UNKNOWN_FORMAT_TEXT;
  // The first word of a failure text names the step that failed; these files open and read well
  // but are of no supported format. Binary heads are given with an explicit length, since a zero
  // byte would otherwise end the string. The literals are split after \x18 because the f of "ftyp"
  // is a hex digit and would be read as part of the escape.
  struct Foreign {
    const char* name;
    std::string bytes;
  } foreign[] = {
      {"photo.heic", std::string("\0\0\0\x18"
                                 "ftypheic\0\0\0\0mif1heic",
                                 24) +
                         std::string(64, '\0')},
      {"photo.gif", std::string("GIF89a\1\0\1\0\0\0\0;", 14)},
      {"logo.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"8\" height=\"8\"/>"},
      {"doc.pdf", "%PDF-1.4\n1 0 obj<<>>endobj\ntrailer<<>>\n%%EOF\n"},
      {"raw.cr3", std::string("\0\0\0\x18"
                              "ftypcrx \0\0\0\1crx isom",
                              24)},
      {"notes.txt", "just words"},
  };
  for (const auto& f : foreign) {
    const auto src = dir_ / f.name;
    testing::write_file(src, f.bytes);
    EXPECT_EQ(text_of(src), "decode " + src.string() + ": " + unknown) << f.name;
  }

  // Named as a JPEG but something else: the JPEG decoder's own complaint.
  const auto fake = dir_ / "fake.jpg";
  testing::write_file(fake, "GARBAGE, not a photo at all");
  EXPECT_TRUE(starts(text_of(fake), "decode " + fake.string() + ": ")) << text_of(fake);
  EXPECT_NE(text_of(fake), "decode " + fake.string() + ": " + unknown);

  // Cut in half: the header reads, the pixels do not.
  const auto whole = dir_ / "whole.jpg";
  testing::save_jpeg(whole, testing::noise_image({256, 256}));
  Bytes bytes = testing::read_bytes(whole);
  bytes.resize(bytes.size() / 2);
  const auto cut = dir_ / "cut.jpg";
  testing::write_bytes(cut, bytes);
  EXPECT_TRUE(starts(text_of(cut), "read " + cut.string() + ": ")) << text_of(cut);

  // Wider than a JPEG can be and not shrunk: the encoder refuses with the output path.
  const auto wide = dir_ / "wide.png";
  testing::save_with_vips(wide, testing::smooth_image({70000, 2}));
  EXPECT_TRUE(starts(text_of(wide, HIGH), "encode " + out_text + ": ")) << text_of(wide, HIGH);
}

TEST_F(CompressCapped, PhotographsFromDebianPackages) {
  struct Case {
    const char* path;
    QualityTier level;
  } cases[] = {
      {"/usr/share/backgrounds/mate/abstract/Elephants_5640x3172.jpg", STANDARD},
      {"/usr/share/wallpapers/Path/contents/images/2560x1600.jpg", HIGH},
      {"/usr/share/wallpapers/Kite/contents/images/2560x1600.jpg", STANDARD},
  };
  for (const auto& c : cases) {
    if (!std::filesystem::exists(c.path)) {
      // Records the failure and moves on, so one absent photo does not keep the others from being
      // checked.
      ADD_FAILURE() << c.path << " is missing: scripts/install-deps.sh installs it";
      continue;
    }
    CappedJpeg got;
    const auto info = compress_ok(c.path, c.level, &got);
    const auto& limits = level_limits(c.level);
    // Photographs of these sizes reach the cap within the retries or the last shrink, give or
    // take the few per cent that the last shrink may miss by.
    EXPECT_LE(got.bytes.size(), limits.cap * 11 / 10) << c.path;
    EXPECT_EQ(info.frame, 0xC0) << c.path;
    ASSERT_TRUE(info.app1.has_value()) << c.path << " carries camera EXIF";
    const int orientation = testing::exif_orientation(*info.app1);
    // 0 is accepted beside 1, but a value that would make a viewer turn the picture is not.
    EXPECT_TRUE(orientation == 1 || orientation == 0) << c.path;
    if (c.level == STANDARD) {
      // Rounding each side to the nearest pixel can push the product slightly over the budget:
      // 3349x2512 from the sizing table is 8412688 pixels, over a thousand above it. The margin of
      // 10000 allows for that.
      EXPECT_LE(got.size.pixels(), PIXEL_BUDGET + 10000) << c.path;
    }
  }
}

}  // namespace
}  // namespace snapvale
