// Watches on real folders: what is announced, when and how often.
#include "watcher.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <map>
#include <thread>

#include "files.hpp"
#include "support/headless.hpp"
#include "support/support.hpp"

namespace snapvale {
namespace {

namespace fs = std::filesystem;
using bridge::Json;
using bridge::OrderedJson;
using Clock = std::chrono::steady_clock;
using testing::wait_until;
using testing::write_file;

// For the test with two thousand photos; the other waits use the default of wait_until.
constexpr auto LONG_WAIT = std::chrono::seconds(60);

// Longer than the time a stable photo of a 500 ms watch needs to be announced on a quiet
// machine; used only to show that something does NOT happen.
constexpr auto QUIET_SPELL = std::chrono::milliseconds(2500);

// Opens without creating, so the file must exist. Everything goes out in one write, and a partial
// one fails the test, because the size checks count on the exact number of bytes.
void append(const fs::path& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  ::close(fd);
}

class Watches : public testing::AppFixture {
 protected:
  fs::path dir(std::string_view name) {
    fs::path p = work_.path() / name;
    fs::create_directories(p);
    return p;
  }

  // Hands back the raw answer so that refusals can be examined; start_ok is for tests that need
  // the watch running. The default of 500 ms is the shortest stability time a watch accepts.
  testing::CallResult start(const std::string& link, const fs::path& root,
                            uint64_t stable_ms = 500) {
    return call("start_watch",
                {{"linkId", link}, {"root", root.native()}, {"stableMs", stable_ms}});
  }

  void start_ok(const std::string& link, const fs::path& root, uint64_t stable_ms = 500) {
    auto r = start(link, root, stable_ms);
    // A failed ASSERT leaves only this helper, not the test that called it; the test runs on and
    // fails again at its next wait.
    ASSERT_TRUE(r.ok) << r.body;
  }

  std::vector<std::string> active() {
    auto r = call("active_watches");
    EXPECT_TRUE(r.ok) << r.body;
    return r.json().get<std::vector<std::string>>();
  }

  // Every "watcher://file-ready" payload so far, keys in the order they came.
  std::vector<OrderedJson> announced() {
    // Events can arrive while a test is looking, so they are copied out under the lock and
    // examined afterwards without holding it up.
    std::lock_guard lock(events_mutex_);
    std::vector<OrderedJson> out;
    for (const auto& [name, payload] : events_) {
      // An event under another name fails the test here, in whichever test happens to look.
      EXPECT_EQ(name, "watcher://file-ready");
      out.push_back(OrderedJson::parse(payload));
    }
    return out;
  }

  // An empty link matches events of every watch. Event paths are text with invalid bytes replaced,
  // so a file with such a name has to be asked for in its replaced form, not by its name on disk.
  size_t times_announced(const fs::path& path, const std::string& link = "") {
    size_t n = 0;
    for (const auto& e : announced()) {
      if (e["path"] == path.native() && (link.empty() || e["link_id"] == link)) ++n;
    }
    return n;
  }

  bool wait_announced(const fs::path& path, const std::string& link = "") {
    return wait_until([&] { return times_announced(path, link) > 0; });
  }

  // Writes a new photo and waits for it: every check of the watch before it has run by then.
  void settle(const fs::path& root, const std::string& link = "") {
    // The counter gives every marker a new name. A reused one might have been announced already,
    // and the wait would then end at once and prove nothing.
    fs::path marker = root / fmt::format("marker-{}.jpg", markers_++);
    write_file(marker, "marker");
    ASSERT_TRUE(wait_announced(marker, link)) << marker;
  }

