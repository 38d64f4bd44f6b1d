#include "lib.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>

#include "support/headless.hpp"
#include "support/support.hpp"
#include "support/uploader_stub.hpp"

namespace snapvale {
namespace {

using bridge::Json;
using testing::TempDir;

AppHandle handle_with_roaming(const std::filesystem::path& roaming) {
  return AppHandle([roaming]() -> Result<std::filesystem::path> { return roaming; }, nullptr, 4);
}

TEST(ConfigDir, CreatesTheIdentifierFolderWithMissingParents) {
  TempDir tmp;
  auto app = handle_with_roaming(tmp / "a/b");
  auto dir = config_dir(app);
  ASSERT_TRUE(dir.ok()) << dir.error();
  EXPECT_EQ(*dir, tmp / "a/b/com.snapvale.desktop");
  EXPECT_TRUE(std::filesystem::is_directory(*dir));
  // An existing folder is answered unchanged and keeps what it holds.
  testing::write_file(*dir / "folders.json", "[]");
  auto again = config_dir(app);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(testing::read_file(*again / "folders.json"), "[]");
}

TEST(ConfigDir, RegularFileInTheWayAnswersMkdirText) {
  TempDir tmp;
  testing::write_file(tmp / "com.snapvale.desktop", "not a folder");
  auto app = handle_with_roaming(tmp.path());
  auto dir = config_dir(app);
  ASSERT_FALSE(dir.ok());
  std::string expected_prefix = "mkdir " + (tmp / "com.snapvale.desktop").string() + ": ";
  EXPECT_EQ(dir.error().rfind(expected_prefix, 0), 0u) << dir.error();
  EXPECT_GT(dir.error().size(), expected_prefix.size());
}

TEST(ConfigDir, UnnamedRoamingFolderAnswersConfigDirText) {
  AppHandle app([]() -> Result<std::filesystem::path> { return fail("no home"); }, nullptr, 4);
  auto dir = config_dir(app);
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error(), "config dir: no home");
}

TEST(ConfigDir, ConcurrentCallsAllSucceed) {
  TempDir tmp;
  auto app = handle_with_roaming(tmp / "fresh");
  std::vector<std::future<bool>> calls;
  for (int i = 0; i < 32; ++i) {
    calls.push_back(std::async(std::launch::async, [&] { return config_dir(app).ok(); }));
  }
  for (auto& c : calls) EXPECT_TRUE(c.get());
}

// ---- the worker pool ----

TEST(WorkerPool, CallsWaitingOnASilentServiceDoNotHoldUpTheOthers) {
  constexpr int WAITING = 50;
  TempDir tmp;
  // What the calls answer into outlives the handle, whose end waits for every call.
  std::mutex mutex;
  std::vector<std::string> waiting_answers;
  std::promise<bridge::Answer> listed;
  auto listed_answer = listed.get_future();
  // One thread kept ready, far fewer than the calls that wait.
  AppHandle app([&]() -> Result<std::filesystem::path> { return tmp.path(); }, nullptr, 1);
  register_states(app);
  {
    testing::SlowListener silent("");  // reads each request and never answers
    for (int i = 0; i < WAITING; ++i) {
      bridge::dispatch_command(app, "list_events",
                               Json{{"base", silent.base()}, {"token", "t"}}.dump(),
                               [&](bridge::Answer a) {
                                 std::lock_guard lock(mutex);
                                 waiting_answers.push_back(a.ok ? "answered: " + a.body : a.body);
                               });
    }
    (void)silent.wait_for_requests(WAITING, std::chrono::seconds(10));

    ASSERT_TRUE(bridge::dispatch_command(app, "list_links", "{}",
                                         [&](bridge::Answer a) { listed.set_value(a); }));
    // Answered at once in practice; the slack only guards against a loaded machine. The silent
    // calls wait until the listener goes.
    ASSERT_EQ(listed_answer.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(listed_answer.get().body, "[]");
    std::lock_guard lock(mutex);
    EXPECT_TRUE(waiting_answers.empty());
    EXPECT_EQ(silent.requests().size(), static_cast<size_t>(WAITING));
  }
  app.join_workers();
  ASSERT_EQ(waiting_answers.size(), static_cast<size_t>(WAITING));
  for (const auto& a : waiting_answers) EXPECT_EQ(a.rfind("network: ", 0), 0u) << a;
}

// Tasks that block until released; counts how many ran at once.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  int running = 0;
  int most = 0;
  int done = 0;

  std::function<void()> task() {
    return [this] {
      std::unique_lock lock(mutex);
      most = std::max(most, ++running);
      changed.notify_all();
      changed.wait(lock, [this] { return open; });
      --running;
      ++done;
    };
  }
  bool wait_running(int count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), [&] { return running >= count; });
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
};

