// The readers of the service's answers on arbitrary bodies and statuses: events, gates,
// favourites, refusal texts and session ids. No crash, and everything they make can be written
// back as JSON.
#include <cstdint>
#include <string>

#include "platform/http.hpp"
#include "uploader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  snapvale::http::Response response;
  response.status = static_cast<uint16_t>(100 + (data[0] | data[1] << 8) % 500);
  response.body = std::string(reinterpret_cast<const char*>(data + 2), size - 2);
  auto answer = snapvale::read_json_response(response);
  const auto& body = answer.body;

  snapvale::bridge::OrderedJson out = snapvale::bridge::OrderedJson::array();
  if (body.is_array()) {
    for (const auto& item : body) {
      if (auto event = snapvale::parse_event(item)) out.push_back(*event);
    }
  }
  if (auto event = snapvale::parse_event(body)) out.push_back(*event);
  out.push_back(snapvale::parse_rung_gate(body));
  out.push_back(snapvale::parse_feature_gate(body));
  out.push_back(snapvale::parse_client_favorites(body));
  out.push_back(snapvale::api_error_text("sign batch", answer.status, body));
  out.push_back(snapvale::create_event_error(answer.status, body));
  out.push_back(snapvale::service_message(body));
  out.push_back(snapvale::status_text(answer.status));
  out.push_back(snapvale::is_no_account(body));
  if (auto m = snapvale::otp_error_message(body)) out.push_back(*m);
  if (auto id = snapvale::extract_session_id(body)) out.push_back(*id);
  (void)snapvale::bridge::dump_compact(out);
  return 0;
}
