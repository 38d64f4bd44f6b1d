// How the service commands send a request, read its answer and turn a refusal into a text.
#include "uploader.hpp"

#include <unicode/utf8.h>

#include "platform/http.hpp"
#include "text.hpp"
#include "uploader_service.hpp"

namespace snapvale {

using bridge::OrderedJson;

namespace service {

// Gives null both when the value is not an object and when the key is missing, so callers can
// chain lookups through an answer of any shape. A key holding JSON null gives a pointer to that
// null value. The pointer leads into `value` and is valid only as long as it is.
const OrderedJson* member(const OrderedJson& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

// A member of another type counts as missing: a number under "id" gives null, it is not turned
// into text.
const std::string* string_member(const OrderedJson& value, std::string_view key) {
  const OrderedJson* m = member(value, key);
  return m != nullptr && m->is_string() ? &m->get_ref<const std::string&>() : nullptr;
}

// Only the id goes through path_segment; `rest` is appended as it stands and brings its own
// leading slash, as in "/client-favorites".
std::string event_address(std::string_view base, std::string_view event_id, std::string_view rest) {
  return fmt::format("{}/events/{}{}", base, http::path_segment(event_id), rest);
}

// Fails only when no response came back or its body nests too deep. A refusal such as 404 is a
// normal result here, so callers must judge the status themselves. A null token or body leaves out
// the matching header.
Result<ServiceAnswer> send_request(std::string_view method, std::string url,
                                   const std::string* token, const bridge::Json* body) {
  http::Request request;
  request.method = std::string(method);
  request.url = std::move(url);
  if (token != nullptr) request.headers.emplace_back("Authorization", "Bearer " + *token);
  std::string text;
  if (body != nullptr) {
    text = bridge::dump_compact(*body);
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = text;
  }
  auto response = http::send(request);
  if (!response) return response.failure();
  ServiceAnswer answer = read_json_response(*response);
  // This comes before any look at the status, so even a 401 with such a body ends as this failure.
  if (answer.too_deep) return fail("the service's answer {}", bridge::too_deep_text());
  return answer;
}

}  // namespace service

// The status is kept whatever happens to the body, so a refusal with an HTML page or no body can
// still be judged by its code. The body then stays null, which the readers below treat as an
// object without members.
ServiceAnswer read_json_response(const http::Response& response) {
  ServiceAnswer answer{response.status, nullptr};
  if (response.body) {
    const std::string& text = *response.body;
    // Must come before the parse, so that a value nested too deep is never built.
    if (bridge::nests_too_deep(text)) {
      answer.too_deep = true;
      return answer;
    }
    // The JSON library would take a zero byte for the end of the body.
    if (text.find('\0') != std::string::npos) return answer;
    // With exceptions off, invalid JSON comes back as a discarded value, which is left out so that
    // the body stays null.
    auto parsed = OrderedJson::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!parsed.is_discarded()) answer.body = std::move(parsed);
  }
  return answer;
}

namespace {

// Gives null for a code outside the table, such as 306 or 499; status_text then puts its
// placeholder there.
const char* reason_phrase(uint16_t status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return nullptr;
  }
}

std::string trimmed(const std::string& text) { return std::string(trim_white_space(text)); }

// The first character in its full upper-case mapping, the rest as it is.
std::string upper_first(std::string_view text) {
  if (text.empty()) return std::string(text);
  int32_t end = 0;
  // Moves `end` past one whole UTF-8 character, so a multi-byte letter is not split. For "ßa" it
  // ends at 2, and the result is "SS" followed by "a".
  U8_FWD_1(reinterpret_cast<const uint8_t*>(text.data()), end, static_cast<int32_t>(text.size()));
  auto first = static_cast<size_t>(end);
  return unicode_upper(text.substr(0, first)) + std::string(text.substr(first));
}

}  // namespace

std::string status_text(uint16_t status) {
  const char* phrase = reason_phrase(status);
  return fmt::format("{} {}", status, phrase != nullptr ? phrase : "<unknown status code>");
}

// Accepts two shapes: {"error": {"code": "no_account"}} and {"detail": "no_account"}. The match is
// exact, without trimming, and another code under "error" does not stop the look at "detail".
bool is_no_account(const OrderedJson& body) {
  if (const OrderedJson* error = service::member(body, "error")) {
    const std::string* code = service::string_member(*error, "code");
    if (code != nullptr && *code == "no_account") return true;
  }
  const std::string* detail = service::string_member(body, "detail");
  return detail != nullptr && *detail == "no_account";
}

// The message under "error" comes before a "detail" string. The choice is made before trimming, so
// a blank message gives nothing even when "detail" has text, and the caller uses its fallback. "
// code expired " becomes "Code expired".
std::optional<std::string> otp_error_message(const OrderedJson& body) {
  const std::string* candidate = nullptr;
  if (const OrderedJson* error = service::member(body, "error")) {
    candidate = service::string_member(*error, "message");
  }
  if (candidate == nullptr) candidate = service::string_member(body, "detail");
  if (candidate == nullptr) return std::nullopt;
  std::string_view text = trim_white_space(*candidate);
  if (text.empty()) return std::nullopt;
  return upper_first(text);
}

// Looks for a string in "detail.message", then "detail", then the top-level "message". The first
// one found decides, even if it trims to nothing; an empty result means there is no text to show.
std::string service_message(const OrderedJson& body) {
  if (const OrderedJson* detail = service::member(body, "detail")) {
    if (const std::string* m = service::string_member(*detail, "message")) return trimmed(*m);
  }
  if (const std::string* d = service::string_member(body, "detail")) return trimmed(*d);
  if (const std::string* m = service::string_member(body, "message")) return trimmed(*m);
  return {};
}

// A 401 gets the same text whatever the body says. Otherwise code and message are joined when both
// are there, and a lone message stands by itself. With code "quota", no message, step "sign batch"
// and status 413 the text is "quota: sign batch failed (413 Payload Too Large)".
std::string api_error_text(std::string_view what, uint16_t status, const OrderedJson& body) {
  if (status == 401) return fmt::format("unauthorized: {}", SESSION_EXPIRED);
  std::string code;
  if (const OrderedJson* detail = service::member(body, "detail")) {
    if (const std::string* c = service::string_member(*detail, "code")) code = trimmed(*c);
  }
  std::string message = service_message(body);
  if (!code.empty() && !message.empty()) return fmt::format("{}: {}", code, message);
  if (!code.empty()) return fmt::format("{}: {} failed ({})", code, what, status_text(status));
  if (!message.empty()) return message;
  return fmt::format("{} failed ({})", what, status_text(status));
}

std::optional<std::string> extract_session_id(const OrderedJson& body) {
  // "session_id" is tried first; if it is missing, empty or not a string, "id" gets its turn.
  for (const char* key : {"session_id", "id"}) {
    const std::string* id = service::string_member(body, key);
    if (id != nullptr && !id->empty()) return *id;
  }
  return std::nullopt;
}

}  // namespace snapvale
