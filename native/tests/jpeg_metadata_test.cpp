/*
 * Builds small JPEG files byte by byte and checks how Exif and ICC metadata is found, changed and
 * inserted. The helpers stack up: cat joins byte runs, segment frames a payload with marker and
 * length, and exif_payload lays out a TIFF directory whose byte positions value_offset can
 * predict. The tests then follow the metadata's path: locate the Exif payload, set its orientation
 * to 1, split a colour profile into APP2 segments, and put both behind the SOI. The last group
 * reads the built-in profile field by field and then runs it through Little CMS.
 */
#include "jpeg_metadata.hpp"

#include <gtest/gtest.h>
#include <lcms2.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace snapvale {
namespace {

// ---- byte fixtures ----

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes segment(uint8_t marker, const Bytes& payload) {
  // The length field counts its own two bytes but not the two marker bytes. A 65-byte payload
  // gives 67, written as 00 43. The field has 16 bits, so a payload may have at most 65533 bytes
  // here; a longer one would lose its high bits.
  const size_t length = payload.size() + 2;
  return cat({{0xFF, marker, uint8_t(length >> 8), uint8_t(length & 0xFF)}, payload});
}

const Bytes SOI = {0xFF, 0xD8};
const Bytes JFIF = segment(0xE0, cat({text("JFIF"), {0, 1, 1, 0, 0, 1, 0, 1, 0, 0}}));
// This also travels in an APP1 segment, so a search that looks only at the marker would take it
// for Exif. The explicit string length keeps the zero byte inside the text, where a plain C string
// would end.
const Bytes XMP =
    segment(0xE1, text(std::string("http://ns.adobe.com/xap/1.0/\0<x:xmpmeta/>", 42)));
const Bytes DQT = segment(0xDB, Bytes(65, 1));
const Bytes SOS = segment(0xDA, Bytes(10, 0));
// Two bytes of scan data, then the end-of-image marker FF D9.
const Bytes SCAN = {0x12, 0x34, 0xFF, 0xD9};

// One 12-byte directory entry in host numbers; exif_payload writes it in the chosen byte order.
struct Entry {
  uint16_t tag;
  uint16_t type;
  uint32_t count;
  uint32_t value;  // a SHORT value lies in the first two bytes of the field
};

void put16(Bytes& b, uint16_t v, bool little) {
  if (little) {
    b.push_back(uint8_t(v & 0xFF));
    b.push_back(uint8_t(v >> 8));
  } else {
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v & 0xFF));
  }
}

void put32(Bytes& b, uint32_t v, bool little) {
  if (little) {
    put16(b, uint16_t(v & 0xFFFF), true);
    put16(b, uint16_t(v >> 16), true);
  } else {
    put16(b, uint16_t(v >> 16), false);
    put16(b, uint16_t(v & 0xFFFF), false);
  }
}

// "Exif", 0, 0, a TIFF header in the given order and IFD0 at `ifd0` with the entries.
Bytes exif_payload(bool little, const std::vector<Entry>& entries, uint32_t ifd0 = 8,
                   uint16_t count_override = 0xFFFF) {
  // The six identifier bytes come before the TIFF header, while offsets inside TIFF count from the
  // header. That is why 6 is added to each TIFF offset in these tests.
  Bytes p = text(std::string("Exif\0\0", 6));
  p.push_back(little ? 'I' : 'M');
  p.push_back(little ? 'I' : 'M');
  put16(p, 42, little);
  put32(p, ifd0, little);
  // With ifd0 at 8 the payload already has 6 + 8 = 14 bytes and nothing changes. A larger offset
  // leaves a gap of zeros, while one below 8 would cut off the header just written.
  p.resize(6 + ifd0, 0);
  // 0xFFFF stands for "use the real number of entries", so a test can claim any other count, even
  // 0, without changing the entries that follow.
  put16(p, count_override != 0xFFFF ? count_override : uint16_t(entries.size()), little);
  for (const Entry& e : entries) {
    put16(p, e.tag, little);
    put16(p, e.type, little);
    put32(p, e.count, little);
    // A single SHORT fills the first two bytes of the four-byte field in either byte order.
    // Orientation 6 becomes 06 00 00 00 for II and 00 06 00 00 for MM; put32 would give 00 00 00
    // 06 for MM.
    if (e.type == 3 && e.count == 1) {
      put16(p, uint16_t(e.value), little);
      put16(p, 0, little);
    } else {
      put32(p, e.value, little);
    }
  }
  put32(p, 0, little);  // no next directory
  return p;
}

