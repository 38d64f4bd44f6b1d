// snapvale-make-photos: writes photographs that differ from one another in every pixel, for the
// end-to-end suite and the road benchmark. Each one is a window of a real photograph (shifted a
// little per photo) resized with Lanczos-3, so that it compresses as camera photos do and no two
// of them are duplicates of each other on the service.
//
//   snapvale-make-photos --out DIR --count N (--size WxH | --megapixels MIN-MAX)
//                        [--first K] [--prefix IMG_] [--format jpg|png] [--quality Q]
//                        [--source FILE]
//
// Names are <prefix><number, four digits>.<JPG|png>, numbered from --first (default 1). With
// --megapixels the photos are 3:2 and their pixel counts rise evenly from MIN to MAX million.
#include <vips/vips.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

const char* DEFAULT_SOURCE = "/usr/share/backgrounds/mate/abstract/Elephants_5640x3172.jpg";

struct Options {
  std::string out;
  int count = 0;
  int width = 0;
  int height = 0;
  double mp_min = 0;
  double mp_max = 0;
  int first = 1;
  std::string prefix = "IMG_";
  std::string format = "jpg";
  int quality = 90;
  std::string source = DEFAULT_SOURCE;
};

int usage(const char* why) {
  std::fprintf(stderr,
               "snapvale-make-photos: %s\n"
               "usage: snapvale-make-photos --out DIR --count N (--size WxH | --megapixels "
               "MIN-MAX)\n"
               "       [--first K] [--prefix IMG_] [--format jpg|png] [--quality Q] "
               "[--source FILE]\n",
               why);
  return 2;
}

bool parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 >= argc) return false;
    std::string v = argv[++i];
    if (arg == "--out") {
      o.out = v;
    } else if (arg == "--count") {
      o.count = std::atoi(v.c_str());
    } else if (arg == "--size") {
      if (std::sscanf(v.c_str(), "%dx%d", &o.width, &o.height) != 2) return false;
    } else if (arg == "--megapixels") {
      if (std::sscanf(v.c_str(), "%lf-%lf", &o.mp_min, &o.mp_max) != 2) return false;
    } else if (arg == "--first") {
      o.first = std::atoi(v.c_str());
    } else if (arg == "--prefix") {
      o.prefix = v;
    } else if (arg == "--format") {
      o.format = v;
    } else if (arg == "--quality") {
      o.quality = std::atoi(v.c_str());
    } else if (arg == "--source") {
      o.source = v;
    } else {
      return false;
    }
  }
  bool sized = o.width > 0 && o.height > 0;
  bool ranged = o.mp_min > 0 && o.mp_max >= o.mp_min;
  return !o.out.empty() && o.count > 0 && sized != ranged &&
         (o.format == "jpg" || o.format == "png") && o.quality >= 1 && o.quality <= 100;
}

void fail(const char* what) {
  std::fprintf(stderr, "snapvale-make-photos: %s: %s\n", what, vips_error_buffer());
  std::exit(1);
}

// The source in memory once: every photo is cut from it.
VipsImage* load_source(const std::string& path) {
  VipsImage* loaded = vips_image_new_from_file(path.c_str(), "access", VIPS_ACCESS_RANDOM, NULL);
  if (loaded == nullptr) fail(path.c_str());
  VipsImage* flat = nullptr;
  if (vips_colourspace(loaded, &flat, VIPS_INTERPRETATION_sRGB, NULL)) fail("colourspace");
  g_object_unref(loaded);
  VipsImage* memory = vips_image_copy_memory(flat);
  if (memory == nullptr) fail("copy to memory");
  g_object_unref(flat);
  return memory;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, o)) return usage("bad arguments");
  if (VIPS_INIT(argv[0])) fail("init");
  std::error_code ec;
  std::filesystem::create_directories(o.out, ec);
  if (ec) {
    std::fprintf(stderr, "snapvale-make-photos: mkdir %s: %s\n", o.out.c_str(),
                 ec.message().c_str());
    return 1;
  }

  VipsImage* source = load_source(o.source);
  const int sw = vips_image_get_width(source);
  const int sh = vips_image_get_height(source);

  for (int i = 0; i < o.count; ++i) {
    int w = o.width;
    int h = o.height;
    if (w == 0) {
      double t = o.count > 1 ? static_cast<double>(i) / (o.count - 1) : 0;
      double pixels = (o.mp_min + (o.mp_max - o.mp_min) * t) * 1e6;
      w = static_cast<int>(std::lround(std::sqrt(pixels * 1.5)));
      h = static_cast<int>(std::lround(w / 1.5));
    }
    // A window of the output's shape, 85% of the largest that fits, moved about per photo.
    double fit = std::min(static_cast<double>(sw) / w, static_cast<double>(sh) / h) * 0.85;
    int cw = std::max(1, static_cast<int>(w * fit));
    int ch = std::max(1, static_cast<int>(h * fit));
    int x = static_cast<int>((static_cast<long long>(i + o.first) * 7919) % (sw - cw + 1));
    int y = static_cast<int>((static_cast<long long>(i + o.first) * 104729) % (sh - ch + 1));

    VipsImage* window = nullptr;
    VipsImage* sized = nullptr;
    if (vips_extract_area(source, &window, x, y, cw, ch, NULL)) fail("extract");
    double hscale = static_cast<double>(w) / cw;
    double vscale = static_cast<double>(h) / ch;
    if (vips_resize(window, &sized, hscale, "vscale", vscale, "kernel", VIPS_KERNEL_LANCZOS3,
                    NULL)) {
      fail("resize");
    }
    char name[512];
    std::snprintf(name, sizeof name, "%s%04d.%s", o.prefix.c_str(), o.first + i,
                  o.format == "jpg" ? "JPG" : "png");
    std::string path = (std::filesystem::path(o.out) / name).string();
    int failed = o.format == "jpg" ? vips_jpegsave(sized, path.c_str(), "Q", o.quality, NULL)
                                   : vips_pngsave(sized, path.c_str(), NULL);
    if (failed) fail(path.c_str());
    std::printf("%s %dx%d\n", path.c_str(), vips_image_get_width(sized),
                vips_image_get_height(sized));
    g_object_unref(sized);
    g_object_unref(window);
  }
  g_object_unref(source);
  vips_shutdown();
  return 0;
}
