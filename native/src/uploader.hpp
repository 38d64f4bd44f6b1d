// The web service client: sign-in, events, gates, upload sessions, batch upload, favourites.
// Every command makes its own requests with a new HTTP client and keeps nothing afterwards; the
// session token is sent only in the Authorization header and never appears in a text.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/json.hpp"
#include "bridge/records.hpp"
#include "result.hpp"

namespace snapvale {

namespace http {
struct Response;
}

// ---- how answers are read and refusals become texts ----

// An answer as the commands judge it: the status and the body, null when the body could not be
// read to its end or is not one JSON value.
struct ServiceAnswer {
  uint16_t status = 0;
  bridge::OrderedJson body;
  // The body nested deeper than bridge::MAX_DEPTH (and is null): the commands refuse the answer
  // rather than copy and write such a value.
  bool too_deep = false;
};

ServiceAnswer read_json_response(const http::Response& response);

// "404 Not Found", "499 <unknown status code>".
std::string status_text(uint16_t status);

bool is_no_account(const bridge::OrderedJson& body);
std::optional<std::string> otp_error_message(const bridge::OrderedJson& body);
std::string service_message(const bridge::OrderedJson& body);
// `what` names the refused step: "sign batch" or "complete batch".
std::string api_error_text(std::string_view what, uint16_t status, const bridge::OrderedJson& body);
std::optional<std::string> extract_session_id(const bridge::OrderedJson& body);

inline constexpr std::string_view SESSION_EXPIRED = "session expired — sign in again in Settings";

// ---- sign-in ----

struct SignInResult {
  std::string token;
  bridge::OrderedJson user;  // the service's "user" as it came; null when missing
};
void to_json(bridge::OrderedJson& j, const SignInResult& r);

Status otp_request(std::string base, std::string identifier);
Result<SignInResult> otp_verify(std::string base, std::string identifier, std::string code);

// ---- events ----

struct EventSummary {
  std::string id;
  std::string title;
  std::optional<std::string> date;
  std::optional<std::string> status;
  std::optional<std::string> role;
  std::optional<bool> free_mark;
};
void to_json(bridge::OrderedJson& j, const EventSummary& e);

std::optional<EventSummary> parse_event(const bridge::OrderedJson& value);
bridge::Json build_event_body(std::string_view title, const std::optional<std::string>& date,
                              const std::optional<std::string>& venue,
                              const std::optional<std::string>& event_type,
                              const std::optional<std::string>& custom_type,
                              const std::optional<std::string>& access_mode);
std::string create_event_error(uint16_t status, const bridge::OrderedJson& body);

Result<std::vector<EventSummary>> list_events(std::string base, std::string token);
Result<EventSummary> create_event(std::string base, std::string token, std::string title,
                                  std::optional<std::string> date, std::optional<std::string> venue,
                                  std::optional<std::string> event_type,
                                  std::optional<std::string> custom_type,
                                  std::optional<std::string> access_mode);

// ---- account gates ----

struct RungGate {
  std::vector<std::string> allowed;
  std::vector<std::string> locked;
  std::optional<std::string> min_plan;
  std::optional<std::string> message;
};
void to_json(bridge::OrderedJson& j, const RungGate& g);

struct FeatureGate {
  std::vector<std::string> allowed;
  std::vector<std::string> locked;
  std::optional<std::string> min_plan;
  std::map<std::string, std::string> messages;  // written with its keys in byte order
};
void to_json(bridge::OrderedJson& j, const FeatureGate& g);

std::vector<std::string> gate_strings(const bridge::OrderedJson& body, std::string_view section,
                                      std::string_view key);
RungGate parse_rung_gate(const bridge::OrderedJson& body);
FeatureGate parse_feature_gate(const bridge::OrderedJson& body);

Result<FeatureGate> fetch_features(std::string base, std::string token);
Result<RungGate> fetch_rungs(std::string base, std::string token);

// ---- upload ----

struct UploadResult {
  std::string client_file_id;
  std::string status;  // "uploaded", "duplicate" or "error"
  std::optional<std::string> media_id;
  std::optional<std::string> error;
};
void to_json(bridge::OrderedJson& j, const UploadResult& r);

Result<std::string> create_session(std::string base, std::string token, std::string event_id,
                                   uint32_t total_files, uint64_t total_bytes);
Result<std::vector<UploadResult>> upload_files(std::string base, std::string token,
                                               std::string event_id, std::string session_id,
                                               std::vector<UpFile> files);

// ---- client favourites ----

struct ClientGroup {
  std::string client;
  uint64_t count = 0;
  std::vector<std::string> filenames;
};
void to_json(bridge::OrderedJson& j, const ClientGroup& g);

struct ClientFavorites {
  std::vector<ClientGroup> groups;
  std::vector<std::string> all;
};
void to_json(bridge::OrderedJson& j, const ClientFavorites& f);

ClientFavorites parse_client_favorites(const bridge::OrderedJson& body);
Result<ClientFavorites> fetch_client_favorites(std::string base, std::string token,
                                               std::string event_id);

}  // namespace snapvale
