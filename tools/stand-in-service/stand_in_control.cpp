// The control API: set up accounts, gates and favourites, switch faults, read the records.
#include <set>

#include "stand_in.hpp"

namespace standin {

namespace {

// Sets the status itself because httplib leaves the choice to the handler. The body is serialised
// here, so a handler that passes in shared state has to hold mutex_ until this returns.
void reply(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

void refuse(httplib::Response& res, const std::string& why) {
  reply(res, 400, Json{{"error", why}});
}

// Parsing with exceptions switched off turns malformed text, an empty body included, into a
// discarded value instead of a throw. Arrays and bare values are turned away too, so callers can
// look up keys without checking the type first.
std::optional<Json> object_body(const httplib::Request& req) {
  auto j = Json::parse(req.body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

// The names a fault may be keyed by. The refusal text in read_fault spells out the same list by
// hand, so a new step has to be added in both places. The set is built once, on first use, and the
// reference stays valid afterwards.
const std::set<std::string>& steps() {
  static const std::set<std::string> s = {"otp_request",  "otp_verify", "me",      "list_events",
                                          "create_event", "favorites",  "session", "sign",
                                          "put",          "complete"};
  return s;
}

// Leaves out the received bytes themselves, which would swell the state dump; /_control/media
// serves them. The declared sha256 and size sit beside bytes_sha256 and bytes, so a test can
// compare what was promised with what arrived.
Json media_json(const Media& m) {
  return Json{{"media_id", m.media_id},
              {"client_file_id", m.client_file_id},
              {"filename", m.filename},
              {"content_type", m.content_type},
              {"sha256", m.sha256},
              {"size", m.size},
              {"folder_path", m.folder_path},
              {"upload_quality", m.upload_quality},
              {"bytes", m.bytes},
              {"bytes_sha256", m.bytes_sha256},
              {"put_content_type", m.put_content_type}};
}

Json fault_json(const std::string& step, const Fault& f) {
  Json j{{"step", step},           {"status", f.status}, {"code", f.code}, {"message", f.message},
         {"delay_ms", f.delay_ms}, {"hang", f.hang},     {"drop", f.drop}, {"times", f.times}};
  // Written only when one was given, which keeps "no body" distinct from an explicit null body.
  if (f.body) j["body"] = *f.body;
  return j;
}

// Reads a fault; answers the reason when the object does not describe one.
std::optional<std::string> read_fault(const Json& j, std::string& step, Fault& f) {
  // Checks run in order and the first failure is answered. step and f may be partly filled by
  // then, so the caller must use them only when nullopt comes back.
  auto it = j.find("step");
  if (it == j.end() || !it->is_string() || !steps().count(it->get<std::string>())) {
    return "step must be one of otp_request, otp_verify, me, list_events, create_event, "
           "favorites, session, sign, put, complete";
  }
  step = it->get<std::string>();
  // value() falls back to the default for an absent key but throws when the key holds an
  // incompatible type, such as a text for status. The catch turns that into a refusal.
  try {
    f.status = j.value("status", 0);
    f.code = j.value("code", std::string());
    f.message = j.value("message", std::string());
    f.delay_ms = j.value("delay_ms", int64_t{0});
    f.hang = j.value("hang", false);
    f.drop = j.value("drop", false);
    f.times = j.value("times", int64_t{-1});
  } catch (const Json::exception&) {
    return "status, delay_ms and times are numbers, code and message texts, hang and drop "
           "booleans";
  }
  if (j.contains("body")) f.body = j["body"];
  // Zero is let through because it means "answer as usual"; otherwise 100 and 599 pass, while 99
  // and 600 are refused.
  if (f.status != 0 && (f.status < 100 || f.status > 599)) return "status must be 100 to 599";
  // -1, the default, means until cleared. So 3 and -1 pass, while 0 and -2 are refused.
  if (f.times == 0 || f.times < -1) return "times must be positive";
  // Refuses a fault that would change nothing. {"step": "put", "delay_ms": 500} passes with status
  // 0, but {"step": "put"} alone does not, nor does a body without a status, delay, hang or drop.
  if (f.status == 0 && !f.hang && !f.drop && f.delay_ms <= 0) {
    return "a fault needs a status, a delay, a hang or a drop";
  }
  return std::nullopt;
}

}  // namespace

// The caller must already hold mutex_. This takes no lock itself, and std::mutex is not recursive,
// so locking here would break the handlers that call it under their own lock.
Json StandIn::state_json() const {
  Json accounts = Json::array();
  for (const auto& [identifier, a] : accounts_) {
    accounts.push_back(
        Json{{"identifier", identifier}, {"name", a.name}, {"free_plan", a.free_plan}});
  }
  Json events = Json::array();
  for (const auto& e : events_) {
    Json j = event_json(e);
    j["owner"] = e.owner;
    Json media = Json::array();
    for (const auto& m : e.media) media.push_back(media_json(m));
    j["media"] = media;
    j["favorites"] = e.favorites;
    events.push_back(j);
  }
  Json sessions = Json::array();
  for (const auto& [id, s] : upload_sessions_) {
    sessions.push_back(Json{{"session_id", id},
                            {"event_id", s.event_id},
                            {"total_files", s.total_files},
                            {"total_bytes", s.total_bytes}});
  }
  Json pending = Json::array();
  // Lists whatever uploads_ holds, so an entry can appear with received true as well as false.
  for (const auto& [id, u] : uploads_) {
    pending.push_back(Json{{"upload_id", id},
                           {"session_id", u.session_id},
                           {"client_file_id", u.media.client_file_id},
                           {"received", u.received}});
  }
  Json faults = Json::array();
  for (const auto& [step, f] : faults_) faults.push_back(fault_json(step, f));
  return Json{{"accounts", accounts},       {"codes", codes_},
              {"events", events},           {"sessions", sessions},
              {"pending_uploads", pending}, {"faults", faults}};
}

// Handlers are registered straight on server_ and call neither apply_fault nor log, so a
// switched-on fault cannot block the call that clears it. httplib runs them on worker threads,
// which is why each takes mutex_ before touching shared members.
void StandIn::control_routes() {
  server_.Get("/_control/state", [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    reply(res, 200, state_json());
  });
  server_.Get("/_control/codes", [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    reply(res, 200, Json(codes_));
  });
  server_.Get("/_control/events", [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    reply(res, 200, state_json()["events"]);
  });
  server_.Get("/_control/requests", [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    reply(res, 200, requests_);
  });
  server_.Get(
      R"(/_control/media/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mutex_);
        for (const auto& e : events_) {
          for (const auto& m : e.media) {
            // Searches only media attached to events; bytes held by an entry in uploads_ are not
            // found here. The lock stays held because m refers into events_.
            if (m.media_id == req.matches[1]) {
              res.status = 200;
              res.set_content(m.data, m.put_content_type.empty() ? "application/octet-stream"
                                                                 : m.put_content_type);
              return;
            }
          }
        }
        reply(res, 404, Json{{"error", "no such media"}});
      });

  server_.Post("/_control/accounts", [this](const httplib::Request& req, httplib::Response& res) {
    auto body = object_body(req);
    // On a non-const object, operator[] adds a missing key as null, so an absent field fails
    // is_string() like one of the wrong type.
    if (!body || !(*body)["identifier"].is_string() || !(*body)["name"].is_string()) {
      return refuse(res, "give identifier and name as texts (free_plan optional)");
    }
    Account a;
    a.identifier = (*body)["identifier"].get<std::string>();
    a.name = (*body)["name"].get<std::string>();
    a.free_plan = body->value("free_plan", false);
    std::lock_guard lock(mutex_);
    auto existing = accounts_.find(a.identifier);
    // Posting a known identifier again replaces the account but keeps its id. The other fields are
    // not merged: leaving out free_plan the second time sets it back to false.
    a.id = existing != accounts_.end() ? existing->second.id : next_id("acct_");
    accounts_[a.identifier] = a;
    reply(res, 200, Json{{"identifier", a.identifier}, {"name", a.name}});
  });

  server_.Put("/_control/me", [this](const httplib::Request& req, httplib::Response& res) {
    auto body = object_body(req);
    if (!body) return refuse(res, "give an object with upload_rungs and/or features");
    std::lock_guard lock(mutex_);
    for (const char* key : {"upload_rungs", "features"}) {
      // A key that is present replaces the whole stored value, with no merging inside it; an
      // absent one keeps its value. An empty object therefore changes nothing and just answers the
      // current gates.
      if (body->contains(key)) options_.me_gates[key] = (*body)[key];
    }
    reply(res, 200, options_.me_gates);
  });

  server_.Put("/_control/favorites", [this](const httplib::Request& req, httplib::Response& res) {
    auto body = object_body(req);
    if (!body || !(*body)["event_id"].is_string() || !(*body)["items"].is_array()) {
      return refuse(res, "give event_id (text) and items (array)");
    }
    std::lock_guard lock(mutex_);
    for (auto& e : events_) {
      if (e.id == (*body)["event_id"].get<std::string>()) {
        // Replaces the whole list, so an empty array clears it. The items are stored without
        // checking their shape.
        e.favorites = (*body)["items"];
        return reply(res, 200, Json{{"event_id", e.id}, {"items", e.favorites}});
      }
    }
    reply(res, 404, Json{{"error", "no such event"}});
  });

  server_.Post("/_control/faults", [this](const httplib::Request& req, httplib::Response& res) {
    auto body = object_body(req);
    if (!body) return refuse(res, "give a fault object");
    std::string step;
    Fault f;
    if (auto why = read_fault(*body, step, f)) return refuse(res, *why);
    {
      std::lock_guard lock(mutex_);
      ++fault_generation_;  // a new switch releases answers held by the old one
      // One fault per step: a second one overwrites the first, including its remaining times.
      faults_[step] = f;
    }
    // Notifies after the lock is dropped, so woken threads don't at once block on mutex_. The
    // counter was changed under that lock, before the wake-up.
    released_.notify_all();
    reply(res, 200, fault_json(step, f));
  });
  server_.Delete("/_control/faults", [this](const httplib::Request&, httplib::Response& res) {
    {
      std::lock_guard lock(mutex_);
      ++fault_generation_;
      faults_.clear();
    }
    released_.notify_all();
    reply(res, 200, Json::array());
  });
  server_.Delete(R"(/_control/faults/([^/]+))",
                 [this](const httplib::Request& req, httplib::Response& res) {
                   {
                     std::lock_guard lock(mutex_);
                     ++fault_generation_;
                     // Erasing a step that has no fault is not an error: the counter still
                     // advances and the answer is still 200.
                     faults_.erase(req.matches[1]);
                   }
                   released_.notify_all();
                   reply(res, 200, Json::object());
                 });

  // Clears what a test run produces but keeps accounts, one-time codes, sign-in tokens and gates,
  // so a signed-in client can carry on. counter_ is not rewound either.
  server_.Post("/_control/reset", [this](const httplib::Request&, httplib::Response& res) {
    {
      std::lock_guard lock(mutex_);
      ++fault_generation_;
      faults_.clear();
      events_.clear();
      upload_sessions_.clear();
      uploads_.clear();
      requests_ = Json::array();
    }
    released_.notify_all();
    reply(res, 200, Json::object());
  });
}

}  // namespace standin
