#include "rename.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "support/support.hpp"

namespace snapvale {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) out.insert(entry.path().filename());
  return out;
}

std::vector<std::string> new_names(const std::vector<RenamePlan>& plan) {
  std::vector<std::string> out;
  for (const auto& step : plan) out.push_back(fs::path(step.to).filename());
  return out;
}

TEST(PlanRename, NewNameOfALonePhoto) {
  struct Case {
    const char* photo;
    const char* prefix;
    uint32_t start;
    uint32_t pad;
    const char* new_name;
  } cases[] = {
      {"IMG_0007.JPG", "Smith", 1, 4, "IMG_0007_Smith_0001.JPG"},
      {"IMG_0007_Smith_0042.JPG", "Smith", 1, 4, "IMG_0007_Smith_0001.JPG"},
      {"IMG_0007_Smith_42a.JPG", "Smith", 1, 4, "IMG_0007_Smith_42a_Smith_0001.JPG"},
      {"Smith_0042.jpg", "Smith", 1, 4, "Smith_0042_Smith_0001.jpg"},
      {"a_smith_0042.jpg", "Smith", 1, 4, "a_smith_0042_Smith_0001.jpg"},
      {"_Smith_7.png", "Smith", 1, 4, "_Smith_0001.png"},
      // only the last "_Smith_" is looked at
      {"a_Smith_1_Smith_x.jpg", "Smith", 1, 4, "a_Smith_1_Smith_x_Smith_0001.jpg"},
      {"a_Smith_x_Smith_12.jpg", "Smith", 1, 4, "a_Smith_x_Smith_0001.jpg"},
      // an ending of the prefix alone, without digits, is not cut
      {"IMG_Smith_.jpg", "Smith", 1, 4, "IMG_Smith__Smith_0001.jpg"},
      {"IMG_0007.JPG", "", 1, 4, "IMG_0007_0001.JPG"},
      {"IMG_0007_0001.JPG", "", 1, 4, "IMG_0007_0001_0001.JPG"},
      {"IMG_0007.JPG", " -_ _- ", 1, 4, "IMG_0007_0001.JPG"},
      {"IMG_0007_Smith Jones_0003.JPG", "  -_Smith Jones_ ", 1, 4, "IMG_0007_Smith Jones_0001.JPG"},
      {"IMG_0007.JPG", "\xE2\x80\x83Smith\t", 1, 4, "IMG_0007_Smith_0001.JPG"},
      {"IMG_0007.JPG", "Smith", 7, 0, "IMG_0007_Smith_7.JPG"},
      {"IMG_0007.JPG", "Smith", 7, 1, "IMG_0007_Smith_7.JPG"},
      {"IMG_0007.JPG", "Smith", 12345, 3, "IMG_0007_Smith_12345.JPG"},
      {"IMG_0007.JPG", "Smith", 4294967295u, 4, "IMG_0007_Smith_4294967295.JPG"},
      {"x.tar.dng", "S", 1, 2, "x.tar_S_01.dng"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.photo + std::string(" / ") + c.prefix);
    TempDir dir;
    write_file(dir / c.photo, "x");
    auto plan = plan_rename(dir.path(), c.prefix, c.start, c.pad);
    ASSERT_TRUE(plan.ok()) << plan.error();
    ASSERT_EQ(plan->size(), 1u);
    EXPECT_EQ((*plan)[0].from, (dir / c.photo).string());
    EXPECT_EQ((*plan)[0].to, (dir / c.new_name).string());
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{c.photo}) << "planning touches nothing";
  }
}

TEST(PlanRename, TakesOnlyPhotosDirectlyInTheFolderInByteOrder) {
  TempDir dir;
  for (const char* name :
       {"a.jpg", "\xC3\xA9.jpg", "IMG_2.JPG", "B.jpg", "IMG_10.JPG", "notes.txt"}) {
    write_file(dir / name, "x");
  }
  write_file(dir / "sub" / "inner.jpg", "x");
  fs::create_directory(dir / "x.jpg");
  fs::create_symlink(dir / "a.jpg", dir / "link.jpg");
  fs::create_symlink(dir / "gone.jpg", dir / "dangling.jpg");

  auto plan = plan_rename(dir.path().string() + "/", "P", 1, 2);
  ASSERT_TRUE(plan.ok()) << plan.error();
  EXPECT_EQ(new_names(*plan),
            (std::vector<std::string>{"B_P_01.jpg", "IMG_10_P_02.JPG", "IMG_2_P_03.JPG",
                                      "a_P_04.jpg", "link_P_05.jpg", "\xC3\xA9_P_06.jpg"}));
  EXPECT_EQ((*plan)[0].from, dir.path().string() + "/B.jpg");
}

