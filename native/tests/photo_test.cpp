/*
 * Checks the rules that decide from a path whether a file is taken up as a photo, and those that
 * turn paths into relative names, extensions and stems. The rules that read only the text run over
 * tables of paths that need not exist. The tests with a TempDir create real files, because
 * is_photo_file and unnamable_file_cause also depend on what is on the disk.
 */
#include <gtest/gtest.h>

#include "support/support.hpp"
#include "watcher_photo.hpp"

namespace snapvale {
namespace {

using testing::TempDir;

// The extension is matched without regard to case, but an excluded folder name must match a whole
// component exactly, at whatever depth it stands above the file. So "Selected/a.jpg" is refused
// while "Selected photos/a.jpg" and "Selected.jpg" pass.
TEST(PhotoTests, IngestiblePhotoByExtensionAndFolders) {
  struct Case {
    const char* path;
    bool ingestible;
  } cases[] = {
      {"/shoot/IMG_0001.JPG", true},
      {"/shoot/a.Jpeg", true},
      {"/shoot/RAW/_DSC1234.NEF", true},
      {"/shoot/x.heic", true},
      {"/shoot/a.jpeg.tmp", false},
      {"/shoot/a.bmp", false},
      {"/shoot/README", false},
      {"/shoot/.jpg", false},
      {"/shoot/a.", false},
      {"/shoot/..", false},
      {"/shoot/Snapvale-compressed/a.jpg", false},
      {"/shoot/snapvale-compressed/a.jpg", true},
      {"/shoot/Selected photos/a.jpg", true},
      {"/shoot/Selected.jpg", true},
      {"/shoot/Selected/a.jpg", false},
      {"/Client Favourites/Wedding/a.jpg", false},
      {"/a/Snapvale-success/b/c.png", false},
      {"/a/Snapvale-duplicate/c.tif", false},
      {"/a/Snapvale-error/c.tiff", false},
      {"/a/Snapvale-watermarked/c.webp", false},
      {"relative/dir/c.dng", true},
      {"/shoot/a.JPG\xff", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_ingestible_photo(c.path), c.ingestible) << c.path;
  }
}

TEST(PhotoTests, PhotoFileNeedsAnExistingRegularFile) {
  TempDir tmp;
  testing::write_file(tmp / "archive.jpg", "not really a jpeg");
  std::filesystem::create_directory(tmp / "x.jpg");
  testing::write_file(tmp / "notes.txt", "x");
  std::filesystem::create_symlink(tmp / "archive.jpg", tmp / "link.jpg");
  EXPECT_TRUE(is_photo_file(tmp / "archive.jpg"));
  EXPECT_TRUE(is_photo_file(tmp / "link.jpg"));
  EXPECT_FALSE(is_photo_file(tmp / "x.jpg"));
  // The path rule accepts a folder named like a photo, so only is_photo_file tells the two apart.
  EXPECT_TRUE(is_ingestible_photo(tmp / "x.jpg"));
  EXPECT_FALSE(is_photo_file(tmp / "missing.jpg"));
  EXPECT_TRUE(is_ingestible_photo(tmp / "missing.jpg"));
  EXPECT_FALSE(is_photo_file(tmp / "notes.txt"));
}

TEST(PhotoTests, PathThatCameFromANameThatIsNotText) {
  TempDir tmp;
  testing::write_file(tmp / "caf\xE9.jpg", "x");
  testing::write_file(tmp / "real \xEF\xBF\xBD.jpg", "x");
  // EF BF BD is U+FFFD, put here in place of the lone byte E9, so this text names no file on the
  // disk.
  const std::string shown = (tmp / "caf\xEF\xBF\xBD.jpg").string();
  EXPECT_EQ(unnamable_file_cause(shown),
            "the file name is not valid UTF-8 text \u2014 rename the file");
  struct Case {
    std::filesystem::path path;
    const char* why;
  } none[] = {
      {tmp / "real \xEF\xBF\xBD.jpg", "a file has that name"},
      {tmp / "missing.jpg", "no replacement character"},
      {tmp / "real \xEF\xBF\xBD.jpg/x.jpg", "the path is not missing but blocked"},
  };
  // A cause needs both a replacement character and a path that is missing. Going through a regular
  // file, as in the last case, fails differently from a missing name and gives no cause.
  for (const auto& c : none) EXPECT_EQ(unnamable_file_cause(c.path), std::nullopt) << c.why;
}

// A path that is not below the root comes back whole: "/shoot2" shares letters with "/shoot" but
// no component.
TEST(PhotoTests, RelativePathIsComponentWise) {
  struct Case {
    const char* root;
    const char* path;
    const char* rel;
  } cases[] = {
      {"/shoot", "/shoot/Card 1/IMG_0001.JPG", "Card 1/IMG_0001.JPG"},
      {"/shoot/", "/shoot/a.jpg", "a.jpg"},
      {"/shoot", "/shoot", ""},
      {"/shoot", "/shoot2/a.jpg", "/shoot2/a.jpg"},
      {"/shoot", "/other/a.jpg", "/other/a.jpg"},
      {"/shoot", "/shoot/back\\slash.jpg", "back/slash.jpg"},
      {"/shoot", "/shoot//x/./y.jpg", "x/y.jpg"},
      {"", "/shoot/a.jpg", "/shoot/a.jpg"},
      {"/", "/shoot/a.jpg", "shoot/a.jpg"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(relative_path(c.root, c.path), c.rel) << c.root << " " << c.path;
  }
  EXPECT_EQ(relative_path("/s", "/s/bad\xff.jpg"), "bad\xEF\xBF\xBD.jpg");
}

// "a." has an extension that is empty, while a name without a dot, or with only a leading one, has
// none.
TEST(PhotoTests, ExtensionRules) {
  EXPECT_EQ(extension_of("a.tar.gz"), "gz");
  EXPECT_EQ(extension_of("a."), "");
  EXPECT_FALSE(extension_of(".bashrc").has_value());
  EXPECT_FALSE(extension_of("README").has_value());
  EXPECT_EQ(stem_of("/x/IMG_1.JPG"), "IMG_1");
  EXPECT_EQ(stem_of("/x/README"), "README");
  EXPECT_EQ(stem_of("/x/.hidden"), ".hidden");
}

}  // namespace
}  // namespace snapvale
