/*
 * Checks how a linked folder is scanned for photos still to be handled, and the directory walk
 * beneath it. The ScanFolder tests save a link and sometimes a ledger in the config folder, then
 * call the scan_folder command and compare the files it lists. The ledger, keyed by relative path,
 * decides which photos are left out and which are marked as a retry. The Walk tests go below the
 * command, to walk_files and find_unhandled, where links, loops and unreadable folders are dealt
 * with. Files are made with put, which fixes their times so that ledger entries can match them
 * exactly.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "ledger.hpp"
#include "links.hpp"
#include "tree_walk.hpp"
#include "support/support.hpp"

namespace snapvale {
namespace {

using bridge::Json;
using testing::AppFixture;
using testing::TempDir;
namespace fs = std::filesystem;

// Writes a file with the given modification time (milliseconds since the epoch, may be negative).
void put(const fs::path& path, std::string_view content = "x", int64_t mtime_ms = 1700000000123) {
  testing::write_file(path, content);
  // utimensat takes two times, access and modification; both get the same value.
  timespec times[2];
  for (auto& t : times) {
    // Rounds down for negative times too, because the nanoseconds must lie between 0 and
    // 999999999. For -1 ms this gives -1 second and 999000000 ns; plain division would give 0
    // seconds and a negative rest.
    t.tv_sec = mtime_ms >= 0 ? mtime_ms / 1000 : -((-mtime_ms + 999) / 1000);
    t.tv_nsec = (mtime_ms - t.tv_sec * 1000) * 1000000;
  }
  // A failure here is fatal for this helper only: it is recorded, but the calling test runs on.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

std::vector<std::string> rel_paths(const std::vector<ScannedFile>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.rel_path);
  return out;
}

// A set drops repeats, so a test that cares about duplicates has to compare the sizes as well.
std::set<std::string> texts(const std::vector<fs::path>& paths) {
  std::set<std::string> out;
  for (const auto& p : paths) out.insert(p.string());
  return out;
}

// ---- the scan command ----

class ScanFolder : public AppFixture {
 protected:
  // Links `folder` as the link "L" and answers the scan of it.
  void link(const fs::path& folder, bool active = true) {
    // The link always has the id "L", so a test can call this again to point the same link at
    // another folder.
    FolderLink l;
    l.id = "L";
    l.path = folder.string();
    l.event_id = "e";
    l.active = active;
    ASSERT_TRUE(save_links(config_path(), {l}).ok());
  }
  Json scan(const std::string& id = "L") {
    auto r = call("scan_folder", {{"linkId", id}});
    EXPECT_TRUE(r.ok) << r.body;
    // An error body is plain text and not JSON, so it is not parsed; the failure is already
    // recorded above.
    return r.ok ? r.json() : Json();
  }
  std::vector<std::string> scanned_rel_paths() {
    std::vector<std::string> out;
    for (const auto& f : scan()) out.push_back(f["rel_path"]);
    return out;
  }
};

// Of the six files, two are no photos and one lies in an excluded folder, which leaves three. The
// link is paused, and an explicit scan lists its photos all the same.
TEST_F(ScanFolder, WithoutALedgerEveryPhotoIsListedAndAPausedLinkToo) {
  const fs::path root = work_ / "shoot";
  put(root / "a.jpg", "12345");
  put(root / "notes.txt");
  put(root / "README");
  put(root / "Card 1/IMG_0001.NEF");
  put(root / "Card 1/deep/x.png");
  put(root / "Snapvale-compressed/a.jpg");
  link(root, /*active=*/false);
  auto r = call("scan_folder", {{"linkId", "L"}});
  ASSERT_TRUE(r.ok) << r.body;
  // Keys in declared order.
  EXPECT_EQ(r.body.rfind(R"([{"path":")" + (root / "Card 1/IMG_0001.NEF").string() +
                             R"(","rel_path":"Card 1/IMG_0001.NEF","size":1,)"
                             R"("mtime_ms":1700000000123,"retry":false},{)",
                         0),
            0u)
      << r.body;
  Json files = r.json();
  ASSERT_EQ(files.size(), 3u) << files.dump();
  EXPECT_EQ(files[1]["rel_path"], "Card 1/deep/x.png");
  EXPECT_EQ(files[2]["rel_path"], "a.jpg");
  EXPECT_EQ(files[2]["size"], 5);
  for (const auto& f : files) EXPECT_EQ(f["retry"], false);
}

