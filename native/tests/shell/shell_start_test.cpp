// Start-up failures of the windowed executable end it with code 101 and one line on stderr.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Exit {
  // Stays -1 when the pipe could not be made or a signal ended the program, so neither case passes
  // for a real exit code.
  int code = -1;
  std::string err;
};

// Runs the executable with exactly the given environment; answers its exit code and stderr.
Exit run_app(std::vector<std::string> env) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(pipe_fds[1], STDERR_FILENO);
    close(pipe_fds[0]);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(SNAPVALE_APP), nullptr};
    // The list passed here is the whole environment of the program, so a DISPLAY set on the
    // machine that runs the tests does not reach it.
    execve(SNAPVALE_APP, argv, envp.data());
    _exit(127);
  }
  // The parent must drop its own write end first. While that is open, read reports no end of file
  // and the loop below would not finish.
  close(pipe_fds[1]);
  Exit result;
  char buf[4096];
  // stderr is read to its end before waitpid, because a child that had filled the pipe would block
  // in its write and never exit.
  for (ssize_t n; (n = read(pipe_fds[0], buf, sizeof buf)) > 0;) result.err.append(buf, n);
  close(pipe_fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) result.code = WEXITSTATUS(status);
  return result;
}

TEST(Start, WithoutADisplayTheShellsTextIsOneLineAndTheCodeIs101) {
  // The process id in the name keeps test runs that share the temporary folder apart.
  auto home =
      std::filesystem::temp_directory_path() / ("snapvale-start-" + std::to_string(getpid()));
  std::filesystem::create_directories(home);
  Exit exit = run_app({"HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / "config").string(),
                       "XDG_DATA_HOME=" + (home / "data").string(),
                       "XDG_CACHE_HOME=" + (home / "cache").string(), "PATH=/usr/bin:/bin"});
  EXPECT_EQ(exit.code, 101);
  // The comparison is exact, so an extra warning on stderr fails the test as well.
  EXPECT_EQ(exit.err, "the window shell failed: cannot open the display\n");
  // The start-up hook runs only once the window exists.
  EXPECT_FALSE(std::filesystem::exists(home / "config"));
  std::filesystem::remove_all(home);
}

// ---- one application per session ----

using Clock = std::chrono::steady_clock;

