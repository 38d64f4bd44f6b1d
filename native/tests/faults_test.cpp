// Commands under faults of the file system: a full disk, a read-only configuration folder, a
// watched folder that goes away. Each command answers its text, what was stored before stays as
// it was, and the application goes on answering.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>

#include "files.hpp"
#include "links.hpp"
#include "scope.hpp"
#include "support/support.hpp"
#include "support/tmpfs.hpp"

namespace snapvale {
namespace {

namespace fs = std::filesystem;
using bridge::Json;
using testing::AppFixture;
using testing::read_file;
using testing::Tmpfs;
using testing::wait_until;
using testing::write_file;

// The system gives ENOSPC both when no bytes and when no inodes are left, so one text serves
// fill_bytes and fill_inodes.
const std::string NO_SPACE = std::strerror(ENOSPC);

// The temporary file through which this process writes a stored file "{stem}.json".
std::string own_temp(std::string_view stem) {
  // With process id 1234, "folders" gives "folders.1234.json.tmp". The commands run inside the
  // test process, so getpid() here is the id they put into the name.
  return fmt::format("{}.{}.json.tmp", stem, ::getpid());
}

class FaultFixture : public AppFixture {
 protected:
  fs::path cfg() const { return config_path(); }
  fs::path cfg(std::string_view rel) const { return config_path() / rel; }

  // Makes missing parents too and accepts a folder that is already there, so a test may ask for
  // the same name again.
  fs::path folder(std::string_view name) {
    fs::path p = work_ / name;
    fs::create_directories(p);
    return p;
  }

  testing::CallResult add(const fs::path& path, const std::string& title = "Party") {
    return call("add_link", {{"path", path.native()},
                             {"eventId", "evt"},
                             {"eventTitle", title},
                             {"quality", "standard"}});
  }
  // Uses EXPECT because gtest's ASSERT macros need a function returning void. After a failure the
  // id is empty and the test runs on.
  std::string add_ok(const fs::path& path) {
    auto r = add(path);
    EXPECT_TRUE(r.ok) << r.body;
    return r.ok ? r.json()["id"].get<std::string>() : "";
  }
  // Each entry is a row of relative path, size, modification time in milliseconds and state.
  testing::CallResult mark(const std::string& id, const Json& entries) {
    return call("ledger_mark", {{"linkId", id}, {"entries", entries}});
  }
};

// ---- a full disk ----

class FullDisk : public FaultFixture {
 protected:
  // Two separate file systems, 262,144 bytes for the configuration and 1,048,576 for the photos,
  // so one can be filled while the other still has room. A skip here also keeps the test body from
  // running.
  void SetUp() override {
    if (auto why = config_fs_.mount(roaming_.path(), 256 << 10, 64)) GTEST_SKIP() << *why;
    if (auto why = photos_fs_.mount(work_.path(), 1 << 20, 64)) GTEST_SKIP() << *why;
  }
  // Members of the derived class are destroyed before those of the base, so the mounts go before
  // the folders they lie on.
  Tmpfs config_fs_;
  Tmpfs photos_fs_;
};

TEST_F(FullDisk, LinkChangesAnswerTheWriteTextAndKeepTheOldLinks) {
  const std::string id = add_ok(folder("one"));
  // Gives the link a ledger, so that a refused remove_link has something it could wrongly delete.
  ASSERT_TRUE(mark(id, Json::parse(R"([["a.jpg", 1, 2, "uploaded"]])")).ok);
  const fs::path two = folder("two");
  const std::string links_before = read_file(cfg("folders.json"));
  const std::string ledger_before = read_file(cfg("ledger") / (id + ".json"));

  // One round without bytes, one without inodes; both must end in the same text and leave the same
  // files.
  for (const auto& fill : {&Tmpfs::fill_bytes, &Tmpfs::fill_inodes}) {
    fs::remove(cfg(own_temp("folders")));  // what an earlier failure left would take no inode
    (config_fs_.*fill)();
    // The text names the temporary file and not folders.json: the failure comes before the stored
    // file is touched, which is why the old links survive.
    const std::string refused = "write " + cfg(own_temp("folders")).native() + ": " + NO_SPACE;
    struct Case {
      const char* command;
      Json args;
    } cases[] = {
        {"add_link",
         {{"path", two.native()}, {"eventId", "e"}, {"eventTitle", ""}, {"quality", ""}}},
        {"update_link", {{"id", id}, {"active", false}, {"addUploaded", 1}, {"touchSync", true}}},
        {"remove_link", {{"id", id}}},
        {"scope_regrant", {{"linkId", id}, {"path", two.native()}}},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.command);
      auto r = call(c.command, c.args);
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(r.body, refused);
      // Compared after each command and not once at the end, so the trace names the command that
      // changed the file.
      EXPECT_EQ(read_file(cfg("folders.json")), links_before);
    }
    EXPECT_EQ(read_file(cfg("ledger") / (id + ".json")), ledger_before) << "kept by remove_link";

    // Reading goes on.
    auto list = call("list_links");
    // Still one link: the refused add_link has left no trace in what the application answers,
    // either.
    ASSERT_TRUE(list.ok) << list.body;
    EXPECT_EQ(list.json().size(), 1u);
    EXPECT_TRUE(call("scan_folder", {{"linkId", id}}).ok);

    config_fs_.free_space();
  }