// An entry whose size and time both match the file hides it, whatever its status, unless that is
// exactly "error"; "Error" and an unknown word hide it too. If the size or the time differs, the
// file is listed again even after an upload. The time must match to the millisecond, as the case
// ending in 122 shows.
TEST_F(ScanFolder, TheLedgerDecidesWhatIsListedAgain) {
  const fs::path root = work_ / "shoot";
  struct Case {
    const char* name;
    const char* status;
    uint64_t size;      // as recorded; the file holds one byte
    uint64_t mtime_ms;  // as recorded; the file has 1700000000123
    bool listed;
  } cases[] = {
      {"uploaded.jpg", "uploaded", 1, 1700000000123, false},
      {"duplicate.jpg", "duplicate", 1, 1700000000123, false},
      {"other word.jpg", "someday", 1, 1700000000123, false},
      {"error.jpg", "error", 1, 1700000000123, true},
      {"Error case.jpg", "Error", 1, 1700000000123, false},
      {"new size.jpg", "uploaded", 2, 1700000000123, true},
      {"new time.jpg", "duplicate", 1, 1700000000122, true},
  };
  Ledger ledger;
  for (const auto& c : cases) {
    put(root / c.name);
    ledger[c.name] = Entry{c.size, c.mtime_ms, c.status};
  }
  put(root / "unseen.jpg");
  // An entry without a file must not bring the file back into the list, even with the status
  // "error".
  ledger["gone.jpg"] = Entry{1, 1, "error"};
  link(root);
  ASSERT_TRUE(save_ledger(config_path(), "L", ledger).ok());
  const std::string stored = testing::read_file(config_path() / "ledger/L.json");

  std::map<std::string, bool> listed;  // rel_path -> retry
  for (const auto& f : scan()) listed[f["rel_path"]] = f["retry"];
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.listed) {
      ASSERT_TRUE(listed.count(c.name));
      EXPECT_TRUE(listed[c.name]);
    } else {
      EXPECT_FALSE(listed.count(c.name));
    }
  }
  EXPECT_EQ(listed.count("unseen.jpg"), 1u);
  // A photo the ledger has never seen is listed, but not as a retry.
  EXPECT_FALSE(listed["unseen.jpg"]);
  EXPECT_FALSE(listed.count("gone.jpg"));
  EXPECT_EQ(testing::read_file(config_path() / "ledger/L.json"), stored);  // the scan only reads
}

// An excluded name counts at the top of the link and deeper down, and hides everything below it.
// The names are compared whole and with their case, so three lookalikes remain.
TEST_F(ScanFolder, ExcludedFoldersBelowAndAboveTheLink) {
  const fs::path root = work_ / "shoot";
  for (const char* folder :
       {"Selected", "Client Favourites", "Snapvale-compressed", "Snapvale-watermarked",
        "Snapvale-success", "Snapvale-duplicate", "Snapvale-error"}) {
    put(root / folder / "a.jpg");
    put(root / "x" / folder / "deeper/b.jpg");
  }
  put(root / "snapvale-compressed/a.jpg");
  put(root / "Selected photos/a.jpg");
  put(root / "Selected.jpg");
  link(root);
  EXPECT_EQ(scanned_rel_paths(), (std::vector<std::string>{"Selected photos/a.jpg", "Selected.jpg",
                                                           "snapvale-compressed/a.jpg"}));

  // A linked folder that itself lies inside an excluded folder yields nothing.
  put(work_ / "Client Favourites/Wedding/a.jpg");
  // This shows that the whole path is judged, not just the part below the link, where "a.jpg"
  // alone would pass.
  link(work_ / "Client Favourites/Wedding");
  EXPECT_EQ(scan(), Json::array());
}

// The whole relative path is compared as bytes, not folder by folder. Space, dot and slash are 20,
// 2E and 2F, which puts "a b.jpg" before "a.jpg" and that before "a/b.jpg".
TEST_F(ScanFolder, SortedByTheBytesOfTheRelativePath) {
  const fs::path root = work_ / "shoot";
  for (const char* name :
       {"a/b.jpg", "\xC3\xA9.jpg", "a.jpg", "B.jpg", "A/x.jpg", "z.jpg", "a b.jpg"}) {
    put(root / name);
  }
  link(root);
  EXPECT_EQ(scanned_rel_paths(), (std::vector<std::string>{"A/x.jpg", "B.jpg", "a b.jpg", "a.jpg",
                                                           "a/b.jpg", "z.jpg", "\xC3\xA9.jpg"}));
}

