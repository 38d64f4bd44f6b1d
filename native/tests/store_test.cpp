#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <random>
#include <thread>

#include "files.hpp"
#include "ledger.hpp"
#include "links.hpp"
#include "support/support.hpp"

namespace snapvale {
namespace {

using testing::TempDir;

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
         auto ledger = text ? parse_ledger(*text) : std::nullopt;
         return ledger && (*ledger == ledger_a || *ledger == ledger_b);
       }},
  };
  std::mt19937 random(12345);
  for (const Writer& w : writers) {
    SCOPED_TRACE(w.name);
    TempDir dir;
    ASSERT_TRUE(w.save(dir.path(), false).ok());
    for (int round = 0; round < 15; ++round) {
      pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        for (bool second = true;; second = !second) {
          if (!w.save(dir.path(), second).ok()) ::_exit(1);
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1 + random() % 40));
      ::kill(pid, SIGKILL);
      int status = 0;
      ::waitpid(pid, &status, 0);
      ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself";
      ASSERT_TRUE(w.holds_one(dir.path())) << "round " << round;
    }
  }
}

}  // namespace
}  // namespace snapvale
