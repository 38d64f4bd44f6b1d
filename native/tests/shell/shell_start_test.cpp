// Start-up failures of the windowed executable end it with code 101 and one line on stderr.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

struct Exit {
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
    execve(SNAPVALE_APP, argv, envp.data());
    _exit(127);
  }
  close(pipe_fds[1]);
  Exit result;
  char buf[4096];
  for (ssize_t n; (n = read(pipe_fds[0], buf, sizeof buf)) > 0;) result.err.append(buf, n);
  close(pipe_fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) result.code = WEXITSTATUS(status);
  return result;
}

TEST(Start, WithoutADisplayTheShellsTextIsOneLineAndTheCodeIs101) {
  auto home =
      std::filesystem::temp_directory_path() / ("snapvale-start-" + std::to_string(getpid()));
  std::filesystem::create_directories(home);
  Exit exit = run_app({"HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / "config").string(),
                       "XDG_DATA_HOME=" + (home / "data").string(),
                       "XDG_CACHE_HOME=" + (home / "cache").string(), "PATH=/usr/bin:/bin"});
  EXPECT_EQ(exit.code, 101);
  EXPECT_EQ(exit.err, "the window shell failed: cannot open the display\n");
  // The start-up hook runs only once the window exists.
  EXPECT_FALSE(std::filesystem::exists(home / "config"));
  std::filesystem::remove_all(home);
}

}  // namespace
