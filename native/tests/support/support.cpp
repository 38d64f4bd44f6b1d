/*
 * Gives the native tests throwaway folders, small file and process helpers, and a fixture that
 * runs commands on an application handle. The fixture points the handle at a temporary folder and
 * collects its events in a mutex-guarded list that the polling helper searches. Command calls
 * block until the dispatcher's callback delivers the answer.
 */
#include "support/support.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <future>
#include <random>
#include <sstream>
#include <thread>

#include "lib.hpp"

namespace snapvale::testing {

TempDir::TempDir() {
  // The counter separates folders within one process, the pid separates running processes, and the
  // random part helps against leftovers of an earlier process with the same pid.
  static std::atomic<unsigned> counter{0};
  std::random_device rd;
  auto base = std::filesystem::temp_directory_path();
  for (;;) {
    auto candidate = base / ("snapvale-test-" + std::to_string(::getpid()) + "-" +
                             std::to_string(counter++) + "-" + std::to_string(rd() % 100000));
    if (std::filesystem::create_directory(candidate)) {
      path_ = candidate;
      break;
    }
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  // Give back permissions that a test took away so the folder can be removed.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // is_directory follows links, so links are skipped to keep the change inside this tree. The
    // bits return before increment descends into the folder.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
    }
  }
  // The iterator does not yield its own starting folder.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

void write_file(const std::filesystem::path& path, std::string_view content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::set<std::string> names_in(const std::filesystem::path& dir) {
  std::set<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    out.insert(entry.path().filename());
  }
  return out;
}

bool wait_until(const std::function<bool()>& done, std::chrono::steady_clock::duration limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // A last check counts a condition that came true during the final sleep, and gives a zero limit
  // one try.
  return done();
}

// waitpid blocks until the child is gone, so no zombie stays. A child that had already exited
// keeps its own exit status.
int kill_and_reap(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

AppFixture::AppFixture() {
  auto roaming = roaming_.path();
  app_ =
      std::make_unique<AppHandle>([roaming]() -> Result<std::filesystem::path> { return roaming; },
                                  [this](std::string_view name, const std::string& payload) {
                                    std::lock_guard lock(events_mutex_);
                                    events_.emplace_back(std::string(name), payload);
                                  });
  register_states(*app_);
}

// The event callback uses events_mutex_ and events_, which are declared after app_ and would be
// destroyed before it, so the handle has to go first.
AppFixture::~AppFixture() { app_.reset(); }

std::filesystem::path AppFixture::config_path() const {
  return roaming_.path() / std::string(APP_IDENTIFIER);
}

bool AppFixture::announced(const std::filesystem::path& path) {
  return wait_until([&] {
    // Held for one poll only, so the callback can append between polls.
    std::lock_guard lock(events_mutex_);
    for (const auto& [name, payload] : events_) {
      if (bridge::Json::parse(payload)["path"] == path.native()) return true;
    }
    return false;
  });
}

CallResult AppFixture::call(std::string_view name, const bridge::Json& args) {
  return call_raw(name, args.dump());
}

CallResult AppFixture::call_raw(std::string_view name, std::string args_json) {
  // Shared ownership keeps the callback copyable, which a promise held by value would not.
  auto promise = std::make_shared<std::promise<bridge::Answer>>();
  auto future = promise->get_future();
  bool known = bridge::dispatch_command(*app_, name, std::move(args_json),
                                        [promise](bridge::Answer a) { promise->set_value(a); });
  // An unknown name returns before get, which waits without a time limit.
  if (!known) return CallResult{false, false, {}};
  bridge::Answer a = future.get();
  return CallResult{true, a.ok, a.body};
}

}  // namespace snapvale::testing
