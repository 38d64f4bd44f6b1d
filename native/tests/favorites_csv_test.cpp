/*
 * Checks how the names of picked photos are read from CSV. A table of texts goes straight to
 * parse_csv_names, which takes at most one name from each line. The file tests go through
 * parse_favorites_csv, which answers either the names or an error beginning with "read" and the
 * path. The last test sends the same work through the application's command and checks the JSON.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "favorites.hpp"
#include "support/support.hpp"

namespace snapvale {
namespace {

using testing::TempDir;
using testing::write_file;
using Names = std::vector<std::string>;

TEST(CsvNames, LinesAndCells) {
  struct Case {
    const char* what;
    std::string text;
    Names names;
  } cases[] = {
      {"header dropped", "filename\nIMG_1.JPG\nIMG_2.JPG\n", {"IMG_1.JPG", "IMG_2.JPG"}},
      {"first line naming a photo is data", "IMG_1.JPG\nIMG_2.JPG", {"IMG_1.JPG", "IMG_2.JPG"}},
      {"first photo cell wins",
       "h\nAnna,IMG_3.jpg,IMG_4.jpg\nIMG_5.NEF,notes\n",
       {"IMG_3.jpg", "IMG_5.NEF"}},
      {"no photo cell: first non-empty cell", "h\n,Anna,IMG_6\n", {"Anna"}},
      {"a header is only ever line 0", "h\nnotes\n", {"notes"}},
      {"empty first line is no header", "\nAnna\n", {"Anna"}},
      {"blank first line is no header either", " , \nAnna\n", {"Anna"}},
      {"lines of commas or blanks give nothing", "h\n,,,\n   \n\nIMG_1.jpg\n", {"IMG_1.jpg"}},
      {"quotes and spaces around a name", "h\n  \"IMG_7.jpg\" ,x\n", {"IMG_7.jpg"}},
      {"quoted spaces stay and name no photo", "h\n\" IMG_8.jpg \",x\n", {" IMG_8.jpg "}},
      {"quoted comma splits like any other", "h\n\"Smith, Anna\",IMG_9.jpg\n", {"IMG_9.jpg"}},
      {"quoted comma, no photo", "h\n\"Smith, Anna\"\n", {"Smith"}},
      {"CRLF like LF", "filename\r\nIMG_1.JPG\r\nAnna\r\n", {"IMG_1.JPG", "Anna"}},
      {"only one CR is removed", "h\nAnna\r\r\n", {"Anna"}},
      {"repeats kept", "IMG_1.JPG\nIMG_1.JPG\n", {"IMG_1.JPG", "IMG_1.JPG"}},
      {"folder part of either kind",
       "h\nC:\\Shoot\\IMG_1.CR2\nx/y/IMG_2.Tif\n",
       {"C:\\Shoot\\IMG_1.CR2", "x/y/IMG_2.Tif"}},
      {"extension taken from the last component", "h\nx.jpg\\notes,IMG_3.jpg\n", {"IMG_3.jpg"}},
      {"a dot-only-first name has no extension", "h\n.jpg,IMG_4.jpg\n", {"IMG_4.jpg"}},
      {"other extensions are no photo", "h\nIMG_5.jpeg.tmp,IMG_5.bmp\n", {"IMG_5.jpeg.tmp"}},
      {"unicode white space trimmed", "h\n\xC2\xA0IMG_6.jpg\xE2\x80\x83\n", {"IMG_6.jpg"}},
      {"byte-order mark is no white space", "\xEF\xBB\xBFIMG_1.JPG\n", {"\xEF\xBB\xBFIMG_1.JPG"}},
      {"byte-order mark before a header",
       "\xEF\xBB\xBF"
       "filename\nIMG_2.JPG\n",
       {"IMG_2.JPG"}},
      {"empty text", "", {}},
      {"lone line feed", "\n", {}},
  };
  // EXPECT lets the remaining rows run after a failure, and the row's description says which one
  // failed.
  for (const auto& c : cases) {
    EXPECT_EQ(parse_csv_names(c.text), c.names) << c.what;
  }
}

TEST(FavoritesCsv, ReadsTheFile) {
  TempDir dir;
  write_file(dir / "picks.csv", "client,file\r\nAnna,IMG_1.JPG\r\nBen,\"IMG_2.NEF\"\r\n");
  auto names = parse_favorites_csv((dir / "picks.csv").string());
  ASSERT_TRUE(names.ok()) << names.error();
  // The extra brackets keep the comma between the braces from splitting the macro's arguments.
  EXPECT_EQ(*names, (Names{"IMG_1.JPG", "IMG_2.NEF"}));

  // A file without bytes is a success with no names and not an error.
  write_file(dir / "empty.csv", "");
  auto none = parse_favorites_csv((dir / "empty.csv").string());
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_TRUE(none->empty());
}

TEST(FavoritesCsv, RefusesWhatIsNotUtf8Text) {
  TempDir dir;
  // Lengths are given wherever a string holds zero bytes, which would otherwise end it early.
  const std::string bom_le("\xFF\xFE", 2);
  // In UTF-8 the byte E9 opens a sequence of three bytes, which the "." after it cannot continue.
  // FF and FE, the byte-order marks of UTF-16, occur in no UTF-8 text. Without the mark only the
  // zero bytes give UTF-16 away.
  struct Case {
    const char* file;
    std::string content;
    std::string error;
  } cases[] = {
      {"cp1252.csv", "file\nCaf\xE9.jpg\n", "the file is not UTF-8 text"},
      {"utf16le.csv", bom_le + std::string("I\0M\0G\0.\0j\0p\0g\0\n\0", 16),
       "the file is not UTF-8 text"},
      {"utf16be.csv", std::string("\xFE\xFF\0I\0.\0j\0p\0g\0\n", 12), "the file is not UTF-8 text"},
      // the same without a byte-order mark is valid UTF-8 byte for byte
      {"utf16bare.csv", std::string("I\0M\0G\0.\0j\0p\0g\0\n\0", 16), "the file is not UTF-8 text"},
  };
  for (const auto& c : cases) {
    write_file(dir / c.file, c.content);
    std::string path = (dir / c.file).string();
    auto names = parse_favorites_csv(path);
    ASSERT_FALSE(names.ok()) << c.file;
    EXPECT_EQ(names.error(), "read " + path + ": " + c.error);
  }
  // A folder given as the file must fail as well. Only the start of the text is compared, up to
  // the colon, as the two causes differ.
  for (std::string path : {(dir / "missing.csv").string(), dir.path().string()}) {
    auto names = parse_favorites_csv(path);
    ASSERT_FALSE(names.ok());
    EXPECT_EQ(names.error().rfind("read " + path + ": ", 0), 0u) << names.error();
  }
  EXPECT_EQ(parse_favorites_csv((dir / "missing.csv").string()).error(),
            "read " + (dir / "missing.csv").string() + ": No such file or directory");
}

class CsvCommand : public testing::AppFixture {};

TEST_F(CsvCommand, AnswersTheNamesAsAList) {
  // The first line names a photo and so is data. The quotes go, and the repeat stays in the
  // answer.
  write_file(work_ / "a.csv", "IMG_1.JPG\n\"IMG_1.JPG\"\n");
  auto r = call("parse_favorites_csv", {{"path", (work_ / "a.csv").string()}});
  ASSERT_TRUE(r.ok) << r.body;
  EXPECT_EQ(r.body, R"(["IMG_1.JPG","IMG_1.JPG"])");
}

}  // namespace
}  // namespace snapvale
