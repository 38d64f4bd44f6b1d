/*
 * Tests how a photo becomes its compressed copy: the tier words, the default output path, and the
 * compress_tier command, called through the application fixture and once through a headless host.
 * answer_ok checks a success against the file on disk, so single tests look at what is special to
 * them. The failure tests pin the error text, whose first word tells the step that failed: stat,
 * read, dimensions, decode, mkdir or write. Some tests change the working folder, the file size
 * limit or a signal for the whole process and put it back, so tests must not run side by side
 * within one process.
 */
#include "compress.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <future>

#include "files.hpp"
#include "support/headless.hpp"
#include "support/image_fixtures.hpp"
#include "support/support.hpp"
#include "watcher_photo.hpp"

namespace snapvale {
namespace {

namespace fs = std::filesystem;
using bridge::Json;
using platform::Size;
using testing::TempDir;

// ---- tier words and names ----

TEST(CompressLevel, TierWordsComparedExactly) {
  // The words are compared without trimming or folding case, and whatever is not on the list, the
  // empty word included, falls back to standard instead of failing.
  struct Case {
    const char* word;
    QualityTier tier;
  } cases[] = {
      {"standard", QualityTier::standard},
      {"high", QualityTier::high_resolution},
      {"hi_res", QualityTier::high_resolution},
      {"high_resolution", QualityTier::high_resolution},
      {"max", QualityTier::maximum},
      {"maximum", QualityTier::maximum},
      {"original", QualityTier::original},
      {"originals", QualityTier::original},
      {"", QualityTier::standard},
      {"High", QualityTier::standard},
      {"MAX", QualityTier::standard},
      {"Original", QualityTier::standard},
      {" high", QualityTier::standard},
      {"maximum ", QualityTier::standard},
      {"ultra", QualityTier::standard},
      {"hi-res", QualityTier::standard},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_tier(c.word), c.tier) << '"' << c.word << '"';
}

TEST(CompressLevel, EachTierHasItsWordAndItsCap) {
  // Each tier's word must lead back to the tier, so tier_word and parse_tier have to agree. The
  // original tier has no cap, so its 0 is a filler that is not compared.
  struct Case {
    QualityTier tier;
    const char* word;
    bool capped;
    uint64_t cap;
  } cases[] = {
      {QualityTier::standard, "standard", true, 614400},
      {QualityTier::high_resolution, "high_resolution", true, 2621440},
      {QualityTier::maximum, "maximum", true, 10485760},
      {QualityTier::original, "original", false, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tier_word(c.tier), c.word);
    EXPECT_EQ(parse_tier(c.word), c.tier) << c.word;
    EXPECT_EQ(is_capped(c.tier), c.capped) << c.word;
    if (c.capped) {
      EXPECT_EQ(level_limits(c.tier).cap, c.cap) << c.word;
    }
  }
}

TEST(DefaultCompressedPath, BesideTheSourceUnderItsStem) {
  // Just the last extension is dropped, so set.2.png becomes set.2.jpg, and a name whose single
  // dot comes first counts as having none. Where the path has no usable last component, as with
  // "..", "/" or the empty path, the name photo stands in.
  struct Case {
    const char* src;
    const char* expected;
  } cases[] = {
      {"/Shoot/IMG_0001.JPG", "/Shoot/Snapvale-compressed/IMG_0001.jpg"},
      {"/Shoot/set.2.png", "/Shoot/Snapvale-compressed/set.2.jpg"},
      {"/Shoot/.cover", "/Shoot/Snapvale-compressed/.cover.jpg"},
      {"/Shoot/a.", "/Shoot/Snapvale-compressed/a.jpg"},
      {"/Shoot/raw", "/Shoot/Snapvale-compressed/raw.jpg"},
      {"/Shoot/album/", "/Shoot/Snapvale-compressed/album.jpg"},
      {"/Shoot/..", "/Shoot/Snapvale-compressed/photo.jpg"},
      {"/a.png", "/Snapvale-compressed/a.jpg"},
      {"photo.png", "Snapvale-compressed/photo.jpg"},
      {"/", "./Snapvale-compressed/photo.jpg"},
      {"", "./Snapvale-compressed/photo.jpg"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(default_compressed_path(c.src, COMPRESSED_FOLDER).string(), c.expected) << c.src;
  }
}

TEST(LastComponent, TheFileNameOrNothing) {
  // A trailing slash is ignored, where std::filesystem's own filename() would give an empty name
  // for "/Shoot/album/".
  struct Case {
    const char* path;
    const char* name;
  } cases[] = {
      {"/Shoot/IMG_0001.JPG", "IMG_0001.JPG"},
      {"photo.png", "photo.png"},
      {"/Shoot/album/", "album"},
      {"/Shoot/..", ""},
      {"/", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(last_component(c.path), c.name) << c.path;
}

// ---- the command ----

// Runs a test from inside a folder, for relative paths.
class InFolder {
 public:
  // The working folder belongs to the whole process, so nothing else that uses relative paths may
  // run beside this. The destructor puts the old folder back even when an ASSERT leaves the test
  // early.
  explicit InFolder(const fs::path& folder) : before_(fs::current_path()) {
    fs::current_path(folder);
  }
  ~InFolder() { fs::current_path(before_); }

 private:
  fs::path before_;
};

class CompressTier : public testing::AppFixture {
 protected:
  testing::CallResult compress(const fs::path& src, const Json& dest, const char* tier) {
    return call("compress_tier", {{"srcPath", src.string()}, {"destPath", dest}, {"tier", tier}});
  }

  // The answer, after checking what every answer must say about the file it wrote.
  Json answer_ok(const testing::CallResult& r) {
    // Stops here on a failure, since there would be no record to read. EXPECT is needed because
    // the function returns a value, which ASSERT does not allow.
    EXPECT_TRUE(r.ok) << r.body;
    if (!r.ok) return Json();
    Json j = r.json();
    const fs::path written = j["dest_path"].get<std::string>();
    // Size and hash are worked out from the file on disk and not taken from the answer, so an
    // answer that describes other bytes than were written fails in each test that comes through
    // here.
    const Bytes bytes = testing::read_bytes(written);
    EXPECT_EQ(j["compressed_bytes"], bytes.size());
    EXPECT_EQ(j["sha256"], sha256_hex(bytes));
    return j;
  }
};

TEST_F(CompressTier, AnswersTheRecordInDeclaredOrder) {
  const fs::path src = work_ / "Shoot" / "IMG_0001.JPG";
  testing::save_jpeg(src, testing::smooth_image({640, 480}));
  auto r = compress(src, nullptr, "standard");
  const Json j = answer_ok(r);

  std::vector<std::string> keys;
  const auto ordered = bridge::OrderedJson::parse(r.body);
  for (auto& [key, value] : ordered.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"src_path", "dest_path", "file_name", "original_bytes",
                                            "compressed_bytes", "width", "height", "sha256"}));
  EXPECT_EQ(j["src_path"], src.string());
  EXPECT_EQ(j["dest_path"], (work_ / "Shoot" / "Snapvale-compressed" / "IMG_0001.jpg").string());
  EXPECT_EQ(j["file_name"], "IMG_0001.JPG");
  EXPECT_EQ(j["original_bytes"], fs::file_size(src));
  EXPECT_EQ(j["width"], 640);
  EXPECT_EQ(j["height"], 480);
  const auto info = testing::inspect_jpeg(testing::read_bytes(j["dest_path"].get<std::string>()));
  EXPECT_EQ(info.width, 640u);
  EXPECT_EQ(testing::quality_of(info), 78);
}

TEST_F(CompressTier, OriginalTierCopiesTheBytesUnderTheJpgName) {
  const fs::path src = work_ / "cover.png";
  testing::save_with_vips(src, testing::noise_image({123, 45}));
  const Bytes png = testing::read_bytes(src);
  // The original tier does not convert: the copy holds PNG bytes although its name ends in .jpg,
  // so its size and hash equal the source's. Both words write to the same output, the second over
  // the first.
  for (const char* tier : {"original", "originals"}) {
    const Json j = answer_ok(compress(src, nullptr, tier));
    EXPECT_EQ(j["dest_path"], (work_ / "Snapvale-compressed" / "cover.jpg").string());
    EXPECT_EQ(testing::read_bytes(j["dest_path"].get<std::string>()), png);
    EXPECT_EQ(j["original_bytes"], png.size());
    EXPECT_EQ(j["compressed_bytes"], png.size());
    EXPECT_EQ(j["sha256"], sha256_hex(png));
    EXPECT_EQ(j["width"], 123);
    EXPECT_EQ(j["height"], 45);
  }
}

TEST_F(CompressTier, OnlyTheCappedTiersTurnAPhotoUpright) {
  const fs::path src = work_ / "portrait.jpg";
  // Orientation 6 means the stored 300x200 pixels are to be shown turned by a quarter, which makes
  // them 200x300. The original tier copies the bytes, tag included, and so reports the stored
  // size.
  testing::save_jpeg(src, testing::smooth_image({300, 200}), 90, testing::exif_with_orientation(6));
  struct Case {
    const char* tier;
    int width, height;
  } cases[] = {
      {"original", 300, 200}, {"standard", 200, 300}, {"high", 200, 300}, {"max", 200, 300}};
  for (const auto& c : cases) {
    const Json j = answer_ok(compress(src, nullptr, c.tier));
    EXPECT_EQ(j["width"], c.width) << c.tier;
    EXPECT_EQ(j["height"], c.height) << c.tier;
  }
}

TEST_F(CompressTier, BlankDestPathMeansTheDefault) {
  const fs::path src = work_ / "a.png";
  testing::save_with_vips(src, testing::smooth_image({20, 10}));
  const std::string fallback = (work_ / "Snapvale-compressed" / "a.jpg").string();
  // Blank covers Unicode blanks too: U+3000 is the ideographic space, three bytes in UTF-8. Each
  // of these calls must end at the same default path.
  for (const Json& dest : {Json(nullptr), Json(""), Json("   "), Json("\t\n"), Json("\u3000")}) {
    const Json j = answer_ok(compress(src, dest, "standard"));
    EXPECT_EQ(j["dest_path"], fallback) << dest.dump();
  }
  // Present, and used as it is.
  const fs::path chosen = work_ / "elsewhere" / "deep" / "x.jpeg";
  const Json j = answer_ok(compress(src, chosen.string(), "original"));
  EXPECT_EQ(j["dest_path"], chosen.string());
  EXPECT_TRUE(fs::is_regular_file(chosen));
}

TEST_F(CompressTier, RelativePathsResolveAgainstTheWorkingFolder) {
  testing::save_with_vips(work_ / "photo.png", testing::smooth_image({20, 10}));
  // From here on relative paths start in the work folder; the first call leaves `destPath` out
  // altogether. The answer keeps the path relative rather than turning it into an absolute one.
  InFolder here(work_.path());
  const Json bare =
      answer_ok(call("compress_tier", {{"srcPath", "photo.png"}, {"tier", "standard"}}));
  EXPECT_EQ(bare["dest_path"], "Snapvale-compressed/photo.jpg");
  EXPECT_EQ(bare["file_name"], "photo.png");
  EXPECT_TRUE(fs::is_regular_file(work_ / "Snapvale-compressed" / "photo.jpg"));

  // A leading blank stays part of the path.
  const Json blank = answer_ok(
      call("compress_tier", {{"srcPath", "photo.png"}, {"destPath", " out.jpg"}, {"tier", "max"}}));
  EXPECT_EQ(blank["dest_path"], " out.jpg");
  EXPECT_TRUE(fs::is_regular_file(work_ / " out.jpg"));
}

TEST_F(CompressTier, SameStemSharesTheOutputAndTheLaterCallReplacesIt) {
  // Both names have the stem a, so both default to a.jpg in the output folder. The later call is
  // not refused; its width of 50 and its hash show that the file is now the second photo.
  testing::save_with_vips(work_ / "a.png", testing::smooth_image({30, 20}));
  testing::save_jpeg(work_ / "a.jpg", testing::noise_image({50, 40}));
  const Json first = answer_ok(compress(work_ / "a.png", nullptr, "standard"));
  const Json second = answer_ok(compress(work_ / "a.jpg", nullptr, "standard"));
  EXPECT_EQ(first["dest_path"], second["dest_path"]);
  EXPECT_EQ(second["width"], 50);
  EXPECT_EQ(sha256_hex(testing::read_bytes(second["dest_path"].get<std::string>())),
            second["sha256"]);
}

TEST_F(CompressTier, FailureTexts) {
  auto error_of = [&](const fs::path& src, const Json& dest, const char* tier) {
    auto r = compress(src, dest, tier);
    EXPECT_FALSE(r.ok) << r.body;
    return r.body;
  };
  const std::string unknown = platform::UNKNOWN_FORMAT_TEXT;

  const fs::path missing = work_ / "missing.png";
  // The first word depends on the tier: for a missing file the original tier fails at its read, a
  // capped tier at its stat.
  EXPECT_EQ(error_of(missing, nullptr, "original"),
            "read " + missing.string() + ": No such file or directory");
  EXPECT_EQ(error_of(missing, nullptr, "standard"),
            "stat " + missing.string() + ": No such file or directory");

  // Unrecognised bytes: the copy reads no header, the capped tiers make no decoder; nothing is
  // written either way.
  const fs::path garbage = work_ / "garbage.bin";
  testing::write_file(garbage, "this is no image at all");
  EXPECT_EQ(error_of(garbage, nullptr, "original"),
            "dimensions " + garbage.string() + ": " + unknown);
  const fs::path heic = work_ / "IMG_0002.HEIC";
  // The literal is split after \x18 because the f that follows is a hex digit and would join the
  // escape. The length 24, which is 4 + 8 + 4 + 8, is given because a plain C string would end at
  // the first zero byte.
  testing::write_file(heic, std::string("\0\0\0\x18"
                                        "ftypheic\0\0\0\0mif1heic",
                                        24) +
                                std::string(100, '\0'));
  EXPECT_EQ(error_of(heic, nullptr, "standard"), "decode " + heic.string() + ": " + unknown);
  EXPECT_EQ(error_of(heic, nullptr, "original"), "dimensions " + heic.string() + ": " + unknown);
  EXPECT_FALSE(fs::exists(work_ / "Snapvale-compressed"));

  const fs::path fake_png = work_ / "fake.png";
  testing::write_file(fake_png, "not a png, whatever the name says");
  const std::string fake = error_of(fake_png, nullptr, "original");
  EXPECT_EQ(fake.rfind("dimensions " + fake_png.string() + ": ", 0), 0u) << fake;

  // A file where the output folder belongs.
  const fs::path shoot = work_ / "shoot";
  testing::save_with_vips(shoot / "a.png", testing::smooth_image({8, 8}));
  testing::write_file(shoot / "Snapvale-compressed", "in the way");
  const std::string mkdir = error_of(shoot / "a.png", nullptr, "standard");
  const std::string mkdir_prefix = "mkdir " + (shoot / "Snapvale-compressed").string() + ": ";
  EXPECT_EQ(mkdir.rfind(mkdir_prefix, 0), 0u) << mkdir;
  EXPECT_GT(mkdir.size(), mkdir_prefix.size());
  EXPECT_EQ(testing::read_file(shoot / "Snapvale-compressed"), "in the way");

  // A folder where the output file belongs.
  const fs::path taken = work_ / "taken.jpg";
  fs::create_directory(taken);
  EXPECT_EQ(error_of(shoot / "a.png", taken.string(), "original"),
            "write " + taken.string() + ": Is a directory");

  // The output folder made before a failed write stays.
  const fs::path made = work_ / "made" / "here";
  // 300 characters exceed the 255 bytes that Linux file systems commonly allow for one name, so
  // the folders can be made and the file cannot.
  const fs::path too_long = made / std::string(300, 'n');
  EXPECT_EQ(error_of(shoot / "a.png", too_long.string(), "standard"),
            "write " + too_long.string() + ": File name too long");
  EXPECT_TRUE(fs::is_directory(made));
}

TEST_F(CompressTier, RefusesAHeaderClaimingMorePixelsThanCanBeDecoded) {
  // A small JPEG whose frame header is patched to claim 60000x60000 pixels.
  const fs::path src = work_ / "claims-too-much.jpg";
  testing::save_jpeg(src, testing::smooth_image({16, 16}));
  Bytes bytes = testing::read_bytes(src);
  bool patched = false;
  // Looks for the frame header: marker FF C0 (baseline) or FF C2 (progressive), then two bytes of
  // length, one of precision, two of height and two of width, high byte first. So height is at i +
  // 5 and width at i + 7. 60000 is 0xEA60 and is written as EA 60. The bound on i + 9 keeps the
  // last byte written, i + 8, inside the data.
  for (size_t i = 0; i + 9 < bytes.size() && !patched; ++i) {
    if (bytes[i] == 0xFF && (bytes[i + 1] == 0xC0 || bytes[i + 1] == 0xC2)) {
      bytes[i + 5] = 60000 >> 8;  // height
      bytes[i + 6] = 60000 & 0xFF;
      bytes[i + 7] = 60000 >> 8;  // width
      bytes[i + 8] = 60000 & 0xFF;
      patched = true;
    }
  }
  ASSERT_TRUE(patched);
  testing::write_file(src,
                      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  auto r = compress(src, nullptr, "standard");
  EXPECT_FALSE(r.ok);
  // 60000 x 60000 is 3600 megapixels against a limit of 250. The refusal rests on the header's
  // claim, since the file really holds 16x16 pixels.
  EXPECT_EQ(r.body, "decode " + src.string() +
                        ": the image is 60000x60000 pixels; at most 250 megapixels are decoded");
  EXPECT_FALSE(fs::exists(work_ / "Snapvale-compressed"));
}

TEST_F(CompressTier, NeverWritesOverTheSourcePhoto) {
  const fs::path src = work_ / "IMG_0001.jpg";
  testing::save_jpeg(src, testing::smooth_image({320, 240}));
  fs::create_symlink(src, work_ / "alias.jpg");
  const Bytes before = testing::read_bytes(src);
  // The three paths are spelled differently but lead to one file: the source, a link to it and a
  // path through ".". Comparing the paths as text would miss the link, so the file itself has to
  // be compared. The refusal quotes the path as it was given.
  for (const fs::path& dest : {src, work_ / "alias.jpg", work_ / "." / "IMG_0001.jpg"}) {
    for (const char* tier : {"standard", "original"}) {
      SCOPED_TRACE(dest.string() + " " + tier);
      auto r = compress(src, dest.string(), tier);
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(r.body, "write " + dest.string() + ": the output would replace the source photo");
    }
  }
  EXPECT_EQ(testing::read_bytes(src), before);
}

TEST_F(CompressTier, ConcurrentCallsEachGetTheirOwnPhoto) {
  std::vector<fs::path> sources;
  for (int i = 0; i < 8; ++i) {
    sources.push_back(work_ / fmt::format("p{}.jpg", i));
    testing::save_jpeg(sources.back(), testing::smooth_image({uint32_t(100 + i), 80}));
  }
  std::vector<std::future<testing::CallResult>> calls;
  for (const auto& src : sources) {
    calls.push_back(
        std::async(std::launch::async, [&, src] { return compress(src, nullptr, "high"); }));
  }
  for (int i = 0; i < 8; ++i) {
    const Json j = answer_ok(calls[i].get());
    EXPECT_EQ(j["width"], 100 + i);
  }
}

constexpr const char* ALL_TIERS[] = {"standard", "high_resolution", "maximum", "original"};

TEST_F(CompressTier, NonRegularFilesAreRefusedWithoutWaitingOnThem) {
  const fs::path fifo = work_ / "IMG_0001.jpg";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const fs::path folder = work_ / "album.jpg";
  fs::create_directory(folder);
  // A FIFO without a writer blocks a plain open for reading, a folder has no bytes to read, and
  // /dev/zero never ends. The name alone does not help: two of the three end in .jpg.
  for (const fs::path& src : {fifo, folder, fs::path("/dev/zero")}) {
    for (const char* tier : ALL_TIERS) {
      SCOPED_TRACE(src.string() + " " + tier);
      const fs::path dest = work_ / "out" / "copy.jpg";
      auto answer =
          std::async(std::launch::async, [&] { return compress(src, dest.string(), tier); });
      // Nothing ever writes to the FIFO: a reader that waits on it would wait for ever.
      if (answer.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        // The future of std::async waits for its task when it is destroyed, so the test itself
        // would hang here unless the blocked call is let go.
        ADD_FAILURE() << "compress_tier is waiting on " << src;
        // A writer that comes and goes lets each blocked open go on to an empty read.
        while (answer.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
          ::close(::open(src.c_str(), O_WRONLY | O_NONBLOCK));
        }
      }
      const auto r = answer.get();
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(r.body, "read " + src.string() + ": not a regular file");
      EXPECT_FALSE(fs::exists(dest));
    }
  }
}

// A name that is not UTF-8 reaches the page as U+FFFD, so the path handed back names no file;
// the user is told to rename the photo instead of being shown a missing file.
TEST_F(CompressTier, APathFromANameThatIsNotTextAsksForARename) {
  // The byte E9 followed by a dot is not valid UTF-8. This file exists, but the path tried below
  // holds U+FFFD in place of the byte and so names nothing; the plain missing file at the end,
  // without that character, does not get the hint.
  testing::save_jpeg(work_ / "caf\xE9.jpg", testing::smooth_image({40, 30}));
  const fs::path shown = work_ / "caf\uFFFD.jpg";
  const std::string hint = "the file name is not valid UTF-8 text \u2014 rename the file";
  const std::pair<const char*, std::string> cases[] = {
      {"standard", "stat " + shown.string() + ": " + hint},
      {"maximum", "stat " + shown.string() + ": " + hint},
      {"original", "read " + shown.string() + ": " + hint},
  };
  for (const auto& [tier, text] : cases) {
    SCOPED_TRACE(tier);
    const auto r = compress(shown, Json(), tier);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.body, text);
  }
  // A plain missing file keeps the system's text.
  const auto missing = compress(work_ / "gone.jpg", Json(), "standard");
  EXPECT_EQ(missing.body, "stat " + (work_ / "gone.jpg").string() + ": No such file or directory");
}

// The peak resident memory of the process from now on, in kB (Linux 4.0 and later).
class PeakMemory {
 public:
  PeakMemory() { std::ofstream("/proc/self/clear_refs") << "5"; }
  long kb() const {
    // VmHWM is the kernel's record of the highest resident size, given in kB; stol skips the
    // blanks before the number. A result of 0 means that the line was not found.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return 0;
  }
  long grown_kb() const { return kb() - start_; }

 private:
  long start_ = kb();
};

TEST_F(CompressTier, OriginalTierNeedsLittleMemoryForALargeFile) {
  constexpr off_t large = off_t{96} << 20;
  // No image at all, however large: the header says so from the first bytes.
  const fs::path zeros = work_ / "a.jpg";
  {
    std::ofstream(zeros).close();
    // truncate makes the file 96 MiB long without writing data, so it reads as zeros and takes
    // little disk space.
    ASSERT_EQ(::truncate(zeros.c_str(), large), 0);
  }
  // A small PNG with a long tail after its end: copied whole.
  const fs::path tailed = work_ / "b.png";
  testing::save_with_vips(tailed, testing::smooth_image({40, 30}));
  const auto png_bytes = fs::file_size(tailed);
  ASSERT_EQ(::truncate(tailed.c_str(), large), 0);

  {
    PeakMemory peak;
    auto r = compress(zeros, nullptr, "original");
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.body.starts_with("dimensions " + zeros.string() + ": ")) << r.body;
    EXPECT_LT(peak.grown_kb(), 32 * 1024);
    EXPECT_FALSE(fs::exists(work_ / "Snapvale-compressed" / "a.jpg"));
  }
  {
    PeakMemory peak;
    const auto r = compress(tailed, nullptr, "original");
    // Measured before answer_ok and read_bytes, which load the whole copy into this process and
    // would raise the peak themselves.
    EXPECT_LT(peak.grown_kb(), 32 * 1024);
    const Json j = answer_ok(r);
    EXPECT_EQ(j["original_bytes"], uint64_t(large));
    EXPECT_EQ(j["compressed_bytes"], uint64_t(large));
    EXPECT_EQ(j["width"], 40);
    EXPECT_EQ(j["height"], 30);
    const Bytes copy = testing::read_bytes(j["dest_path"].get<std::string>());
    EXPECT_EQ(copy, testing::read_bytes(tailed));
    EXPECT_GT(copy.size(), png_bytes);
  }
}

TEST_F(CompressTier, CopiesKeepThePhotosPermissionBits) {
  const fs::path src = work_ / "private.jpg";
  testing::save_jpeg(src, testing::smooth_image({64, 48}));
  const fs::path out = work_ / "Snapvale-compressed" / "private.jpg";
  // 0400 is the hard case: the second round has to replace a copy that its owner may not open for
  // writing. The bits of owner, group and others vary among the modes, so one fixed mode for the
  // copies would fail.
  for (fs::perms mode :
       {fs::perms(0600), fs::perms(0640), fs::perms(0604), fs::perms(0400), fs::perms(0644)}) {
    for (const char* tier : {"standard", "maximum", "original"}) {
      SCOPED_TRACE(fmt::format("{:o} {}", int(mode), tier));
      fs::permissions(src, mode);
      // Twice: the second call replaces the copy the first one made, read-only or not.
      for (int round = 0; round < 2; ++round) {
        answer_ok(compress(src, nullptr, tier));
        EXPECT_EQ(fs::status(out).permissions(), mode);
      }
    }
  }
}

// An earlier, longer copy is written over: the output ends where the new copy ends, and a write
// that fails part way leaves nothing of the earlier copy behind what was written.
TEST_F(CompressTier, AnEarlierLongerCopyLeavesNoTail) {
  const fs::path src = work_ / "noise.jpg";
  testing::save_jpeg(src, testing::noise_image({300, 200}));
  const fs::path out = work_ / "out.jpg";
  const std::string earlier(512 * 1024, 'x');
  // Writes past this many bytes fail (EFBIG) rather than stop the process.
  constexpr rlim_t LIMIT = 16 * 1024;
  for (const char* tier : {"standard", "maximum", "original"}) {
    SCOPED_TRACE(tier);
    testing::write_file(out, earlier);
    // This copy, made without a limit, is the yardstick for the cut one below. Its size must lie
    // between the 16 KiB limit and the 512 KiB of the earlier file: otherwise the limit would not
    // be reached, or no old tail could be left.
    const Json j = answer_ok(compress(src, out.string(), tier));
    const Bytes good = testing::read_bytes(out);
    ASSERT_GT(good.size(), LIMIT);
    ASSERT_LT(good.size(), earlier.size());

    testing::write_file(out, earlier);
    auto* was_ignored = std::signal(SIGXFSZ, SIG_IGN);
    rlimit before{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
    // Lowering the soft limit alone leaves the hard one, so the old value can be set again without
    // privileges.
    rlimit limited = before;
    limited.rlim_cur = LIMIT;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    const auto r = compress(src, out.string(), tier);
    // The limit is put back before the result is checked, as it holds for each file this process
    // writes.
    setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, was_ignored);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.body, "write " + out.string() + ": " + std::strerror(EFBIG));
    const Bytes left = testing::read_bytes(out);
    // What is left may be shorter than the good copy or even empty, but it must be the copy's
    // beginning; an x left from the earlier file would break the comparison.
    ASSERT_LE(left.size(), good.size());
    EXPECT_TRUE(std::equal(left.begin(), left.end(), good.begin())) << "not the new copy's start";
  }
}

TEST_F(CompressTier, ATiffIsKnownByItsFirstBytesWhateverItsName) {
  // libvips writes a TIFF's directory after its pixels, far past the first 4096 bytes.
  const testing::RgbImage image = testing::noise_image({120, 80});
  const fs::path tiff = work_ / "source.tif";
  testing::save_with_vips(tiff, image);
  ASSERT_GT(fs::file_size(tiff), 8192u);
  // Five of the six names claim another kind of file, so a decoder chosen by the extension would
  // go wrong here. Each copy goes through the four tiers into the same output file.
  for (const char* name : {"a.jpg", "b.png", "c.webp", "d.dng", "e.nef", "f.tif"}) {
    const fs::path src = work_ / name;
    fs::copy_file(tiff, src);
    for (const char* tier : ALL_TIERS) {
      SCOPED_TRACE(std::string(name) + " " + tier);
      const Json j = answer_ok(compress(src, (work_ / "out.jpg").string(), tier));
      EXPECT_EQ(j["width"], 120);
      EXPECT_EQ(j["height"], 80);
    }
  }
}

// Counts the opens of one file while it lives.
class OpenCounter {
 public:
  // Non-blocking, so that reading an empty queue returns at once and ends the loop in take.
  explicit OpenCounter(const fs::path& file) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    // Reads and closes are watched too: the kernel merges an event into an identical one just
    // before it, and two opens in a row would count as one.
    EXPECT_GE(inotify_add_watch(fd_, file.c_str(), IN_OPEN | IN_ACCESS | IN_CLOSE), 0);
  }
  ~OpenCounter() { ::close(fd_); }
  // Gives the opens since the last call, because reading the queue empties it. One read can return
  // several events, and each takes its header plus `len` bytes of name, which is the step to the
  // next.
  int take() {
    int opens = 0;
    alignas(inotify_event) char buffer[4096];
    for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;) {
      for (char* p = buffer; p < buffer + n;) {
        auto* event = reinterpret_cast<inotify_event*>(p);
        if (event->mask & IN_OPEN) ++opens;
        p += sizeof(inotify_event) + event->len;
      }
    }
    return opens;
  }

 private:
  int fd_;
};