// Opens the gate when it goes, also when an assertion ends the test early. Declared after the
// handle, whose end waits for the tasks that the gate holds.
struct OpenAtEnd {
  Gate& gate;
  ~OpenAtEnd() { gate.release(); }
};

TEST(WorkerPool, GrowsWhileBusyUpToItsBoundAndQueuesTheRest) {
  Gate gate;
  AppHandle app([]() -> Result<std::filesystem::path> { return fail("unused"); }, nullptr, 1, 3);
  const OpenAtEnd open_at_end{gate};
  for (int i = 0; i < 7; ++i) app.spawn(gate.task());
  ASSERT_TRUE(gate.wait_running(3));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // time for a fourth to start
  {
    std::lock_guard lock(gate.mutex);
    EXPECT_EQ(gate.running, 3);
    EXPECT_EQ(gate.done, 0);
  }
  gate.release();
  app.join_workers();
  EXPECT_EQ(gate.done, 7);
  EXPECT_EQ(gate.most, 3);
}

TEST(WorkerPool, JoinWaitsForTasksSpawnedByTasksAndLaterSpawnsStillRun) {
  std::atomic<int> ran{0};
  AppHandle app([]() -> Result<std::filesystem::path> { return fail("unused"); }, nullptr, 1, 2);
  app.spawn([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    app.spawn([&] { ++ran; });
    ++ran;
  });
  app.join_workers();
  EXPECT_EQ(ran.load(), 2);
  app.spawn([&] { ++ran; });
  app.join_workers();
  EXPECT_EQ(ran.load(), 3);
}

// A thread that leaves its loop still has the clean-up of its thread-local state to run (the
// crypto library's, for one). The process's exit handlers free some of the same state, so join
// must not return before every thread has wholly ended.
TEST(WorkerPool, JoinReturnsOnlyOnceEveryThreadHasWhollyEnded) {
  struct ThreadEnd {
    std::atomic<int>* ended = nullptr;
    ~ThreadEnd() {
      if (ended == nullptr) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ++*ended;
    }
  };
  constexpr int THREADS = 4;
  std::atomic<int> ended{0};
  Gate gate;
  AppHandle app([]() -> Result<std::filesystem::path> { return fail("unused"); }, nullptr, 2,
                THREADS);
  const OpenAtEnd open_at_end{gate};
  for (int i = 0; i < THREADS; ++i) {
    app.spawn([&ended, task = gate.task()] {
      thread_local ThreadEnd end;
      end.ended = &ended;
      task();
    });
  }
  ASSERT_TRUE(gate.wait_running(THREADS));  // one task on each thread
  gate.release();
  app.join_workers();
  EXPECT_EQ(ended.load(), THREADS);
}

// ---- the headless host: the same dispatcher, driven over stdin and stdout ----

TEST(HeadlessHost, AnswersEachCallWithItsIdAndExitsWhenInputEnds) {
  TempDir home;
  testing::HeadlessHost host(home.path());
  host.send({{"id", 1}, {"cmd", "scope_stale"}, {"args", Json::object()}});
  host.send({{"id", "two"}, {"cmd", "no_such_command"}, {"args", Json::object()}});
  host.send({{"id", 3}, {"cmd", "create_session"}, {"args", {{"totalFiles", -1}}}});
  host.send_line("this is not json");
  std::map<std::string, Json> by_id;
  for (int i = 0; i < 4; ++i) {
    auto line = host.next();
    ASSERT_TRUE(line.has_value());
    by_id[line->at("id").dump()] = *line;
  }
  EXPECT_EQ(by_id["1"], Json::parse(R"({"id":1,"ok":[]})"));
  EXPECT_EQ(by_id["\"two\""]["err"], "command no_such_command not found");
  EXPECT_NE(by_id["3"]["err"].get<std::string>().find("invalid argument `base`"),
            std::string::npos);
  EXPECT_TRUE(by_id["null"].contains("err"));
  EXPECT_EQ(host.finish(), 0);
  // Start-up created the configuration folder through the start-up hook's resolution or a
  // command's; nothing else is written there.
}

TEST(HeadlessHost, RunsCallsConcurrentlyAndAnswersAllBeforeExit) {
  TempDir home;
  testing::HeadlessHost host(home.path());
  for (int i = 0; i < 100; ++i) {
    host.send({{"id", i}, {"cmd", "scope_stale"}});
  }
  std::set<int> ids;
  EXPECT_EQ(host.finish(), 0);
  while (auto line = host.next(std::chrono::milliseconds(2000))) {
    ids.insert(line->at("id").get<int>());
  }
  EXPECT_EQ(ids.size(), 100u);
}

}  // namespace
}  // namespace snapvale