const Entry MAKE{0x010F, 2, 4, 0x1A};
const Entry ORIENT6{0x0112, 3, 1, 6};
const Entry XRES{0x011A, 5, 1, 0x30};

// Offsets in the payload of the value field's two bytes of the entry at `index` of IFD0 at 8.
size_t value_offset(size_t index) { return 6 + 8 + 2 + 12 * index + 8; }

// The payload with its IFD0 offset field rewritten.
Bytes with_ifd0(Bytes p, uint32_t offset) {
  const bool little = p[6] == 'I';
  Bytes field;
  put32(field, offset, little);
  // The field starts at 10: six identifier bytes, two for the byte order and two for the number
  // 42. It must be written in the payload's own order, which byte 6 tells.
  std::copy(field.begin(), field.end(), p.begin() + 10);
  return p;
}

// ---- find_exif_app1 ----

TEST(FindExifApp1, FindsTheFirstExifSegmentBeforeTheScan) {
  const Bytes exif = exif_payload(true, {ORIENT6});
  // The refused files mostly hold a good Exif segment behind the defect, so a search that skipped
  // ahead or resynchronised would find it and fail the case. The scan case does the same for a
  // search that does not stop at SOS.
  struct Case {
    const char* name;
    Bytes file;
    bool found;
  } cases[] = {
      {"APP0 then EXIF", cat({SOI, JFIF, segment(0xE1, exif), DQT, SOS, SCAN}), true},
      {"XMP APP1 before EXIF", cat({SOI, XMP, segment(0xE1, exif), SOS, SCAN}), true},
      {"EXIF straight after SOI", cat({SOI, segment(0xE1, exif)}), true},
      {"start of scan first", cat({SOI, SOS, segment(0xE1, exif)}), false},
      {"no EXIF at all", cat({SOI, JFIF, XMP, DQT, SOS, SCAN}), false},
      {"a non-FF byte where a marker belongs", cat({SOI, {0x00}, segment(0xE1, exif)}), false},
      {"a fill byte is not skipped", cat({SOI, {0xFF}, segment(0xE1, exif)}), false},
      {"a length below 2", cat({SOI, {0xFF, 0xE0, 0x00, 0x01}, segment(0xE1, exif)}), false},
      {"APP1 'Exif' without its two zero bytes", cat({SOI, segment(0xE1, text("Exif!!rest"))}),
       false},
      {"a PNG", cat({{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}, segment(0xE1, exif)}), false},
      {"shorter than six bytes", {0xFF, 0xD8, 0xFF, 0xE1, 0x00}, false},
  };
  for (const auto& c : cases) {
    auto got = find_exif_app1(c.file);
    // A fatal check, because the lines below dereference the result.
    ASSERT_EQ(got.has_value(), c.found) << c.name;
    if (!c.found) continue;
    // The result starts at "Exif" and leaves out the marker and the length field.
    EXPECT_EQ(Bytes(got->begin(), got->end()), exif) << c.name;
    // A view into the given bytes, not a copy.
    EXPECT_GE(got->data(), c.file.data()) << c.name;
    EXPECT_LE(got->data() + got->size(), c.file.data() + c.file.size()) << c.name;
  }
}

