// A narrow HTTP client: one request, the whole answer, its status. Every call makes a client of
// its own and keeps nothing afterwards. TLS peer and host checks are always on; proxies come from
// the environment; redirects are not followed; only http and https addresses are reached; an
// address is sent as built, without removing "." or ".." segments from its path.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "result.hpp"

namespace snapvale::http {

struct Request {
  std::string method;  // "GET", "POST" or "PUT"; a body is sent with every method but GET
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string_view body;  // must outlive the call
  bool keep_body = true;  // false: only the answer's status and headers are read
  bool transfer = false;  // a file's bytes: the time limit grows with the body's size
};

struct Response {
  uint16_t status = 0;
  // nullopt when the body could not be received to its end (or was dropped on request)
  std::optional<std::string> body;
};

// Bounds on one request. Besides a connection that goes quiet, each request has a time limit
// of its own, so that a peer sending a few bytes a second cannot hold it for ever; a transfer's
// limit grows with its size at a rate far below any working connection's.
struct Limits {
  std::chrono::milliseconds connect_timeout{30'000};
  // Abort below `low_speed_bytes` a second kept up for `low_speed_time`.
  long low_speed_bytes = 1;
  std::chrono::seconds low_speed_time{60};
  // A request, from its start to the end of its answer.
  std::chrono::milliseconds request_time{5 * 60'000};
  // A transfer: `transfer_time`, and a second more per `transfer_min_rate` bytes of its body.
  std::chrono::milliseconds transfer_time{5 * 60'000};
  uint64_t transfer_min_rate = 4096;
  size_t max_body = size_t{64} << 20;
};

// The bounds every request uses; tests shorten them.
Limits limits();
void set_limits(const Limits& limits);

// The time within which the request must be answered, its answer's body included.
std::chrono::milliseconds time_limit(const Request& request, const Limits& limits);

// The text as one path segment of an address: letters, digits, "-", "_", "." and "~" as they
// are, every other byte percent-encoded; a segment "." or ".." is encoded whole, so that it never
// reads as a step within the path.
std::string path_segment(std::string_view text);

// Sends one request and waits for the answer. Fails, with the client's own description, when no
// status line and headers arrived (no connection, TLS failure, malformed address, time-out) or
// when a kept answer's body grows beyond the limit. A failure while the body is received after
// the headers keeps the status and gives no body.
Result<Response> send(const Request& request);

}  // namespace snapvale::http