  int markers_ = 0;
};

// "Card 1" exists before the watch starts, which covers folders found at the start. The second
// name holds the byte 0xE9, which is not valid UTF-8 on its own and so cannot be put into JSON as
// it is.
TEST_F(Watches, PhotoCopiedInOneGoIsAnnouncedOnceWithItsFinalSize) {
  fs::path root = dir("Shoot");
  fs::create_directories(root / "Card 1");
  start_ok("L1", root);

  const fs::path photo = root / "Card 1/IMG_0001.JPG";
  const fs::path odd = root / "caf\xe9.jpg";
  write_file(photo, std::string(200 * 1024, 'p'));
  write_file(odd, "odd");
  ASSERT_TRUE(wait_announced(photo));
  ASSERT_TRUE(wait_announced(root / "caf\xef\xbf\xbd.jpg"));
  // A second announcement of either photo would have come by the time the marker's does, which
  // makes the count below meaningful.
  settle(root);

  EXPECT_EQ(times_announced(photo), 1u);
  auto events = announced();
  auto it = std::find_if(events.begin(), events.end(),
                         [&](const OrderedJson& e) { return e["path"] == photo.native(); });
  ASSERT_NE(it, events.end());
  OrderedJson expected = {{"link_id", "L1"},
                          {"path", photo.native()},
                          {"rel_path", "Card 1/IMG_0001.JPG"},
                          {"size", 200 * 1024},
                          {"mtime_ms", stat_path(photo)->mtime_ms}};
  // The text comparison covers key order as well as values. The folder in rel_path is relative to
  // the watched root and keeps its slash.
  EXPECT_EQ(it->dump(), expected.dump()) << "keys in declared order";

  auto odd_event = std::find_if(events.begin(), events.end(), [&](const OrderedJson& e) {
    return e["rel_path"] == "caf\xef\xbf\xbd.jpg";
  });
  ASSERT_NE(odd_event, events.end()) << "invalid sequences become U+FFFD";
  // The size is right although the reported name differs from the one on disk, so the file itself
  // was looked up by its real bytes.
  EXPECT_EQ((*odd_event)["size"], 3);
}

// The seven pauses of 300 ms add up to 2100 ms, more than the 2000 ms of stability. A watch that
// counted from the first sighting would announce too early; growth has to start the wait anew.
TEST_F(Watches, SlowlyWrittenPhotoIsAnnouncedOnlyAfterItStopsGrowing) {
  fs::path root = dir("Shoot");
  start_ok("L1", root, 2000);
  const fs::path photo = root / "big.jpg";
  const std::string chunk(64 * 1024, 'c');
  write_file(photo, chunk);
  for (int i = 1; i < 8; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(times_announced(photo), 0u) << "announced while still growing, chunk " << i;
    append(photo, chunk);
  }
  ASSERT_TRUE(wait_announced(photo));
  settle(root);
  auto events = announced();
  ASSERT_EQ(times_announced(photo), 1u);
  for (const auto& e : events) {
    if (e["path"] == photo.native()) {
      // One chunk written and seven appended: 8 * 65536 = 524288 bytes. A smaller size would mean
      // the photo was measured before its last chunk.
      EXPECT_EQ(e["size"], 8 * chunk.size());
    }
  }
}

TEST_F(Watches, SidecarsAndExcludedFoldersAreNeverAnnounced) {
  fs::path root = dir("Shoot");
  start_ok("L1", root);
  // The first two fail by extension. The others are photos by name but lie in excluded folders,
  // which count at any depth: below "Anna" inside one, or in one inside "Card 1".
  const char* never[] = {
      "IMG_0001.xmp",
      "notes.txt",
      "Snapvale-compressed/IMG_0001.jpg",
      "Snapvale-success/IMG_0002.jpg",
      "Snapvale-duplicate/IMG_0003.jpg",
      "Snapvale-error/IMG_0004.jpg",
      "Selected/IMG_0005.jpg",
      "Client Favourites/Anna/IMG_0006.jpg",
      "Card 1/Snapvale-compressed/IMG_0007.jpg",
  };
  for (const char* rel : never) write_file(root / rel, "x");
  // A folder with a photo's extension must not be taken for a photo.
  fs::create_directories(root / "folder.jpg");
  settle(root);
  auto events = announced();
  // The marker is written last, so by its announcement the earlier names have had their chance,
  // and it has to be the sole event.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["rel_path"], "marker-0.jpg");
}

// Covers copying tools that write under a temporary name and rename at the end, and a photo
// renamed later. The old name's announcement stands, and the new name counts as a new photo.
TEST_F(Watches, RenamedPhotoIsAnnouncedUnderItsNewName) {
  fs::path root = dir("Shoot");
  start_ok("L1", root);

  // Written under a temporary name, then given its own.
  write_file(root / "IMG_0001.jpg.part", "partial");
  fs::rename(root / "IMG_0001.jpg.part", root / "IMG_0001.jpg");
  ASSERT_TRUE(wait_announced(root / "IMG_0001.jpg"));

  // Renamed after it was announced.
  fs::rename(root / "IMG_0001.jpg", root / "Final.jpg");
  ASSERT_TRUE(wait_announced(root / "Final.jpg"));
  settle(root);
  EXPECT_EQ(times_announced(root / "IMG_0001.jpg"), 1u);
  EXPECT_EQ(times_announced(root / "Final.jpg"), 1u);
  // The two names and the marker make three; a fourth event would be the ".part" name.
  EXPECT_EQ(announced().size(), 3u);
}

TEST_F(Watches, RestartAnnouncesAChangedPhotoAgainAndStopsTheOldWatch) {
  fs::path root = dir("Shoot");
  start_ok("L1", root);
  const fs::path photo = root / "a.jpg";
  write_file(photo, "first");
  ASSERT_TRUE(wait_announced(photo));

  // The photo changes within the same watch, which has announced it already and stays silent. What
  // was announced is remembered per watch, so the restart below clears it.
  append(photo, " rewritten");
  settle(root);
  EXPECT_EQ(times_announced(photo), 1u) << "a watch announces a photo once";

  start_ok("L1", root);
  EXPECT_EQ(active(), std::vector<std::string>{"L1"});
  append(photo, " again");
  // Waits for exactly two; a third announcement arriving later is caught by the last check.
  ASSERT_TRUE(wait_until([&] { return times_announced(photo) == 2; }));

  const fs::path fresh = root / "fresh.jpg";
  write_file(fresh, "new");
  ASSERT_TRUE(wait_announced(fresh));
  settle(root);
  // The old watch has never seen this photo, so if it were still running it would announce it too
  // and the count would be 2.
  EXPECT_EQ(times_announced(fresh), 1u) << "the replaced watch still runs";
  EXPECT_EQ(times_announced(photo), 2u);
}

TEST_F(Watches, StoppedWatchesAnnounceNothingMore) {
  fs::path one = dir("One");
  fs::path two = dir("Two");
  start_ok("L1", one);
  start_ok("L2", two);

  auto stopped = call("stop_watch", {{"linkId", "L1"}});
  ASSERT_TRUE(stopped.ok);
  EXPECT_EQ(stopped.body, "null");
  EXPECT_EQ(active(), std::vector<std::string>{"L2"});
  write_file(one / "a.jpg", "x");
  // The marker in the second folder shows that stopping L1 left L2 working, and gives L1 time to
  // announce "a.jpg" wrongly.
  settle(two, "L2");

  auto all = call("stop_all_watches");
  ASSERT_TRUE(all.ok);
  EXPECT_EQ(all.body, "null");
  EXPECT_TRUE(active().empty());
  write_file(two / "b.jpg", "x");
  // With no watch running a marker would never be announced, so this absence can only be shown by
  // waiting.
  std::this_thread::sleep_for(QUIET_SPELL);
  EXPECT_EQ(times_announced(one / "a.jpg"), 0u);
  EXPECT_EQ(times_announced(two / "b.jpg"), 0u);
  // The one event is the marker from settle().
  EXPECT_EQ(announced().size(), 1u);
}

// The root is checked before the running watch under the same link is touched. Replacing first
// would leave the link without a watch after a mistyped folder.
TEST_F(Watches, StartRefusesARootThatIsNoFolderAndKeepsTheRunningWatch) {
  fs::path root = dir("Shoot");
  write_file(work_ / "file.jpg", "x");
  start_ok("L1", root);
  for (const fs::path& bad : {work_ / "missing", work_ / "file.jpg"}) {
    auto r = start("L1", bad);
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.body, "watch folder not found: " + bad.native());
  }
  EXPECT_EQ(active(), std::vector<std::string>{"L1"});
  write_file(root / "still.jpg", "x");
  // Being listed as active does not prove that a watch still works; an announcement does.
  EXPECT_TRUE(wait_announced(root / "still.jpg", "L1"));
}

// Stopping is idempotent: an unknown link gets the same "null" as a successful stop.
TEST_F(Watches, StopWatchWithoutAWatchChangesNothing) {
  fs::path root = dir("Shoot");
  start_ok("L1", root);
  auto r = call("stop_watch", {{"linkId", "nobody"}});
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.body, "null");
  EXPECT_EQ(active(), std::vector<std::string>{"L1"});
}

