// A narrow HTTP client: one request, the whole answer, its status. Every call makes a client of
// its own and keeps nothing afterwards. TLS peer and host checks are always on; proxies come from
// the environment; redirects are not followed; only http and https addresses are reached.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "../result.hpp"

namespace snapvale::http {

struct Request {
  std::string method;  // "GET", "POST" or "PUT"; a body is sent with every method but GET
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string_view body;  // must outlive the call
  bool keep_body = true;  // false: the answer's body is received and dropped
};

struct Response {
  uint16_t status = 0;
  // nullopt when the body could not be received to its end (or was dropped on request)
  std::optional<std::string> body;
};

// Bounds on one request. There is no total time-out: a large upload may take as long as it
// needs while data keeps moving.
struct Limits {
  std::chrono::milliseconds connect_timeout{30'000};
  long low_speed_bytes = 1;                 // abort below this many bytes per second ...
  std::chrono::seconds low_speed_time{60};  // ... kept up for this long
  size_t max_body = size_t{64} << 20;
};

// The bounds every request uses; tests shorten them.
Limits limits();
void set_limits(const Limits& limits);

// Sends one request and waits for the answer. Fails, with the client's own description, when no
// status line and headers arrived (no connection, TLS failure, malformed address, time-out) or
// when the answer's body grows beyond the limit. A failure while the body is received after
// the headers keeps the status and gives no body.
Result<Response> send(const Request& request);

}  // namespace snapvale::http