TEST(PlanRename, CounterWrapsToZero) {
  TempDir dir;
  write_file(dir / "a.jpg", "x");
  write_file(dir / "b.jpg", "x");
  auto plan = plan_rename(dir.path(), "", 4294967295u, 1);
  ASSERT_TRUE(plan.ok()) << plan.error();
  EXPECT_EQ(new_names(*plan), (std::vector<std::string>{"a_4294967295.jpg", "b_0.jpg"}));
}

TEST(PlanRename, StemThatIsNotUnicodeCountsAsEmpty) {
  TempDir dir;
  write_file(dir / "\xff\xfe.jpg", "x");
  auto plan = plan_rename(dir.path(), "P", 1, 2);
  ASSERT_TRUE(plan.ok()) << plan.error();
  ASSERT_EQ(plan->size(), 1u);
  EXPECT_EQ((*plan)[0].from, (dir / "\xEF\xBF\xBD\xEF\xBF\xBD.jpg").string());
  EXPECT_EQ((*plan)[0].to, (dir / "_P_01.jpg").string());
}

TEST(PlanRename, FolderWithoutPhotosGivesAnEmptyPlan) {
  TempDir dir;
  write_file(dir / "notes.txt", "x");
  write_file(dir / "IMG_1.JPG.snvale_tmp_0", "left by a failed apply");
  auto plan = plan_rename(dir.path(), "P", 1, 4);
  ASSERT_TRUE(plan.ok()) << plan.error();
  EXPECT_TRUE(plan->empty());
}

TEST(PlanRename, RefusesWhatIsNoFolderAndAnOverWidePad) {
  TempDir dir;
  write_file(dir / "file.jpg", "x");
  for (std::string missing :
       {(dir / "nope").string(), (dir / "file.jpg").string(), std::string()}) {
    auto plan = plan_rename(missing, "P", 1, 4);
    ASSERT_FALSE(plan.ok());
    EXPECT_EQ(plan.error(), "folder not found: " + missing);
  }
  auto wide = plan_rename(dir.path(), "P", 1, 65536);
  ASSERT_FALSE(wide.ok());
  EXPECT_EQ(wide.error(), "pad 65536 is too wide: at most 65535 digits are allowed");
  auto widest = plan_rename(dir.path(), "P", 1, 65535);
  ASSERT_TRUE(widest.ok()) << widest.error();
  EXPECT_EQ(fs::path((*widest)[0].to).filename().string().size(),
            std::string("file_P_.jpg").size() + 65535);
}

TEST(PlanRename, UnlistableFolderAnswersTheSystemText) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  TempDir dir;
  fs::create_directory(dir / "locked");
  fs::permissions(dir / "locked", fs::perms::none);
  auto plan = plan_rename((dir / "locked").string(), "P", 1, 4);
  ASSERT_FALSE(plan.ok());
  EXPECT_EQ(plan.error(), "Permission denied");
}

TEST(ApplyRename, PlanFromTheFolderIsCarriedOut) {
  TempDir dir;
  write_file(dir / "IMG_1.JPG", "one");
  write_file(dir / "IMG_2.JPG", "two");
  auto plan = plan_rename(dir.path(), "Smith", 1, 3);
  ASSERT_TRUE(plan.ok()) << plan.error();
  auto done = apply_rename(*plan);
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(*done, 2u);
  EXPECT_EQ(names_in(dir.path()),
            (std::set<std::string>{"IMG_1_Smith_001.JPG", "IMG_2_Smith_002.JPG"}));
  EXPECT_EQ(read_file(dir / "IMG_2_Smith_002.JPG"), "two");
}

TEST(ApplyRename, SwapsTwoNamesAndKeepsASelfStep) {
  TempDir dir;
  write_file(dir / "a.jpg", "A");
  write_file(dir / "b.jpg", "B");
  write_file(dir / "c.jpg", "C");
  std::string a = dir / "a.jpg", b = dir / "b.jpg", c = dir / "c.jpg";
  auto done = apply_rename({{a, b}, {b, a}, {c, c}});
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(*done, 3u);
  EXPECT_EQ(read_file(a), "B");
  EXPECT_EQ(read_file(b), "A");
  EXPECT_EQ(read_file(c), "C");
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"a.jpg", "b.jpg", "c.jpg"}));
}

