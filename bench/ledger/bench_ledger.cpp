// ledger_mark of 20 entries into a ledger of 50,000 entries, side by side with a Python
// json.load + json.dump round trip of the same file.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app.hpp"
#include "ledger.hpp"
#include "lib.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Compares the cost of updating a large ledger in process with what Python needs to parse and
// rewrite the same JSON. main saves a generated ledger in a temporary configuration directory,
// times ledger_mark on it round after round, then starts a Python child that times itself on the
// file those rounds left behind. The order matters: the states are registered before the directory
// is asked for, and the ledger is saved before it is marked. Medians of both sides are printed
// with their ratios.
constexpr int kEntries = 50000;
constexpr int kMarked = 20;
// Timed rounds on either side; ledger_mark gets one more, which is not counted.
constexpr int kRounds = 15;
const char* kLinkId = "0123456789ab";

// Works on a copy, so the caller's order survives. Takes the element at size / 2, index 7 of 15,
// and needs at least one value.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Gives each index its own path: 12345 becomes "Day 2/Card 3/IMG_112345.JPG".
std::string rel_path(int i) {
  return "Day " + std::to_string(i / 10000 + 1) + "/Card " + std::to_string(i / 1000 % 10 + 1) +
         "/IMG_" + std::to_string(100000 + i) + ".JPG";
}

// Times the round trip inside Python so that the interpreter's start is not counted.
const char* kPython = R"(
import json, sys, time
path, rounds = sys.argv[1], int(sys.argv[2])
dump, dumps = [], []
for r in range(rounds):
    t0 = time.perf_counter()
    with open(path) as f:
        ledger = json.load(f)
    with open(path + ".py", "w") as f:
        json.dump(ledger, f, separators=(",", ":"))
    t1 = time.perf_counter()
    with open(path) as f:
        ledger = json.load(f)
    with open(path + ".py", "w") as f:
        f.write(json.dumps(ledger, separators=(",", ":")))
    t2 = time.perf_counter()
    dump.append(t1 - t0)
    dumps.append(t2 - t1)
dump.sort(); dumps.sort()
print(dump[len(dump) // 2], dumps[len(dumps) // 2])
)";

}  // namespace

int main() {
  // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/snapvale-bench-ledger-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const fs::path roaming = tmpl;
  snapvale::AppHandle app([roaming]() -> snapvale::Result<fs::path> { return roaming; }, nullptr,
                          1);
  snapvale::register_states(app);
  const fs::path dir = *snapvale::config_dir(app);

  snapvale::Ledger ledger;
  for (int i = 0; i < kEntries; ++i) {
    // Sizes and times differ from entry to entry, and every 50th entry is an error, 1,000 in all.
    ledger[rel_path(i)] = {8000000u + static_cast<uint64_t>(i) * 37,
                           1700000000000u + static_cast<uint64_t>(i) * 1013,
                           i % 50 == 0 ? "error" : "uploaded"};
  }
  if (!snapvale::save_ledger(dir, kLinkId, ledger)) return 1;
  const fs::path file = *snapvale::ledger_path(dir, kLinkId);

  std::vector<snapvale::MarkEntry> marks;
  // No generated path starts with "new/", so the first round adds these 20 entries and later
  // rounds find them already there.
  for (int i = 0; i < kMarked; ++i) {
    marks.push_back(
        {"new/IMG_" + std::to_string(i) + ".JPG", 1000u + i, 1700000000000u + i, "uploaded"});
  }
  std::vector<double> ours;
  for (int r = 0; r < kRounds + 1; ++r) {
    auto t0 = Clock::now();
    auto count = snapvale::ledger_mark(app, kLinkId, marks);
    auto t1 = Clock::now();
    // Holds in every round, the first included: 50,000 entries plus 20 marks, with repeated marks
    // replacing their entries and not adding to them.
    if (!count || *count != kEntries + kMarked) return 1;
    if (r > 0) ours.push_back(std::chrono::duration<double>(t1 - t0).count());  // first warms
  }

  const fs::path script = roaming / "roundtrip.py";
  std::ofstream(script) << kPython;
  std::string cmd =
      "python3 '" + script.string() + "' '" + file.string() + "' " + std::to_string(kRounds);
  double py_dump = 0, py_dumps = 0;
  FILE* p = ::popen(cmd.c_str(), "r");
  // The script prints its two medians on one line, dump first; anything other than two numbers,
  // such as a missing interpreter, ends the benchmark.
  if (p == nullptr || std::fscanf(p, "%lf %lf", &py_dump, &py_dumps) != 2) return 1;
  ::pclose(p);

  const double mine = median(ours);
  // The size still describes the marked ledger, because the script writes its copy to a separate
  // file ending in ".py".
  std::printf("ledger of %d entries (%.1f MB), mark of %d, median of %d rounds\n", kEntries,
              static_cast<double>(fs::file_size(file)) / 1e6, kMarked, kRounds);
  std::printf("  ledger_mark (read, merge, write, fsync, rename):  %8.2f ms\n", mine * 1e3);
  std::printf("  python json.load + json.dump:                     %8.2f ms\n", py_dump * 1e3);
  std::printf("  python json.load + json.dumps (one-shot encoder):  %8.2f ms\n", py_dumps * 1e3);
  std::printf("  ratio ledger_mark / python load+dump:             %8.2f  (goal <= 1.0)\n",
              mine / py_dump);
  std::printf("  ratio ledger_mark / python load+dumps:            %8.2f\n", mine / py_dumps);
  fs::remove_all(roaming);
  return 0;
}
