/*
 * Runs the headless host behind two pipes, one to its stdin and one from its stdout. Requests go
 * out as one line of JSON each, and answers are cut from a buffer that outlives the single call,
 * so several may be sent before the first is read. After finish no more can be sent, while a host
 * that was never finished is killed by the destructor.
 */
#include "support/headless.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "support/support.hpp"

#ifndef SNAPVALE_HEADLESS
#error "SNAPVALE_HEADLESS must name the headless host"
#endif

namespace snapvale::testing {

HeadlessHost::HeadlessHost(const std::filesystem::path& config_home) {
  // A host that died must fail the test through `send_line`, not end the test with SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  // Close-on-exec matters when several hosts run: a later child that inherited this write end
  // would keep the earlier host's stdin open after finish closed it.
  int to_child[2];
  int from_child[2];
  if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe");
  }
  pid_ = fork();
  if (pid_ == 0) {
    // dup2 leaves the copies without the close-on-exec flag, so only stdin and stdout survive the
    // exec.
    dup2(to_child[0], 0);
    dup2(from_child[1], 1);
    setenv("XDG_CONFIG_HOME", config_home.c_str(), 1);
    execl(SNAPVALE_HEADLESS, SNAPVALE_HEADLESS, static_cast<char*>(nullptr));
    _exit(127);
  }
  close(to_child[0]);
  close(from_child[1]);
  in_ = to_child[1];
  out_ = from_child[0];
}

HeadlessHost::~HeadlessHost() {
  if (in_ >= 0) close(in_);
  if (out_ >= 0) close(out_);
  if (pid_ > 0) {
    kill_and_reap(pid_);
  }
}

void HeadlessHost::send(const bridge::Json& request) { send_line(request.dump()); }

void HeadlessHost::send_line(const std::string& line) {
  std::string data = line + "\n";
  size_t done = 0;
  while (done < data.size()) {
    // A pipe may take only part of a long line, so the rest is sent in further rounds.
    ssize_t n = write(in_, data.data() + done, data.size() - done);
    if (n <= 0) throw std::runtime_error("write to host");
    done += static_cast<size_t>(n);
  }
}

std::optional<bridge::Json> HeadlessHost::next(std::chrono::milliseconds wait) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    // The buffer is searched first, because one read can bring several lines.
    auto nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return bridge::Json::parse(line);
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[65536];
    ssize_t n = read(out_, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    buffer_.append(buf, static_cast<size_t>(n));
  }
}

int HeadlessHost::finish(std::chrono::milliseconds wait) {
  close(in_);
  in_ = -1;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  int status = 0;
  for (;;) {
    const pid_t ended = waitpid(pid_, &status, WNOHANG);
    if (ended == pid_ || (ended < 0 && errno != EINTR)) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      status = kill_and_reap(pid_);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Forgetting the id keeps the destructor from signalling a process that is already reaped.
  pid_ = -1;
  return status;
}

}  // namespace snapvale::testing
