// Test fixtures shared by the native tests: fresh temporary folders, an application handle whose
// per-user folder is one of them, and synchronous command calls through the real dispatcher.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "app.hpp"
#include "bridge/dispatch.hpp"
#include "bridge/json.hpp"

namespace snapvale::testing {

// A fresh folder under the system's temporary folder, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

void write_file(const std::filesystem::path& path, std::string_view content);
std::string read_file(const std::filesystem::path& path);

// The names of the entries directly in a folder.
std::set<std::string> names_in(const std::filesystem::path& dir);

// Polls `done` until it holds or the time is up; answers whether it held.
bool wait_until(const std::function<bool()>& done,
                std::chrono::steady_clock::duration limit = std::chrono::seconds(30));

// Kills a child process at once and reaps it; answers its wait status.
int kill_and_reap(pid_t pid);

// What a command call answered.
struct CallResult {
  bool known = true;  // false when the dispatcher gave the name back
  bool ok = false;
  std::string body;  // JSON text on success, the error text otherwise
  bridge::Json json() const { return bridge::Json::parse(body); }
};

// A test fixture with an application handle whose roaming folder is a temporary folder, with
// the shared state registered as at start-up. Events are collected.
class AppFixture : public ::testing::Test {
 protected:
  AppFixture();
  ~AppFixture() override;

  // Calls a command through the dispatcher and waits for its one answer.
  CallResult call(std::string_view name, const bridge::Json& args = bridge::Json::object());
  CallResult call_raw(std::string_view name, std::string args_json);

  std::filesystem::path config_path() const;  // <roaming>/com.snapvale.desktop

  // Waits until an event names the path; answers whether one did in time.
  bool announced(const std::filesystem::path& path);

  TempDir roaming_;
  TempDir work_;
  std::unique_ptr<AppHandle> app_;
  std::mutex events_mutex_;
  std::vector<std::pair<std::string, std::string>> events_;
};

}  // namespace snapvale::testing
