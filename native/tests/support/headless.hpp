// Drives the headless host as a child process: JSON lines in, JSON lines out.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bridge/json.hpp"

namespace snapvale::testing {

class HeadlessHost {
 public:
  // Starts the host with XDG_CONFIG_HOME set to the given folder.
  explicit HeadlessHost(const std::filesystem::path& config_home);
  ~HeadlessHost();
  HeadlessHost(const HeadlessHost&) = delete;
  HeadlessHost& operator=(const HeadlessHost&) = delete;

  void send(const bridge::Json& request);
  void send_line(const std::string& line);
  // The next line the host printed, or nullopt when none came within the time.
  std::optional<bridge::Json> next(std::chrono::milliseconds wait = std::chrono::seconds(30));
  // Closes the host's stdin and waits for it to exit; answers its exit status. A host that has
  // not exited within the time is killed, and the status answered says so.
  int finish(std::chrono::milliseconds wait = std::chrono::seconds(60));

 private:
  pid_t pid_ = -1;
  int in_ = -1;   // host's stdin
  int out_ = -1;  // host's stdout
  std::string buffer_;
};

}  // namespace snapvale::testing