  // With room again the next change is saved; the temporary file left by a failed one is
  // simply written over.
  ASSERT_TRUE(add(two).ok);
  // The first link and the one just added.
  EXPECT_EQ(call("list_links").json().size(), 2u);
}

TEST_F(FullDisk, LedgerMarkAnswersItsTextAndKeepsTheOldLedger) {
  // No link called "link" was ever added; ledger_mark writes a ledger for the id it is given
  // without looking for the link.
  ASSERT_TRUE(mark("link", Json::parse(R"([["a.jpg", 1, 2, "uploaded"]])")).ok);
  const fs::path file = cfg("ledger/link.json");
  const std::string before = read_file(file);

  config_fs_.fill_bytes();
  auto r = mark("link", Json::parse(R"([["b.jpg", 3, 4, "error"]])"));
  EXPECT_FALSE(r.ok);
  // The temporary file stands beside the ledger it is to replace, in the "ledger" folder.
  EXPECT_EQ(r.body, "write " + (cfg("ledger") / own_temp("link")).native() + ": " + NO_SPACE);
  EXPECT_EQ(read_file(file), before);
  config_fs_.free_space();

  // No inode for the "ledger" folder of a first mark.
  fs::remove_all(cfg("ledger"));
  // Filled after the folder is removed, since the removal itself gives inodes back.
  config_fs_.fill_inodes();
  // Even a mark without entries needs the folder, so it reaches the mkdir step.
  r = mark("link", Json::array());
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.body, "mkdir " + cfg("ledger").native() + ": " + NO_SPACE);
  config_fs_.free_space();

  // What the page kept is saved by its next mark.
  r = mark("link", Json::parse(R"([["a.jpg", 1, 2, "uploaded"], ["b.jpg", 3, 4, "error"]])"));
  ASSERT_TRUE(r.ok) << r.body;
  // Two entries were sent, into a ledger whose file went with its folder above. The entry for
  // a.jpg is there again because it was sent again.
  EXPECT_EQ(r.body, "2");
}

TEST_F(FullDisk, NoRoomForTheConfigurationFolderIsEveryCommandsAnswer) {
  // No command has run yet, so the configuration folder does not exist and each call below has to
  // try to make it.
  config_fs_.fill_inodes();
  const std::string refused = "mkdir " + cfg().native() + ": " + NO_SPACE;
  struct Case {
    const char* command;
    Json args;
  } cases[] = {
      {"list_links", Json::object()},
      {"add_link",
       {{"path", work_.path().native()}, {"eventId", "e"}, {"eventTitle", ""}, {"quality", ""}}},
      {"ledger_mark", {{"linkId", "l"}, {"entries", Json::array()}}},
      {"scan_folder", {{"linkId", "l"}}},
  };
  // The ids are unknown and the entries empty, yet the answer is the mkdir text: the configuration
  // folder is dealt with before the arguments are looked at.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto r = call(c.command, c.args);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.body, refused);
  }
  // Called directly and not as a command: without a configuration folder it restores nothing and
  // returns an empty list.
  EXPECT_TRUE(restore_scopes(*app_).empty()) << "start-up goes on";
}

