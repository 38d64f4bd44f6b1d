// Helper of the compression benchmark:
//   make <dir>                     writes the benchmark photographs (8, 24 and 50 MP, and a few
//                                  others) into <dir>
//   plan <src> <tier>              the steps compress_tier takes for the photo (JSON)
//   bare <src> <plan>              TurboJPEG decode of the source plus the plan's encodes,
//                                  single-threaded: the one-core codec floor
// bare runs one repetition per line read on stdin and answers each with
// {"wall": s, "cpu": s, "rss_kb": peak resident set}, so that the benchmark can interleave it
// with the other contenders.
#include <turbojpeg.h>
#include <vips/vips.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "compress.hpp"
#include "jpeg_metadata.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using snapvale::Bytes;
using snapvale::platform::RgbImage;
using snapvale::platform::Size;

// Covers three stages of the compression benchmark that hand work on as files and JSON: a
// photograph written by make can be given to plan, and the JSON that plan prints is the last
// argument of bare. plan runs the real encode_within_cap with callbacks that record each encode,
// so the steps are observed and not predicted. bare replays those encodes with TurboJPEG on pixels
// that libvips scaled beforehand, inside repeat, which does the measuring. Image and Pixels own
// the libvips and GLib memory in between, and detected failures end in die, which exits with 1.
[[noreturn]] void die(const std::string& what) {
  std::cerr << "bench_compress_tool: " << what << "\n";
  std::exit(1);
}

Bytes read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) die("cannot read " + path.string());
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void write_all(const fs::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  // Catches a failed open as well, since writing to a stream that never opened leaves its error
  // state set.
  if (!out) die("cannot write " + path.string());
}

// Copies the message before clearing: libvips appends to one shared buffer, so without the clear
// an old error would show up again in the next one.
std::string vips_text() {
  std::string t = vips_error_buffer();
  vips_error_clear();
  return t;
}

// ---- measuring one repetition ----

double wall_now() {
  // Only differences between two calls mean anything; the steady clock is not moved by changes to
  // the system time.
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Sums the CPU time of all threads of the process, so over an interval it can exceed the wall time
// when several threads work.
double cpu_now() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + t.tv_nsec * 1e-9;
}

// Resets the peak resident set to the current one (Linux 4.0 and later).
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Takes the peak from a line such as "VmHWM:   51234 kB": substr(6) drops the label, and stol
// skips the blanks and stops before the unit, giving 51234.
long peak_kb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  // Zero stands for "unknown": the status file could not be read or had no such line.
  return 0;
}

// The text of a request is ignored, only its arrival counts, and end of input ends the loop. The
// body must not print to std::cout, or the answers would no longer be one JSON object a line.
template <class Body>
void repeat(Body body) {
  std::string request;
  while (std::getline(std::cin, request)) {
    // The peak falls to what is resident now, not to zero, so buffers prepared before the loop
    // still count in rss_kb. Done before the clocks start, to keep it out of the times.
    reset_peak();
    const double w0 = wall_now(), c0 = cpu_now();
    body();
    const double w1 = wall_now(), c1 = cpu_now();
    std::cout << json{{"wall", w1 - w0}, {"cpu", c1 - c0}, {"rss_kb", peak_kb()}}.dump() << "\n";
    // Sends the answer through a pipe at once, for a caller that waits for it before asking for
    // the next repetition.
    std::cout.flush();
  }
}

// ---- TurboJPEG ----

size_t encode(const uint8_t* rgb, Size size, int quality) {
  // The compressor is created and destroyed in every call, so the timed loop of cmd_bare pays for
  // its setup too.
  tjhandle tj = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long out_size = 0;
  // A pitch of 0 means rows packed without padding, width * 3 bytes each. Starting from a null
  // buffer makes TurboJPEG allocate the output, which is why tjFree has to release it.
  if (tjCompress2(tj, rgb, int(size.width), 0, int(size.height), TJPF_RGB, &out, &out_size,
                  TJSAMP_444, quality, TJFLAG_ACCURATEDCT) != 0) {
    die(tjGetErrorStr2(tj));
  }
  tjFree(out);
  tjDestroy(tj);
  return out_size;
}

// Unlike encode, takes the chroma subsampling from the caller and returns the JPEG; it serves the
// writing of the photographs, not the timed loop.
Bytes encode_bytes(const uint8_t* rgb, Size size, int quality, int subsampling) {
  tjhandle tj = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long out_size = 0;
  if (tjCompress2(tj, rgb, int(size.width), 0, int(size.height), TJPF_RGB, &out, &out_size,
                  subsampling, quality, TJFLAG_ACCURATEDCT) != 0) {
    die(tjGetErrorStr2(tj));
  }
  // The copy has to come before tjFree, as `out` belongs to TurboJPEG.
  Bytes bytes(out, out + out_size);
  tjFree(out);
  tjDestroy(tj);
  return bytes;
}

