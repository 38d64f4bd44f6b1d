// The JPEG metadata functions on arbitrary bytes. The input is cut in two at a point that its
// first two bytes choose: the first part serves as an EXIF payload and as a profile, the second
// as the head of a source and as an encoded JPEG. Nothing is read past the bytes given; a found
// payload is a whole EXIF APP1 segment inside them; the orientation reset follows its rules step
// by step; the APP2 segments carry the profile whole; and a rebuilt JPEG is the old one with
// exactly the new segments after its start-of-image marker.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "jpeg_metadata.hpp"

namespace {

using snapvale::Bytes;
using snapvale::ByteView;

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "jpeg metadata: %s\n", what);
  std::abort();
}

// Copies, so that the sanitizer sees every read past the end of exactly these bytes.
Bytes own(ByteView bytes) { return Bytes(bytes.begin(), bytes.end()); }

void check_found(const Bytes& head) {
  auto found = snapvale::find_exif_app1(head);
  if (!found) return;
  const uint8_t* begin = head.data();
  const uint8_t* end = head.data() + head.size();
  if (found->data() < begin + 6 || found->data() + found->size() > end) {
    fault("payload outside the bytes given");
  }
  if (found->size() < 6 || std::memcmp(found->data(), "Exif\0\0", 6) != 0) {
    fault("payload does not begin with Exif 0 0");
  }
  const uint8_t* segment = found->data() - 4;
  const size_t length = size_t{segment[2]} << 8 | segment[3];
  if (segment[0] != 0xFF || segment[1] != 0xE1 || length != found->size() + 2) {
    fault("payload is not the whole of an APP1 segment");
  }
}

// The orientation reset as the rules lay it down, step by step.
Bytes reference_reset(const Bytes& p) {
  Bytes out = p;
  const uint64_t n = p.size();
  if (n < 14) return out;
  const bool little = p[6] == 'I' && p[7] == 'I';
  if (!little && !(p[6] == 'M' && p[7] == 'M')) return out;
  auto u16 = [&](uint64_t at) {
    return little ? uint32_t(p[at]) | uint32_t(p[at + 1]) << 8
                  : uint32_t(p[at]) << 8 | uint32_t(p[at + 1]);
  };
  const uint64_t o = little ? uint64_t(u16(10)) | uint64_t(u16(12)) << 16
                            : uint64_t(u16(10)) << 16 | uint64_t(u16(12));
  if (o + 8 > n) return out;
  const uint64_t count = std::min<uint64_t>(u16(o + 6), (n - o - 8) / 12);
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t entry = o + 8 + 12 * i;
    if (u16(entry) == 0x0112) {
      out[entry + 8] = little ? 1 : 0;
      out[entry + 9] = little ? 0 : 1;
      break;
    }
  }
  return out;
}

void check_reset(const Bytes& exif) {
  if (snapvale::reset_orientation(exif) != reference_reset(exif)) {
    fault("the orientation reset differs from its rules");
  }
}

void check_segments(const Bytes& profile) {
  auto segments = snapvale::icc_app2_segments(profile);
  if (profile.empty()) {
    if (!segments.empty()) fault("segments for an empty profile");
    return;
  }
  Bytes joined;
  for (size_t k = 0; k < segments.size(); ++k) {
    const Bytes& s = segments[k];
    if (s.size() < 18 || s[0] != 0xFF || s[1] != 0xE2) fault("not an APP2 segment");
    if ((size_t{s[2]} << 8 | s[3]) != s.size() - 2) fault("APP2 length does not fit");
    if (std::memcmp(s.data() + 4, "ICC_PROFILE\0", 12) != 0) fault("no ICC_PROFILE mark");
    if (s[16] != k + 1 || s[17] != segments.size()) fault("sequence numbers out of order");
    joined.insert(joined.end(), s.begin() + 18, s.end());
  }
  if (joined != profile) fault("the segments do not carry the profile whole");
}

void check_insert(const Bytes& jpeg, const Bytes& exif, const Bytes& profile) {
  Bytes rebuilt = snapvale::insert_metadata(jpeg, exif, profile);
  const bool is_jpeg = jpeg.size() >= 2 && jpeg[0] == 0xFF && jpeg[1] == 0xD8;
  const bool with_exif = !exif.empty() && exif.size() <= 65533;
  Bytes inserted;
  if (is_jpeg && with_exif) {
    inserted = {0xFF, 0xE1, uint8_t((exif.size() + 2) >> 8), uint8_t((exif.size() + 2) & 0xFF)};
    Bytes reset = snapvale::reset_orientation(exif);
    inserted.insert(inserted.end(), reset.begin(), reset.end());
  }
  if (is_jpeg) {
    for (const Bytes& s : snapvale::icc_app2_segments(profile)) {
      inserted.insert(inserted.end(), s.begin(), s.end());
    }
  }
  if (inserted.empty()) {
    if (rebuilt != jpeg) fault("JPEG changed with nothing to insert");
    return;
  }
  Bytes expected(jpeg.begin(), jpeg.begin() + 2);
  expected.insert(expected.end(), inserted.begin(), inserted.end());
  expected.insert(expected.end(), jpeg.begin() + 2, jpeg.end());
  if (rebuilt != expected) fault("rebuilt JPEG is not the old one with the new segments");
  if (with_exif && exif.size() >= 6 && std::memcmp(exif.data(), "Exif\0\0", 6) == 0) {
    auto found = snapvale::find_exif_app1(rebuilt);
    if (!found || own(*found) != snapvale::reset_orientation(exif)) {
      fault("the inserted EXIF segment is not found again");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t cut = (size_t{data[0]} | size_t{data[1]} << 8) % (size - 1);
  const Bytes first(data + 2, data + 2 + cut);
  const Bytes second(data + 2 + cut, data + size);
  const Bytes whole(data + 2, data + size);

  check_found(whole);
  check_found(second);
  if (auto found = snapvale::find_exif_app1(whole)) check_reset(own(*found));
  check_reset(first);
  check_segments(first);
  check_insert(second, first, {});
  check_insert(second, {}, first);
  check_insert(whole, first, Bytes(snapvale::SRGB_PROFILE.begin(), snapvale::SRGB_PROFILE.end()));
  if (auto found = snapvale::find_exif_app1(whole)) {
    check_insert(second, own(*found),
                 Bytes(snapvale::SRGB_PROFILE.begin(), snapvale::SRGB_PROFILE.end()));
  }
  // A profile long enough for more than one segment.
  if (!first.empty() && data[0] % 16 == 0) {
    Bytes long_profile;
    while (long_profile.size() <= 65519)
      long_profile.insert(long_profile.end(), first.begin(), first.end());
    check_segments(long_profile);
  }
  return 0;
}
