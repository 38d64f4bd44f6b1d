#include "compress.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <future>

#include "files.hpp"
#include "support/headless.hpp"
#include "support/image_fixtures.hpp"
#include "support/support.hpp"

namespace snapvale {
namespace {

namespace fs = std::filesystem;
using bridge::Json;
using platform::Size;
using testing::TempDir;

// ---- tier words and names ----

TEST(CompressLevel, TierWordsComparedExactly) {
  struct Case {
    const char* word;
    int level;
  } cases[] = {
      {"standard", 0}, {"high", 1},     {"hi_res", 1},   {"high_resolution", 1},
      {"max", 2},      {"maximum", 2},  {"original", 3}, {"originals", 3},
      {"", 0},         {"High", 0},     {"MAX", 0},      {"Original", 0},
      {" high", 0},    {"maximum ", 0}, {"ultra", 0},    {"hi-res", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(compress_level(c.word), c.level) << '"' << c.word << '"';
}

TEST(DefaultCompressedPath, BesideTheSourceUnderItsStem) {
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
    EXPECT_TRUE(r.ok) << r.body;
    if (!r.ok) return Json();
    Json j = r.json();
    const fs::path written = j["dest_path"].get<std::string>();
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
  const fs::path too_long = made / std::string(300, 'n');
  EXPECT_EQ(error_of(shoot / "a.png", too_long.string(), "standard"),
            "write " + too_long.string() + ": File name too long");
  EXPECT_TRUE(fs::is_directory(made));
}

TEST_F(CompressTier, NeverWritesOverTheSourcePhoto) {
  const fs::path src = work_ / "IMG_0001.jpg";
  testing::save_jpeg(src, testing::smooth_image({320, 240}));
  fs::create_symlink(src, work_ / "alias.jpg");
  const Bytes before = testing::read_bytes(src);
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

TEST(CompressTierHeadless, AnswersThroughTheHost) {
  TempDir home, work;
  testing::save_with_vips(work / "a.webp", testing::smooth_image({64, 32}));
  testing::HeadlessHost host(home.path());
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
