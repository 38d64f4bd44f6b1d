// What the service commands share inside the module: sending one request of the service table
// and reading members of an answer.
#pragma once

#include <string>
#include <string_view>

#include "bridge/json.hpp"
#include "result.hpp"
#include "uploader.hpp"

namespace snapvale::service {

// The member `key` of `value` when `value` is an object holding it, else nullptr.
const bridge::OrderedJson* member(const bridge::OrderedJson& value, std::string_view key);
// The member `key` when it is a JSON string, else nullptr.
const std::string* string_member(const bridge::OrderedJson& value, std::string_view key);

// "{base}/events/{event id}{rest}". The base is used as given; the id, which comes from the
// service or from a hand-edited file, becomes one path segment whatever it holds.
std::string event_address(std::string_view base, std::string_view event_id, std::string_view rest);

inline bool is_success(uint16_t status) { return status >= 200 && status <= 299; }

// Sends one request with a new client: `Authorization` only when a token is given,
// `Content-Type: application/json` and the compact body only when a body is given. Fails with
// the client's own description of the failure; the caller adds its prefix.
Result<ServiceAnswer> send_request(std::string_view method, std::string url,
                                   const std::string* token, const bridge::Json* body);

// The usual "network: {}" of a failed send.
inline Failure network_failure(const Failure& cause) { return fail("network: {}", cause.text); }

}  // namespace snapvale::service
