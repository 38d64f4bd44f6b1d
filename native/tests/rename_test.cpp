/*
 * Checks bulk renaming in its two halves: plan_rename lists from/to steps for a folder's photos,
 * and apply_rename carries them out. An apply first moves the sources to staged names ending in
 * ".snvale_tmp_" and a number, then moves those to their targets, so a failure or a kill can leave
 * staged files behind. The next plan of the folder puts such files back under photo names before
 * it lists anything. The tests hold both halves to one promise: no photo's bytes are lost or
 * overwritten, whether names collide, a step fails or the process dies. The last test runs the
 * same pair through the bridge as JSON commands.
 */
#include "rename.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "support/support.hpp"
#include "watcher_photo.hpp"

namespace snapvale {
namespace {

namespace fs = std::filesystem;
using testing::names_in;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Keeps the order of the steps, so that a test can check sorting and numbering together without
// repeating the folder.
std::vector<std::string> new_names(const std::vector<RenamePlan>& plan) {
  std::vector<std::string> out;
  for (const auto& step : plan) out.push_back(fs::path(step.to).filename());
  return out;
}

// A new name is the stem, the prefix, the number and the old extension. An ending left by an
// earlier run with the same prefix is cut first, so "IMG_0007_Smith_0042" becomes
// "IMG_0007_Smith_0001" and does not grow. With an empty prefix nothing is cut, since "_0001"
// could be the camera's own number. Blanks, hyphens and underscores around the prefix are trimmed,
// and the pad is a least width: 12345 with pad 3 keeps its five digits.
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
    // Each case has a folder of its own, so the single photo gets exactly the start number.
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

// Byte order puts capitals before small letters, "IMG_10" before "IMG_2" because '1' is less than
// '2', and names starting with the byte C3 last. A link to a photo is numbered like a photo, while
// the folder "x.jpg", the dangling link and the file in "sub" take no number.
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

  // The folder is given with a trailing slash to show that the paths in the plan do not get a
  // doubled separator.
  auto plan = plan_rename(dir.path().string() + "/", "P", 1, 2);
  ASSERT_TRUE(plan.ok()) << plan.error();
  EXPECT_EQ(new_names(*plan),
            (std::vector<std::string>{"B_P_01.jpg", "IMG_10_P_02.JPG", "IMG_2_P_03.JPG",
                                      "a_P_04.jpg", "link_P_05.jpg", "\xC3\xA9_P_06.jpg"}));
  EXPECT_EQ((*plan)[0].from, dir.path().string() + "/B.jpg");
}

// The counter is an unsigned 32-bit number, so the step after 4294967295 gets 0. The plan is still
// made and does not fail.
TEST(PlanRename, CounterWrapsToZero) {
  TempDir dir;
  write_file(dir / "a.jpg", "x");
  write_file(dir / "b.jpg", "x");
  auto plan = plan_rename(dir.path(), "", 4294967295u, 1);
  ASSERT_TRUE(plan.ok()) << plan.error();
  EXPECT_EQ(new_names(*plan), (std::vector<std::string>{"a_4294967295.jpg", "b_0.jpg"}));
}

// The stem FF FE has no text form. In the source path each bad byte is shown as U+FFFD, while the
// target is built from an empty stem, which gives "_P_01.jpg".
TEST(PlanRename, StemThatIsNotUnicodeCountsAsEmpty) {
  TempDir dir;
  write_file(dir / "\xff\xfe.jpg", "x");
  auto plan = plan_rename(dir.path(), "P", 1, 2);
  ASSERT_TRUE(plan.ok()) << plan.error();
  ASSERT_EQ(plan->size(), 1u);
  EXPECT_EQ((*plan)[0].from, (dir / "\xEF\xBF\xBD\xEF\xBF\xBD.jpg").string());
  EXPECT_EQ((*plan)[0].to, (dir / "_P_01.jpg").string());

  // The plan's text names no file, so the apply can only refuse it: it says what to do.
  auto done = apply_rename(*plan);
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error(), "stage " + (*plan)[0].from +
                              ": the file name is not valid UTF-8 text \u2014 rename the file");
  // The refusal comes at the stage step, before anything has moved, so the file keeps its raw
  // name.
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"\xff\xfe.jpg"});
}