// 0 and 499 are raised to 500 ms, while 1000 is kept. Each limit sits 50 ms below the true wait,
// because the time is noted after the write returns and the wait may have begun slightly earlier.
TEST_F(Watches, StabilityTimeIsAtLeastHalfASecond) {
  struct Case {
    uint64_t stable_ms;
    std::chrono::milliseconds at_least;
  } cases[] = {{0, std::chrono::milliseconds(450)},
               {499, std::chrono::milliseconds(450)},
               {1000, std::chrono::milliseconds(950)}};
  // Side by side, one folder each, so that they do not disturb one another.
  std::vector<fs::path> photos;
  std::vector<Clock::time_point> written;
  for (size_t i = 0; i < std::size(cases); ++i) {
    fs::path root = dir(fmt::format("root{}", i));
    // The watches all run before the first photo is written, so their start-up does not count
    // towards the measured times.
    start_ok(fmt::format("L{}", i), root, cases[i].stable_ms);
    photos.push_back(root / "a.jpg");
  }
  for (const auto& p : photos) {
    write_file(p, "x");
    written.push_back(Clock::now());
  }
  std::vector<std::optional<Clock::duration>> took(photos.size());
  ASSERT_TRUE(wait_until([&] {
    bool all = true;
    for (size_t i = 0; i < photos.size(); ++i) {
      // Keeps the first moment an announcement is seen. Polling can only make this later than the
      // event, never earlier, which is why just a lower bound is checked.
      if (!took[i] && times_announced(photos[i]) > 0) took[i] = Clock::now() - written[i];
      all = all && took[i].has_value();
    }
    return all;
  }));
  for (size_t i = 0; i < photos.size(); ++i) {
    EXPECT_GE(*took[i], cases[i].at_least) << "stableMs " << cases[i].stable_ms;
  }
}