TEST_F(CompressTier, ThePhotoIsOpenedOnceSoAReplacementCannotMixIn) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
  } cases[] = {
      {"turned.jpg",
       [](const fs::path& p) {
         testing::save_jpeg(p, testing::smooth_image({90, 60}), 90,
                            testing::exif_with_orientation(6));
       }},
      {"plain.png",
       [](const fs::path& p) {
         testing::save_with_vips(p, testing::smooth_image({90, 60}));
       }},
      {"plain.tif",
       [](const fs::path& p) {
         testing::save_with_vips(p, testing::smooth_image({90, 60}));
       }},
  };
  for (const auto& c : cases) {
    const fs::path src = work_ / c.name;
    // The photo is made before the counter starts, so the opens of the fixture do not count.
    // answer_ok reads the output and not the source, which leaves the opens made by the command
    // itself.
    c.make(src);
    OpenCounter opens(src);
    for (const char* tier : ALL_TIERS) {
      SCOPED_TRACE(std::string(c.name) + " " + tier);
      answer_ok(compress(src, (work_ / "out.jpg").string(), tier));
      EXPECT_EQ(opens.take(), 1);
    }
  }
}

// ---- JPEGs cut short ----

TEST_F(CompressTier, AJpegCutShortFailsAtEveryTierAndForEveryPhoto) {
  // The savers share one signature so that the table can hold them. This one passes libvips save
  // options through; interlace makes the JPEG progressive.
  auto vips_jpeg = [](const char* options) {
    return [options](const fs::path& p, const testing::RgbImage& image) {
      testing::save_with_vips(p, image, nullptr, 0, options);
    };
  };
  auto grey = [](const fs::path& p, const testing::RgbImage& image) {
    testing::save_with_vips(p, image, [](VipsImage* in) {
      VipsImage* out = nullptr;
      vips_colourspace(in, &out, VIPS_INTERPRETATION_B_W, nullptr);
      return out;
    });
  };
  auto cmyk = [](const fs::path& p, const testing::RgbImage& image) {
    testing::save_with_vips(p, image, [](VipsImage* in) {
      VipsImage* out = nullptr;
      vips_colourspace(in, &out, VIPS_INTERPRETATION_CMYK, nullptr);
      return out;
    });
  };
  auto ours = [](const fs::path& p, const testing::RgbImage& image) {
    testing::save_jpeg(p, image, 90);
  };
  // A real photograph, whose decoding by halves once came out at some tiers with black rows.
  auto photograph = [](const fs::path& p, const testing::RgbImage&) {
    // Needs this wallpaper on the machine: without it copy_file throws and the test fails. The
    // size {} in the table belongs to this saver, which ignores the image it is given.
    fs::copy_file("/usr/share/wallpapers/Path/contents/images/2560x1600.jpg", p);
  };
  struct Photo {
    const char* name;
    std::function<void(const fs::path&, const testing::RgbImage&)> save;
    Size size;
  } photos[] = {
      {"444.jpg", ours, {320, 240}},
      {"444-odd.jpg", ours, {333, 217}},
      {"420.jpg", vips_jpeg("[Q=85]"), {640, 480}},
      {"progressive.jpg", vips_jpeg("[Q=85,interlace]"), {640, 480}},
      {"grey.jpg", grey, {300, 200}},
      // Large enough that half of it holds all of the header and its colour profile.
      {"cmyk.jpg", cmyk, {720, 720}},
      {"photograph.jpg", photograph, {}},
  };
  // Each function gets the full length and gives the number of bytes to keep. The end marker is
  // the two bytes FF D9, so n - 2 removes exactly that.
  struct Cut {
    const char* name;
    std::function<size_t(size_t)> keep;
  } cuts[] = {
      {"half", [](size_t n) { return n / 2; }},
      {"last 100 bytes", [](size_t n) { return n - 100; }},
      {"end marker only", [](size_t n) { return n - 2; }},
  };
  for (const auto& photo : photos) {
    const fs::path whole = work_ / "whole" / photo.name;
    fs::create_directories(whole.parent_path());
    photo.save(whole, testing::noise_image(photo.size));
    const Bytes bytes = testing::read_bytes(whole);
    // The last cut depends on the file ending in its marker; bytes after it would leave the marker
    // in place.
    ASSERT_EQ(Bytes(bytes.end() - 2, bytes.end()), (Bytes{0xFF, 0xD9})) << photo.name;
    // Shows first that the whole photo passes at these tiers, so that the failures below come from
    // the cut. The original tier is not tried here; it copies the bytes as they are.
    for (const char* tier : {"standard", "high_resolution", "maximum"}) {
      SCOPED_TRACE(std::string(photo.name) + " whole " + tier);
      answer_ok(compress(whole, (work_ / "out.jpg").string(), tier));
    }
    for (const auto& cut : cuts) {
      const fs::path src = work_ / (std::string(cut.name) + " " + photo.name);
      testing::write_bytes(src, Bytes(bytes.begin(), bytes.begin() + cut.keep(bytes.size())));
      for (const char* tier : {"standard", "high_resolution", "maximum"}) {
        SCOPED_TRACE(std::string(photo.name) + " " + cut.name + " " + tier);
        auto r = compress(src, nullptr, tier);
        EXPECT_FALSE(r.ok);
        // The same text is expected for each photo, cut and tier, so a decoder that fills in the
        // missing rows and reports success would fail here.
        EXPECT_EQ(r.body, "read " + src.string() + ": Premature end of JPEG file");
      }
    }
  }
  EXPECT_FALSE(fs::exists(work_ / "Snapvale-compressed"));
}

