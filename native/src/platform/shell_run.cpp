// Start-up: assembles the window shell with its services, the shared state, the start-up hook and
// the dispatcher, builds the generated context and runs the event loop.
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bridge/dispatch.hpp"
#include "lib.hpp"
#include "platform/shell.hpp"
#include "scope.hpp"

namespace snapvale {
namespace {

// Building the context gets this much stack whatever the main thread has (1 MiB on some systems).
constexpr size_t CONTEXT_STACK_BYTES = 8 * 1024 * 1024;
// A failed start ends with its own status, which tells it from a crash or a normal end.
constexpr int FATAL_EXIT_STATUS = 101;

[[noreturn]] void fatal(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  std::_Exit(FATAL_EXIT_STATUS);
}

// Builds the context on a thread of its own with an 8 MiB stack and waits for it.
shell::Context context_on_large_stack() {
  struct Job {
    std::optional<Result<shell::Context>> result;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int err = pthread_attr_setstacksize(&attr, CONTEXT_STACK_BYTES);
  pthread_t thread;
  if (err == 0) {
    err = pthread_create(
        &thread, &attr,
        [](void* p) -> void* {
          static_cast<Job*>(p)->result.emplace(shell::generate_context());
          return nullptr;
        },
        &job);
  }
  pthread_attr_destroy(&attr);
  if (err != 0) {
    fatal(fmt::format("failed to spawn the thread that builds the context (8 MiB stack): {}",
                      std::strerror(err)));
  }
  pthread_join(thread, nullptr);
  if (!job.result || !job.result->ok()) {
    fatal(fmt::format("the generated context failed during creation: {}",
                      job.result ? job.result->error() : "no result"));
  }
  return std::move(*job.result).value();
}

}  // namespace

int run() {
  shell::Builder builder;
  builder.opener(shell::OpenerOptions{.links_to_browser = true});
  builder.dialogs();
  register_states(builder.app());  // WatcherState, then ScopeState, both empty
  builder.setup(setup_app);
  builder.invoke_handler(
      [](AppHandle& app, std::string_view name, std::string args, bridge::Responder respond) {
        return bridge::dispatch_command(app, name, std::move(args), std::move(respond));
      });
  shell::Context context = context_on_large_stack();
  Status ran = builder.run(std::move(context));
  if (!ran) fatal(fmt::format("the window shell failed: {}", ran.error()));
  // Commands still running and watches end with the process: every stored file is written whole
  // through a temporary file, so nothing is left half-written, and nothing runs at exit.
  std::fflush(stdout);
  std::_Exit(0);
}

}  // namespace snapvale
