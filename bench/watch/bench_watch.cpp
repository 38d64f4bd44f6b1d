// Measures, in one run:
//  1. the time from a photo's last write to its "watcher://file-ready", against the stability
//     time (goal: at most stability + 450 ms at the median, in an otherwise quiet folder);
//  2. the CPU time of an idle watch on a tree of 10,000 folders, beside the same process idle
//     without it (goal: nothing measurable).
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app.hpp"
#include "bridge/json.hpp"
#include "lib.hpp"
#include "watcher.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Collects announcements for the measuring thread: the app's event handler calls add, which stores
// an arrival time under the photo's path, and latency blocks in wait until that path appears. The
// mutex guards the map, since events may arrive while latency is waiting.
struct Events {
  std::mutex mutex;
  std::condition_variable arrived;
  std::map<std::string, Clock::time_point> at;

  // The handler in main passes on events without looking at their name, so a payload has to be
  // JSON with a string "path".
  void add(const std::string& payload) {
    auto j = snapvale::bridge::Json::parse(payload);
    std::lock_guard lock(mutex);
    // emplace keeps the first arrival, so a second announcement of the same path does not move its
    // time.
    at.emplace(j["path"].get<std::string>(), Clock::now());
    arrived.notify_all();
  }
  bool wait(const fs::path& path, std::chrono::seconds limit, Clock::time_point& when) {
    std::unique_lock lock(mutex);
    // The predicate is tested before sleeping, so an announcement that came before this call still
    // counts. The path must match the payload's byte for byte.
    bool ok = arrived.wait_for(lock, limit, [&] { return at.contains(path.native()); });
    if (ok) when = at[path.native()];
    return ok;
  }
};

// User plus system time of the whole process, over all its threads, so work on a watcher's own
// thread is included.
double cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

long rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // strtol skips the blanks after the six characters of "VmRSS:" and stops at the unit. Without
    // such a line the result is 0.
    if (line.starts_with("VmRSS:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

// Written like a copy: 4 MB in 256 KiB writes, then closed.
void write_photo(const fs::path& path) {
  static const std::string chunk(256 * 1024, 'p');
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  for (int i = 0; i < 16; ++i) {
    if (::write(fd, chunk.data(), chunk.size()) < 0) break;
  }
  ::close(fd);
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void latency(snapvale::AppHandle& app, Events& events, const fs::path& base, uint64_t stable_ms,
             int photos) {
  auto& watches = app.state<snapvale::WatcherState>();
  // One folder per stability time keeps the paths distinct: Events is shared by the runs, and a
  // repeated IMG_0.jpg path would find the earlier run's time.
  const fs::path root = base / ("latency-" + std::to_string(stable_ms));
  fs::create_directories(root);
  const std::string link = "bench-" + std::to_string(stable_ms);
  auto started = snapvale::start_watch(app, watches, link, root.native(), stable_ms);
  if (!started) {
    std::printf("start_watch failed: %s\n", started.error().c_str());
    std::exit(1);
  }
  std::vector<double> took;
  for (int i = 0; i < photos; ++i) {
    const fs::path photo = root / ("IMG_" + std::to_string(i) + ".jpg");
    write_photo(photo);
    // Taken once the file is closed, so the time spent writing is not part of the latency.
    const auto written = Clock::now();
    Clock::time_point when;
    // The next photo is written only after this one was announced, which keeps the folder
    // otherwise quiet.
    if (!events.wait(photo, 60s, when)) {
      std::printf("photo %d was not announced\n", i);
      std::exit(1);
    }
    took.push_back(ms(when - written));
  }
  (void)snapvale::stop_watch(watches, link);
  std::sort(took.begin(), took.end());
  // The upper middle for even counts: 20 photos give index 10, the 11th smallest. photos must be
  // above 0.
  const double median = took[took.size() / 2];
  // 20 photos give index 18, the second largest; 10 give index 9, which is the maximum.
  const double p90 = took[took.size() * 9 / 10];
  std::printf(
      "latency  stable %5llu ms: median %7.1f ms (stable + %5.1f, goal stable + 450: %s), "
      "p90 %7.1f, min %7.1f, max %7.1f, median/stable %.3f  [%d photos]\n",
      static_cast<unsigned long long>(stable_ms), median, median - static_cast<double>(stable_ms),
      median <= static_cast<double>(stable_ms) + 450 ? "met" : "MISSED", p90, took.front(),
      took.back(), median / static_cast<double>(stable_ms), photos);
}

void idle_cpu(snapvale::AppHandle& app, const fs::path& base, std::chrono::seconds spell) {
  auto& watches = app.state<snapvale::WatcherState>();
  const fs::path root = base / "tree";
  for (int a = 0; a < 100; ++a) {
    for (int b = 0; b < 99; ++b) {
      fs::create_directories(root / ("shoot-" + std::to_string(a)) / ("card-" + std::to_string(b)));
    }
  }
  size_t folders = 0;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    if (it->is_directory()) ++folders;
  }
  // The iterator does not yield its starting folder. 100 shoots and 100 x 99 cards make 10,000,
  // and the root 10,001.
  ++folders;  // the root

  // The baseline comes after the tree is built and before the watch starts, so neither cost falls
  // into it.
  double cpu0 = cpu_seconds();
  std::this_thread::sleep_for(spell);
  const double without = cpu_seconds() - cpu0;

  const long rss_before = rss_kib();
  const auto t0 = Clock::now();
  cpu0 = cpu_seconds();
  auto started = snapvale::start_watch(app, watches, "idle", root.native(), 2000);
  const double start_cpu = cpu_seconds() - cpu0;
  const auto start_wall = Clock::now() - t0;
  if (!started) {
    std::printf("start_watch failed: %s\n", started.error().c_str());
    std::exit(1);
  }
  std::this_thread::sleep_for(1s);  // let the start settle
  // Reading the counter afresh leaves the start and the settling second out of the idle figure.
  cpu0 = cpu_seconds();
  std::this_thread::sleep_for(spell);
  const double with = cpu_seconds() - cpu0;
  // Read before stop_watch, so the growth is that of a running watch.
  const long rss_after = rss_kib();
  (void)snapvale::stop_watch(watches, "idle");

  // With 12 ms against 2 ms over 10 s, the difference is 1 ms/s, or 0.1% of one core.
  const double secs = static_cast<double>(spell.count());
  std::printf("start    %zu folders: start_watch %.1f ms wall, %.1f ms CPU, RSS +%ld KiB\n",
              folders, ms(start_wall), start_cpu * 1000, rss_after - rss_before);
  std::printf(
      "idle     %zu folders, %.0f s: process CPU %.2f ms with the watch, %.2f ms without "
      "(difference %.3f ms/s, %.5f%% of one core)\n",
      folders, secs, with * 1000, without * 1000, (with - without) * 1000 / secs,
      (with - without) * 100 / secs);
}

}  // namespace

int main() {
  // mkdtemp replaces the X's in place, so this must be a writable array.
  char templ[] = "/tmp/snapvale-bench-watch-XXXXXX";
  if (!::mkdtemp(templ)) return 1;
  const fs::path base(templ);
  // Declared outside the block so that it outlives the app, whose handler holds a reference to it.
  Events events;
  {
    snapvale::AppHandle app(
        [base]() -> snapvale::Result<fs::path> { return base / "config"; },
        [&](std::string_view, const std::string& payload) { events.add(payload); });
    snapvale::register_states(app);
    latency(app, events, base, 500, 20);
    latency(app, events, base, 2000, 10);
    idle_cpu(app, base, 10s);
  }
  std::error_code ec;
  // Runs after the block has destroyed the app; the error_code overload keeps a failed removal
  // from throwing.
  fs::remove_all(base, ec);
  return 0;
}