TEST(PlanRename, FolderWithoutPhotosGivesAnEmptyPlan) {
  TempDir dir;
  write_file(dir / "notes.txt", "x");
  // The target inside this staged name is "notes.txt", which is no photo either, so the file adds
  // no step wherever it ends up.
  write_file(dir / "notes.txt.snvale_tmp_0", "left by a failed apply, not a photo");
  auto plan = plan_rename(dir.path(), "P", 1, 4);
  ASSERT_TRUE(plan.ok()) << plan.error();
  EXPECT_TRUE(plan->empty());
}

// An apply cut short leaves files under "{target}.snvale_tmp_{n}", which no photo test takes
// up. The next plan of the folder first puts each where the apply meant it to go, or beside it.
TEST(PlanRename, FinishesWhatAnInterruptedApplyLeft) {
  TempDir dir;
  const std::map<std::string, std::string> before = {
      {"a_P_0001.jpg.snvale_tmp_0", "A"},  // its target is free
      {"b.jpg", "B"},                      // a photo not staged yet
      {"b.jpg.snvale_tmp_1", "staged B"},  // its target holds another photo
      {"b-1.jpg", "B one"},                // so does the first numbered name
      {"c.PNG.snvale_tmp_12", "C"},        // the target keeps its case
      {"d.jpg.snvale_tmp_", "no number"},  // not a staged name
      {"e.jpg.snvale_tmp_1x", "not a number"},
      {".snvale_tmp_3", "no target"},
      {"g.jpg.snvale_copy_0", "a copy of the favourites cut short"},
      {"notes.txt", "text"},
  };
  for (const auto& [name, content] : before) write_file(dir / name, content);
  fs::create_directory(dir / "f.jpg.snvale_tmp_0");  // a folder is not moved

  // Planning alone does the recovery; no apply runs in this test. For "b.jpg.snvale_tmp_1" both
  // "b.jpg" and "b-1.jpg" are taken, so the staged photo goes to "b-2.jpg" and replaces neither.
  auto plan = plan_rename(dir.path(), "P", 1, 4);
  ASSERT_TRUE(plan.ok()) << plan.error();
  const std::map<std::string, std::string> after = {
      {"a_P_0001.jpg", "A"},
      {"b.jpg", "B"},
      {"b-1.jpg", "B one"},
      {"b-2.jpg", "staged B"},
      {"c.PNG", "C"},
      {"d.jpg.snvale_tmp_", "no number"},
      {"e.jpg.snvale_tmp_1x", "not a number"},
      {".snvale_tmp_3", "no target"},
      {"g.jpg.snvale_copy_0", "a copy of the favourites cut short"},
      {"notes.txt", "text"},
  };
  std::map<std::string, std::string> found;
  for (const auto& name : names_in(dir.path())) {
    // The folder "f.jpg.snvale_tmp_0" is still there and cannot be read as a file, so it is left
    // out here and checked on its own below.
    if (fs::is_regular_file(dir / name)) found[name] = read_file(dir / name);
  }
  EXPECT_EQ(found, after);
  EXPECT_TRUE(fs::is_directory(dir / "f.jpg.snvale_tmp_0"));
  // The five are "a_P_0001.jpg", "b.jpg", "b-1.jpg", "b-2.jpg" and "c.PNG", so recovery has to
  // come before the folder is listed for the plan.
  EXPECT_EQ(plan->size(), 5u) << "the recovered photos are planned";
}

TEST(PlanRename, RefusesWhatIsNoFolderAndAnOverWidePad) {
  TempDir dir;
  write_file(dir / "file.jpg", "x");
  // A missing path, a regular file and an empty string get the same answer, with the path quoted
  // as it was given.
  for (std::string missing :
       {(dir / "nope").string(), (dir / "file.jpg").string(), std::string()}) {
    auto plan = plan_rename(missing, "P", 1, 4);
    ASSERT_FALSE(plan.ok());
    EXPECT_EQ(plan.error(), "folder not found: " + missing);
  }
  auto wide = plan_rename(dir.path(), "P", 1, 65536);
  ASSERT_FALSE(wide.ok());
  EXPECT_EQ(wide.error(), "pad 65536 is too wide: at most 65535 digits are allowed");
  // The limit itself is accepted. Planning only builds text, so it succeeds although a file system
  // would hardly take a name this long.
  auto widest = plan_rename(dir.path(), "P", 1, 65535);
  ASSERT_TRUE(widest.ok()) << widest.error();
  EXPECT_EQ(fs::path((*widest)[0].to).filename().string().size(),
            std::string("file_P_.jpg").size() + 65535);
}

