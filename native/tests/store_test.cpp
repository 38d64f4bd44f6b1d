/*
 * Checks that the stored link list and ledger survive interrupted and concurrent writing. One test
 * kills a forked process in the middle of endless saves and compares what is on disk with the two
 * contents it was writing. Another plants leftover files beside the link list and looks at which
 * of them a save removes. The last drives two headless hosts on one configuration folder, notes
 * which requests were answered with ok, and then looks for their effects in the files. Each test
 * works in a temporary folder of its own.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <random>
#include <thread>

#include "files.hpp"
#include "ledger.hpp"
#include "links.hpp"
#include "support/headless.hpp"
#include "support/support.hpp"

namespace snapvale {
namespace {

using testing::TempDir;

// The index goes into the path, and the id is made from the path, so the links of one list differ
// from each other.
std::vector<FolderLink> many_links(size_t n, const std::string& event) {
  std::vector<FolderLink> links(n);
  for (size_t i = 0; i < n; ++i) {
    links[i].path = "/photos/shoot " + std::to_string(i);
    links[i].id = make_link_id(links[i].path);
    links[i].event_id = event;
  }
  return links;
}

Ledger big_ledger(size_t n, const std::string& status) {
  Ledger ledger;
  for (size_t i = 0; i < n; ++i) {
    // The index is part of the key, so the ledger holds exactly n entries.
    ledger["Card 1/IMG_" + std::to_string(i) + ".JPG"] = Entry{i, 1700000000000 + i, status};
  }
  return ledger;
}

// A stored file, two contents it may be saved with, and whether what is on disk now is exactly
// one of them.
struct Writer {
  const char* name;
  std::function<Status(const std::filesystem::path& dir, bool second)> save;
  std::function<bool(const std::filesystem::path& dir)> holds_one;
};

TEST(StoredFiles, AWriterKilledMidSaveLeavesTheOldOrTheNewContent) {
  // The two contents differ in both length and values, so a cut-off file, or one with parts of
  // both, equals neither of them.
  const auto links_a = many_links(3, "a");
  const auto links_b = many_links(3000, "b");
  const auto ledger_a = big_ledger(10, "uploaded");
  const auto ledger_b = big_ledger(30000, "error");
  const Writer writers[] = {
      {"folders.json",
       [&](const std::filesystem::path& dir, bool second) {
         return save_links(dir, second ? links_b : links_a);
       },
       [&](const std::filesystem::path& dir) {
         auto links = load_links(dir);
         return links == links_a || links == links_b;
       }},
      {"ledger",
       [&](const std::filesystem::path& dir, bool second) {
         return save_ledger(dir, "id", second ? ledger_b : ledger_a);
       },
       [&](const std::filesystem::path& dir) {
         std::error_code ec;
         auto text = snapvale::read_file(dir / "ledger/id.json", ec);
         // A missing file and text that does not parse both end as nullopt, which counts as
         // holding neither content.
         auto ledger = text ? parse_ledger(*text) : std::nullopt;
         return ledger && (*ledger == ledger_a || *ledger == ledger_b);
       }},
  };
  // The fixed seed repeats the same series of delays in each run.
  std::mt19937 random(12345);
  for (const Writer& w : writers) {
    SCOPED_TRACE(w.name);
    TempDir dir;
    // The first save is made before any fork, so a valid file exists even if the first writer is
    // killed before it finishes a save.
    ASSERT_TRUE(w.save(dir.path(), false).ok());
    for (int round = 0; round < 15; ++round) {
      pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        // The child never leaves this loop normally. On a failed save it uses _exit, which skips
        // the destructors and test code copied from the parent, and the parent then sees an exit
        // instead of a signal.
        for (bool second = true;; second = !second) {
          if (!w.save(dir.path(), second).ok()) ::_exit(1);
        }
      }
      // The delay runs from 1 to 40 ms, so the kill lands at different points of a save.
      std::this_thread::sleep_for(std::chrono::milliseconds(1 + random() % 40));
      const int status = testing::kill_and_reap(pid);
      ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself";
      // Rounds share the folder, so each writer starts from whatever the killed one before it left
      // behind.
      ASSERT_TRUE(w.holds_one(dir.path())) << "round " << round;
    }
  }
}

TEST(StoredFiles, ASaveClearsTheTemporaryFilesThatEarlierWritesOfTheSameFileLeft) {
  const std::string own = std::to_string(::getpid());
  // The names marked true have either nothing or a plain number between "folders" and ".json.tmp".
  // The others differ by a letter, a different ending or another stem, and must survive.
  struct Case {
    const char* name;
    bool cleared;
  } cases[] = {
      {"folders.json.tmp", true},  // the single temporary file of earlier versions
      {"folders.4242.json.tmp", true},    {"folders.1.json.tmp", true},
      {"folders.json.unreadable", false}, {"folders.json.lock", false},
      {"folders.x1.json.tmp", false},     {"folders.4242.json.tmp.keep", false},
      {"other.4242.json.tmp", false},     {"ledger.4242.json.tmp", false},
  };
  TempDir dir;
  for (const auto& c : cases) testing::write_file(dir / c.name, "left");
  // A leftover with the id of this running process must neither block the save nor outlive it.
  testing::write_file(dir / ("folders." + own + ".json.tmp"), "left");
  ASSERT_TRUE(save_links(dir.path(), {}).ok());
  EXPECT_EQ(testing::read_file(dir / "folders.json"), "[]");
  for (const auto& c : cases) {
    EXPECT_EQ(std::filesystem::exists(dir / c.name), !c.cleared) << c.name;
  }
  EXPECT_FALSE(std::filesystem::exists(dir / ("folders." + own + ".json.tmp")));
}

// Two processes (two windows, or the window and the headless host) on one configuration folder:
// every change that either answered ok is in the stored files afterwards.
TEST(StoredFiles, TwoProcessesOnOneConfigurationFolderLoseNoAnsweredChange) {
  using bridge::Json;
  TempDir home;
  std::filesystem::create_directories(home / "shoot");
  std::string id;
  {
    // A first host creates the link and exits before the others start, so both of them work on the
    // same stored link.
    testing::HeadlessHost host(home.path());
    host.send({{"id", 0},
               {"cmd", "add_link"},
               {"args",
                {{"path", (home / "shoot").native()},
                 {"eventId", "e"},
                 {"eventTitle", ""},
                 {"quality", ""}}}});
    auto answer = host.next();
    ASSERT_TRUE(answer && answer->contains("ok")) << (answer ? answer->dump() : "no answer");
    id = (*answer)["ok"]["id"];
    ASSERT_EQ(host.finish(), 0);
  }

  constexpr int kHosts = 2;
  // Each host gets 300 requests, two for each value of i. Even ids are upload counts and odd ids
  // are ledger entries: i = 7 sends ids 14 and 15.
  constexpr int kCalls = 150;
  // The hosts are held by pointer because HeadlessHost cannot be copied.
  std::vector<std::unique_ptr<testing::HeadlessHost>> hosts;
  for (int h = 0; h < kHosts; ++h) {
    hosts.push_back(std::make_unique<testing::HeadlessHost>(home.path()));
  }
  // Every call is sent before any answer is read, so both hosts work at once.
  for (int i = 0; i < kCalls; ++i) {
    for (int h = 0; h < kHosts; ++h) {
      const std::string rel = "host " + std::to_string(h) + "/" + std::to_string(i) + ".jpg";
      hosts[h]->send({{"id", 2 * i},
                      {"cmd", "update_link"},
                      {"args", {{"id", id}, {"addUploaded", 1}, {"touchSync", true}}}});
      hosts[h]->send(
          {{"id", 2 * i + 1},
           {"cmd", "ledger_mark"},
           {"args", {{"linkId", id}, {"entries", Json::array({{rel, i, i, "uploaded"}})}}}});
    }
  }
  uint64_t counted = 0;
  std::vector<std::string> marked;
  std::vector<std::string> failures;
  for (int h = 0; h < kHosts; ++h) {
    for (int n = 0; n < 2 * kCalls; ++n) {
      auto answer = hosts[h]->next();
      ASSERT_TRUE(answer) << "host " << h << " stopped answering";
      if (!answer->contains("ok")) {
        // A refused request is kept out of both tallies, since only answered changes have to be in
        // the files.
        failures.push_back((*answer)["err"]);
        continue;
      }
      int call = (*answer)["id"];
      if (call % 2 == 0) {
        ++counted;
      } else {
        // Halving the odd id gives back i, and with it the key that was sent: 15 / 2 is 7, so
        // "host 0/7.jpg" for host 0.
        marked.push_back("host " + std::to_string(h) + "/" + std::to_string(call / 2) + ".jpg");
      }
    }
    EXPECT_EQ(hosts[h]->finish(), 0);
  }
  EXPECT_TRUE(failures.empty()) << failures.size()
                                << " failed, the first: " << (failures.empty() ? "" : failures[0]);

  const std::filesystem::path dir = home / "com.snapvale.desktop";
  auto links = load_links(dir);
  ASSERT_EQ(links.size(), 1u);
  // Equality catches an update that one host overwrote as well as one that was counted twice.
  EXPECT_EQ(links[0].uploaded, counted) << "answered upload counts lost";
  Ledger ledger = load_ledger(dir, id);
  size_t lost = 0;
  for (const auto& rel : marked) lost += ledger.count(rel) == 0 ? 1 : 0;
  EXPECT_EQ(lost, 0u) << "of " << marked.size() << " answered ledger entries";
}

}  // namespace
}  // namespace snapvale
