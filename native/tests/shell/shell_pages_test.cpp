// The page's files as the build embedded them, and the application icons.
#include "platform/shell_pages.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

namespace snapvale::shell {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes unchanged. A file that cannot be opened gives an empty string and no
// error, so it shows up only in the caller's checks.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(PageFiles, TheFourFilesAreFoundAndDecompressToTheBuiltFiles) {
  const fs::path built = SNAPVALE_EMBEDDED_PAGE_DIR;
  auto table = page_files();
  ASSERT_EQ(table.size(), 4u) << "the page is index.html, icon.svg, one style sheet, one script";
  std::vector<std::string> css, js;
  for (const PageFile& f : table) {
    // regex_match has to cover the whole path, and [^/]+ wants at least one character and no
    // further folder: /assets/index-B6lCvz0h.css fits.
    if (std::regex_match(std::string(f.path), std::regex("/assets/index-[^/]+\\.css"))) {
      css.emplace_back(f.path);
    }
    if (std::regex_match(std::string(f.path), std::regex("/assets/index-[^/]+\\.js"))) {
      js.emplace_back(f.path);
    }
  }
  ASSERT_EQ(css.size(), 1u);
  ASSERT_EQ(js.size(), 1u);
  for (const std::string& path :
       {std::string("/index.html"), std::string("/icon.svg"), css[0], js[0]}) {
    SCOPED_TRACE(path);
    const PageFile* file = find_page_file(table, path);
    ASSERT_NE(file, nullptr);
    // The leading slash must go: joining built with /index.html would give /index.html alone, as
    // an absolute right-hand path replaces the left one.
    std::string original = slurp(built / path.substr(1));
    EXPECT_EQ(file->size, original.size());
    EXPECT_LT(file->stored_size, file->size) << "stored compressed";
    auto content = decompress(*file);
    ASSERT_TRUE(content.ok()) << content.error();
    EXPECT_EQ(content->size(), file->size);
    EXPECT_EQ(*content, original);
  }
  // The page refers to both assets by absolute paths.
  std::string index = decompress(*find_page_file(table, "/index.html")).value();
  EXPECT_NE(index.find("\"" + css[0] + "\""), std::string::npos);
  EXPECT_NE(index.find("\"" + js[0] + "\""), std::string::npos);
}

TEST(PageFiles, OnlyExactPathsAreFound) {
  auto table = page_files();
  // The lookup does not fold case, strip a query, join double slashes or resolve dots, so even
  // close variants of /index.html miss.
  for (const char* path : {"/", "", "index.html", "/INDEX.HTML", "/index.html/", "//index.html",
                           "/assets/", "/../index.html", "/index.html?x=1"}) {
    EXPECT_EQ(find_page_file(table, path), nullptr) << path;
  }
}

// Brotli carries no checksum, so what is told apart is a stream that ends early or decodes to
// another size than the table records.
TEST(PageFiles, CutOrMisrecordedBytesAreRefused) {
  const PageFile& good = *find_page_file(page_files(), "/index.html");
  // All three share the good entry's bytes: two record a decoded size that is off by one, the
  // third leaves out the last stored byte. One message covers both kinds of damage.
  PageFile longer{good.path, good.data, good.stored_size, good.size + 1};
  PageFile shorter{good.path, good.data, good.stored_size, good.size - 1};
  PageFile cut{good.path, good.data, good.stored_size - 1, good.size};
  for (const PageFile* f : {&longer, &shorter, &cut}) {
    auto content = decompress(*f);
    ASSERT_FALSE(content.ok());
    EXPECT_EQ(content.error(), "decompress /index.html: the stored bytes are damaged");
  }
}

TEST(PageFiles, ContentTypeByExtension) {
  struct Case {
    const char* path;
    const char* type;
  };
  // Case does not matter, and only the last dot of the file name counts: /dir.d/README has no
  // extension, and /archive.tar.gz gets the fallback type.
  for (const Case& c : std::initializer_list<Case>{
           {"/index.html", "text/html; charset=utf-8"},
           {"/assets/index-B6lCvz0h.js", "text/javascript; charset=utf-8"},
           {"/assets/index-B6lCvz0h.css", "text/css; charset=utf-8"},
           {"/icon.svg", "image/svg+xml"},
           {"/ICON.SVG", "image/svg+xml"},
           {"/data.json", "application/json"},
           {"/README", "application/octet-stream"},
           {"/dir.d/README", "application/octet-stream"},
           {"/archive.tar.gz", "application/octet-stream"},
       }) {
    EXPECT_EQ(content_type_for(c.path), c.type) << c.path;
  }
}