TEST_F(CompressTier, BytesAfterTheEndMarkerAreNoFault) {
  const fs::path src = work_ / "trailer.jpg";
  testing::save_jpeg(src, testing::noise_image({200, 100}));
  Bytes bytes = testing::read_bytes(src);
  // Adds 5000 zero bytes after the marker, so the file no longer ends in FF D9: a check that
  // looked just at the last two bytes would take this whole photo for a cut one.
  bytes.insert(bytes.end(), 5000, 0);
  testing::write_bytes(src, bytes);
  const Json j = answer_ok(compress(src, nullptr, "standard"));
  EXPECT_EQ(j["width"], 200);
}

TEST(CompressTierHeadless, AnswersThroughTheHost) {
  TempDir home, work;
  testing::save_with_vips(work / "a.webp", testing::smooth_image({64, 32}));
  testing::HeadlessHost host(home.path());
  // No `destPath` is sent, so the answer shows the default path; the record arrives under `ok`.
  host.send({{"id", 1},
             {"cmd", "compress_tier"},
             {"args", {{"srcPath", (work / "a.webp").string()}, {"tier", "high_resolution"}}}});
  auto line = host.next();
  ASSERT_TRUE(line.has_value());
  ASSERT_TRUE(line->contains("ok")) << line->dump();
  EXPECT_EQ((*line)["ok"]["dest_path"], (work / "Snapvale-compressed" / "a.jpg").string());
  EXPECT_EQ((*line)["ok"]["width"], 64);
  EXPECT_EQ(host.finish(), 0);
}

}  // namespace
}  // namespace snapvale