// Photos land in folders the watch may not have reached yet. They have to be found when it gets
// there, and one both found and reported must not be announced twice.
TEST_F(Watches, ThousandsOfPhotosInNewNestedFoldersAreEachAnnouncedOnce) {
  fs::path root = dir("Shoot");
  start_ok("L1", root);
  // 10 chains of 5 nested folders, created while the watch runs, 40 photos in each folder.
  std::vector<fs::path> photos;
  for (int chain = 0; chain < 10; ++chain) {
    fs::path deepest = root / fmt::format("card{}/a/b/c/d", chain);
    fs::create_directories(deepest);
    // Climbs from the deepest folder to just below the root: d, c, b, a and the card itself, so 10
    // * 5 * 40 = 2000 photos.
    for (fs::path folder = deepest; folder != root; folder = folder.parent_path()) {
      for (int i = 0; i < 40; ++i) {
        photos.push_back(folder / fmt::format("IMG_{:04}.jpg", i));
        write_file(photos.back(), "photo");
      }
    }
  }
  ASSERT_EQ(photos.size(), 2000u);
  // The result is left unused; if time runs out, the counts below tell how many photos are
  // lacking.
  wait_until([&] { return announced().size() >= photos.size(); }, LONG_WAIT);
  settle(root);

  std::map<std::string, int> count;
  for (const auto& e : announced()) ++count[e["path"].get<std::string>()];
  size_t missed = 0;
  for (const auto& p : photos) {
    // Looking up a path that was not announced adds it with a count of 0. The size check at the
    // end therefore does not find lost photos, which is the job of "missed"; it finds unexpected
    // paths. The extra one is the marker.
    if (count[p.native()] != 1) ++missed;
    EXPECT_LE(count[p.native()], 1) << p;
  }
  EXPECT_EQ(missed, 0u);
  EXPECT_EQ(count.size(), photos.size() + 1);
}