// Six identifier bytes with no TIFF header behind them still count as found; judging the rest is
// left to reset_orientation.
TEST(FindExifApp1, TheShortestExifPayloadCounts) {
  const Bytes file = cat({SOI, segment(0xE1, text(std::string("Exif\0\0", 6)))});
  auto got = find_exif_app1(file);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->size(), 6u);
}

TEST(FindExifApp1, ASegmentRunningPastTheBytesIsNotFound) {
  const Bytes exif = exif_payload(false, {MAKE, ORIENT6});
  const Bytes file = cat({SOI, JFIF, segment(0xE1, exif), SOS, SCAN});
  // The 4 is the marker and length of the APP1 segment. The sum is 2 + 18 + 4 + 44 = 68, so a
  // prefix of 67 bytes must find nothing and one of 68 must succeed, although no scan follows yet.
  const size_t exif_end = SOI.size() + JFIF.size() + 4 + exif.size();
  // Every prefix is read on a buffer of exactly its length, so an over-read shows under ASan.
  for (size_t n = 0; n <= file.size(); ++n) {
    std::vector<uint8_t> prefix(file.begin(), file.begin() + n);
    EXPECT_EQ(find_exif_app1(prefix).has_value(), n >= exif_end) << "prefix " << n;
  }
}

// ---- reset_orientation ----

TEST(ResetOrientation, SetsTheOrientationOfIfd0ToOne) {
  // Each case lists the bytes that may differ, so an empty list demands an untouched payload. With
  // one entry the TIFF part has 26 bytes: an IFD0 offset of 25 leaves one byte for the two-byte
  // count, while 24 just fits and reads a count of 0 from the closing zeros. A claimed count of 40
  // must not stop the one real entry from being handled.
  struct Case {
    const char* name;
    Bytes payload;
    std::vector<std::pair<size_t, uint8_t>> changed;  // offset, new byte
  } cases[] = {
      {"II, orientation 6", exif_payload(true, {ORIENT6}), {{value_offset(0), 1}}},
      {"MM, orientation 6", exif_payload(false, {ORIENT6}), {{value_offset(0) + 1, 1}}},
      {"II, orientation third", exif_payload(true, {MAKE, XRES, ORIENT6}), {{value_offset(2), 1}}},
      {"MM, orientation 8 second",
       exif_payload(false, {MAKE, {0x0112, 3, 1, 8}}),
       {{value_offset(1) + 1, 1}}},
      {"MM, a value in both bytes",
       exif_payload(false, {{0x0112, 3, 1, 0x0306}}),
       {{value_offset(0), 0}, {value_offset(0) + 1, 1}}},
      {"no Orientation entry", exif_payload(true, {MAKE, XRES}), {}},
      {"IFD0 offset far beyond the payload",
       with_ifd0(exif_payload(true, {ORIENT6}), 0xFFFFFFF0),
       {}},
      {"IFD0 offset just beyond the payload", with_ifd0(exif_payload(false, {ORIENT6}), 25), {}},
      {"IFD0 count at the very end", with_ifd0(exif_payload(false, {ORIENT6}), 24), {}},
      {"entry count 0", exif_payload(true, {ORIENT6}, 8, 0), {}},
      {"count larger than the entries that fit",
       exif_payload(true, {ORIENT6}, 8, 40),
       {{value_offset(0), 1}}},
  };
  for (const auto& c : cases) {
    // Starting from a copy of the input also catches stray writes outside the listed offsets.
    Bytes expected = c.payload;
    for (auto [offset, byte] : c.changed) expected[offset] = byte;
    EXPECT_EQ(reset_orientation(c.payload), expected) << c.name;
  }
}