// ---- icons ----

struct Png {
  uint32_t width = 0, height = 0;
  int depth = 0, colour = 0;
};

uint32_t be32(const std::string& s, size_t at) {
  // Each char goes through uint8_t first, since a negative char would be widened with ones above
  // it. The bytes 00 00 01 00 give 256. The caller makes sure that four bytes are there.
  return (uint32_t(uint8_t(s[at])) << 24) | (uint32_t(uint8_t(s[at + 1])) << 16) |
         (uint32_t(uint8_t(s[at + 2])) << 8) | uint32_t(uint8_t(s[at + 3]));
}
uint32_t le(const std::string& s, size_t at, int n) {
  uint32_t v = 0;
  // Starts at the highest byte, which is the last one: 20 00 with n = 2 gives 0, then 0x20, which
  // is 32. With n above 4 the upper bytes would be shifted out.
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | uint8_t(s[at + i]);
  return v;
}

std::optional<Png> png_header(const std::string& s) {
  // 33 bytes are the 8-byte signature and the whole IHDR chunk: 4 for its length, 4 for its type,
  // 13 of data and 4 of checksum. This check is what lets the fixed offsets below, up to 25, be
  // read.
  if (s.size() < 33 || s.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 || s.compare(12, 4, "IHDR")) {
    return std::nullopt;
  }
  return Png{be32(s, 16), be32(s, 20), uint8_t(s[24]), uint8_t(s[25])};
}

const fs::path kIcons = fs::path(SNAPVALE_SOURCE_DIR) / "native/icons";

TEST(Icons, PngSizes) {
  struct Case {
    const char* name;
    uint32_t size;
  };
  for (const Case& c :
       {Case{"32x32.png", 32}, Case{"128x128.png", 128}, Case{"128x128@2x.png", 256}}) {
    auto png = png_header(slurp(kIcons / c.name));
    ASSERT_TRUE(png) << c.name;
    EXPECT_EQ(png->width, c.size) << c.name;
    EXPECT_EQ(png->height, c.size) << c.name;
    EXPECT_EQ(png->colour, 6) << c.name << " is RGBA";
  }
  EXPECT_EQ(slurp(kIcons / "icon.icns").compare(0, 4, "icns"), 0);
}

TEST(Icons, IcoHoldsSixPngImagesInOrder) {
  std::string ico = slurp(kIcons / "icon.ico");
  ASSERT_GE(ico.size(), 6u);
  EXPECT_EQ(le(ico, 0, 2), 0u);
  EXPECT_EQ(le(ico, 2, 2), 1u) << "an icon, not a cursor";
  ASSERT_EQ(le(ico, 4, 2), 6u);
  const uint32_t sizes[] = {32, 16, 24, 48, 64, 256};
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    // Entries of 16 bytes follow the 6-byte header, so entry 2 begins at 38.
    size_t entry = 6 + 16 * i;
    ASSERT_LE(entry + 16, ico.size());
    // Width and height have one byte each, so 256 is stored as 0, while 48 % 256 stays 48.
    EXPECT_EQ(le(ico, entry, 1), sizes[i] % 256);
    EXPECT_EQ(le(ico, entry + 1, 1), sizes[i] % 256);
    EXPECT_EQ(le(ico, entry + 6, 2), 32u) << "bits per pixel";
    uint32_t length = le(ico, entry + 8, 4), offset = le(ico, entry + 12, 4);
    // Adding in 64 bits keeps a large offset plus length from wrapping round to a small number and
    // passing the check before substr.
    ASSERT_LE(uint64_t(offset) + length, ico.size());
    auto png = png_header(ico.substr(offset, length));
    ASSERT_TRUE(png) << "PNG-coded";
    EXPECT_EQ(png->width, sizes[i]);
    EXPECT_EQ(png->height, sizes[i]);
    EXPECT_EQ(png->depth, 8);
    EXPECT_EQ(png->colour, 6);
  }
}

TEST(Icons, WindowIconIsThe32PixelPng) {
  auto embedded = window_icon_png();
  std::string bytes(reinterpret_cast<const char*>(embedded.data()), embedded.size());
  EXPECT_EQ(bytes, slurp(kIcons / "32x32.png"));
}

}  // namespace
}  // namespace snapvale::shell