TEST(PlanRename, UnlistableFolderAnswersTheSystemText) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  TempDir dir;
  fs::create_directory(dir / "locked");
  // Taking away all permissions lets the folder be found but not listed, which must give an error
  // and not an empty plan.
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
  // On success the answer is the number of steps carried out.
  auto done = apply_rename(*plan);
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(*done, 2u);
  EXPECT_EQ(names_in(dir.path()),
            (std::set<std::string>{"IMG_1_Smith_001.JPG", "IMG_2_Smith_002.JPG"}));
  EXPECT_EQ(read_file(dir / "IMG_2_Smith_002.JPG"), "two");
}

// Moving a.jpg straight onto b.jpg would destroy "B". Because both are staged before either takes
// its target, the swap works and no order of the steps has to be found. A step from a name to
// itself goes through as well and is counted, which gives 3.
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

// The steps are staged in plan order and the first failure stops the apply. Step 0 has become
// "a_1.jpg.snvale_tmp_0", step 1 has no source, and step 2 has not been touched. No target is
// taken before staging is complete, so "a_1.jpg" does not exist yet. The staged file stays for the
// next plan to put in place.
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
    // The file appears between planning and applying, so the plan cannot know of it and the apply
    // itself has to notice the taken target.
    write_file(dir / "b_2.jpg", "arrived later");
    auto done = apply_rename(*plan);
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error(), "finalize " + (dir / "b_2.jpg").string() + ": File exists");
    // Step 0 was already finished and stays finished. Step 1 keeps its photo under the staged
    // name, from which a later plan can recover it.
    EXPECT_EQ(names_in(dir.path()),
              (std::set<std::string>{"a_1.jpg", "b_2.jpg", "b_2.jpg.snvale_tmp_1"}));
    EXPECT_EQ(read_file(dir / "b_2.jpg"), "arrived later");
    EXPECT_EQ(read_file(dir / "b_2.jpg.snvale_tmp_1"), "B");
  }
  // A file left under a temporary name by an earlier apply is put at its target first, so this
  // plan's step finds the target taken.
  {
    TempDir dir;
    write_file(dir / "a.jpg", "A");
    // This is the very name that step 0 of the plan below will use for staging. Unless the old
    // file is moved away first, staging "a.jpg" would meet it there.
    write_file(dir / "a_1.jpg.snvale_tmp_0", "left over");
    std::string a = dir / "a.jpg";
    auto done = apply_rename({{a, dir / "a_1.jpg"}});
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error(), "finalize " + (dir / "a_1.jpg").string() + ": File exists");
    EXPECT_EQ(read_file(dir / "a_1.jpg"), "left over");
    EXPECT_EQ(read_file(dir / "a_1.jpg.snvale_tmp_0"), "A");
    // and the next plan finds that one again
    ASSERT_TRUE(plan_rename(dir.path(), "", 1, 1).ok());
    // The target "a_1.jpg" is held by the file recovered earlier, so this one gets the first
    // numbered name beside it.
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"a_1.jpg", "a_1-1.jpg"}));
    EXPECT_EQ(read_file(dir / "a_1-1.jpg"), "A");
  }
}

// The names of the folder's photos, each with its bytes; staged names count as no photo.
std::multimap<std::string, std::string> photos_in(const fs::path& dir) {
  std::multimap<std::string, std::string> out;
  // The bytes are the key because renaming changes the names and only the content tells which
  // photo is which. A multimap keeps a photo that turns up twice visible.
  for (const auto& name : names_in(dir)) out.emplace(read_file(dir / name), name);
  return out;
}

