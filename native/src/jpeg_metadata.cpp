/*
 * Carries Exif data and a colour profile into a JPEG by working on its segments, without decoding
 * the image. find_exif_app1 finds the payload in one JPEG; insert_metadata puts such a payload and
 * a profile into a JPEG by way of metadata_segments, which resets the orientation and adds the
 * segment headers. The payload keeps its six-byte Exif magic throughout, and the offsets in
 * reset_orientation count from there.
 */
#include "jpeg_metadata.hpp"

#include <lcms2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace snapvale {

namespace {

constexpr uint8_t MARKER = 0xFF;
constexpr uint8_t SOI = 0xD8;
constexpr uint8_t APP1 = 0xE1;
constexpr uint8_t APP2 = 0xE2;
constexpr uint8_t SOS = 0xDA;
constexpr uint8_t EXIF_MAGIC[6] = {'E', 'x', 'i', 'f', 0, 0};
constexpr char ICC_MAGIC[12] = "ICC_PROFILE";  // with its zero byte
constexpr size_t ICC_CHUNK = 65519;            // 65535 - 2 (length) - 12 (magic) - 2 (numbering)
constexpr size_t MAX_EXIF_PAYLOAD = 65533;     // 65535 - 2 (length)
constexpr uint16_t ORIENTATION_TAG = 0x0112;

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

void put_be16(Bytes& out, size_t value) {
  out.push_back(static_cast<uint8_t>(value >> 8));
  out.push_back(static_cast<uint8_t>(value & 0xFF));
}

uint16_t tiff16(const uint8_t* p, bool little) {
  return little ? static_cast<uint16_t>(p[1] << 8 | p[0]) : be16(p);
}

uint32_t tiff32(const uint8_t* p, bool little) {
  if (little) {
    // The casts come first because a byte promotes to signed int, which a shift by 24 could
    // overflow.
    return static_cast<uint32_t>(p[3]) << 24 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[1]) << 8 | p[0];
  }
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

bool starts_with_soi(ByteView b) { return b.size() >= 2 && b[0] == MARKER && b[1] == SOI; }

// lcms2's built-in sRGB profile, with a fixed creation time so that the same photo always gives
// the same bytes (the service matches uploads by their digest).
std::array<uint8_t, 588> build_srgb_profile() {
  std::array<uint8_t, 588> out{};
  cmsHPROFILE profile = cmsCreate_sRGBProfile();
  cmsUInt32Number size = 0;
  // The first save only asks for the size; the second writes, and runs only when that size fits
  // the array exactly.
  bool ok = profile != nullptr && cmsSaveProfileToMem(profile, nullptr, &size) &&
            size == out.size() && cmsSaveProfileToMem(profile, out.data(), &size);
  if (profile != nullptr) cmsCloseProfile(profile);
  if (!ok) {
    std::fputs("the built-in sRGB profile could not be made\n", stderr);
    std::abort();
  }
  // Creation date and time (header bytes 24 to 35): 2025-01-01 00:00:00.
  constexpr uint8_t created[12] = {0x07, 0xE9, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0};
  std::memcpy(out.data() + 24, created, sizeof created);
  return out;
}

}  // namespace

const std::array<uint8_t, 588> SRGB_PROFILE = build_srgb_profile();

std::optional<ByteView> find_exif_app1(ByteView b) {
  const size_t n = b.size();
  if (n < 6 || !starts_with_soi(b)) return std::nullopt;
  size_t i = 2;
  // Each pass starts with i + 4 <= n, from the size check at first and then from the test at the
  // loop's end, so marker and length are readable.
  while (true) {
    if (b[i] != MARKER) return std::nullopt;
    const uint8_t marker = b[i + 1];
    if (marker == SOS) return std::nullopt;
    const size_t length = be16(&b[i + 2]);
    // The length counts its own two bytes; a smaller one would make the unsigned end - payload
    // wrap round.
    if (length < 2) return std::nullopt;
    const size_t end = i + 2 + length;
    if (end > n) return std::nullopt;
    const size_t payload = i + 4;
    if (marker == APP1 && end - payload >= sizeof EXIF_MAGIC &&
        std::equal(std::begin(EXIF_MAGIC), std::end(EXIF_MAGIC), b.begin() + payload)) {
      // A view into b, valid only as long as its buffer.
      return b.subspan(payload, end - payload);
    }
    i = end;
    if (i + 4 > n) return std::nullopt;
  }
}

