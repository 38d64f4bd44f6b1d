// JPEG metadata carry-over: the EXIF segment of a JPEG source, its orientation reset to upright,
// and the built-in sRGB profile, placed straight after the start-of-image marker of a new JPEG.
// Plain byte handling: malformed input is left without the change, and nothing is read past the
// bytes given.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace snapvale {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

// The built-in ICC profile (ICC 4.4, display class, sRGB primaries and transfer curve under a D50
// connection space).
extern const std::array<uint8_t, 588> SRGB_PROFILE;

// The payload of the first EXIF APP1 segment ("Exif", 0, 0 to the segment's end) among the
// segments before the start of scan, when it lies wholly within `head`.
std::optional<ByteView> find_exif_app1(ByteView head);

// A copy of an EXIF payload with the Orientation entry of IFD0 set to 1.
Bytes reset_orientation(ByteView exif);

// The complete APP2 segments that embed an ICC profile. Empty for an empty profile, and for one
// too large to be numbered in one byte (more than 255 segments).
std::vector<Bytes> icc_app2_segments(ByteView profile);

// The segments that go right after a JPEG's start-of-image marker: an EXIF APP1 segment
// (orientation reset) unless `exif` is empty or too long for one segment, then the profile's APP2
// segments.
Bytes metadata_segments(ByteView exif, ByteView profile);

// The JPEG with the metadata segments above after its start-of-image marker. An empty `exif` or
// `profile` stands for none; a JPEG that does not begin with FF D8, or one given nothing to
// insert, comes back unchanged.
Bytes insert_metadata(ByteView jpeg, ByteView exif, ByteView profile);

}  // namespace snapvale