TEST_F(ScanFolder, NamesAndTimesAsTheLedgerWritesThem) {
  const fs::path root = work_ / "shoot";
  put(root / "back\\slash.jpg");
  put(root / "bad\xff.jpg");
  put(root / "old.jpg", "x", -5000);
  // The link's path as stored, with a trailing slash: no doubled separator in `path`.
  link(root.string() + "/");
  Json files = scan();
  ASSERT_EQ(files.size(), 3u) << files.dump();
  // The backslash becomes a slash only in the ledger key. The path keeps it, since it has to open
  // the real file.
  EXPECT_EQ(files[0]["rel_path"], "back/slash.jpg");
  EXPECT_EQ(files[0]["path"], (root / "back\\slash.jpg").string());
  EXPECT_EQ(files[1]["rel_path"], "bad\xEF\xBF\xBD.jpg");
  EXPECT_EQ(files[1]["path"], (root / "bad\xEF\xBF\xBD.jpg").string());
  EXPECT_EQ(files[2]["rel_path"], "old.jpg");
  // A time before 1970 is reported as 0, here for a file at -5000 ms.
  EXPECT_EQ(files[2]["mtime_ms"], 0);
}

TEST_F(ScanFolder, LinksAreFollowedAndALoopIsWalkedOnce) {
  const fs::path root = work_ / "shoot";
  put(root / "in/a.jpg");
  put(work_ / "elsewhere/b.jpg");
  put(work_ / "single.jpg");
  fs::create_directory_symlink(work_ / "elsewhere", root / "linked");
  // This link leads from inside the tree back to its top; a walk that did not remember the folders
  // it had visited would go round until the system refused the path.
  fs::create_directory_symlink(root, root / "in/back to the top");
  fs::create_symlink(work_ / "single.jpg", root / "file link.jpg");
  fs::create_symlink(work_ / "missing.jpg", root / "dangling.jpg");
  link(root);
  std::vector<std::string> rels = scanned_rel_paths();
  // Each folder is walked once.
  EXPECT_EQ(std::count(rels.begin(), rels.end(), "in/a.jpg"), 1) << Json(rels).dump();
  // The three are the photo in "in", the one in the linked folder and the linked single file. The
  // dangling link adds nothing.
  EXPECT_EQ(rels.size(), 3u) << Json(rels).dump();
  EXPECT_TRUE(std::find(rels.begin(), rels.end(), "linked/b.jpg") != rels.end());
  EXPECT_TRUE(std::find(rels.begin(), rels.end(), "file link.jpg") != rels.end());
}

// The kind of file is judged after following a link, so a link to a real photo is listed while
// links to a pipe or a device are not. Opening a pipe that nobody writes to could block whoever
// reads the list.
TEST_F(ScanFolder, OnlyRegularFilesAreListed) {
  const fs::path root = work_ / "shoot";
  put(root / "real.jpg");
  ASSERT_EQ(::mkfifo((root / "pipe.jpg").c_str(), 0600), 0);
  fs::create_symlink(root / "pipe.jpg", root / "link to pipe.jpg");
  fs::create_symlink("/dev/null", root / "device.jpg");
  fs::create_symlink(root / "real.jpg", root / "link to real.jpg");
  link(root);
  EXPECT_EQ(scanned_rel_paths(), (std::vector<std::string>{"link to real.jpg", "real.jpg"}));
}

