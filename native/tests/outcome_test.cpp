// Outcome folders: where a handled photo is filed, and that nothing is replaced or lost.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <set>

#include "files.hpp"
#include "support/support.hpp"
#include "watcher.hpp"

namespace fs = std::filesystem;

namespace {
std::mutex refused_mutex;
std::string refused_unlink;  // a path whose removal the system refuses
}  // namespace

// Stands in for the system call so that a photo can be made impossible to remove, also for root.
extern "C" int unlink(const char* name) noexcept {
  using Fn = int (*)(const char*);
  static Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "unlink"));
  {
    std::lock_guard lock(refused_mutex);
    if (!refused_unlink.empty() && refused_unlink == name) {
      errno = EBUSY;
      return -1;
    }
  }
  return real(name);
}

namespace snapvale {
namespace {

using testing::read_file;
using testing::write_file;

class Outcomes : public testing::AppFixture {
 protected:
  testing::CallResult move(const fs::path& photo, std::string_view outcome) {
    return call("move_ingested", {{"path", photo.native()}, {"outcome", outcome}});
  }
};

TEST_F(Outcomes, PhotoIsFiledByTheOutcomeWordBesideItself) {
  struct Case {
    const char* outcome;
    const char* folder;
  } cases[] = {
      {"success", "Snapvale-success"}, {"duplicate", "Snapvale-duplicate"},
      {"Success", "Snapvale-error"},   {"error", "Snapvale-error"},
      {"", "Snapvale-error"},          {"DUPLICATE", "Snapvale-error"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const fs::path card = work_ / fmt::format("Shoot{}/Card 1", n++);
    const fs::path photo = card / "IMG_0001.JPG";
    write_file(photo, c.outcome);
    auto r = move(photo, c.outcome);
    ASSERT_TRUE(r.ok) << r.body;
    const fs::path target = card / c.folder / "IMG_0001.JPG";
    EXPECT_EQ(r.json(), target.native()) << c.outcome;
    EXPECT_EQ(read_file(target), c.outcome);
    EXPECT_FALSE(fs::exists(photo));
  }
}

TEST_F(Outcomes, TakenNameGetsATimeStampedOneAndNothingIsReplaced) {
  const fs::path shoot = work_ / "Shoot";
  struct Case {
    const char* name;
    bool taken_by_folder;
    std::string before_stamp;
    std::string after_stamp;
  } cases[] = {
      {"IMG_0002.JPG", false, "IMG_0002-", ".JPG"},
      {"README", false, "README-", ""},
      {"IMG_0003.jpg", true, "IMG_0003-", ".jpg"},
      {"archive.tar.gz", false, "archive.tar-", ".gz"},
  };
  for (const auto& c : cases) {
    const fs::path taken = shoot / "Snapvale-duplicate" / c.name;
    if (c.taken_by_folder) {
      fs::create_directories(taken);
    } else {
      write_file(taken, "already there");
    }
    write_file(shoot / c.name, "second");
    const uint64_t before = now_ms();
    auto r = move(shoot / c.name, "duplicate");
    const uint64_t after = now_ms();
    ASSERT_TRUE(r.ok) << r.body;

    const fs::path target = r.json().get<std::string>();
    EXPECT_EQ(target.parent_path(), shoot / "Snapvale-duplicate");
    const std::string name = target.filename().native();
    ASSERT_TRUE(name.starts_with(c.before_stamp) && name.ends_with(c.after_stamp)) << name;
    const std::string digits = name.substr(
        c.before_stamp.size(), name.size() - c.before_stamp.size() - c.after_stamp.size());
    ASSERT_FALSE(digits.empty()) << name;
    ASSERT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << name;
    const uint64_t stamp = std::stoull(digits);
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
    EXPECT_EQ(read_file(target), "second");
    if (!c.taken_by_folder) {
      EXPECT_EQ(read_file(taken), "already there");
    }
  }
}

TEST_F(Outcomes, TakenTimeStampedNamesAreWalkedPast) {
  const fs::path shoot = work_ / "Shoot";
  const fs::path folder = shoot / "Snapvale-success";
  write_file(folder / "IMG.jpg", "plain");
  // Every name the next few seconds could stamp is taken already.
  const uint64_t from = now_ms();
  for (uint64_t ms = from; ms < from + 3000; ++ms) {
    write_file(folder / fmt::format("IMG-{}.jpg", ms), "taken");
  }
  write_file(shoot / "IMG.jpg", "photo");
  auto r = move(shoot / "IMG.jpg", "success");
  ASSERT_TRUE(r.ok) << r.body;
  const fs::path target = r.json().get<std::string>();
  EXPECT_EQ(read_file(target), "photo");
  EXPECT_EQ(read_file(folder / "IMG.jpg"), "plain");
  size_t taken_intact = 0;
  for (uint64_t ms = from; ms < from + 3000; ++ms) {
    if (read_file(folder / fmt::format("IMG-{}.jpg", ms)) == "taken") ++taken_intact;
  }
  EXPECT_EQ(taken_intact, 3000u);
}

TEST_F(Outcomes, FailuresNameTheStepAndKeepThePhoto) {
  const fs::path shoot = work_ / "Shoot";
  {
    // The outcome folder cannot be made: a file stands under its name.
    write_file(shoot / "Snapvale-error", "a file");
    write_file(shoot / "a.jpg", "photo");
    auto r = move(shoot / "a.jpg", "oops");
    ASSERT_FALSE(r.ok);
    EXPECT_TRUE(r.body.starts_with("mkdir " + (shoot / "Snapvale-error").native() + ": "))
        << r.body;
    EXPECT_EQ(read_file(shoot / "a.jpg"), "photo");
  }
  {
    auto r = move(shoot / "missing.jpg", "success");
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.body, "copy " + (shoot / "missing.jpg").native() + ": No such file or directory");
    EXPECT_TRUE(fs::is_directory(shoot / "Snapvale-success")) << "the folder is left created";
  }
  {
    const fs::path held = shoot / "held.jpg";
    write_file(held, "photo");
    {
      std::lock_guard lock(refused_mutex);
      refused_unlink = held.native();
    }
    auto r = move(held, "success");
    {
      std::lock_guard lock(refused_mutex);
      refused_unlink.clear();
    }
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.body, "remove " + held.native() + ": Device or resource busy");
    EXPECT_EQ(read_file(held), "photo");
    EXPECT_EQ(read_file(shoot / "Snapvale-success/held.jpg"), "photo");
  }
}

TEST_F(Outcomes, MovedPhotoKeepsItsTimesAndOddName) {
  const fs::path shoot = work_ / "Shoot";
  const fs::path photo = shoot / "caf\xe9.jpg";
  write_file(photo, "photo");
  const timespec times[2] = {{1577836800, 123456789}, {1577836800, 987654321}};
  ASSERT_EQ(::utimensat(AT_FDCWD, photo.c_str(), times, 0), 0);

  // Not valid UTF-8, so not something the bridge can carry: called directly.
  auto r = move_ingested(photo.native(), "success");
  ASSERT_TRUE(r.ok()) << r.error();
  const fs::path target = shoot / "Snapvale-success" / "caf\xe9.jpg";
  EXPECT_EQ(*r, (shoot / "Snapvale-success").native() + "/caf\xef\xbf\xbd.jpg");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0) << "the photo keeps its own name";
  EXPECT_EQ(st.st_mtim.tv_sec, 1577836800);
  EXPECT_EQ(st.st_mtim.tv_nsec, 987654321);
}

