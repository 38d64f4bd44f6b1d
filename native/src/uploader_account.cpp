// Sign-in by one-time code, events, account gates and client favourites.
#include <set>

#include "text.hpp"
#include "uploader.hpp"
#include "uploader_service.hpp"

namespace snapvale {

using bridge::Json;
using bridge::OrderedJson;
using service::member;
using service::string_member;

namespace {

// Writes a missing value as JSON null, so its key is still present in the output.
template <class T>
OrderedJson or_null(const std::optional<T>& value) {
  return value ? OrderedJson(*value) : OrderedJson(nullptr);
}

// Tests the length only: an empty string counts as missing, while one made of spaces is kept.
std::optional<std::string> non_empty_string(const OrderedJson& value, std::string_view key) {
  const std::string* s = string_member(value, key);
  return s != nullptr && !s->empty() ? std::optional<std::string>(*s) : std::nullopt;
}

// Keeps an empty string as a value, unlike non_empty_string; only a missing or non-string member
// gives nothing.
std::optional<std::string> any_string(const OrderedJson& value, std::string_view key) {
  const std::string* s = string_member(value, key);
  return s != nullptr ? std::optional<std::string>(*s) : std::nullopt;
}

bool blank(std::string_view text) { return trim_white_space(text).empty(); }

// A sign-in refusal: "no_account" first, then the service's message, then the fallback.
std::string sign_in_refusal(const ServiceAnswer& answer, std::string_view fallback) {
  // The first two answers rest on the body alone. Only the fallback shows the status, as in "login
  // failed (400 Bad Request)".
  if (is_no_account(answer.body)) return "no_account";
  if (auto message = otp_error_message(answer.body)) return *message;
  return fmt::format("{} ({})", fallback, status_text(answer.status));
}

// Only a request that gave no usable answer becomes a failure here. The status is passed on
// unjudged, so each caller must check for 401 and other refusals.
Result<ServiceAnswer> get_with_token(std::string url, const std::string& token) {
  auto answer = service::send_request("GET", std::move(url), &token, nullptr);
  if (!answer) return service::network_failure(answer.failure());
  return answer;
}

}  // namespace

// ---- sign-in ----

void to_json(OrderedJson& j, const SignInResult& r) {
  // The JSON library reads a braced list of pairs that each start with a string as an object, and
  // the ordered type keeps the keys in the order written here.
  j = OrderedJson{{"token", r.token}, {"user", r.user}};
}

// Sent without a token, as there is no session yet. On success the answer's body is ignored.
Status otp_request(std::string base, std::string identifier) {
  Json body{{"identifier", identifier}};
  auto answer = service::send_request("POST", base + "/auth/otp/request", nullptr, &body);
  if (!answer) return service::network_failure(answer.failure());
  if (service::is_success(answer->status)) return {};
  return fail(sign_in_refusal(*answer, "OTP request failed"));
}

Result<SignInResult> otp_verify(std::string base, std::string identifier, std::string code) {
  Json body{{"code", code}, {"identifier", identifier}};
  auto answer = service::send_request("POST", base + "/auth/otp/verify", nullptr, &body);
  if (!answer) return service::network_failure(answer.failure());
  if (!service::is_success(answer->status)) return fail(sign_in_refusal(*answer, "login failed"));
  const std::string* token = string_member(answer->body, "session_token");
  // A success status is not enough: without a string token the sign-in fails. A missing "user" is
  // accepted and becomes null.
  if (token == nullptr) return fail("no session_token in response");
  const OrderedJson* user = member(answer->body, "user");
  // Both pointers lead into the answer, which ends with this function, so the values are copied
  // out.
  return SignInResult{*token, user != nullptr ? *user : OrderedJson(nullptr)};
}

// ---- events ----

void to_json(OrderedJson& j, const EventSummary& e) {
  j = OrderedJson{{"id", e.id},
                  {"title", e.title},
                  {"date", or_null(e.date)},
                  {"status", or_null(e.status)},
                  {"role", or_null(e.role)},
                  {"free_mark", or_null(e.free_mark)}};
}

// Only a non-empty string "id" is required; without it there is no event. Other members of the
// wrong type are treated as missing. {"id": "7", "title": "  "} gives id "7" with the title
// "Untitled event", and the remaining fields unset.
std::optional<EventSummary> parse_event(const OrderedJson& value) {
  auto id = non_empty_string(value, "id");
  if (!id) return std::nullopt;
  EventSummary e;
  e.id = *id;
  const std::string* title = string_member(value, "title");
  e.title = title != nullptr && !blank(*title) ? std::string(trim_white_space(*title))
                                               : std::string("Untitled event");
  e.date = any_string(value, "date");
  e.status = any_string(value, "status");
  e.role = any_string(value, "my_role");
  const OrderedJson* free_mark = member(value, "free_mark");
  // Keeps three states apart: true, false and not told. A number or a string such as "true" leaves
  // the field unset.
  if (free_mark != nullptr && free_mark->is_boolean()) e.free_mark = free_mark->get<bool>();
  return e;
}

// The title is written even when blank, so create_event refuses a blank one before calling this.
// Each optional value is trimmed, and a blank one is left out altogether, not sent as null or "".
Json build_event_body(std::string_view title, const std::optional<std::string>& date,
                      const std::optional<std::string>& venue,
                      const std::optional<std::string>& event_type,
                      const std::optional<std::string>& custom_type,
                      const std::optional<std::string>& access_mode) {
  Json body = Json::object();
  body["title"] = std::string(trim_white_space(title));
  auto put = [&body](const char* key, const std::optional<std::string>& value) {
    if (value && !blank(*value)) body[key] = std::string(trim_white_space(*value));
  };
  put("date", date);
  put("venue", venue);
  put("type", event_type);
  // The custom type goes along only when the trimmed type is exactly "Other": " Other " passes,
  // "other" does not.
  if (event_type && trim_white_space(*event_type) == "Other") put("custom_type", custom_type);
  put("access_mode", access_mode);
  return body;
}

// An expired session comes first, so the service's own words for a 401 are not shown. Next comes
// its message, and the status text only if that is empty.
std::string create_event_error(uint16_t status, const OrderedJson& body) {
  if (status == 401) return std::string(SESSION_EXPIRED);
  std::string message = service_message(body);
  if (!message.empty()) return message;
  return fmt::format("could not create the event ({})", status_text(status));
}

// A successful answer whose "items" is missing or not an array gives an empty list, not a failure.
// Items that parse_event rejects are left out, and the others keep the service's order.
Result<std::vector<EventSummary>> list_events(std::string base, std::string token) {
  auto answer = get_with_token(base + "/events", token);
  if (!answer) return answer.failure();
  if (answer->status == 401) return fail(std::string(SESSION_EXPIRED));
  if (!service::is_success(answer->status)) {
    return fail("could not load events ({})", status_text(answer->status));
  }
  std::vector<EventSummary> events;
  const OrderedJson* items = member(answer->body, "items");
  if (items != nullptr && items->is_array()) {
    for (const OrderedJson& item : *items) {
      if (auto e = parse_event(item)) events.push_back(std::move(*e));
    }
  }
  return events;
}

Result<EventSummary> create_event(std::string base, std::string token, std::string title,
                                  std::optional<std::string> date, std::optional<std::string> venue,
                                  std::optional<std::string> event_type,
                                  std::optional<std::string> custom_type,
                                  std::optional<std::string> access_mode) {
  // Checked before anything is sent, so a title of spaces costs no request.
  if (blank(title)) return fail("give the event a name");
  Json body = build_event_body(title, date, venue, event_type, custom_type, access_mode);
  auto answer = service::send_request("POST", base + "/events", &token, &body);
  if (!answer) return service::network_failure(answer.failure());
  if (!service::is_success(answer->status)) {
    return fail(create_event_error(answer->status, answer->body));
  }
  // The event is read from the top level of the answer. Without an id this is a failure although
  // the service reported success, and the text says so, because the event may already exist and a
  // second try could make another.
  if (auto e = parse_event(answer->body)) return std::move(*e);
  return fail("the server created the event but returned no id");
}

// ---- account gates ----

void to_json(OrderedJson& j, const RungGate& g) {
  j = OrderedJson{{"allowed", g.allowed},
                  {"locked", g.locked},
                  {"min_plan", or_null(g.min_plan)},
                  {"message", or_null(g.message)}};
}

void to_json(OrderedJson& j, const FeatureGate& g) {
  // Made an object at once, so that a gate without messages is written as {} and not as null.
  OrderedJson messages = OrderedJson::object();
  for (const auto& [key, text] : g.messages) messages[key] = text;  // the map is in byte order
  j = OrderedJson{{"allowed", g.allowed},
                  {"locked", g.locked},
                  {"min_plan", or_null(g.min_plan)},
                  {"messages", std::move(messages)}};
}

// Reads the list at body[section][key]. A missing or wrongly typed value on the way gives an empty
// list, and entries that are not strings are skipped: ["a", 1, "b"] gives "a" and "b".
std::vector<std::string> gate_strings(const OrderedJson& body, std::string_view section,
                                      std::string_view key) {
  std::vector<std::string> out;
  const OrderedJson* s = member(body, section);
  const OrderedJson* list = s != nullptr ? member(*s, key) : nullptr;
  if (list == nullptr || !list->is_array()) return out;
  for (const OrderedJson& v : *list) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

// Without an "upload_rungs" object the result is the empty gate: two empty lists and no plan or
// message. Empty strings for these two count as missing.
RungGate parse_rung_gate(const OrderedJson& body) {
  RungGate g;
  g.allowed = gate_strings(body, "upload_rungs", "allowed");
  g.locked = gate_strings(body, "upload_rungs", "locked");
  if (const OrderedJson* s = member(body, "upload_rungs")) {
    g.min_plan = non_empty_string(*s, "min_plan");
    g.message = non_empty_string(*s, "message");
  }
  return g;
}

// Messages are kept per key. Values that are not strings are dropped, but an empty text is kept,
// unlike the single message of the rung gate.
FeatureGate parse_feature_gate(const OrderedJson& body) {
  FeatureGate g;
  g.allowed = gate_strings(body, "features", "allowed");
  g.locked = gate_strings(body, "features", "locked");
  if (const OrderedJson* s = member(body, "features")) {
    g.min_plan = non_empty_string(*s, "min_plan");
    const OrderedJson* messages = member(*s, "messages");
    if (messages != nullptr && messages->is_object()) {
      for (const auto& [key, value] : messages->items()) {
        if (value.is_string()) g.messages[key] = value.get<std::string>();
      }
    }
  }
  return g;
}

namespace {

// Both gates read "/me"; a refusal other than 401 gives the empty gate.
template <class Gate>
Result<Gate> fetch_gate(const std::string& base, const std::string& token,
                        Gate (*parse)(const OrderedJson&)) {
  auto answer = get_with_token(base + "/me", token);
  if (!answer) return answer.failure();
  // Must stand before the general check, or an expired session would come out as an empty gate and
  // look like a success.
  if (answer->status == 401) return fail(std::string(SESSION_EXPIRED));
  if (!service::is_success(answer->status)) return Gate{};
  return parse(answer->body);
}

}  // namespace

// The parser's return type picks the gate type. This and fetch_rungs each send their own "/me"
// request, and nothing is shared between them.
Result<FeatureGate> fetch_features(std::string base, std::string token) {
  return fetch_gate(base, token, parse_feature_gate);
}

Result<RungGate> fetch_rungs(std::string base, std::string token) {
  return fetch_gate(base, token, parse_rung_gate);
}

// ---- client favourites ----

void to_json(OrderedJson& j, const ClientGroup& g) {
  j = OrderedJson{{"client", g.client}, {"count", g.count}, {"filenames", g.filenames}};
}

void to_json(OrderedJson& j, const ClientFavorites& f) {
  // The library writes each group through the ClientGroup overload above.
  j = OrderedJson{{"groups", f.groups}, {"all", f.all}};
}

// Makes one group per item, even without usable media, and does not merge items of the same
// client. `all` joins the names of every group, ignoring case. If one client picks "IMG_1.jpg" and
// another "img_1.JPG" and "b.jpg", the groups keep their own names while `all` holds "IMG_1.jpg"
// and "b.jpg".
ClientFavorites parse_client_favorites(const OrderedJson& body) {
  ClientFavorites out;
  const OrderedJson* items = member(body, "items");
  if (items == nullptr || !items->is_array()) return out;
  std::set<std::string> seen;  // lower-cased names already in `all`
  for (const OrderedJson& item : *items) {
    ClientGroup group;
    const OrderedJson* user = member(item, "user");
    const std::string* name = user != nullptr ? string_member(*user, "name") : nullptr;
    // Blankness is only tested here; a name that passes is kept with its outer spaces.
    group.client = name != nullptr && !blank(*name) ? *name : std::string("Client");
    const OrderedJson* media = member(item, "media");
    if (media != nullptr && media->is_array()) {
      for (const OrderedJson& m : *media) {
        const std::string* filename = string_member(m, "filename");
        if (filename == nullptr || blank(*filename)) continue;
        group.filenames.push_back(*filename);
        // insert reports true only for a name not seen before, so the first spelling met is the
        // one kept.
        if (seen.insert(unicode_lower(*filename)).second) out.all.push_back(*filename);
      }
    }
    // Counted from the names kept above, so skipped media do not count, while a name repeated
    // within the group does.
    group.count = group.filenames.size();
    out.groups.push_back(std::move(group));
  }
  return out;
}

// Statuses with a text of their own are sorted out first; what remains goes through the general
// success check, and only a success is parsed.
Result<ClientFavorites> fetch_client_favorites(std::string base, std::string token,
                                               std::string event_id) {
  auto answer = get_with_token(service::event_address(base, event_id, "/client-favorites"), token);
  if (!answer) return answer.failure();
  switch (answer->status) {
    case 403:
      return fail("only the event's owner or host can read client favourites");
    case 402: {
      // An empty or blank message from the service would leave the user with no text at all.
      const OrderedJson* error = member(answer->body, "error");
      // The service's own message is preferred, and passed on untrimmed once it is known not to be
      // blank.
      const std::string* message = error != nullptr ? string_member(*error, "message") : nullptr;
      if (message != nullptr && !blank(*message)) return fail(*message);
      return fail("Album selection is on paid plans.");
    }
    case 401:
      return fail(std::string(SESSION_EXPIRED));
    default:
      break;
  }
  if (!service::is_success(answer->status)) {
    return fail("could not load favourites ({})", status_text(answer->status));
  }
  return parse_client_favorites(answer->body);
}

}  // namespace snapvale
