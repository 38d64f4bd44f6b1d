// snapvale-stand-in: a local stand-in for the Snapvale web service (see README.md).
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <thread>

#include "stand_in.hpp"

namespace {

const char* USAGE =
    "usage: snapvale-stand-in [--port N] [--account IDENTIFIER=NAME]...\n"
    "                         [--free-account IDENTIFIER=NAME]... [--no-default-accounts]\n"
    "                         [--me FILE] [--code CODE]\n";

// Only the first equals sign splits, so "a=b=c" gives identifier "a" and name "b=c", and "a="
// gives an empty name. With no equals sign, or nothing before it, the result is false and `out` is
// left untouched.
bool split_account(const std::string& text, bool free_plan, standin::Account& out) {
  auto eq = text.find('=');
  if (eq == std::string::npos || eq == 0) return false;
  out.identifier = text.substr(0, eq);
  out.name = text.substr(eq + 1);
  out.free_plan = free_plan;
  return true;
}

int usage_error(const std::string& why) {
  std::cerr << "snapvale-stand-in: " << why << "\n" << USAGE;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  standin::Options options;
  bool default_accounts = true;
  std::vector<standin::Account> accounts;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Advances `i` past the value it takes, so the loop does not read that value as an option of
    // its own. At the end of the list it returns false and leaves `out` alone.
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string v;
    if (arg == "--help" || arg == "-h") {
      std::cout << USAGE;
      return 0;
    } else if (arg == "--port") {
      if (!value(v)) return usage_error("--port needs a number");
      char* end = nullptr;
      long port = std::strtol(v.c_str(), &end, 10);
      // strtol stops at the first character it cannot use, so "80a" leaves `end` on the "a" and is
      // refused. Port 0 passes and lets the system pick a free port in bind().
      if (*end != '\0' || port < 0 || port > 65535) return usage_error("bad port " + v);
      options.port = static_cast<int>(port);
    } else if (arg == "--account" || arg == "--free-account") {
      standin::Account a;
      if (!value(v) || !split_account(v, arg == "--free-account", a)) {
        return usage_error(arg + " needs IDENTIFIER=NAME");
      }
      accounts.push_back(a);
    } else if (arg == "--no-default-accounts") {
      default_accounts = false;
    } else if (arg == "--me") {
      if (!value(v)) return usage_error("--me needs a file");
      std::ifstream in(v);
      auto gates = standin::Json::parse(in, nullptr, false);
      // Parsing runs with exceptions off, so a missing file or broken JSON arrives here as a
      // discarded value.
      if (!in || gates.is_discarded() || !gates.is_object()) {
        return usage_error("--me: " + v + " does not hold a JSON object");
      }
      // Starting from the defaults means the file replaces whole top-level sections: one that
      // holds just "features" keeps the default "upload_rungs".
      options.me_gates = standin::default_gates();
      for (auto& [key, section] : gates.items()) options.me_gates[key] = section;
    } else if (arg == "--code") {
      if (!value(v) || v.empty()) return usage_error("--code needs a code");
      options.fixed_code = v;
    } else {
      return usage_error("unknown argument " + arg);
    }
  }
  if (default_accounts) {
    options.accounts.push_back({"+919876543210", "Demo Photographer", false, {}});
    options.accounts.push_back({"demo@snapvale.test", "Demo Studio", false, {}});
  }
  // These follow the demo accounts because the service keys accounts by identifier and the later
  // entry wins, so an argument can replace a demo account.
  options.accounts.insert(options.accounts.end(), accounts.begin(), accounts.end());

  // Stop cleanly on SIGINT and SIGTERM: held answers are released first.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // Must run before any thread starts, since threads inherit the mask; an unblocked thread could
  // take the signal and end the process before sigwait sees it.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // Without this, writing to a connection the client has closed could end the process instead of
  // returning an error.
  signal(SIGPIPE, SIG_IGN);

  standin::StandIn service(options, std::cout);
  int port = service.bind();
  if (port < 0) {
    // Saved first, because the output calls below may change errno.
    int error = errno;
    std::cerr << "snapvale-stand-in: cannot listen on 127.0.0.1:" << options.port << ": "
              << (error == EADDRINUSE ? "the port is taken (is another stand-in or a demo running?)"
                                      : std::strerror(error))
              << "\n";
    return 1;
  }
  std::cout << "snapvale-stand-in listening on http://127.0.0.1:" << port << std::endl;
  for (const auto& a : options.accounts) {
    std::cout << "account " << a.identifier << " (" << a.name << (a.free_plan ? ", free plan" : "")
              << ")" << std::endl;
  }

  std::thread waiter([&] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    service.stop();
  });
  service.serve();
  // serve() also returns when listening fails; wake the waiter so it can end.
  kill(getpid(), SIGTERM);
  // The waiter uses locals of main by reference, so it has to end before they do. If a signal had
  // already woken it, the extra SIGTERM stays pending, as it is blocked.
  waiter.join();
  return 0;
}