// ---- libvips helpers ----

struct Image {
  // One owned reference, or null when there is nothing to release.
  VipsImage* p = nullptr;
  Image() = default;
  explicit Image(VipsImage* image) : p(image) {}
  // Nulls the source so that its destructor does not drop the same reference again. Declaring the
  // moves also rules out copies, which would unref twice.
  Image(Image&& o) noexcept : p(std::exchange(o.p, nullptr)) {}
  // The swap hands the old image to `o`, which releases it when it is destroyed; after `image =
  // Image(turned)` that is the end of the statement.
  Image& operator=(Image&& o) noexcept {
    std::swap(p, o.p);
    return *this;
  }
  ~Image() {
    if (p != nullptr) g_object_unref(p);
  }
};

Image lanczos(const Image& in, Size target) {
  VipsImage* out = nullptr;
  // Each axis gets its own scale so that the result meets the target on both: 6000x4000 to
  // 3480x2320 gives 0.58 twice. A gap of 0 switches off the quick block shrink that would
  // otherwise precede the kernel.
  if (vips_resize(in.p, &out, double(target.width) / in.p->Xsize, "vscale",
                  double(target.height) / in.p->Ysize, "kernel", VIPS_KERNEL_LANCZOS3, "gap", 0.0,
                  nullptr) != 0) {
    die(vips_text());
  }
  // The image is still a lazy pipeline; its pixels are computed when to_memory writes it out.
  return Image(out);
}

struct Pixels {
  // Allocated by libvips with GLib's allocator, hence g_free in the destructor, which accepts
  // null.
  void* data = nullptr;
  Size size;
  Pixels() = default;
  Pixels(void* d, Size s) : data(d), size(s) {}
  Pixels(Pixels&& o) noexcept : data(std::exchange(o.data, nullptr)), size(o.size) {}
  Pixels& operator=(Pixels&& o) noexcept {
    std::swap(data, o.data);
    size = o.size;
    return *this;
  }
  ~Pixels() { g_free(data); }
  const uint8_t* bytes() const { return static_cast<const uint8_t*>(data); }
};

// Runs the pending pipeline and keeps the result. The image must be 8-bit with three bands,
// because the encoders read this buffer as packed RGB.
Pixels to_memory(const Image& image) {
  size_t n = 0;
  void* data = vips_image_write_to_memory(image.p, &n);
  if (data == nullptr) die(vips_text());
  return Pixels(data, Size{uint32_t(image.p->Xsize), uint32_t(image.p->Ysize)});
}

// ---- the plan ----

struct Step {
  int quality;
  Size size;
};

struct Plan {
  std::optional<Size> resize;
  // In the order they were made; cmd_bare pairs each with the prepared pixels at the same index.
  std::vector<Step> encodes;
};

// Accepts the output of cmd_plan, where both keys must be present. An entry [85, 6000, 4000,
// 5123456] becomes quality 85 at 6000x4000; the fourth number, the encoded size, is not read.
Plan read_plan(const std::string& text) {
  const json j = json::parse(text);
  Plan plan;
  if (!j["resize"].is_null()) plan.resize = Size{j["resize"][0], j["resize"][1]};
  for (const auto& e : j["encodes"]) plan.encodes.push_back(Step{e[0], Size{e[1], e[2]}});
  return plan;
}

int cmd_plan(const fs::path& src, const std::string& tier) {
  using namespace snapvale;
  const QualityTier level = parse_tier(tier);
  if (!is_capped(level)) die("the original tier is a copy");
  auto head = read_all(src);
  auto format = platform::sniff_image_format(head);
  auto source = platform::ImageSource::open(src, format);
  if (!source) die(source.error());
  int orientation = source->orientation();
  Size upright = source->stored_size();
  // Orientations 5 to 8 exchange the axes, and the tier's limits apply to the photo as displayed:
  // 6000x4000 stored with orientation 6 counts as 4000x6000.
  if (orientation >= 5) std::swap(upright.width, upright.height);
  const Size dims = tier_dimensions(level, upright.width, upright.height);
  const Size target = dims == upright ? upright : fit_within(upright, dims);
  auto rgb = source->decode_rgb(orientation, target);
  if (!rgb) die(rgb.error());
  Bytes exif;
  // Looks for the EXIF in the first HEAD_BYTES only; the min keeps the view inside a file shorter
  // than that.
  if (auto payload = find_exif_app1(ByteView(head).first(std::min(head.size(), HEAD_BYTES)))) {
    exif.assign(payload->begin(), payload->end());
  }
  json encodes = json::array();
  // Both callbacks do the real work, and the first also notes quality, width, height and byte
  // count, so every encode that encode_within_cap asks for enters the plan in call order.
  const CappedCodec codec{
      [&](const RgbImage& image, uint8_t q) -> Result<snapvale::EncodedFile> {
        auto bytes = encode_jpeg("/dev/null", exif, image, q);
        encodes.push_back({int(q), image.size.width, image.size.height, bytes->size()});
        return bytes;
      },
      [&](RgbImage image, Size size) { return platform::shrink_rgb(std::move(image), size); },
  };
  auto done = encode_within_cap(std::move(rgb).value(), level, codec);
  if (!done) die(done.error());
  // "resize" is null when the photo is decoded at its own upright size, and [width, height]
  // otherwise.
  json plan{{"stored", {source->stored_size().width, source->stored_size().height}},
            {"orientation", orientation},
            {"resize", target == upright ? json(nullptr) : json{target.width, target.height}},
            {"encodes", encodes}};
  std::cout << plan.dump() << "\n";
  return 0;
}

