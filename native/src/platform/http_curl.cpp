// The HTTP client on libcurl: a new easy handle per request, curl's defaults for CA roots and
// proxies, no redirects followed.
#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "platform/http.hpp"

namespace snapvale::http {

namespace {

std::mutex limits_mutex;
Limits current_limits;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  CURL* handle = nullptr;
  bool keep_body = true;
  size_t max_body = 0;
  size_t received = 0;
  bool too_large = false;
  bool headers_done = false;
  std::string body;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  // A body that is not wanted is not read at all: ending here keeps the status and headers.
  if (!t->keep_body) return 0;
  t->received += n;
  if (t->received > t->max_body) {
    t->too_large = true;
    return 0;  // aborts the transfer
  }
  t->body.append(data, n);
  return n;
}

// Notes when the final answer's header block has ended: a failure after that point loses only
// the body, not the answer.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  if ((n == 2 && data[0] == '\r' && data[1] == '\n') || (n == 1 && data[0] == '\n')) {
    long code = 0;
    curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200) t->headers_done = true;
  }
  return n;
}

std::string size_text(size_t bytes) {
  constexpr size_t MIB = size_t{1} << 20;
  return bytes % MIB == 0 ? fmt::format("{} MiB", bytes / MIB) : fmt::format("{} bytes", bytes);
}

bool holds_line_break_or_nul(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

struct HandleDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

Limits limits() {
  std::lock_guard lock(limits_mutex);
  return current_limits;
}

void set_limits(const Limits& l) {
  std::lock_guard lock(limits_mutex);
  current_limits = l;
}

std::chrono::milliseconds time_limit(const Request& request, const Limits& l) {
  if (!request.transfer) return l.request_time;
  const uint64_t rate = std::max<uint64_t>(l.transfer_min_rate, 1);
  const uint64_t extra_ms =
      request.body.size() / rate * 1000 + request.body.size() % rate * 1000 / rate;
  return l.transfer_time + std::chrono::milliseconds(static_cast<int64_t>(extra_ms));
}

std::string path_segment(std::string_view text) {
  if (text == "." || text == "..") return text.size() == 1 ? "%2E" : "%2E%2E";
  std::string out;
  // curl takes a length of type int; escaping works byte by byte, so pieces join exactly.
  constexpr size_t PIECE = size_t{1} << 20;
  for (size_t at = 0; at < text.size(); at += PIECE) {
    std::string_view part = text.substr(at, PIECE);
    char* escaped = curl_easy_escape(nullptr, part.data(), static_cast<int>(part.size()));
    if (escaped == nullptr) throw std::bad_alloc();
    out += escaped;
    curl_free(escaped);
  }
  return out;
}

Result<Response> send(const Request& request) {
  // A NUL would cut the address short, a line break in a header would start a header of its own.
  if (request.url.find('\0') != std::string::npos) return fail("malformed address");
  for (const auto& [name, value] : request.headers) {
    if (holds_line_break_or_nul(name) || holds_line_break_or_nul(value)) {
      return fail("header {} holds a line break", name);
    }
  }
  global_init();
  const Limits lim = limits();

  std::unique_ptr<CURL, HandleDeleter> handle(curl_easy_init());
  if (!handle) return fail("could not create an HTTP client");
  CURL* h = handle.get();

  Transfer t;
  t.handle = h;
  t.keep_body = request.keep_body;
  t.max_body = lim.max_body;
  char error_text[CURL_ERROR_SIZE] = {0};

  std::unique_ptr<curl_slist, ListDeleter> headers;
  for (const auto& [name, value] : request.headers) {
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next == nullptr) return fail("could not create an HTTP client");
    if (!headers) headers.reset(next);  // later appends keep the same head
  }

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(lim.connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, lim.low_speed_bytes);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(lim.low_speed_time.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(time_limit(request, lim).count()));
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

  if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    // Never a null pointer: curl would then read the body from standard input.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS,
                     request.body.data() != nullptr ? request.body.data() : "");
    if (request.method != "POST") {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
  }

  CURLcode code = curl_easy_perform(h);
  if (t.too_large) {
    return fail("answer body larger than {} refused", size_text(lim.max_body));
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  Response response;
  response.status = static_cast<uint16_t>(std::clamp(status, 0L, 65535L));
  if (code == CURLE_OK) {
    if (request.keep_body) response.body = std::move(t.body);
    return response;
  }
  if (t.headers_done && status >= 200) return response;
  return fail(std::string(error_text[0] != '\0' ? error_text : curl_easy_strerror(code)));
}

}  // namespace snapvale::http
