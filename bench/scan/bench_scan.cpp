// scan_folder over a generated tree of 100,000 files (half photos, a ledger holding half of
// those) side by side with `find <root> -type f -printf '%s %T@ %p\n'`, warm cache.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "app.hpp"
#include "bridge/dispatch.hpp"
#include "files.hpp"
#include "ledger.hpp"
#include "lib.hpp"
#include "links.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Times the scan_folder command from dispatch to answer against a find process that walks the same
// files. main writes the tree, records every other photo in a ledger, and saves the folder link
// and that ledger under one id, through which the command is then called. Both contenders run once
// untimed and then take turns, and their medians and ratio are printed.
extern char** environ;

namespace {

// 10 * 10 * 5 * 200 files: 50,000 of them are photos, and 25,000 of those go into the ledger.
constexpr int kDays = 10, kCards = 10, kSubs = 5, kPerFolder = 200;  // 100,000 files
constexpr int kRounds = 7;

// Sorts a copy and takes the middle value, index 3 of the 7 rounds; the vector must not be empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Wall time of one find run, from before the spawn until the child has exited, so starting the
// process is included. Returns -1 if it could not be started.
double time_find(const fs::path& root) {
  const char* argv[] = {"find", root.c_str(), "-type", "f", "-printf", "%s %T@ %p\n", nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Sends the child's standard output to /dev/null: find still formats every line, but no terminal
  // or pipe slows it down.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  auto t0 = Clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, "find", &actions, nullptr, const_cast<char**>(argv), environ) != 0) {
    return -1;
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  double t = seconds_since(t0);
  posix_spawn_file_actions_destroy(&actions);
  return t;
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/snapvale-bench-scan-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const fs::path base = tmpl;
  const fs::path root = base / "Shoot";
  snapvale::AppHandle app([base]() -> snapvale::Result<fs::path> { return base / "roaming"; },
                          nullptr, 2);
  snapvale::register_states(app);
  const fs::path dir = *snapvale::config_dir(app);

  // The tree: half photos, half sidecars; a ledger holding every other photo as uploaded.
  snapvale::Ledger ledger;
  int photos = 0;
  for (int d = 0; d < kDays; ++d) {
    for (int c = 0; c < kCards; ++c) {
      for (int s = 0; s < kSubs; ++s) {
        std::string rel_dir = "Day " + std::to_string(d + 1) + "/Card " + std::to_string(c + 1) +
                              "/" + std::to_string(100 + s) + "CANON";
        fs::create_directories(root / rel_dir);
        for (int i = 0; i < kPerFolder; ++i) {
          // Even numbers are photos and odd ones sidecars: IMG_1000.JPG, then IMG_1001.xmp.
          bool photo = i % 2 == 0;
          std::string rel =
              rel_dir + "/IMG_" + std::to_string(1000 + i) + (photo ? ".JPG" : ".xmp");
          int fd = ::open((root / rel).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
          // Each file holds its own relative path, so none is empty and no content occurs twice.
          if (fd < 0 || ::write(fd, rel.data(), rel.size()) < 0) return 1;
          ::close(fd);
          // The counter moves only for photos, because && stops at a sidecar. Photos 0, 2, 4 and
          // so on enter the ledger, and `photos` ends as the total.
          if (photo && photos++ % 2 == 0) {
            auto st = snapvale::stat_path(root / rel);
            // Size and time come from the file just written, so that the ledger entry agrees with
            // the disk.
            ledger[rel] = {st->size, st->mtime_ms, "uploaded"};
          }
        }
      }
    }
  }
  snapvale::FolderLink link;
  link.path = root.string();
  // The id is made from the path, and the ledger is saved under the same id, which ties it to this
  // folder.
  link.id = snapvale::make_link_id(link.path);
  link.event_id = "evt";
  if (!snapvale::save_links(dir, {link}) || !snapvale::save_ledger(dir, link.id, ledger)) return 1;

  auto scan = [&]() -> std::pair<double, size_t> {
    auto t0 = Clock::now();
    std::promise<snapvale::bridge::Answer> answer;
    snapvale::bridge::dispatch_command(app, "scan_folder", R"({"linkId":")" + link.id + "\"}",
                                       [&](snapvale::bridge::Answer a) { answer.set_value(a); });
    // Blocks until the callback has delivered the answer, on whichever thread that happens. The
    // promise outlives the call because this function waits here.
    auto a = answer.get_future().get();
    double t = seconds_since(t0);
    if (!a.ok) return {-1, 0};
    // Counts opening braces as a cheap measure of the objects listed, without parsing the body;
    // the clock was read before, so this costs the result nothing.
    return {t, static_cast<size_t>(std::count(a.body.begin(), a.body.end(), '{'))};
  };

  // Warm the cache with one run of each, then alternate.
  time_find(root);
  size_t listed = scan().second;
  std::vector<double> ours, theirs;
  // Taking turns spreads any drift in the machine's load over both contenders.
  for (int r = 0; r < kRounds; ++r) {
    theirs.push_back(time_find(root));
    ours.push_back(scan().first);
  }
  const double mine = median(ours), find = median(theirs);
  std::printf("tree of %d files (%d photos, %zu in the ledger), %zu listed, median of %d rounds\n",
              kDays * kCards * kSubs * kPerFolder, photos, ledger.size(), listed, kRounds);
  std::printf("  scan_folder (walk, stat photos, ledger, sort, JSON):  %8.1f ms\n", mine * 1e3);
  std::printf("  find -type f -printf '%%s %%T@ %%p\\n':              %8.1f ms\n", find * 1e3);
  std::printf("  ratio scan_folder / find:                            %8.2f  (goal <= 1.5)\n",
              mine / find);
  fs::remove_all(base);
  return 0;
}
