// Photos under faults: a full disk while compress_tier writes its copy, a photo that goes away or
// changes between its announcement and its compression, and photos with no bytes at all. Each
// call answers its text; the photo, its neighbours and the watch are left as they were.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "compress.hpp"
#include "support/image_fixtures.hpp"
#include "support/support.hpp"
#include "support/tmpfs.hpp"

namespace snapvale {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// The system's own words for ENOSPC, which end the expected answers, so the tests hold whatever
// text the platform gives.
const std::string NO_SPACE = std::strerror(ENOSPC);

class PhotoFaults : public testing::AppFixture {
 protected:
  // Runs before each test body, so libvips is up by the time photo() makes the first picture.
  void SetUp() override { testing::start_vips(); }

  fs::path photo(std::string_view name) {
    fs::path p = work_ / "Shoot" / name;
    testing::save_jpeg(p, testing::smooth_image({64, 48}));
    return p;
  }

  // A null destPath leaves the place of the copy to the command; compressed() says where the tests
  // expect it.
  testing::CallResult compress(const fs::path& src, std::string_view tier = "standard") {
    return call("compress_tier",
                {{"srcPath", src.native()}, {"destPath", nullptr}, {"tier", tier}});
  }

  // The copy takes the photo's stem and always ends in .jpg: Shoot/a.jpg gives
  // Shoot/Snapvale-compressed/a.jpg.
  static fs::path compressed(const fs::path& src) {
    return src.parent_path() / "Snapvale-compressed" / (src.stem().native() + ".jpg");
  }
};

TEST_F(PhotoFaults, FullDiskWhileTheCopyIsWrittenAnswersTheWriteTextAndKeepsThePhoto) {
  testing::Tmpfs disk;
  // Mounted before photo() is called, because a mount hides whatever its folder held before.
  if (auto why = disk.mount(work_.path(), 1 << 20, 64)) GTEST_SKIP() << *why;
  const fs::path src = photo("a.jpg");
  const std::string original = read_file(src);

  for (const char* tier : {"standard", "original"}) {
    SCOPED_TRACE(tier);
    disk.fill_bytes();
    auto r = compress(src, tier);
    EXPECT_FALSE(r.ok);
    // The answer names the copy and not the photo: reading the source has worked, writing is what
    // fails.
    EXPECT_EQ(r.body, "write " + compressed(src).native() + ": " + NO_SPACE);
    EXPECT_EQ(read_file(src), original);
    disk.free_space();
  }

  // No inode for the "Snapvale-compressed" folder.
  fs::remove_all(compressed(src).parent_path());
  // The folder was removed above so that this call has to create it again; with the folder in
  // place the mkdir step could not fail.
  disk.fill_inodes();
  auto r = compress(src);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.body, "mkdir " + compressed(src).parent_path().native() + ": " + NO_SPACE);
  EXPECT_EQ(read_file(src), original);
  disk.free_space();

  r = compress(src);
  ASSERT_TRUE(r.ok) << r.body;
  // The size answered must be that of the file on disk.
  EXPECT_EQ(r.json()["compressed_bytes"], fs::file_size(compressed(src)));
}

TEST_F(PhotoFaults, PhotoChangedAfterItsAnnouncementAnswersItsTextAndNothingElseIsLost) {
  const fs::path shoot = work_ / "Shoot";
  fs::create_directories(shoot);
  ASSERT_TRUE(
      call("start_watch", {{"linkId", "l"}, {"root", shoot.native()}, {"stableMs", 500}}).ok);
  // Written before the faults but waited for only after them, so its announcement has to survive
  // all the cases in between.
  const fs::path kept = photo("kept.jpg");
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
    const char* tier;
    // Several are allowed where the failure may show at more than one step: a photo cut short can
    // fail while it is read or while it is decoded.
    std::vector<std::string> operations;  // the answer begins with one of them
  } cases[] = {
      {"deleted", [](const fs::path& p) { fs::remove(p); }, "standard", {"stat"}},
      {"deleted", [](const fs::path& p) { fs::remove(p); }, "original", {"read"}},
      {"cut short",
       [](const fs::path& p) {
         // Keeps the first half, so the file still begins like a JPEG but its end is missing.
         std::string bytes = read_file(p);
         write_file(p, bytes.substr(0, bytes.size() / 2));
       },
       "standard",
       {"read", "decode"}},
      {"replaced by text",
       [](const fs::path& p) { write_file(p, "not a photo"); },
       "standard",
       {"decode"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.tier);
    // A name of its own for each case, photo-0.jpg to photo-3.jpg, so neither an announcement nor
    // a copy can be mistaken for that of an earlier case.
    const fs::path src = photo(fmt::format("photo-{}.jpg", n++));
    ASSERT_TRUE(announced(src));
    c.change(src);
    auto r = compress(src, c.tier);
    ASSERT_FALSE(r.ok);
    bool named = false;
    // Compares the operation and the path up to the colon; the cause behind it is left open.
    for (const auto& op : c.operations) {
      named = named || r.body.starts_with(op + " " + src.native() + ": ");
    }
    EXPECT_TRUE(named) << r.body;
    EXPECT_FALSE(fs::exists(compressed(src))) << "no copy is made of what could not be read";
  }

  // The neighbour is compressed as ever, and the watch goes on.
  ASSERT_TRUE(announced(kept));
  auto r = compress(kept);
  ASSERT_TRUE(r.ok) << r.body;
  const fs::path later = photo("later.jpg");
  EXPECT_TRUE(announced(later));
  ASSERT_TRUE(call("stop_all_watches").ok);
}

TEST_F(PhotoFaults, PhotoWithoutBytesAnswersTheDecodeTextInEveryFormat) {
  for (const char* ext : {"jpg", "png", "tif", "webp"}) {
    SCOPED_TRACE(ext);
    const fs::path src = work_ / (std::string("empty.") + ext);
    write_file(src, "");
    auto r = compress(src);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.body, "decode " + src.native() + ": the file is empty");
    // The same empty file fails at another step in this tier, so the answer begins with
    // "dimensions" and not "decode".
    r = compress(src, "original");
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.body.starts_with("dimensions " + src.native() + ": ")) << r.body;
  }
  EXPECT_TRUE(call("list_links").ok) << "the process is still there";
}

}  // namespace
}  // namespace snapvale