TEST_F(FullDisk, MoveIngestedAnswersItsTextAndKeepsThePhoto) {
  const fs::path shoot = folder("Shoot");
  // 200 << 10 is 204,800 bytes. Two photos take 409,600 of the 1,048,576 on the disk, which leaves
  // room for a third copy once the filling is freed, as the last move needs.
  const std::string photo(200 << 10, 'p');
  write_file(shoot / "a.jpg", photo);
  write_file(shoot / "b.jpg", photo);

  // The two cases use different outcomes on purpose: the first leaves Snapvale-success behind, so
  // the second needs a folder not yet made for its mkdir to fail.
  struct Case {
    void (Tmpfs::*fill)();
    const char* outcome;
    fs::path folder;
    std::string text;
  } cases[] = {
      // The outcome folder is made, the copy finds no room.
      {&Tmpfs::fill_bytes, "success", shoot / "Snapvale-success",
       "copy " + (shoot / "a.jpg").native() + ": " + NO_SPACE},
      // No inode for the outcome folder.
      {&Tmpfs::fill_inodes, "duplicate", shoot / "Snapvale-duplicate",
       "mkdir " + (shoot / "Snapvale-duplicate").native() + ": " + NO_SPACE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.outcome);
    (photos_fs_.*c.fill)();
    auto r = call("move_ingested", {{"path", (shoot / "a.jpg").native()}, {"outcome", c.outcome}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.body, c.text);
    // The photo may go only after its copy is complete, so a failed move must leave it whole.
    EXPECT_EQ(read_file(shoot / "a.jpg"), photo);
    EXPECT_FALSE(fs::exists(c.folder / "a.jpg")) << "no partial copy is left";
    photos_fs_.free_space();
  }

  // The same call as in the first case, now with room: what the failed attempt left behind does
  // not get in its way.
  auto r = call("move_ingested", {{"path", (shoot / "a.jpg").native()}, {"outcome", "success"}});
  ASSERT_TRUE(r.ok) << r.body;
  EXPECT_EQ(read_file(shoot / "Snapvale-success/a.jpg"), photo);
  // Only a move that succeeded takes the photo from its old place.
  EXPECT_FALSE(fs::exists(shoot / "a.jpg"));
  EXPECT_EQ(read_file(shoot / "b.jpg"), photo);
}

// ---- a read-only configuration folder ----

class ReadOnlyConfig : public FaultFixture {
 protected:
  // Makes everything below the roaming folder read-only: a read-only mount as root, else the
  // folders' write permission taken away.
  void make_read_only() {
    // The two ways fail with different errors, EROFS for the mount and EACCES for the permissions,
    // so cause_ is set together with the way chosen.
    if (mounted_) {
      fs_.set_read_only(true);
      cause_ = std::strerror(EROFS);
      return;
    }
    // Creating, replacing or deleting a file needs write permission on its folder and not on the
    // file, so only folders are changed. 0555 still allows listing and entering them, which lets
    // this walk go on and the commands read.
    for (const auto& entry : fs::recursive_directory_iterator(roaming_.path())) {
      if (entry.is_directory()) ::chmod(entry.path().c_str(), 0555);
    }
    ::chmod(roaming_.path().c_str(), 0555);
    cause_ = std::strerror(EACCES);
  }

  // mount() returns a reason when it fails. Here that does not skip the test but selects the
  // permission way in make_read_only().
  void SetUp() override { mounted_ = !fs_.mount(roaming_.path(), 1 << 20).has_value(); }

  Tmpfs fs_;
  bool mounted_ = false;
  // Empty until make_read_only() has run, so expected texts must be put together after that call.
  std::string cause_;
};

TEST_F(ReadOnlyConfig, ChangesAnswerTheirTextsAndReadingGoesOn) {
  const fs::path shoot = folder("Shoot");
  write_file(shoot / "a.jpg", "photo a");
  write_file(shoot / "b.jpg", "photo b");
  const std::string id = add_ok(shoot);
  auto scanned = call("scan_folder", {{"linkId", id}});
  ASSERT_TRUE(scanned.ok) << scanned.body;
  // The mark below takes size and time from the scan, so that it fits the file on disk and the
  // later scan leaves a.jpg out as uploaded.
  Json a = scanned.json()[0];
  ASSERT_TRUE(
      mark(id, Json::array({Json::array({a["rel_path"], a["size"], a["mtime_ms"], "uploaded"})}))
          .ok);
  const std::string links_before = read_file(cfg("folders.json"));
  const std::string ledger_before = read_file(cfg("ledger") / (id + ".json"));
  // Permissions do not stop root, so without the mount nothing would be refused. Checked before
  // the folders are changed.
  if (::geteuid() == 0 && !mounted_) GTEST_SKIP() << "root writes through permissions";
  make_read_only();

  const std::string links_refused = "write " + cfg(own_temp("folders")).native() + ": " + cause_;
  // Both ledger_mark rows expect "write" and not "mkdir", even for the new id, because the mark
  // above has already made the "ledger" folder. folder("Other") still works, since it lies under
  // work_, which stays writable.
  struct Case {
    const char* command;
    Json args;
    std::string text;
  } cases[] = {
      {"add_link",
       {{"path", folder("Other").native()}, {"eventId", "e"}, {"eventTitle", ""}, {"quality", ""}},
       links_refused},
      {"update_link", {{"id", id}, {"addUploaded", 1}}, links_refused},
      {"remove_link", {{"id", id}}, links_refused},
      {"scope_regrant", {{"linkId", id}, {"path", "/elsewhere"}}, links_refused},
      {"ledger_mark",
       {{"linkId", id}, {"entries", Json::parse(R"([["b.jpg", 7, 8, "error"]])")}},
       "write " + (cfg("ledger") / own_temp(id)).native() + ": " + cause_},
      {"ledger_mark",
       {{"linkId", "new"}, {"entries", Json::array()}},
       "write " + (cfg("ledger") / own_temp("new")).native() + ": " + cause_},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto r = call(c.command, c.args);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.body, c.text);
  }
  // The command answers ok although the ledger cannot be deleted; the comparison below shows that
  // it is still there.
  EXPECT_TRUE(call("ledger_reset", {{"linkId", id}}).ok) << "its failure is ignored";

  EXPECT_EQ(read_file(cfg("folders.json")), links_before);
  EXPECT_EQ(read_file(cfg("ledger") / (id + ".json")), ledger_before);
  auto list = call("list_links");
  ASSERT_TRUE(list.ok) << list.body;
  EXPECT_EQ(list.json().size(), 1u);
  scanned = call("scan_folder", {{"linkId", id}});
  ASSERT_TRUE(scanned.ok) << scanned.body;
  // a.jpg still counts as uploaded, as its stored mark outlived the refused marks and the reset.
  // b.jpg is still offered.
  ASSERT_EQ(scanned.json().size(), 1u);
  EXPECT_EQ(scanned.json()[0]["rel_path"], "b.jpg");
  auto stale = call("scope_stale");
  EXPECT_TRUE(stale.ok);
}