// A child process with its own environment; killed with the object unless it ended.
class Child {
 public:
  Child(std::vector<std::string> argv, std::vector<std::string> env, int keep_fd = -1) {
    pid_ = fork();
    if (pid_ == 0) {
      // The pipes are made close-on-exec; clearing the flag here, after the fork, lets this one
      // child keep its descriptor and no other.
      if (keep_fd >= 0) fcntl(keep_fd, F_SETFD, 0);
      int null = open("/dev/null", O_RDWR);
      dup2(null, STDIN_FILENO);
      dup2(null, STDOUT_FILENO);
      dup2(null, STDERR_FILENO);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      std::vector<char*> envp;
      for (auto& e : env) envp.push_back(e.data());
      envp.push_back(nullptr);
      // The search for args[0] uses the PATH of the test process, not the one in env. A name that
      // contains a slash is run as it stands.
      execvpe(args[0], args.data(), envp.data());
      _exit(127);
    }
  }
  ~Child() {
    // A child that wait_exit has reaped must not be signalled, since the system may have given its
    // process id to another process.
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The exit code once it has ended within the time; nothing while it runs.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    // The state is checked before the clock, so even a limit of zero looks once.
    do {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        // Death by a signal is answered as shells do it: SIGKILL, number 9, becomes 137.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (Clock::now() < until);
    return std::nullopt;
  }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
};

// The first line a child writes to the pipe, within 20 s.
std::string first_line(int fd) {
  std::string line;
  const auto until = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < until && line.find('\n') == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    // Waiting in slices of 100 ms lets the loop look at the deadline again while the child is
    // silent.
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[256];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  // Bytes after the newline are dropped. Without a newline, find gives npos and whatever had
  // arrived is returned, which is an empty string if the child wrote nothing.
  return line.substr(0, line.find('\n'));
}

bool on_path(const char* tool) {
  std::string command = std::string("command -v ") + tool + " >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

// How many windows of the application's title the display shows.
int windows_titled(const std::string& display, const std::string& title) {
  std::string command = "DISPLAY=" + display + " xwininfo -root -tree 2>/dev/null";
  FILE* out = popen(command.c_str(), "r");
  if (out == nullptr) return -1;
  int count = 0;
  char line[4096];
  // The closing quote and the bracket that xwininfo prints after a title make the match end with
  // the title: "Snapvale" does not count a window called "Snapvale Settings".
  const std::string needle = "\"" + title + "\": (";
  while (fgets(line, sizeof line, out))
    count += std::string(line).find(needle) != std::string::npos;
  pclose(out);
  return count;
}

TEST(Start, ASecondStartInTheSessionHandsOverToTheFirstAndEnds) {
  for (const char* tool : {"Xvfb", "dbus-daemon", "xwininfo"}) {
    if (!on_path(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  const auto home =
      std::filesystem::temp_directory_path() / ("snapvale-single-" + std::to_string(getpid()));
  std::filesystem::create_directories(home);

  int display_pipe[2];
  int bus_pipe[2];
  ASSERT_EQ(pipe2(display_pipe, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(bus_pipe, O_CLOEXEC), 0);
  // With -displayfd the server picks a free display number itself and writes it to the descriptor,
  // so the test cannot collide with a display in use.
  Child x({"Xvfb", "-displayfd", std::to_string(display_pipe[1]), "-screen", "0", "1280x800x24",
           "-nolisten", "tcp"},
          {"PATH=/usr/bin:/bin"}, display_pipe[1]);
  Child bus({"dbus-daemon", "--session", "--nofork", "--nopidfile",
             "--print-address=" + std::to_string(bus_pipe[1])},
            {"PATH=/usr/bin:/bin"}, bus_pipe[1]);
  // Once the parent's write ends are closed, a server that dies early gives end of file, and
  // first_line returns at once instead of waiting out its 20 s.
  close(display_pipe[1]);
  close(bus_pipe[1]);
  // A server that answers "99" gives ":99"; one that answers nothing leaves ":", which the
  // assertion below catches.
  std::string display = ":";
  display += first_line(display_pipe[0]);
  const std::string address = first_line(bus_pipe[0]);
  close(display_pipe[0]);
  close(bus_pipe[0]);
  ASSERT_NE(display, ":");
  ASSERT_FALSE(address.empty());

  // Both starts get the same home, display and session bus, so that the second one belongs to the
  // session of the first.
  const std::vector<std::string> env = {"HOME=" + home.string(),
                                        "XDG_CONFIG_HOME=" + (home / "config").string(),
                                        "XDG_DATA_HOME=" + (home / "data").string(),
                                        "XDG_CACHE_HOME=" + (home / "cache").string(),
                                        "DISPLAY=" + display,
                                        "DBUS_SESSION_BUS_ADDRESS=" + address,
                                        "NO_AT_BRIDGE=1",
                                        "PATH=/usr/bin:/bin"};
  // Objects are destroyed in reverse order, so the applications are killed before the bus and the
  // display they use.
  Child first({SNAPVALE_APP}, env);
  // The start-up hook makes the configuration folder once the window exists.
  const auto until = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < until && !std::filesystem::exists(home / "config/com.snapvale.desktop")) {
    // This wait is also the pause of the loop, and it stops the test early if the application
    // dies.
    ASSERT_FALSE(first.wait_exit(std::chrono::milliseconds(50))) << "the first start ended";
  }
  ASSERT_TRUE(std::filesystem::exists(home / "config/com.snapvale.desktop"));
  // The count before the second start is the baseline, so the test does not require it to be
  // exactly one.
  const int windows = windows_titled(display, "Snapvale");
  EXPECT_GT(windows, 0);

  Child second({SNAPVALE_APP}, env);
  // A second start that hangs gives an empty optional, which differs from 0 and fails here too.
  EXPECT_EQ(second.wait_exit(std::chrono::seconds(20)), std::optional<int>(0))
      << "the second start must end at once";
  EXPECT_FALSE(first.wait_exit(std::chrono::milliseconds(200))) << "the first one runs on";
  EXPECT_EQ(windows_titled(display, "Snapvale"), windows) << "no second window";
  std::filesystem::remove_all(home);
}

}  // namespace