int cmd_bare(const fs::path& src, const Plan& plan) {
  const Bytes file = read_all(src);
  // The pixels of each encoding's size, made beforehand: only decoding and encoding are timed.
  std::vector<Pixels> inputs;
  {
    VipsImage* loaded = vips_image_new_from_file(src.c_str(), nullptr);
    if (loaded == nullptr) die(vips_text());
    Image image(loaded);
    VipsImage* turned = nullptr;
    // The plan's sizes are those of the upright photo, so the pixels are turned before scaling;
    // otherwise a photo stored with orientation 6 would be squeezed into the wrong shape.
    if (vips_autorot(image.p, &turned, nullptr) != 0) die(vips_text());
    image = Image(turned);
    // Each input is scaled from the full image, not from the previous step. The libvips images are
    // released at the end of this block, leaving only the finished buffers.
    for (const Step& step : plan.encodes) inputs.push_back(to_memory(lanczos(image, step.size)));
  }
  tjhandle tj = tjInitDecompress();
  int w = 0, h = 0, ss = 0, cs = 0;
  if (tjDecompressHeader3(tj, file.data(), file.size(), &w, &h, &ss, &cs) != 0) die("not a JPEG");
  // Allocated once, outside the repetitions; 8700x5800 takes 151,380,000 bytes. The cast comes
  // first so that the product is computed in size_t and not in int.
  std::vector<uint8_t> decoded(size_t(w) * h * 3);
  repeat([&] {
    // Decodes at full size as a cost of its own: the encodes below read the prepared inputs, not
    // these pixels.
    if (tjDecompress2(tj, file.data(), file.size(), decoded.data(), w, 0, h, TJPF_RGB, 0) != 0) {
      die(tjGetErrorStr2(tj));
    }
    for (size_t i = 0; i < plan.encodes.size(); ++i) {
      encode(inputs[i].bytes(), inputs[i].size, plan.encodes[i].quality);
    }
  });
  tjDestroy(tj);
  return 0;
}

// ---- the inputs ----

// A JPEG of the image at the quality and subsampling, carrying `exif` as it is.
void save_photo(const fs::path& path, const Pixels& rgb, int quality, int subsampling,
                const Bytes& exif) {
  const Bytes jpeg = encode_bytes(rgb.bytes(), rgb.size, quality, subsampling);
  // The first two bytes are the start-of-image marker, and the EXIF segment goes directly behind
  // it.
  Bytes out(jpeg.begin(), jpeg.begin() + 2);
  if (!exif.empty()) {
    // The length field counts its own two bytes but not the marker: 1000 bytes of EXIF give 1002,
    // stored as 03 EA. Two bytes hold at most 65535, so `exif` may have up to 65533.
    const size_t length = exif.size() + 2;
    out.insert(out.end(), {0xFF, 0xE1, uint8_t(length >> 8), uint8_t(length)});
    out.insert(out.end(), exif.begin(), exif.end());
  }
  out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
  write_all(path, out);
}

// Empty when the file has no EXIF, which save_photo takes as "write no segment".
Bytes exif_of(const fs::path& src) {
  const Bytes head = read_all(src);
  auto payload = snapvale::find_exif_app1(head);
  return payload ? Bytes(payload->begin(), payload->end()) : Bytes();
}