// A child process applies a plan and is killed after a random delay, again and again in the same
// folder. Each new plan has to bring back whatever the last kill left, and the folder is then
// compared with the photos it started with.
TEST(ApplyRename, KilledPartWayEveryPhotoComesBackUnderAPhotoName) {
  TempDir dir;
  constexpr size_t kPhotos = 300;
  std::multiset<std::string> contents;
  for (size_t i = 0; i < kPhotos; ++i) {
    // Named as the plan names them, so that each plan's targets are the names other photos
    // hold and an apply cut short leaves targets taken.
    std::string name = fmt::format("_K_{:04}.jpg", i);
    write_file(dir / name, "photo " + name);
    contents.insert("photo " + name);
  }
  // Comparing multisets catches a lost photo, a doubled one and changed bytes alike. The extension
  // check catches a file still under its staged name. It may only run after a plan, since staged
  // files are expected before that.
  auto check = [&] {
    auto photos = photos_in(dir.path());
    std::multiset<std::string> bytes;
    for (const auto& [content, name] : photos) {
      bytes.insert(content);
      EXPECT_TRUE(has_photo_extension(name)) << name;
    }
    EXPECT_EQ(bytes, contents);
  };

  // The fixed seed repeats the sequence of random draws, though where a kill lands still depends
  // on the machine.
  std::mt19937 random(20261226);
  int window_us = 4000;  // shrinks while the apply finishes before the kill
  int cut_short = 0;
  // Twelve kills that leave staged files are enough; the 80 rounds keep the test finite when kills
  // keep missing.
  for (int round = 0; round < 80 && cut_short < 12; ++round) {
    // The start switches between 0 and 1, so after a finished round nearly every target is a name
    // held by its neighbour: "_K_0003.jpg" is to become "_K_0004.jpg" while that photo is still
    // there.
    auto plan = plan_rename(dir.path(), "K", round % 2, 4);
    ASSERT_TRUE(plan.ok()) << plan.error();
    ASSERT_EQ(plan->size(), kPhotos) << "round " << round;
    check();
    // A failed EXPECT inside the lambda does not end the test, so it is stopped here before more
    // rounds change the folder.
    if (::testing::Test::HasFailure()) return;

    // The pipe lets the parent start its delay when the child is about to apply, so the time taken
    // by the fork does not use up the window.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(ready[0]);
      char go = 1;
      // The child leaves through _exit so that it does not run the exit handlers or flush the
      // output buffers it inherited from the test process.
      if (::write(ready[1], &go, 1) != 1) ::_exit(2);
      ::_exit(apply_rename(*plan).ok() ? 0 : 1);
    }
    ::close(ready[1]);
    char go = 0;
    // Blocks until the child's byte arrives. If the child dies first, the read answers 0 and the
    // assertion fails.
    ASSERT_EQ(::read(ready[0], &go, 1), 1);
    ::close(ready[0]);
    ::usleep(std::uniform_int_distribution<int>(0, window_us)(random));
    const int status = testing::kill_and_reap(pid);
    // The child finished before the kill, so the window shrinks by a third, from 4000 to 2666 and
    // then 1777 microseconds, but not below 100. The round does not count as cut short.
    if (WIFEXITED(status)) {
      EXPECT_EQ(WEXITSTATUS(status), 0) << "the apply failed on its own in round " << round;
      window_us = std::max(100, window_us * 2 / 3);
      continue;
    }
    auto names = names_in(dir.path());
    // A kill counts only if it left a staged name. One that came before the first move or after
    // the last has tested no recovery.
    if (std::any_of(names.begin(), names.end(), [](const std::string& n) {
          return n.find(".snvale_tmp_") != std::string::npos;
        })) {
      ++cut_short;
    }
  }
  // The last round may have ended in a kill, so one more plan has to recover the folder before the
  // final check.
  ASSERT_TRUE(plan_rename(dir.path(), "K", 0, 4).ok());
  check();
  EXPECT_GT(cut_short, 0) << "no kill came during an apply";
}

class RenameCommands : public testing::AppFixture {};

// Start 9 with pad 2 gives "09" and then "10", and IMG_10 comes first by byte order. The answer is
// compared as text, which fixes the form of the JSON and the order of the steps as well as the
// values.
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
  // Only the second step is turned into a pair, so a single plan may mix both forms.
  plan[1] = bridge::Json::array({plan[1]["from"], plan[1]["to"]});
  auto applied = call("apply_rename", {{"plan", plan}});
  ASSERT_TRUE(applied.ok) << applied.body;
  EXPECT_EQ(applied.body, "2");
  EXPECT_EQ(read_file(work_ / "IMG_10_Ann_09.JPG"), "ten");
  EXPECT_EQ(read_file(work_ / "IMG_2_Ann_10.JPG"), "two");

  auto missing =
      call("plan_rename", {{"dir", d + "/nope"}, {"prefix", ""}, {"start", 1}, {"pad", 1}});
  EXPECT_FALSE(missing.ok);
  // A refused command answers with the plain error text, not with JSON.
  EXPECT_EQ(missing.body, "folder not found: " + d + "/nope");
}

}  // namespace
}  // namespace snapvale
