// The baseline encoder on libjpeg-turbo's libjpeg interface. TurboJPEG's own interface is not
// used: it reads TJ_* environment variables that silently turn the file progressive,
// arithmetic-coded or optimised.
#include "platform/jpeg_encode.hpp"

// clang-format off
#include <cstddef>  // jpeglib.h needs size_t and FILE declared first
#include <cstdio>
#include <jpeglib.h>
#include <jerror.h>
// clang-format on

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace snapvale::platform {

namespace {

constexpr uint32_t MCU = 8;  // 4:4:4: one 8x8 block per component per MCU
constexpr uint32_t MAX_SIDE = 65535;
constexpr uint32_t MAX_RESTART_INTERVAL = 65535;
// Below this many pixels per strip the threads cost more than they save.
constexpr uint64_t MIN_STRIP_PIXELS = 512 * 1024;
// More strips than threads even out strips that take longer to code than others.
constexpr uint32_t STRIPS_PER_THREAD = 2;
constexpr size_t MIN_OUTPUT_BLOCK = size_t{1} << 20;

uint32_t machine_threads() { return std::max(1u, std::thread::hardware_concurrency()); }

// Threads kept for the strips of every encoding: starting a thread for each strip of each photo
// took about as long as coding the strip. They are started on first use, wait for work, and end
// with the process; they touch nothing but the pool and the work they are given.
class StripThreads {
 public:
  static StripThreads& shared() {
    static StripThreads* threads = new StripThreads;  // never destroyed: its threads never end
    return *threads;
  }

  // Runs `work` on the calling thread and on up to `helpers` kept threads at once, and returns
  // once every call of it has returned. `work` takes its share of a common task list and returns
  // when none is left, so a helper that has not started by the time the calling thread's call
  // has returned is not needed, and is not waited for.
  void run(uint32_t helpers, const std::function<void()>& work) {
    Batch batch{&work, 0};
    {
      std::lock_guard lock(mutex_);
      while (started_ < helpers && start_one()) {
      }
      helpers = std::min(helpers, started_);
      for (uint32_t i = 0; i < helpers; ++i) queue_.push_back(&batch);
      batch.pending = helpers;
    }
    wake_.notify_all();
    work();
    std::unique_lock lock(mutex_);
    for (auto it = queue_.begin(); it != queue_.end();) {
      if (*it == &batch) {
        it = queue_.erase(it);
        --batch.pending;
      } else {
        ++it;
      }
    }
    done_.wait(lock, [&] { return batch.pending == 0; });
  }

 private:
  struct Batch {
    const std::function<void()>* work;
    uint32_t pending;  // helpers given the batch that have not yet finished it
  };

  // Called with the mutex held; false when no thread could be started.
  bool start_one() {
    try {
      std::thread([this] { serve(); }).detach();
    } catch (const std::system_error&) {
      return false;
    }
    ++started_;
    return true;
  }

  void serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return !queue_.empty(); });
      Batch* batch = queue_.front();
      queue_.pop_front();
      lock.unlock();
      (*batch->work)();
      lock.lock();
      if (--batch->pending == 0) done_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::deque<Batch*> queue_;
  uint32_t started_ = 0;
};

// ---- one strip through libjpeg ----

struct ErrorManager {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

void on_error(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}

// Warnings would go to stderr; the application writes no log.
void ignore_message(j_common_ptr) {}

struct Strip;

struct Destination {
  jpeg_destination_mgr pub;
  Strip* strip;
};

struct Strip {
  const uint8_t* rgb = nullptr;  // first row of the strip
  uint32_t top = 0;              // its number in the image
  uint32_t width = 0;
  uint32_t rows = 0;
  int quality = 0;
  uint32_t restart_interval = 0;
  // The strip's file, malloc'ed.
  unsigned char* data = nullptr;
  size_t capacity = 0;
  size_t size = 0;
  char error[JMSG_LENGTH_MAX] = {};
  // Kept out of `encode_strip`'s frame: locals changed between setjmp and longjmp are lost.
  jpeg_compress_struct cinfo{};
  ErrorManager err{};
  Destination dest{};

