// The web service client: sign-in, events, gates, upload sessions, batch upload, favourites.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bridge/json.hpp"
#include "records.hpp"
#include "result.hpp"

namespace snapvale {

Status otp_request(std::string base, std::string identifier);
Result<bridge::OrderedJson> otp_verify(std::string base, std::string identifier, std::string code);
Result<bridge::OrderedJson> list_events(std::string base, std::string token);
Result<bridge::OrderedJson> create_event(std::string base, std::string token, std::string title,
                                         std::optional<std::string> date,
                                         std::optional<std::string> venue,
                                         std::optional<std::string> event_type,
                                         std::optional<std::string> custom_type,
                                         std::optional<std::string> access_mode);
Result<bridge::OrderedJson> fetch_features(std::string base, std::string token);
Result<bridge::OrderedJson> fetch_rungs(std::string base, std::string token);
Result<std::string> create_session(std::string base, std::string token, std::string event_id,
                                   uint32_t total_files, uint64_t total_bytes);
Result<bridge::OrderedJson> upload_files(std::string base, std::string token, std::string event_id,
                                         std::string session_id, std::vector<UpFile> files);
Result<bridge::OrderedJson> fetch_client_favorites(std::string base, std::string token,
                                                   std::string event_id);

}  // namespace snapvale
