// The headless host: runs the application's context and dispatcher without a window, for tests
// and benchmarks. Reads one JSON command per line on stdin ({"id": N, "cmd": "name",
// "args": {...}}) and prints one JSON line per answer ({"id": N, "ok": value} or
// {"id": N, "err": "text"}) and per event ({"event": "name", "payload": {...}}). Calls run
// concurrently; the host exits when stdin has closed and every call has been answered.
// `snapvale-headless --commands` prints the command table instead (names and argument keys in
// order), which the page's tests check their wrappers against.
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <string_view>

#include "app.hpp"
#include "bridge/dispatch.hpp"
#include "lib.hpp"
#include "platform/config_home.hpp"
#include "scope.hpp"

using snapvale::bridge::Json;

namespace {

std::mutex out_mutex;

void print_line(const std::string& line) {
  std::lock_guard lock(out_mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string answer_line(const Json& id, const snapvale::bridge::Answer& answer) {
  std::string line = "{\"id\":" + snapvale::bridge::dump_compact(id);
  if (answer.ok) {
    line += ",\"ok\":" + answer.body;
  } else {
    line += ",\"err\":" + snapvale::bridge::dump_compact(Json(answer.body));
  }
  return line + "}";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--commands") {
    std::fputs(snapvale::bridge::describe_commands(snapvale::bridge::command_table()).c_str(),
               stdout);
    return 0;
  }
  snapvale::AppHandle app(snapvale::platform::user_config_home,
                          [](std::string_view name, const std::string& payload) {
                            print_line("{\"event\":" +
                                       snapvale::bridge::dump_compact(Json(std::string(name))) +
                                       ",\"payload\":" + payload + "}");
                          });
  snapvale::register_states(app);
  snapvale::setup_app(app);

  std::mutex mutex;
  std::condition_variable idle;
  size_t in_flight = 0;

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    auto request = snapvale::bridge::parse_strict(line);
    Json id = request && request->is_object() ? request->value("id", Json()) : Json();
    if (!request || !request->is_object() || !request->contains("cmd") ||
        !(*request)["cmd"].is_string()) {
      print_line(answer_line(id, {false, "bad request: expected {\"id\", \"cmd\", \"args\"}"}));
      continue;
    }
    std::string name = (*request)["cmd"].get<std::string>();
    std::string args = snapvale::bridge::dump_compact(request->value("args", Json::object()));
    {
      std::lock_guard lock(mutex);
      ++in_flight;
    }
    bool known = snapvale::bridge::dispatch_command(
        app, name, std::move(args), [id, &mutex, &idle, &in_flight](snapvale::bridge::Answer a) {
          print_line(answer_line(id, a));
          std::lock_guard lock(mutex);
          if (--in_flight == 0) idle.notify_all();
        });
    if (!known) {
      print_line(answer_line(id, {false, snapvale::bridge::unknown_command_text(name)}));
      std::lock_guard lock(mutex);
      --in_flight;
    }
  }
  std::unique_lock lock(mutex);
  idle.wait(lock, [&] { return in_flight == 0; });
  return 0;
}