  Strip() = default;
  Strip(const Strip&) = delete;
  Strip& operator=(const Strip&) = delete;
  ~Strip() { std::free(data); }
};

// The output grows by realloc, which moves a block above the mmap threshold by remapping it
// rather than copying, and touches no more memory than the file needs.
void start_output(j_compress_ptr cinfo) {
  auto* dest = reinterpret_cast<Destination*>(cinfo->dest);
  Strip* s = dest->strip;
  // About two bits a pixel to start with, which most strips of a photo fit in, and never less
  // than a block that malloc maps by itself: small blocks would be carved from the threads'
  // heaps and leave them fragmented and resident.
  s->capacity = std::max<size_t>(size_t(s->width) * s->rows / 4, MIN_OUTPUT_BLOCK);
  s->data = static_cast<unsigned char*>(std::malloc(s->capacity));
  if (s->data == nullptr) ERREXIT(cinfo, JERR_OUT_OF_MEMORY);
  dest->pub.next_output_byte = s->data;
  dest->pub.free_in_buffer = s->capacity;
}

boolean grow_output(j_compress_ptr cinfo) {
  auto* dest = reinterpret_cast<Destination*>(cinfo->dest);
  Strip* s = dest->strip;
  const size_t used = s->capacity;  // libjpeg asks for more only when the buffer is full
  const size_t bigger = used + used / 2 + 4096;
  auto* data = static_cast<unsigned char*>(std::realloc(s->data, bigger));
  if (data == nullptr) ERREXIT(cinfo, JERR_OUT_OF_MEMORY);
  s->data = data;
  s->capacity = bigger;
  dest->pub.next_output_byte = data + used;
  dest->pub.free_in_buffer = bigger - used;
  return TRUE;
}

void end_output(j_compress_ptr cinfo) {
  auto* dest = reinterpret_cast<Destination*>(cinfo->dest);
  dest->strip->size = dest->strip->capacity - dest->pub.free_in_buffer;
}

// Encodes one strip as a complete JPEG of its own rows; false with `error` set on failure.
bool encode_strip(Strip* s) {
  jpeg_compress_struct* cinfo = &s->cinfo;
  cinfo->err = jpeg_std_error(&s->err.pub);
  s->err.pub.error_exit = on_error;
  s->err.pub.output_message = ignore_message;
  if (setjmp(s->err.jump) != 0) {
    std::memcpy(s->error, s->err.message, sizeof s->error);
    jpeg_destroy_compress(cinfo);
    return false;
  }
  jpeg_create_compress(cinfo);
  s->dest.strip = s;
  s->dest.pub.init_destination = start_output;
  s->dest.pub.empty_output_buffer = grow_output;
  s->dest.pub.term_destination = end_output;
  cinfo->dest = &s->dest.pub;
  cinfo->image_width = s->width;
  cinfo->image_height = s->rows;
  cinfo->input_components = 3;
  cinfo->in_color_space = JCS_RGB;
  jpeg_set_defaults(cinfo);
  // Every choice that shapes the file is made here rather than left to the defaults.
  jpeg_set_colorspace(cinfo, JCS_YCbCr);
  jpeg_set_quality(cinfo, s->quality, TRUE);
  for (int c = 0; c < cinfo->num_components; ++c) {
    cinfo->comp_info[c].h_samp_factor = 1;
    cinfo->comp_info[c].v_samp_factor = 1;
  }
  cinfo->dct_method = JDCT_ISLOW;
  cinfo->optimize_coding = FALSE;
  cinfo->arith_code = FALSE;
  cinfo->smoothing_factor = 0;
  cinfo->restart_in_rows = 0;
  cinfo->restart_interval = s->restart_interval;
  cinfo->write_JFIF_header = TRUE;
  cinfo->write_Adobe_marker = FALSE;
  cinfo->scan_info = nullptr;
  cinfo->num_scans = 0;
  jpeg_start_compress(cinfo, TRUE);
  const size_t stride = size_t(s->width) * 3;
  JSAMPROW rows[16];
  while (cinfo->next_scanline < cinfo->image_height) {
    const JDIMENSION first = cinfo->next_scanline;
    const JDIMENSION count = std::min<JDIMENSION>(16, cinfo->image_height - first);
    for (JDIMENSION i = 0; i < count; ++i) {
      // libjpeg only reads the rows it is given.
      rows[i] = const_cast<JSAMPROW>(s->rgb + (first + i) * stride);
    }
    jpeg_write_scanlines(cinfo, rows, count);
  }
  jpeg_finish_compress(cinfo);
  jpeg_destroy_compress(cinfo);
  return true;
}

// ---- joining the strips ----

// Where a strip's file holds the frame's height and where its entropy-coded data begins.
struct StripLayout {
  size_t height_at = 0;  // offset of the SOF's 16-bit number of lines
  size_t data_at = 0;    // first byte after the SOS header
};

bool read_layout(const unsigned char* p, size_t n, StripLayout& layout) {
  if (n < 4 || p[0] != 0xFF || p[1] != 0xD8 || p[n - 2] != 0xFF || p[n - 1] != 0xD9) return false;
  size_t i = 2;
  while (i + 4 <= n) {
    if (p[i] != 0xFF) return false;
    const uint8_t marker = p[i + 1];
    const size_t length = size_t(p[i + 2]) << 8 | p[i + 3];
    if (length < 2 || i + 2 + length > n - 2) return false;
    if (marker == 0xC0) {
      if (length < 8) return false;
      layout.height_at = i + 5;
    }
    if (marker == 0xDA) {
      layout.data_at = i + 2 + length;
      return layout.height_at != 0;
    }
    i += 2 + length;
  }
  return false;
}

}  // namespace