// Eight starts for one link race each other. Each must succeed, and whichever comes last has to
// stop the one before it.
TEST_F(Watches, ReplacingAWatchUnderLoadLeavesOneRunningWatch) {
  fs::path root = dir("Shoot");
  std::vector<std::future<testing::CallResult>> calls;
  for (int i = 0; i < 8; ++i) {
    calls.push_back(std::async(std::launch::async, [&] { return start("L1", root); }));
  }
  // Waiting for the eight answers first is what makes the list of active watches final.
  for (auto& c : calls) EXPECT_TRUE(c.get().ok);
  EXPECT_EQ(active(), std::vector<std::string>{"L1"});
  write_file(root / "a.jpg", "x");
  settle(root);
  // A leftover watch from the race would show as a second announcement.
  EXPECT_EQ(times_announced(root / "a.jpg"), 1u);
}

// Runs the loop directly on a channel the test fills itself, so no real folder notifications can
// help it notice the growth.
TEST(WatchLoop, GrowthWithoutNotificationsRestartsTheWait) {
  testing::TempDir tmp;
  std::mutex mutex;
  std::vector<std::string> events;
  AppHandle app([&]() -> Result<fs::path> { return tmp.path(); },
                [&](std::string_view, const std::string& payload) {
                  std::lock_guard lock(mutex);
                  events.push_back(payload);
                });
  auto [sender, receiver] = Channel<WatchItem>::make();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  const fs::path photo = tmp / "a.jpg";
  write_file(photo, "x");
  // The app is passed by reference and the stop flag is shared, so the thread has to be joined
  // before the app goes out of scope.
  std::thread loop(watch_loop, std::move(receiver), std::ref(app), "L1", tmp.path(), 1500, stop);
  // One notification only; the file grows silently afterwards.
  sender.send(platform::ChangeNotification{platform::ChangeKind::create, {photo}});
  // Twelve steps of 200 ms take 2400 ms, longer than the 1500 ms of stability. A loop trusting its
  // one notification would announce midway, with a size below 13.
  for (int i = 0; i < 12; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    append(photo, "y");
  }
  // The outcome is checked after the join and not here: an early return with the thread still
  // running would end the whole test program.
  wait_until([&] {
    std::lock_guard lock(mutex);
    return !events.empty();
  });
  stop->store(true);
  loop.join();
  ASSERT_EQ(events.size(), 1u);
  // One byte at first and twelve appended.
  EXPECT_EQ(Json::parse(events[0])["size"], 13);
}

// Once the senders are gone a receive no longer blocks, so the loop cannot rely on it for pacing
// or for ending; the stop flag has to end it.
TEST(WatchLoop, EndsOnceStoppedWithItsChannelClosed) {
  testing::TempDir tmp;
  AppHandle app([&]() -> Result<fs::path> { return tmp.path(); }, nullptr);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  // Declared last of the objects the loop uses, so it is destroyed first, and its destructor waits
  // for the loop. The references captured below stay valid until then.
  std::future<void> done;
  {
    // The sender lives in this block alone, so leaving it closes the channel. The photo and the
    // error are queued before that and can still be received.
    auto [sender, receiver] = Channel<WatchItem>::make();
    write_file(tmp / "a.jpg", "x");
    sender.send(platform::ChangeNotification{platform::ChangeKind::create, {tmp / "a.jpg"}});
    sender.send(platform::WatchError{"lost"});
    done = std::async(std::launch::async, [&, r = std::move(receiver)]() mutable {
      watch_loop(std::move(r), app, "L1", tmp.path(), 500, stop);
    });
  }
  // The sending end is gone: every receive now returns at once.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Set after about 100 ms, before the photo's 500 ms are due, so the loop has to end with a photo
  // still waiting.
  stop->store(true);
  EXPECT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
}