TEST(ResetOrientation, MalformedHeadersLeaveThePayloadUnchanged) {
  Bytes bad_order = exif_payload(true, {ORIENT6});
  bad_order[6] = 'X';
  bad_order[7] = 'X';
  Bytes mixed_order = exif_payload(true, {ORIENT6});
  mixed_order[7] = 'M';
  // Ten bytes: the identifier, "II" and 42 as "*" and a zero. The payload ends just before the
  // IFD0 offset field.
  const Bytes short_payload = text(std::string("Exif\0\0II*\0", 10));
  for (const Bytes& p : {bad_order, mixed_order, short_payload}) {
    EXPECT_EQ(reset_orientation(p), p);
  }
}

TEST(ResetOrientation, AnEntryThatDoesNotFitWhollyIsNotTouched) {
  const Bytes full = exif_payload(false, {MAKE, ORIENT6});
  // Cut inside the second entry: only the first fits, so nothing changes; no prefix may be read
  // past its end.
  for (size_t n = 0; n <= full.size(); ++n) {
    Bytes prefix(full.begin(), full.begin() + n);
    Bytes got = reset_orientation(prefix);
    Bytes expected = prefix;
    // The second entry ends at byte 40. Its value byte lies at 37, so prefixes of 38 and 39 bytes
    // contain that byte but must still stay unchanged. The four bytes of the next-directory field
    // are not needed.
    if (n >= 6 + 8 + 2 + 24) expected[value_offset(1) + 1] = 1;
    EXPECT_EQ(got, expected) << "prefix " << n;
  }
}

// ---- icc_app2_segments ----

Bytes icc_header(uint8_t seq, uint8_t count, size_t chunk) {
  // The 16 extra bytes are two for the length field, twelve for the identifier with its zero, and
  // one each for sequence number and count.
  const size_t length = chunk + 16;
  return cat({{0xFF, 0xE2, uint8_t(length >> 8), uint8_t(length & 0xFF)},
              text(std::string("ICC_PROFILE\0", 12)),
              {seq, count}});
}

TEST(IccApp2Segments, BuiltInProfileIsOneSegment) {
  auto segments = icc_app2_segments(SRGB_PROFILE);
  ASSERT_EQ(segments.size(), 1u);
  // The profile has 588 bytes, and 588 + 16 = 604 is 02 5C.
  EXPECT_EQ(segments[0], cat({{0xFF, 0xE2, 0x02, 0x5C},
                              text(std::string("ICC_PROFILE\0", 12)),
                              {1, 1},
                              Bytes(SRGB_PROFILE.begin(), SRGB_PROFILE.end())}));
}

TEST(IccApp2Segments, ChunksOf65519Bytes) {
  Bytes profile(65520);
  // The varying pattern makes a shifted or repeated chunk visible, which a constant fill would
  // hide.
  for (size_t i = 0; i < profile.size(); ++i) profile[i] = uint8_t(i * 7);
  auto segments = icc_app2_segments(profile);
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_EQ(segments[0],
            cat({icc_header(1, 2, 65519), Bytes(profile.begin(), profile.begin() + 65519)}));
  EXPECT_EQ(segments[0][2], 0xFF);  // length 65535
  EXPECT_EQ(segments[0][3], 0xFF);
  // Sequence numbers start at 1, and the last segment carries only what is left, here one byte
  // with a length field of 17.
  EXPECT_EQ(segments[1], cat({icc_header(2, 2, 1), {profile.back()}}));

  EXPECT_EQ(icc_app2_segments(Bytes(65519, 3)).size(), 1u);
  EXPECT_TRUE(icc_app2_segments(Bytes()).empty());
}

// Sequence number and count are single bytes, so 255 segments of 65519 bytes, 16707345 bytes in
// all, are the limit. One byte more must give no segments at all, not a truncated profile.
TEST(IccApp2Segments, AProfileNeedingMoreThan255SegmentsIsNotEmbedded) {
  EXPECT_EQ(icc_app2_segments(Bytes(255 * 65519, 0)).size(), 255u);
  EXPECT_TRUE(icc_app2_segments(Bytes(255 * 65519 + 1, 0)).empty());
}

// ---- insert_metadata ----