JpegStripPlan plan_jpeg_strips(Size size, uint32_t max_strips) {
  const uint32_t mcu_rows = (size.height + MCU - 1) / MCU;
  const uint32_t mcus_per_row = std::max<uint32_t>(1, (size.width + MCU - 1) / MCU);
  uint64_t wanted = max_strips;
  if (wanted == 0) {
    const uint64_t paying = size.pixels() / MIN_STRIP_PIXELS;
    wanted = std::min<uint64_t>(paying, uint64_t{machine_threads()} * STRIPS_PER_THREAD);
  }
  wanted = std::clamp<uint64_t>(wanted, 1, std::max<uint32_t>(mcu_rows, 1));
  if (wanted == 1) return JpegStripPlan{1, mcu_rows, 0};
  uint32_t rows_per_strip = uint32_t((mcu_rows + wanted - 1) / wanted);
  rows_per_strip = std::min(rows_per_strip, std::max(1u, MAX_RESTART_INTERVAL / mcus_per_row));
  const uint32_t strips = (mcu_rows + rows_per_strip - 1) / rows_per_strip;
  if (strips == 1) return JpegStripPlan{1, mcu_rows, 0};
  return JpegStripPlan{strips, rows_per_strip, rows_per_strip * mcus_per_row};
}

Result<PixelBuffer> encode_jpeg_444(std::span<const uint8_t> rgb, Size size, int quality,
                                    uint32_t max_strips, std::span<const uint8_t> after_soi,
                                    PendingRows* pending, ByteSink* sink) {
  if (size.width == 0 || size.height == 0 || size.width > MAX_SIDE || size.height > MAX_SIDE) {
    return fail("an image of {}x{} pixels is beyond the JPEG limit of 1 to 65535 pixels a side",
                size.width, size.height);
  }
  if (quality < 1 || quality > 100) return fail("quality {} is outside 1 to 100", quality);
  if (rgb.size() < size.pixels() * 3) return fail("RGB buffer smaller than its image");

  uint32_t wanted = max_strips;
  if (wanted == 0 && pending != nullptr) {
    // Strips that wait for their rows are cut four times as fine: the strips of the rows decoded
    // last then take less time to code once they are there.
    wanted = uint32_t(std::clamp<uint64_t>(size.pixels() / (MIN_STRIP_PIXELS / 4), 1,
                                           uint64_t{machine_threads()} * STRIPS_PER_THREAD * 2));
  }
  const JpegStripPlan plan = plan_jpeg_strips(size, wanted);
  const uint32_t strip_rows = plan.mcu_rows_per_strip * MCU;
  std::vector<Strip> strips(plan.strips);
  for (uint32_t k = 0; k < plan.strips; ++k) {
    Strip& s = strips[k];
    const uint32_t top = k * strip_rows;
    s.rgb = rgb.data() + size_t(top) * size.width * 3;
    s.top = top;
    s.width = size.width;
    s.rows = plan.strips == 1 ? size.height : std::min(strip_rows, size.height - top);
    s.quality = quality;
    s.restart_interval = plan.restart_interval;
  }

  // The file: SOI, the caller's segments, the first strip's header with the whole image's
  // height, then each strip's entropy-coded data, a restart marker between two strips, and EOI.
  std::vector<StripLayout> layouts(plan.strips);
  // Where each strip's own bytes begin: after SOI for the first, after the scan header for the
  // others; they end before its EOI.
  auto from = [&](uint32_t k) { return k == 0 ? size_t{2} : layouts[k].data_at; };
  auto length = [&](uint32_t k) { return strips[k].size - 2 - from(k); };
  // RST0..RST7 in turn after each strip but the last, EOI after the last.
  static constexpr uint8_t MARKERS[9][2] = {{0xFF, 0xD0}, {0xFF, 0xD1}, {0xFF, 0xD2},
                                            {0xFF, 0xD3}, {0xFF, 0xD4}, {0xFF, 0xD5},
                                            {0xFF, 0xD6}, {0xFF, 0xD7}, {0xFF, 0xD9}};
  auto marker = [&](uint32_t k) -> std::span<const uint8_t> {
    return MARKERS[k + 1 < plan.strips ? k % 8 : 8];
  };
  // A coded strip's layout, and the whole image's height in the first one's header.
  auto lay_out = [&](uint32_t k) {
    Strip& s = strips[k];
    if (!read_layout(s.data, s.size, layouts[k])) {
      std::snprintf(s.error, sizeof s.error, "%s", "the JPEG encoder wrote an unexpected layout");
      return false;
    }
    if (k == 0) {
      s.data[layouts[0].height_at] = uint8_t(size.height >> 8);
      s.data[layouts[0].height_at + 1] = uint8_t(size.height);
    }
    return true;
  };

  // Strip k's part of the file: SOI and the caller's segments before the first strip, then its
  // own bytes and the marker after them.
  static constexpr uint8_t SOI[2] = {0xFF, 0xD8};
  struct Part {
    std::array<std::span<const uint8_t>, 4> pieces;  // SOI and the segments empty but for k = 0
    size_t bytes = 0;
  };
  auto part = [&](uint32_t k) {
    Part p;
    if (k == 0) p.pieces = {SOI, after_soi};
    p.pieces[2] = {strips[k].data + from(k), length(k)};
    p.pieces[3] = marker(k);
    for (const auto piece : p.pieces) p.bytes += piece.size();
    return p;
  };
  auto copy = [](const Part& p, uint8_t* to) {
    for (const auto piece : p.pieces) {
      if (!piece.empty()) std::memcpy(to, piece.data(), piece.size());
      to += piece.size();
    }
  };

  // The file is put together in order, strip by strip as they are done, by whichever thread
  // finds the next one done, while the others go on coding; the sink is given the same bytes.
  // Each strip is freed once it is in the file, so the file is held about once. The file is
  // reserved at the size of the image's pixels, which a photo's file comes nowhere near: should
  // it not fit, the strips left are joined to it once all are done.
  auto reserved = PixelBuffer::reserve(sizeof SOI + after_soi.size() + size.pixels() * 3);
  if (!reserved) return reserved.failure();
  PixelBuffer file = std::move(reserved).value();
  size_t written = 0;  // bytes put in the file: the strips up to the first that did not fit
  bool fits = true;
  // Puts strip k in the file while the file has room; true when it did.
  auto put = [&](uint32_t k) {
    const Part p = part(k);
    fits = fits && written + p.bytes <= file.size();
    if (fits) {
      copy(p, file.data() + written);
      written += p.bytes;
    }
    if (sink != nullptr) {
      for (const auto piece : p.pieces) {
        if (!piece.empty()) sink->add(piece);
      }
    }
    return fits;
  };
  std::vector<std::atomic<bool>> done(plan.strips);
  std::atomic<uint32_t> given{0};
  std::mutex giving;
  auto give = [&] {
    for (;;) {
      std::unique_lock lock(giving, std::try_to_lock);
      if (!lock) return;  // the thread giving will see what is done
      uint32_t k = given;
      std::vector<unsigned char*> copied;
      for (; k < plan.strips && done[k]; given = ++k) {
        if (put(k)) copied.push_back(std::exchange(strips[k].data, nullptr));
      }
      lock.unlock();
      for (unsigned char* data : copied) std::free(data);
      // A strip done after the last look, while the lock was still held.
      if (k == plan.strips || !done[k]) return;
    }
  };

  // Strips are taken in turn by the threads; the calling thread is one of them.
  std::atomic<uint32_t> next{0};
  std::atomic<bool> failed{false};
  const std::function<void()> work = [&] {
    for (uint32_t k = next++; k < plan.strips; k = next++) {
      Strip& s = strips[k];
      if (pending != nullptr && !pending->wait(s.top, s.top + s.rows)) {
        std::snprintf(s.error, sizeof s.error, "%s", "the image could not be decoded");
        failed = true;
      } else if (!encode_strip(&s) || !lay_out(k)) {
        failed = true;
      } else {
        done[k] = true;
        give();
      }
    }
  };
  StripThreads::shared().run(std::min(plan.strips, machine_threads()) - 1, work);
  if (failed) {
    for (const Strip& s : strips) {
      if (s.error[0] != '\0') return fail(std::string(s.error));
    }
  }
  give();  // whatever is left, now that no other thread gives
  if (fits) {
    file.fit(written);
    return file;
  }

  // The strips that did not fit (those still held), after the ones already in the file.
  size_t total = written;
  for (uint32_t k = 0; k < plan.strips; ++k) {
    if (strips[k].data != nullptr) total += part(k).bytes;
  }
  auto joined = PixelBuffer::allocate(total);
  if (!joined) return joined.failure();
  PixelBuffer out = std::move(joined).value();
  if (written > 0) std::memcpy(out.data(), file.data(), written);
  file = PixelBuffer();
  uint8_t* at = out.data() + written;
  for (uint32_t k = 0; k < plan.strips; ++k) {
    if (strips[k].data == nullptr) continue;
    const Part p = part(k);
    copy(p, at);
    at += p.bytes;
    std::free(std::exchange(strips[k].data, nullptr));
  }
  return out;
}

}  // namespace snapvale::platform