// Photos and folders that go before a photo's wait ends are forgotten, so that no check looks at
// them again; a photo that stays is announced as before.
TEST(WatchedFiles, WhatIsGoneIsForgotten) {
  using Clock = WatchedFiles::Clock;
  // Enough photos that ones left behind would be plain in the pending count.
  constexpr int kPhotos = 200;
  struct Case {
    const char* name;
    // Removes what `add` made below `sub`, telling `files` what the watcher would report.
    std::function<void(const fs::path& sub, const fs::path& away, WatchedFiles& files,
                       Clock::time_point now)>
        remove;
  } cases[] = {
      {"photos removed, each reported",
       [](const fs::path& sub, const fs::path&, WatchedFiles& files, Clock::time_point now) {
         for (int i = 0; i < kPhotos; ++i) {
           fs::path photo = sub / fmt::format("IMG_{}.jpg", i);
           fs::remove(photo);
           // Reported after the removal, so the path being noted no longer exists and must not
           // start a new wait.
           files.note(photo, now);
         }
       }},
      {"photos removed, nothing reported",
       [](const fs::path& sub, const fs::path&, WatchedFiles&, Clock::time_point) {
         for (int i = 0; i < kPhotos; ++i) fs::remove(sub / fmt::format("IMG_{}.jpg", i));
       }},
      {"their folder removed, only the folder reported",
       [](const fs::path& sub, const fs::path&, WatchedFiles& files, Clock::time_point now) {
         // The photos go without a word of their own. They have to be dropped because they lie
         // below the folder or because they can no longer be found.
         fs::remove_all(sub);
         files.note(sub, now);
       }},
      {"their folder moved away, only the folder reported",
       [](const fs::path& sub, const fs::path& away, WatchedFiles& files, Clock::time_point now) {
         // The photos still exist, but outside the root and under other paths, so the noted ones
         // lead nowhere.
         fs::rename(sub, away);
         files.note(sub, now);
       }},
      {"their folder replaced by a file, nothing reported",
       [](const fs::path& sub, const fs::path&, WatchedFiles&, Clock::time_point) {
         // The parent of the photos' paths is now a plain file. Looking them up fails with "not a
         // directory" instead of "no such file", and this has to count as gone too.
         fs::remove_all(sub);
         write_file(sub, "now a file");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir tmp;
    const fs::path root = tmp / "root";
    const fs::path sub = root / "Card 1";
    const fs::path kept = root / "kept.jpg";
    fs::create_directories(sub);
    WatchedFiles files(500);
    // Times are passed in, so the test moves the clock by arithmetic and needs no sleeping.
    const auto start = Clock::now();
    write_file(kept, "kept");
    files.note(kept, start);
    for (int i = 0; i < kPhotos; ++i) {
      fs::path photo = sub / fmt::format("IMG_{}.jpg", i);
      write_file(photo, "x");
      files.note(photo, start);
    }
    // The 200 photos and the one that is kept.
    ASSERT_EQ(files.pending_count(), kPhotos + 1u);

    c.remove(sub, tmp / "away", files, start);
    // No time has passed since the start, so nothing can be ready, but the check already drops
    // what is gone without waiting for its time to end.
    EXPECT_TRUE(files.check(start).empty()) << "nothing has waited long enough yet";
    EXPECT_EQ(files.pending_count(), 1u);

    // Exactly 500 ms is enough: the limit is inclusive. Being ready also takes the photo off the
    // pending list, which is then empty.
    auto ready = files.check(start + std::chrono::milliseconds(500));
    ASSERT_EQ(ready.size(), 1u);
    EXPECT_EQ(ready[0].path, kept.native());
    EXPECT_EQ(ready[0].size, 4u);
    EXPECT_EQ(files.pending_count(), 0u);
  }
}

// The same event seen from outside, as a line printed by the headless host, with one temporary
// folder as its home and another being watched.
TEST(WatchEvents, HeadlessHostPrintsFileReady) {
  testing::TempDir home;
  testing::TempDir shoot;
  testing::HeadlessHost host(home.path());
  host.send({{"id", 1},
             {"cmd", "start_watch"},
             {"args", {{"linkId", "L1"}, {"root", shoot.path().native()}, {"stableMs", 500}}}});
  // The answer is awaited before the photo is written, so the watch is running by then and the
  // next line can only be the event.
  auto answer = host.next();
  ASSERT_TRUE(answer);
  ASSERT_EQ(*answer, Json::parse(R"({"id":1,"ok":null})"));
  write_file(shoot / "a.jpg", "abc");
  auto line = host.next();
  ASSERT_TRUE(line);
  EXPECT_EQ((*line)["event"], "watcher://file-ready");
  EXPECT_EQ((*line)["payload"]["rel_path"], "a.jpg");
  EXPECT_EQ((*line)["payload"]["size"], 3);
}

}  // namespace
}  // namespace snapvale