// A name that is not valid UTF-8 reaches the page with U+FFFD in it, a path that names no file:
// its upload can only fail, so it is offered until the ledger records that outcome, then no more.
TEST_F(ScanFolder, NameThatIsNotTextIsOfferedOnce) {
  const fs::path root = work_ / "shoot";
  const std::string shown = "caf\xEF\xBF\xBD.jpg";
  put(root / "caf\xE9.jpg");
  put(root / "sub/caf\xE8.jpg");
  link(root);
  Json first = scan();
  ASSERT_EQ(first.size(), 2u) << first.dump();
  EXPECT_EQ(first[0]["rel_path"], shown);
  EXPECT_EQ(first[0]["path"], (root / shown).string());
  EXPECT_EQ(first[0]["retry"], false);
  // The lossy name is used below a sub-folder as well, and its folder stays part of the key.
  EXPECT_EQ(first[1]["rel_path"], "sub/" + shown);

  struct Case {
    const char* status;
    uint64_t size;  // as recorded; the files hold one byte
  } cases[] = {{"error", 1}, {"error", 0}, {"uploaded", 7}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    Ledger ledger;
    // The recorded time never matches, and the sizes 0 and 7 do not either. For an ordinary name
    // that would list the file again; here any entry at all is enough to hide it.
    ledger[shown] = Entry{c.size, 1, c.status};
    ledger["sub/" + shown] = Entry{c.size, 1, c.status};
    ASSERT_TRUE(save_ledger(config_path(), "L", ledger).ok());
    EXPECT_EQ(scan(), Json::array());
  }

  // A file whose own name is that text is a photo like any other, and the only one listed.
  ASSERT_TRUE(save_ledger(config_path(), "L", {}).ok());
  // Now two files share one shown name: the raw one with the byte E9 and this one, whose name
  // really contains U+FFFD.
  put(root / shown, "valid");
  Json files = scan();
  ASSERT_EQ(files.size(), 2u) << files.dump();
  EXPECT_EQ(files[0]["rel_path"], shown);
  // Five bytes show that the listed file is the valid one, since the raw one holds a single byte.
  // The second entry is the file in "sub", which has no such twin.
  EXPECT_EQ(files[0]["size"], 5);
}

// The watch announces a photo under its real path below the link, never through a link to a
// folder; the scan must give it the same ledger key.
TEST_F(ScanFolder, FolderReachedThroughALinkIsNamedByItsRealPath) {
  const fs::path root = work_ / "shoot";
  put(root / "a/1.jpg");
  put(root / "b/2.jpg");
  put(root / "z/deep/3.jpg");
  put(work_ / "outside/4.jpg");
  // The folders a and b link to each other, and z can be reached through links in two more places.
  // "0 first" sorts before "z", so a walk that kept the first route it met would be likely to name
  // the photo by the link.
  fs::create_directory_symlink(root / "b", root / "a/tob");
  fs::create_directory_symlink(root / "a", root / "b/toa");
  fs::create_directory_symlink("../z/deep", root / "a/shortcut");
  fs::create_directory_symlink(root / "z", root / "0 first");
  fs::create_directory_symlink(work_ / "outside", root / "b/out");
  fs::create_directory_symlink(work_ / "outside", root / "z/out again");
  link(root);
  std::vector<std::string> rels = scanned_rel_paths();
  // A folder outside the link has no real path below it: one of its routes names it.
  std::erase_if(
      rels, [](const std::string& r) { return r == "b/out/4.jpg" || r == "z/out again/4.jpg"; });
  EXPECT_EQ(rels, (std::vector<std::string>{"a/1.jpg", "b/2.jpg", "z/deep/3.jpg"}));
  // The fourth file is the one outside. Two links lead to its folder, yet it is listed once.
  EXPECT_EQ(scan().size(), 4u);

  std::vector<fs::path> walked;
  // The walk itself already gives the real paths, so its other callers get the same names as the
  // scan.
  walk_files(root, walked);
  EXPECT_EQ(walked.size(), 4u);
  EXPECT_EQ(std::count(walked.begin(), walked.end(), root / "a/1.jpg"), 1);
  EXPECT_EQ(std::count(walked.begin(), walked.end(), root / "z/deep/3.jpg"), 1);
}

