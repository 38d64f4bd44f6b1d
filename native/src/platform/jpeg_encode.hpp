// The baseline JPEG encoder: 8-bit RGB in, a JFIF file of Y, Cb, Cr without chroma subsampling
// out, with the JPEG standard's example tables scaled by the quality, the standard Huffman tables
// and the accurate DCT. Every encoder parameter is set here; nothing is taken from the process
// environment.
//
// A large image is cut into horizontal strips of whole MCU rows that are entropy-coded on
// several threads at once and joined by restart markers, so the file decodes to the same pixels
// as a single-strip encode of the same image at the same quality.
#pragma once

#include <cstdint>
#include <span>

#include "platform/codecs.hpp"
#include "result.hpp"

namespace snapvale::platform {

struct JpegStripPlan {
  uint32_t strips = 1;  // entropy-coded segments, joined by RST0..RST7 in turn
  uint32_t mcu_rows_per_strip = 0;
  uint32_t restart_interval = 0;  // MCUs per strip, the DRI value; 0 for a single strip
};

// How an image of `size` is cut when asked for `max_strips` strips (0: as many as pay on this
// machine). Each strip but the last holds `mcu_rows_per_strip` MCU rows of 8 pixels. There are
// never more strips than MCU rows, and the restart interval never exceeds 65535 MCUs, so a very
// wide image may need more strips than asked for.
JpegStripPlan plan_jpeg_strips(Size size, uint32_t max_strips = 0);

// The encoded file: SOI, `after_soi` as it is (the caller's own segments), JFIF APP0, the
// quantisation tables, the frame, the Huffman tables, a DRI when the image is cut into strips,
// the scan, EOI. `rgb` holds width × height × 3 bytes, red first, rows from the top. Refuses a
// side of 0 or above 65535 and a quality outside 1 to 100. With `pending`, each strip waits for
// its rows to be decoded, and the encoding fails when the decoding does. With `sink`, the file's
// bytes are also given to it in order while the strips are coded (all of them when the encoding
// succeeds; what it was given is of no use when it fails).
Result<PixelBuffer> encode_jpeg_444(std::span<const uint8_t> rgb, Size size, int quality,
                                    uint32_t max_strips = 0,
                                    std::span<const uint8_t> after_soi = {},
                                    PendingRows* pending = nullptr, ByteSink* sink = nullptr);

}  // namespace snapvale::platform