TEST_F(ReadOnlyConfig, MissingConfigurationFolderCannotBeMade) {
  if (::geteuid() == 0 && !mounted_) GTEST_SKIP() << "root writes through permissions";
  make_read_only();
  const std::string refused = "mkdir " + cfg().native() + ": " + cause_;
  // ledger_reset is refused here, though the test above has it ignore its own failure: making the
  // configuration folder comes first, and that failure is answered.
  struct Case {
    const char* command;
    Json args;
  } cases[] = {
      {"list_links", Json::object()},
      {"update_link", {{"id", "x"}}},
      {"ledger_mark", {{"linkId", "l"}, {"entries", Json::array()}}},
      {"ledger_reset", {{"linkId", "l"}}},
      {"scan_folder", {{"linkId", "l"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto r = call(c.command, c.args);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.body, refused);
  }
  EXPECT_TRUE(restore_scopes(*app_).empty()) << "start-up goes on";
  // Nothing half made is left after all the attempts.
  EXPECT_FALSE(fs::exists(cfg()));
}

// ---- a watched folder that goes away ----

class WatchedFolderGone : public FaultFixture {
 protected:
  testing::CallResult start(const std::string& link, const fs::path& root) {
    return call("start_watch", {{"linkId", link}, {"root", root.native()}, {"stableMs", 500}});
  }
};

TEST_F(WatchedFolderGone, OtherWatchesAndCommandsGoOnAndTheLinkCanBeWatchedAgain) {
  const fs::path shoot = work_ / "Shoot";
  // Three ways for the path to stop being the watched folder: nothing there, the folder alive
  // under another name, and something there that is no folder.
  struct Case {
    const char* name;
    std::function<void()> take_away;
  } cases[] = {
      {"removed", [&] { fs::remove_all(shoot); }},
      {"moved away", [&] { fs::rename(shoot, work_ / "Moved"); }},
      {"replaced by a file",
       [&] {
         fs::remove_all(shoot);
         write_file(shoot, "not a folder");
       }},
  };
  const fs::path other = folder("Other");
  // Started once and kept through all the cases, so every round tests the same watch against one
  // more lost folder.
  ASSERT_TRUE(start("other", other).ok);
  // The stored link is used for scan_folder only. The watches below run under the id "shoot", so
  // the two are independent.
  const std::string id = add_ok(folder("Shoot"));
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(work_ / "Moved");
    // The round before ended with a new folder here, and the one moved away may still stand under
    // "Moved". Both are cleared so that each case starts alike.
    fs::remove_all(shoot);
    folder("Shoot/Card");
    // The id "shoot" was used in the round before and its watch was never stopped by the test;
    // starting it again must still succeed.
    ASSERT_TRUE(start("shoot", shoot).ok);
    const fs::path first = shoot / fmt::format("Card/first-{}.jpg", n);
    write_file(first, "photo");
    // Shows that the watch is working, and inside a subfolder, before the folder is taken away.
    // Without this the case could pass with a watch that never ran.
    ASSERT_TRUE(announced(first));
    write_file(shoot / "Card/pending.jpg", "photo");  // still waiting when its folder goes
    c.take_away();

    // Written after the folder has gone, so only a watch that is still alive can announce it.
    const fs::path elsewhere = other / fmt::format("elsewhere-{}.jpg", n);
    write_file(elsewhere, "photo");
    EXPECT_TRUE(announced(elsewhere));
    auto active = call("active_watches");
    ASSERT_TRUE(active.ok) << active.body;
    // Looks for the id with its quotes in the JSON text. Whether the lost watch is still listed is
    // left open.
    EXPECT_NE(active.body.find("\"other\""), std::string::npos) << active.body;
    auto scan = call("scan_folder", {{"linkId", id}});
    EXPECT_FALSE(scan.ok);
    // The same answer in all three cases, also where a plain file now stands at the path.
    EXPECT_EQ(scan.body,
              "folder is not reachable: " + shoot.native() + " \u2014 is the drive plugged in?");

    // The folder comes back: a new watch of the link announces again.
    fs::remove_all(shoot);
    folder("Shoot");
    ASSERT_TRUE(start("shoot", shoot).ok);
    // The number goes up here, after its last use in the round, so no file name comes back in a
    // later round.
    const fs::path again = shoot / fmt::format("again-{}.jpg", n++);
    write_file(again, "photo");
    EXPECT_TRUE(announced(again));
  }
  ASSERT_TRUE(call("stop_all_watches").ok);
  // Stopping covers both ids, the second of which was started anew in each round.
  EXPECT_EQ(call("active_watches").body, "[]");
}

// ---- inputs that the fuzz targets found ----

TEST_F(FaultFixture, LinkIdWithAZeroByteNamesNoLedgerFile) {
  // Leaves ledger/x.json with no entries in it, the neighbour that the first id below must not
  // touch.
  ASSERT_TRUE(mark("x", Json::array()).ok);
  // The length is given because a string built from the literal alone would end at the zero byte
  // and be an ordinary "x".
  for (const std::string& id : {std::string("x\0y", 3), std::string("..\0", 3)}) {
    auto r = mark(id, Json::parse(R"([["a.jpg", 1, 2, "uploaded"]])"));
    EXPECT_FALSE(r.ok);
    // The id comes back whole, zero byte included.
    EXPECT_EQ(r.body, "invalid link id: " + id);
  }
  EXPECT_FALSE(fs::exists(cfg("ledger/x"))) << "the system would have read the name as far as x";
  EXPECT_EQ(read_file(cfg("ledger/x.json")), "{}");
  // Leaves the ledger folder empty, and that gives the next calls their point: fs::remove also
  // deletes an empty folder, so an id cut off at its zero byte, leaving just the path of the
  // ledger folder, could take it away.
  fs::remove(cfg("ledger/x.json"));
  // Both calls answer ok for an id that names nothing.
  ASSERT_TRUE(call("ledger_reset", {{"linkId", std::string("\0", 1)}}).ok);
  ASSERT_TRUE(call("remove_link", {{"id", std::string("\0", 1)}}).ok);
  EXPECT_TRUE(fs::is_directory(cfg("ledger"))) << "the ledger folder itself is no ledger file";
}

TEST(StoredLinks, AKnownKeyGivenTwiceIsRefusedWhateverComesBeforeIt) {
  testing::TempDir dir;
  // The rest of a complete record, so the keys put before it are all that differs between the
  // cases.
  const std::string rest = R"("path":"/p","event_id":"e")";
  // A key the program does not know may come twice: "x" twice still gives 1 link. "id" twice gives
  // 0, also after a repeated unknown key or one that begins with a zero byte, so neither may hide
  // the repeat that follows.
  struct Case {
    std::string record;
    size_t links;
  } cases[] = {
      {R"({"id":"a","id":"b",)" + rest + "}", 0},
      {R"({"x":1,"x":2,"id":"a","id":"b",)" + rest + "}", 0},
      {R"({"\u0000dup":"zz","id":"a","id":"b",)" + rest + "}", 0},
      {R"({"\u0000dup":"id","id":"a",)" + rest + "}", 1},
      {R"({"x":1,"x":2,"id":"a",)" + rest + "}", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    // The file holds a single record, so the count is 1 if it was accepted and 0 if not.
    write_file(dir / "folders.json", "[" + c.record + "]");
    EXPECT_EQ(load_links(dir.path()).size(), c.links);
  }
}

}  // namespace
}  // namespace snapvale