Bytes reset_orientation(ByteView p) {
  Bytes out(p.begin(), p.end());
  const size_t n = p.size();
  if (n < 14) return out;
  bool little = false;
  if (p[6] == 'I' && p[7] == 'I') {
    little = true;
  } else if (!(p[6] == 'M' && p[7] == 'M')) {
    return out;
  }
  // Kept in 64 bits so that a huge offset cannot wrap past the check. With ifd0 = 8 the count is
  // at byte 14 and the entries start at 16.
  const uint64_t ifd0 = tiff32(&p[10], little);
  const uint64_t first_entry = ifd0 + 8;  // TIFF header at 6, then the 2-byte count
  if (first_entry > n) return out;
  const uint16_t count = tiff16(&p[ifd0 + 6], little);
  // The stored count may claim more than is there: n = 50 and first_entry = 16 leave room for (50
  // - 16) / 12 = 2 entries.
  const uint64_t fitting = (n - first_entry) / 12;
  const uint64_t entries = std::min<uint64_t>(count, fitting);
  for (uint64_t k = 0; k < entries; ++k) {
    const size_t entry = static_cast<size_t>(first_entry + 12 * k);
    if (tiff16(&p[entry], little) == ORIENTATION_TAG) {
      // The value lies 8 bytes into the entry. A 16-bit 1, the normal orientation, is 01 00 in
      // little-endian order and 00 01 in big-endian.
      out[entry + 8] = little ? 1 : 0;
      out[entry + 9] = little ? 0 : 1;
      break;
    }
  }
  return out;
}

std::vector<Bytes> icc_app2_segments(ByteView profile) {
  std::vector<Bytes> segments;
  const size_t m = profile.size();
  // Rounds up: 588 bytes give 1 segment, 65520 give 2. The total is stored in one byte, so a
  // profile needing more than 255 gives none, as an empty one does.
  const size_t count = (m + ICC_CHUNK - 1) / ICC_CHUNK;
  if (count == 0 || count > 255) return segments;
  segments.reserve(count);
  for (size_t k = 0; k < count; ++k) {
    const size_t begin = k * ICC_CHUNK;
    const size_t end = std::min(begin + ICC_CHUNK, m);
    Bytes seg;
    seg.reserve(4 + 14 + (end - begin));
    seg.push_back(MARKER);
    seg.push_back(APP2);
    // A full chunk gives 65519 + 16 = 65535, the most this field can hold.
    put_be16(seg, end - begin + 16);
    seg.insert(seg.end(), std::begin(ICC_MAGIC), std::end(ICC_MAGIC));
    seg.push_back(static_cast<uint8_t>(k + 1));
    seg.push_back(static_cast<uint8_t>(count));
    seg.insert(seg.end(), profile.begin() + begin, profile.begin() + end);
    segments.push_back(std::move(seg));
  }
  return segments;
}

Bytes metadata_segments(ByteView exif, ByteView profile) {
  // An Exif payload too long for one segment is left out whole; the profile still goes in.
  const bool with_exif = !exif.empty() && exif.size() <= MAX_EXIF_PAYLOAD;
  const std::vector<Bytes> icc = icc_app2_segments(profile);
  size_t total = with_exif ? 4 + exif.size() : 0;
  for (const Bytes& seg : icc) total += seg.size();
  Bytes out;
  out.reserve(total);
  if (with_exif) {
    out.push_back(MARKER);
    out.push_back(APP1);
    put_be16(out, exif.size() + 2);
    const Bytes upright = reset_orientation(exif);
    out.insert(out.end(), upright.begin(), upright.end());
  }
  for (const Bytes& seg : icc) out.insert(out.end(), seg.begin(), seg.end());
  return out;
}

// The new segments go directly behind SOI, ahead of all the JPEG already holds, and nothing is
// removed. Input without SOI comes back unchanged.
Bytes insert_metadata(ByteView jpeg, ByteView exif, ByteView profile) {
  if (!starts_with_soi(jpeg)) return Bytes(jpeg.begin(), jpeg.end());
  const Bytes segments = metadata_segments(exif, profile);
  Bytes out;
  out.reserve(jpeg.size() + segments.size());
  out.insert(out.end(), jpeg.begin(), jpeg.begin() + 2);
  out.insert(out.end(), segments.begin(), segments.end());
  out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
  return out;
}

}  // namespace snapvale