TEST(InsertMetadata, ExifThenProfileAheadOfTheEncodersSegments) {
  const Bytes encoded = cat({SOI, JFIF, DQT, SOS, SCAN});
  const Bytes exif = exif_payload(false, {MAKE, ORIENT6});
  // The given Exif says orientation 6, but the inserted copy must say 1: insert_metadata applies
  // the reset itself and the caller passes the payload as it was found.
  Bytes upright = exif;
  upright[value_offset(1) + 1] = 1;
  const Bytes profile(100, 9);
  const Bytes icc = icc_app2_segments(profile)[0];
  // The encoder's output without its SOI. It must follow the inserted segments byte for byte, and
  // it also serves as input that does not start with FF D8, which has to come back unchanged.
  const Bytes rest(encoded.begin() + 2, encoded.end());

  struct Case {
    const char* name;
    Bytes jpeg;
    Bytes exif;
    Bytes profile;
    Bytes expected;
  } cases[] = {
      {"both", encoded, exif, profile, cat({SOI, segment(0xE1, upright), icc, rest})},
      {"profile only", encoded, {}, profile, cat({SOI, icc, rest})},
      {"EXIF only", encoded, exif, {}, cat({SOI, segment(0xE1, upright), rest})},
      {"nothing to insert", encoded, {}, {}, encoded},
      {"data without FF D8", rest, exif, profile, rest},
      {"a single byte", {0xFF}, exif, profile, {0xFF}},
      {"empty data", {}, exif, profile, {}},
      {"just the SOI", SOI, {}, profile, cat({SOI, icc})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(insert_metadata(c.jpeg, c.exif, c.profile), c.expected) << c.name;
  }
}

TEST(InsertMetadata, ExifPayloadLengthLimit) {
  const Bytes encoded = cat({SOI, JFIF, SOS, SCAN});
  Bytes largest = exif_payload(true, {ORIENT6});
  // 65533 bytes plus the two of the length field make 65535, the largest value the field can hold.
  // The padding goes behind the directory, so the orientation entry stays readable.
  largest.resize(65533, 0xAB);
  Bytes out = insert_metadata(encoded, largest, {});
  ASSERT_EQ(out.size(), encoded.size() + 4 + 65533);
  EXPECT_EQ(Bytes(out.begin() + 2, out.begin() + 6), (Bytes{0xFF, 0xE1, 0xFF, 0xFF}));

  // One byte more cannot be carried; the profile still is.
  Bytes too_large = largest;
  too_large.push_back(0);
  const Bytes profile(10, 1);
  // An oversized Exif payload is dropped without failing the call.
  EXPECT_EQ(insert_metadata(encoded, too_large, profile),
            cat({SOI, icc_app2_segments(profile)[0], Bytes(encoded.begin() + 2, encoded.end())}));
}

// ---- SRGB_PROFILE ----

uint32_t be32(size_t at) {
  const auto& p = SRGB_PROFILE;
  // Each of the upper bytes is widened before its shift; as a plain int, a byte of 0x80 or more
  // would not fit after a shift by 24.
  return uint32_t(p[at]) << 24 | uint32_t(p[at + 1]) << 16 | uint32_t(p[at + 2]) << 8 | p[at + 3];
}
uint16_t be16(size_t at) { return uint16_t(SRGB_PROFILE[at] << 8 | SRGB_PROFILE[at + 1]); }
std::string sig(size_t at) {
  return std::string(SRGB_PROFILE.begin() + at, SRGB_PROFILE.begin() + at + 4);
}
// Signed 16.16 fixed point: 0x00010000 is 1.0 and 0xFFFF0000 is -1.0. The cast to a signed type
// matters for the negative entries of the adaptation matrix.
double s15(size_t at) { return int32_t(be32(at)) / 65536.0; }

std::u16string utf16be(size_t at, size_t bytes) {
  std::u16string out;
  for (size_t i = 0; i < bytes; i += 2) out.push_back(char16_t(be16(at + i)));
  return out;
}

TEST(SrgbProfile, HeaderFields) {
  EXPECT_EQ(be32(0), 588u);
  EXPECT_EQ(sig(4), "lcms");
  EXPECT_EQ(be32(8), 0x04400000u);  // 4.4.0
  EXPECT_EQ(sig(12), "mntr");
  EXPECT_EQ(sig(16), "RGB ");
  EXPECT_EQ(sig(20), "XYZ ");
  // The creation date is checked only for plausible ranges, so a profile generated on another day
  // still passes.
  const uint16_t year = be16(24), month = be16(26), day = be16(28);
  EXPECT_GE(year, 2000);
  EXPECT_TRUE(month >= 1 && month <= 12 && day >= 1 && day <= 31);
  EXPECT_EQ(sig(36), "acsp");
  EXPECT_EQ(sig(40), "APPL");
  EXPECT_EQ(be32(44), 0u);  // flags
  EXPECT_EQ(be32(48), 0u);  // device manufacturer
  EXPECT_EQ(be32(52), 0u);  // model
  EXPECT_EQ(be32(56), 0u);  // attributes
  EXPECT_EQ(be32(60), 0u);
  EXPECT_EQ(be32(64), 0u);  // perceptual
  EXPECT_NEAR(s15(68), 0.9642, 1e-4);
  EXPECT_NEAR(s15(72), 1.0, 1e-4);
  EXPECT_NEAR(s15(76), 0.8249, 1e-4);
  EXPECT_EQ(sig(80), "lcms");
  for (size_t i = 84; i < 100; ++i) EXPECT_EQ(SRGB_PROFILE[i], 0) << "profile ID byte " << i;
  for (size_t i = 100; i < 128; ++i) EXPECT_EQ(SRGB_PROFILE[i], 0) << "reserved byte " << i;
}

TEST(SrgbProfile, TagTableInOrder) {
  // Data blocks start at multiples of four: "desc" ends at 264 + 54 = 318 and the next tag starts
  // at 320. The three curves share one block at 520, and the last tag ends at 552 + 36 = 588, the
  // size in the header.
  struct Tag {
    const char* sig;
    uint32_t offset;
    uint32_t size;
  } tags[] = {{"desc", 264, 54}, {"cprt", 320, 76}, {"wtpt", 396, 20}, {"chad", 416, 44},
              {"rXYZ", 460, 20}, {"bXYZ", 480, 20}, {"gXYZ", 500, 20}, {"rTRC", 520, 32},
              {"gTRC", 520, 32}, {"bTRC", 520, 32}, {"chrm", 552, 36}};
  ASSERT_EQ(be32(128), 11u);
  for (size_t i = 0; i < 11; ++i) {
    // The table starts with its count at 128, followed by entries of 12 bytes. Eleven of them end
    // at 132 + 132 = 264, where the first tag's data begins.
    const size_t at = 132 + 12 * i;
    EXPECT_EQ(sig(at), tags[i].sig) << i;
    EXPECT_EQ(be32(at + 4), tags[i].offset) << tags[i].sig;
    EXPECT_EQ(be32(at + 8), tags[i].size) << tags[i].sig;
  }
}

TEST(SrgbProfile, TagContents) {
  // Multi-localised texts with one English (US) record.
  auto check_mluc = [](size_t at, size_t size, const std::u16string& expected) {
    EXPECT_EQ(sig(at), "mluc");
    EXPECT_EQ(be32(at + 8), 1u);
    EXPECT_EQ(be32(at + 12), 12u);
    EXPECT_EQ(sig(at + 16), "enUS");
    EXPECT_EQ(be32(at + 20), expected.size() * 2);
    EXPECT_EQ(be32(at + 24), 28u);
    EXPECT_EQ(utf16be(at + 28, expected.size() * 2), expected);
    // The text follows a 16-byte head and one 12-byte record. "sRGB built-in" has 13 UTF-16 units,
    // so 28 + 26 = 54, the size in the tag table.
    EXPECT_EQ(28 + expected.size() * 2, size);
  };
  check_mluc(264, 54, u"sRGB built-in");
  check_mluc(320, 76, u"No copyright, use freely");

  auto check_xyz = [](size_t at, double x, double y, double z) {
    EXPECT_EQ(sig(at), "XYZ ");
    EXPECT_NEAR(s15(at + 8), x, 2e-4) << at;
    EXPECT_NEAR(s15(at + 12), y, 2e-4) << at;
    EXPECT_NEAR(s15(at + 16), z, 2e-4) << at;
  };
  check_xyz(396, 0.9642, 1.0, 0.8249);
  // The sRGB primaries under D65, adapted to D50 by the Bradford matrix below.
  check_xyz(460, 0.4361, 0.2225, 0.0139);
  check_xyz(480, 0.1431, 0.0606, 0.7141);
  check_xyz(500, 0.3851, 0.7169, 0.0971);

  const double bradford[9] = {1.0479,  0.0229,  -0.0502, 0.0296, 0.9904,
                              -0.0171, -0.0092, 0.0151,  0.7519};
  // Sources differ slightly on the D65 white point, hence the wider tolerance.
  EXPECT_EQ(sig(416), "sf32");
  for (size_t i = 0; i < 9; ++i) EXPECT_NEAR(s15(424 + 4 * i), bradford[i], 5e-4) << i;

  EXPECT_EQ(sig(520), "para");
  EXPECT_EQ(be16(528), 3);  // function type 3
  // In the order g, a, b, c, d: from d upwards the curve is (a*x + b)^g, below it c*x. At x =
  // 0.04045 both branches give about 0.0031, so they meet there.
  const double curve[5] = {2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045};
  for (size_t i = 0; i < 5; ++i) EXPECT_NEAR(s15(532 + 4 * i), curve[i], 1e-4) << i;

  EXPECT_EQ(sig(552), "chrm");
  EXPECT_EQ(be16(560), 3);
  EXPECT_EQ(be16(562), 0);
  const double xy[6] = {0.64, 0.33, 0.30, 0.60, 0.15, 0.06};
  // Red, green, blue as x and y pairs, unlike the tag table, where blue comes before green. These
  // numbers are unsigned 16.16, hence be32 and not s15.
  for (size_t i = 0; i < 6; ++i) EXPECT_NEAR(be32(564 + 4 * i) / 65536.0, xy[i], 1e-4) << i;
}

TEST(SrgbProfile, ColourManagementReadsItAsSrgb) {
  cmsHPROFILE ours = cmsOpenProfileFromMem(SRGB_PROFILE.data(), SRGB_PROFILE.size());
  ASSERT_NE(ours, nullptr);
  cmsHPROFILE reference = cmsCreate_sRGBProfile();
  cmsHTRANSFORM t =
      cmsCreateTransform(ours, TYPE_RGB_8, reference, TYPE_RGB_8, INTENT_RELATIVE_COLORIMETRIC, 0);
  ASSERT_NE(t, nullptr);
  const uint8_t in[] = {0, 0, 0, 255, 255, 255, 200, 30, 90, 12, 180, 250};
  uint8_t out[sizeof in];
  // The count is in pixels, not bytes: 4 pixels of 3 bytes fill the 12-byte arrays.
  cmsDoTransform(t, in, out, 4);
  // Both ends of the transform should mean the same colours, so the values come back unchanged
  // except for a rounding step of 1.
  for (size_t i = 0; i < sizeof in; ++i) EXPECT_NEAR(out[i], in[i], 1) << i;
  cmsDeleteTransform(t);
  cmsCloseProfile(reference);
  cmsCloseProfile(ours);
}

}  // namespace
}  // namespace snapvale