// The EXIF with its IFD0 Orientation set to `value` (the entry must exist).
Bytes with_orientation(Bytes exif, int value) {
  // The payload opens with a six-byte "Exif" prefix, so the TIFF header with its byte-order mark
  // starts at 6. All offsets inside the EXIF count from there.
  const bool little = exif.at(6) == 'I';
  auto get16 = [&](size_t at) {
    return little ? unsigned(exif[at] | exif[at + 1] << 8) : unsigned(exif[at] << 8 | exif[at + 1]);
  };
  // Joins the 32-bit IFD0 offset from two halves in file order and adds the prefix: the usual
  // offset 8 gives 14.
  const size_t ifd = 6 + (little ? (get16(10) | get16(12) << 16) : (get16(10) << 16 | get16(12)));
  for (size_t i = 0; i < get16(ifd); ++i) {
    // A two-byte count comes first, then entries of 12 bytes: with the IFD at 14, entry 1 starts
    // at 28.
    const size_t entry = ifd + 2 + 12 * i;
    if (get16(entry) == 0x0112) {
      // A 16-bit value sits in the first two bytes of the value field, so 6 becomes 06 00 or 00 06
      // by byte order. The length of the EXIF does not change, which cmd_make relies on.
      exif[entry + 8] = uint8_t(little ? value : 0);
      exif[entry + 9] = uint8_t(little ? 0 : value);
      return exif;
    }
  }
  die("the EXIF has no Orientation entry");
}

// A 3:2 crop of the photograph scaled with Lanczos-3 to the size, as a camera would store it.
void make_scaled(const fs::path& src, const fs::path& out, Size size, int subsampling,
                 const Bytes& exif) {
  VipsImage* loaded = vips_image_new_from_file(src.c_str(), nullptr);
  if (loaded == nullptr) die(vips_text());
  Image image(loaded);
  const double aspect = double(size.width) / size.height;
  int cw = image.p->Xsize, ch = image.p->Ysize;
  // Trims the longer side only, and the crop is centred: for 3:2, a 5640x3172 source keeps 4758
  // columns from x = 441. A 2560x1600 source for 4800x3000 already has the right shape and loses
  // nothing.
  if (double(cw) / ch > aspect) {
    cw = int(std::lround(ch * aspect));
  } else {
    ch = int(std::lround(cw / aspect));
  }
  VipsImage* cropped = nullptr;
  if (vips_crop(image.p, &cropped, (image.p->Xsize - cw) / 2, (image.p->Ysize - ch) / 2, cw, ch,
                nullptr) != 0) {
    die(vips_text());
  }
  Image crop(cropped);
  save_photo(out, to_memory(lanczos(crop, size)), 92, subsampling, exif);
}

int cmd_make(const fs::path& dir) {
  fs::create_directories(dir);
  const fs::path elephants = "/usr/share/backgrounds/mate/abstract/Elephants_5640x3172.jpg";
  const fs::path path = "/usr/share/wallpapers/Path/contents/images/2560x1600.jpg";
  const fs::path cups = "/usr/share/wallpapers/ColorfulCups/contents/images/2560x1600.jpg";
  // Checks all the sources before the first photograph is written.
  for (const auto& p : {elephants, path, cups}) {
    if (!fs::exists(p))
      die(p.string() + " is missing (mate-backgrounds, plasma-workspace-wallpapers)");
  }
  fs::copy_file(elephants, dir / "elephants-18mp-progressive.jpg",
                fs::copy_options::overwrite_existing);
  const Bytes elephant_exif = exif_of(elephants);
  // The sizes of the comparison: a small camera, a common one and a large one.
  make_scaled(elephants, dir / "elephants-8mp.jpg", {3480, 2320}, TJSAMP_422, elephant_exif);
  make_scaled(elephants, dir / "elephants-24mp.jpg", {6000, 4000}, TJSAMP_422, elephant_exif);
  make_scaled(elephants, dir / "elephants-50mp.jpg", {8700, 5800}, TJSAMP_422, elephant_exif);
  // The same bytes but for the orientation: displayed turned by 90 degrees.
  Bytes turned = read_all(dir / "elephants-24mp.jpg");
  const Bytes o6 = with_orientation(elephant_exif, 6);
  // save_photo puts the payload at offset 6, after two bytes each of start marker, segment marker
  // and length. Since `o6` is as long as the EXIF it replaces, the compressed data stays where it
  // is.
  std::copy(o6.begin(), o6.end(), turned.begin() + 6);
  write_all(dir / "elephants-24mp-orientation6.jpg", turned);
  make_scaled(path, dir / "path-14mp.jpg", {4800, 3000}, TJSAMP_420, exif_of(path));
  make_scaled(cups, dir / "cups-14mp.jpg", {4800, 3000}, TJSAMP_422, exif_of(cups));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (VIPS_INIT(argv[0]) != 0) die(vips_text());
  // As in the application: no operation cache, so that every repetition really loads.
  vips_cache_set_max(0);
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "make") return cmd_make(args[1]);
  if (args.size() == 3 && args[0] == "plan") return cmd_plan(args[1], args[2]);
  // The third argument is the plan's JSON text itself, not a path to it.
  if (args.size() == 3 && args[0] == "bare") return cmd_bare(args[1], read_plan(args[2]));
  std::cerr << "usage: bench_compress_tool make DIR | plan SRC TIER | bare SRC PLAN\n";
  return 2;
}