TEST(ApplyRename, EmptyPlanCarriesOutNothing) {
  auto done = apply_rename({});
  ASSERT_TRUE(done.ok());
  EXPECT_EQ(*done, 0u);
}

TEST(ApplyRename, MissingSourceStopsStagingAndLeavesEarlierStepsStaged) {
  TempDir dir;
  write_file(dir / "a.jpg", "A");
  write_file(dir / "c.jpg", "C");
  write_file(dir / "b_1.jpg", "not in the plan");
  std::string a = dir / "a.jpg", gone = dir / "gone.jpg", c = dir / "c.jpg";
  auto done = apply_rename({{a, dir / "a_1.jpg"}, {gone, dir / "b_1.jpg"}, {c, dir / "c_1.jpg"}});
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error(), "stage " + gone + ": No such file or directory");
  EXPECT_EQ(names_in(dir.path()),
            (std::set<std::string>{"a_1.jpg.snvale_tmp_0", "b_1.jpg", "c.jpg"}));
  EXPECT_EQ(read_file(dir / "a_1.jpg.snvale_tmp_0"), "A");
  EXPECT_EQ(read_file(dir / "b_1.jpg"), "not in the plan");
}

TEST(ApplyRename, NeverReplacesAFileOutsideThePlan) {
  // A file took a target after planning: the finalize step is refused and nothing is lost.
  {
    TempDir dir;
    write_file(dir / "a.jpg", "A");
    write_file(dir / "b.jpg", "B");
    auto plan = plan_rename(dir.path(), "", 1, 1);
    ASSERT_TRUE(plan.ok()) << plan.error();
    write_file(dir / "b_2.jpg", "arrived later");
    auto done = apply_rename(*plan);
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error(), "finalize " + (dir / "b_2.jpg").string() + ": File exists");
    EXPECT_EQ(names_in(dir.path()),
              (std::set<std::string>{"a_1.jpg", "b_2.jpg", "b_2.jpg.snvale_tmp_1"}));
    EXPECT_EQ(read_file(dir / "b_2.jpg"), "arrived later");
    EXPECT_EQ(read_file(dir / "b_2.jpg.snvale_tmp_1"), "B");
  }
  // A temporary name left by an earlier failed apply is not overwritten either.
  {
    TempDir dir;
    write_file(dir / "a.jpg", "A");
    write_file(dir / "a_1.jpg.snvale_tmp_0", "left over");
    std::string a = dir / "a.jpg";
    auto done = apply_rename({{a, dir / "a_1.jpg"}});
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error(), "stage " + a + ": File exists");
    EXPECT_EQ(read_file(dir / "a.jpg"), "A");
    EXPECT_EQ(read_file(dir / "a_1.jpg.snvale_tmp_0"), "left over");
  }
}

class RenameCommands : public testing::AppFixture {};

TEST_F(RenameCommands, PlanAndApplyThroughTheBridge) {
  write_file(work_ / "IMG_2.JPG", "two");
  write_file(work_ / "IMG_10.JPG", "ten");
  auto planned = call(
      "plan_rename", {{"dir", work_.path().string()}, {"prefix", "Ann"}, {"start", 9}, {"pad", 2}});
  ASSERT_TRUE(planned.ok) << planned.body;
  std::string d = work_.path().string();
  EXPECT_EQ(planned.body,
            bridge::Json::array({{{"from", d + "/IMG_10.JPG"}, {"to", d + "/IMG_10_Ann_09.JPG"}},
                                 {{"from", d + "/IMG_2.JPG"}, {"to", d + "/IMG_2_Ann_10.JPG"}}})
                .dump());

  // The page hands the plan back as it came; a step may also be a [from, to] pair.
  bridge::Json plan = planned.json();
  plan[1] = bridge::Json::array({plan[1]["from"], plan[1]["to"]});
  auto applied = call("apply_rename", {{"plan", plan}});
  ASSERT_TRUE(applied.ok) << applied.body;
  EXPECT_EQ(applied.body, "2");
  EXPECT_EQ(read_file(work_ / "IMG_10_Ann_09.JPG"), "ten");
  EXPECT_EQ(read_file(work_ / "IMG_2_Ann_10.JPG"), "two");

  auto missing =
      call("plan_rename", {{"dir", d + "/nope"}, {"prefix", ""}, {"start", 1}, {"pad", 1}});
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.body, "folder not found: " + d + "/nope");
}

}  // namespace
}  // namespace snapvale