// A move killed at any moment of its copy leaves the photo where it was or a complete copy under a
// photo's name, never a cut-short file under one; what the killed moves left is cleared by the
// next move into the folder.
TEST(OutcomeKill, AMoveKilledMidCopyLeavesNoCutShortFileUnderAPhotosName) {
  testing::TempDir tmp;
  const fs::path shoot = tmp / "Shoot";
  const fs::path photo = shoot / "IMG_0001.JPG";
  const fs::path folder = shoot / "Snapvale-success";
  std::string content(8 << 20, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 / 4093);

  // The names under which the whole photo was found.
  std::set<std::string> whole;
  // Every file under a photo's name in the outcome folder is the whole photo.
  auto check_copies = [&](int round) {
    if (!fs::exists(folder)) return;
    for (const auto& entry : fs::directory_iterator(folder)) {
      const std::string name = entry.path().filename().native();
      if (!has_photo_extension(name) || whole.contains(name)) continue;
      EXPECT_EQ(read_file(entry.path()).size(), content.size()) << name << ", round " << round;
      if (read_file(entry.path()) == content) whole.insert(name);
    }
  };

  constexpr int kRounds = 40;
  int killed = 0;
  for (int round = 0; round < kRounds; ++round) {
    if (!fs::exists(photo)) write_file(photo, content);
    const size_t whole_before = whole.size();
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto r = move_ingested(photo.native(), "success");
      ::_exit(r.ok() ? 0 : 1);
    }
    // From at once to past the end of the move, so that kills fall into every part of it.
    ::usleep(static_cast<useconds_t>(round * 500));
    const int status = testing::kill_and_reap(pid);
    if (WIFSIGNALED(status)) {
      ++killed;
    } else {
      ASSERT_EQ(WEXITSTATUS(status), 0) << "round " << round;
    }
    check_copies(round);
    EXPECT_TRUE(fs::exists(photo) || whole.size() == whole_before + 1) << "round " << round;
  }
  EXPECT_GT(killed, 0);

  if (!fs::exists(photo)) write_file(photo, content);
  auto r = move_ingested(photo.native(), "success");
  ASSERT_TRUE(r.ok()) << r.error();
  check_copies(kRounds);
  for (const auto& entry : fs::directory_iterator(folder)) {
    EXPECT_TRUE(has_photo_extension(entry.path())) << entry.path() << " was left";
  }
}

// Partial copies are cleared only while no other move (of this or another process) copies into
// the folder, so a copy under way is never taken from under its move.
TEST_F(Outcomes, PartialCopiesAreClearedOnlyWhenTheFolderIsInNoOtherUse) {
  const fs::path shoot = work_ / "Shoot";
  const fs::path folder = shoot / "Snapvale-success";
  const fs::path partial = folder / ".snapvale-4242-7.partial";
  const fs::path other = folder / "notes.partial";
  write_file(partial, "cut short");
  write_file(other, "the user's");

  int in_use = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(in_use, 0);
  ASSERT_EQ(::flock(in_use, LOCK_SH), 0);
  write_file(shoot / "a.jpg", "a");
  ASSERT_TRUE(move(shoot / "a.jpg", "success").ok);
  EXPECT_TRUE(fs::exists(partial)) << "another move may still be writing it";
  ::close(in_use);

  write_file(shoot / "b.jpg", "b");
  ASSERT_TRUE(move(shoot / "b.jpg", "success").ok);
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_EQ(read_file(other), "the user's");
  EXPECT_EQ(read_file(folder / "a.jpg"), "a");
  EXPECT_EQ(read_file(folder / "b.jpg"), "b");
}

TEST(OutcomeTarget, PathWithoutAFolderUsesTheCurrentOne) {
  EXPECT_EQ(outcome_target("no-such-photo-here.jpg", "success"),
            fs::path("./Snapvale-success/no-such-photo-here.jpg"));
}

}  // namespace
}  // namespace snapvale