// Ids are matched with their case, so "m" does not find "M". A link to a regular file gets the
// same answer as one whose folder is gone.
TEST_F(ScanFolder, Failures) {
  put(work_ / "a file");
  FolderLink missing, file;
  missing.id = "M";
  missing.path = (work_ / "unplugged").string();
  file.id = "F";
  file.path = (work_ / "a file").string();
  ASSERT_TRUE(save_links(config_path(), {missing, file}).ok());
  struct Case {
    const char* id;
    std::string answer;
  } cases[] = {
      {"m", "no watched folder m"},
      {"", "no watched folder "},
      {"M", "folder is not reachable: " + missing.path + " \u2014 is the drive plugged in?"},
      {"F", "folder is not reachable: " + file.path + " \u2014 is the drive plugged in?"},
  };
  for (const auto& c : cases) {
    auto r = call("scan_folder", {{"linkId", c.id}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.body, c.answer);
  }
  fs::remove_all(config_path());
  // With a file where the config folder should be, the command has to report that error rather
  // than claim that the link does not exist.
  testing::write_file(config_path(), "in the way");
  auto r = call("scan_folder", {{"linkId", "M"}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.body.rfind("mkdir ", 0), 0u) << r.body;
}

// ---- the walk ----

TEST(Walk, ListsEveryEntryThatIsNotAFolder) {
  TempDir tmp;
  const fs::path root = tmp / "root";
  put(root / "a.jpg");
  put(root / "notes.txt");
  put(root / "Snapvale-success/s.jpg");
  put(root / "d/e/f");
  put(root / "d/g");
  put(root / "d/h");
  fs::create_directories(root / "empty");
  put(tmp / "outside/o.png");
  fs::create_directory_symlink(tmp / "outside", root / "to outside");
  fs::create_directory_symlink(root / "d", root / "d/e/loop");
  fs::create_symlink(tmp / "nowhere", root / "dangling");
  ::mkfifo((root / "fifo").c_str(), 0600);

  // The list starts with an entry to show that the walk appends and does not clear what the caller
  // already holds.
  std::vector<fs::path> out = {"kept"};
  walk_files(root, out);
  EXPECT_EQ(out.front(), "kept");
  out.erase(out.begin());
  EXPECT_EQ(out.size(), texts(out).size()) << "a path listed twice";
  EXPECT_EQ(texts(out),
            (std::set<std::string>{(root / "a.jpg").string(), (root / "notes.txt").string(),
                                   (root / "Snapvale-success/s.jpg").string(),
                                   (root / "d/e/f").string(), (root / "d/g").string(),
                                   (root / "d/h").string(), (root / "to outside/o.png").string(),
                                   (root / "dangling").string(), (root / "fifo").string()}));

  // Depth first: everything below one folder comes in one run, before the next entry.
  std::vector<bool> below_d;
  // Marks which results lie below "d", so that the run can be checked without fixing the order
  // inside it.
  for (const auto& p : out) below_d.push_back(p.string().starts_with((root / "d/").string()));
  auto first = std::find(below_d.begin(), below_d.end(), true);
  // The base of a reverse iterator points one past the element found, so first to last spans
  // exactly from the first hit to the last. Any other path in between would show as a false.
  auto last = std::find(below_d.rbegin(), below_d.rend(), true).base();
  EXPECT_EQ(std::count(first, last, false), 0);
  EXPECT_EQ(std::count(first, last, true), 3);

  std::vector<fs::path> none;
  // A start that is missing or is not a folder adds nothing and raises no error, so a caller that
  // must tell this from an empty folder has to check first.
  walk_files(tmp / "missing", none);
  walk_files(root / "a.jpg", none);
  EXPECT_TRUE(none.empty());
}

// Runs `body` without the power to read every folder (root reads them all), in a child process
// when needed; answers what `body` answered.
int without_privileges(const std::function<int()>& body) {
  // The body's answer may travel through an exit status, which keeps only the values 0 to 255. It
  // should also avoid 200 and 201, which stand for a failed change of user and a child that did
  // not exit normally.
  if (::geteuid() != 0) return body();
  pid_t pid = ::fork();
  if (pid == 0) {
    // The group has to change first, because a process that has given up root may no longer change
    // it.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(200);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 201;
}

TEST(Walk, UnlistableSubFolderContributesNothing) {
  TempDir tmp;
  // The child may run as another user, who must be able to pass through the temporary folder to
  // reach the tree.
  fs::permissions(tmp.path(), fs::perms::all);
  const fs::path root = tmp / "root";
  put(root / "a.jpg");
  put(root / "locked/hidden.jpg");
  put(root / "z/b.jpg");
  fs::permissions(root / "locked", fs::perms::none);
  int result = without_privileges([&] {
    auto files = find_unhandled(root, {});
    // The comparison is made inside the body and answered as a number, because a failed EXPECT in
    // a forked child would not reach the parent's results. The photos beside the locked folder
    // must still be found.
    return rel_paths(files) == std::vector<std::string>{"a.jpg", "z/b.jpg"} ? 0 : 1;
  });
  EXPECT_EQ(result, 0);
}

}  // namespace
}  // namespace snapvale
