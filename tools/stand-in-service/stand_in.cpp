/*
 * Runs an in-memory HTTP service on the loopback address that imitates sign-in, events and batched
 * photo uploads, and can be told to misbehave. Ordinary routes pass through a wrapper that first
 * applies a fault registered for the step, then runs the member function that answers, then logs
 * the request. A client asks for a code, trades it for a bearer token, opens an upload session,
 * signs files, PUTs their bytes and completes them. Accounts, tokens, events, uploads, faults and
 * the log share one mutex, which answers hold while they work but which is released during fault
 * waits and body reads.
 */
#include "stand_in.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>

namespace standin {

namespace {

// When the log is full the oldest entry goes first; log() and put_upload both apply this limit.
constexpr size_t MAX_LOGGED_REQUESTS = 10000;

// Writes the high four bits of a byte before the low four, so byte 47 becomes "2f". The result has
// two characters per byte, and none for n = 0.
std::string hex(const unsigned char* data, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(digits[data[i] >> 4]);
    out.push_back(digits[data[i] & 15]);
  }
  return out;
}

// EVP_Digest sets `len` to 32 for SHA-256, so the result is 64 lowercase digits even though the
// buffer has room for longer digests.
std::string sha256_hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  return hex(digest, len);
}

// Keeps the low eight bits of one random_device draw per byte, so the text is twice as long as
// `bytes`.
std::string random_hex(size_t bytes) {
  std::random_device rd;
  std::vector<unsigned char> buf(bytes);
  for (auto& b : buf) b = static_cast<unsigned char>(rd());
  return hex(buf.data(), buf.size());
}

// The remainder runs from 0 to 899999, so the code lies between 100000 and 999999 and has six
// digits without padding; a draw of 900001 gives 100001.
std::string random_code() {
  std::random_device rd;
  return std::to_string(100000 + rd() % 900000);
}

// The body of a refusal: the code and message under both "detail" and "error", so that every
// reader of the client finds them where it looks.
Json error_body(const std::string& code, const std::string& message) {
  Json inner = Json::object();
  if (!code.empty()) inner["code"] = code;
  if (!message.empty()) inner["message"] = message;
  // With neither a code nor a message the body is a bare {}, not two empty objects.
  if (inner.empty()) return Json::object();
  return Json{{"detail", inner}, {"error", inner}};
}

// Malformed JSON and valid JSON that is not an object both give nullopt, so handlers can treat
// them like a body without fields and need no exception handling.
std::optional<Json> parse_body(const httplib::Request& req) {
  auto j = Json::parse(req.body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

// Returns a pointer into `j`, not a copy, so `j` must outlive it and keep that value unchanged. A
// key that is absent or holds something other than a string gives nullptr.
const std::string* string_at(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// An empty string counts as blank too, because the search finds nothing in it.
bool blank(const std::string& s) { return s.find_first_not_of(" \t\r\n") == std::string::npos; }

// Closes the connection that carries `req` without an answer. The server library gives handlers
// no socket, so the connection is found by its two ends among the process's sockets.
void drop_connection(const httplib::Request& req) {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return;
  while (dirent* entry = readdir(dir)) {
    char* end = nullptr;
    long fd = std::strtol(entry->d_name, &end, 10);
    // Skips "." and "..", where strtol reads no digits and leaves `end` at the start of the name.
    if (end == entry->d_name || *end != '\0') continue;
    sockaddr_in peer{}, local{};
    socklen_t plen = sizeof peer, llen = sizeof local;
    // Fails for plain files, pipes and the listening socket, which have no peer, so connected
    // sockets remain.
    if (getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &plen) != 0) {
      continue;
    }
    if (getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &llen) != 0) {
      continue;
    }
    // Both ports are compared in this direction. If the client lives in the same process, its own
    // socket has the ports swapped: with client port 50000 and server port 8080, only the server's
    // end has peer 50000 and local 8080.
    if (peer.sin_family == AF_INET && ntohs(peer.sin_port) == req.remote_port &&
        ntohs(local.sin_port) == req.local_port) {
      // Shuts the connection down but leaves the descriptor open, because the server library still
      // owns it. Closing it here could let the number be reused before the library closes it
      // again.
      shutdown(static_cast<int>(fd), SHUT_RDWR);
    }
  }
  closedir(dir);
}

}  // namespace

// These sections are merged into the answer of /me at top level. They serve when the options carry
// no gates, and as the base that a file given on the command line is laid over.
Json default_gates() {
  return Json{{"upload_rungs",
               {{"allowed", {"standard", "high_resolution", "maximum", "original"}},
                {"locked", Json::array()},
                {"min_plan", nullptr},
                {"message", nullptr}}},
              {"features",
               {{"allowed", {"watched_folder_sync", "client_favorites"}},
                {"locked", Json::array()},
                {"min_plan", nullptr},
                {"messages", Json::object()}}}};
}

StandIn::StandIn(Options options, std::ostream& out) : options_(std::move(options)), out_(out) {
  // Iterates by reference so that the generated id is stored in options_ as well as in accounts_.
  // A repeated identifier overwrites the earlier account in the map.
  for (auto& a : options_.accounts) {
    a.id = next_id("acct_");
    accounts_[a.identifier] = a;
  }
  if (options_.me_gates.is_null()) options_.me_gates = default_gates();
  // Hung answers each hold a worker; leave room for the rest of the traffic.
  server_.new_task_queue = [] { return new httplib::ThreadPool(32); };
  // Not httplib's default SO_REUSEPORT: with it a second stand-in would listen on a taken port
  // beside the first and the two would share its requests. SO_REUSEADDR alone still refuses a
  // port someone listens on, and lets a restart take a port left waiting out its last connection.
  server_.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  routes();
  control_routes();
}

StandIn::~StandIn() { stop(); }

// Returns the bound port, or -1 on failure. It must come before serve(), and port_ is kept because
// sign_batch builds upload URLs from it; with a requested port of 0 the real number is known only
// from here on.
int StandIn::bind() {
  if (options_.port == 0) {
    port_ = server_.bind_to_any_port("127.0.0.1");
  } else {
    port_ = server_.bind_to_port("127.0.0.1", options_.port) ? options_.port : -1;
  }
  return port_;
}

void StandIn::serve() { server_.listen_after_bind(); }

// Sets the flag under the mutex, so a handler that has tested its wait condition but is not yet
// asleep cannot miss the wake-up. Waiting handlers are released before the server stops, since
// they occupy workers that must finish before listening can end. The destructor calls this again
// after an explicit stop.
void StandIn::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  released_.notify_all();
  server_.stop();
}

// One counter serves all prefixes, so the numbers do not restart for each kind: with the counter
// at 2, the next event is ev_3. Handlers call this with mutex_ held.
std::string StandIn::next_id(const char* prefix) { return prefix + std::to_string(++counter_); }

// Takes mutex_ itself, so callers must have released it. Status 0 records a connection dropped
// without an answer.
void StandIn::log(const httplib::Request& req, const std::string& step, int status) {
  std::lock_guard lock(mutex_);
  if (requests_.size() >= MAX_LOGGED_REQUESTS) requests_.erase(requests_.begin());
  requests_.push_back(
      Json{{"method", req.method}, {"path", req.path}, {"step", step}, {"status", status}});
}

// Returns true when the caller should go on to the real answer, and false when the request has
// been answered or dropped and logged here. The order is delay, hang, then drop or status, so a
// fault may combine a wait with a failure, and a drop wins over a status. A fault with only a
// delay or a hang ends in the normal answer.
bool StandIn::apply_fault(const std::string& step, const httplib::Request& req,
                          httplib::Response& res) {
  Fault fault;
  uint64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    auto it = faults_.find(step);
    if (it == faults_.end()) return true;
    // Copied together with the generation under one lock, because the entry may be erased or
    // replaced while this request waits.
    fault = it->second;
    generation = fault_generation_;
    // A positive `times` counts down per request: with 2, the first request leaves 1 and the
    // second removes the entry, though it still gets the fault. Zero never enters the countdown,
    // so such a fault stays in place.
    if (it->second.times > 0 && --it->second.times == 0) faults_.erase(it);
  }
  if (fault.delay_ms > 0) {
    std::unique_lock lock(mutex_);
    // The mutex is released during the sleep, so other requests proceed. The condition looks only
    // at stopping_, so a change of faults does not shorten a delay.
    released_.wait_for(lock, std::chrono::milliseconds(fault.delay_ms),
                       [this] { return stopping_; });
  }
  if (fault.hang) {
    std::unique_lock lock(mutex_);
    // Has no time limit: it ends on shutdown or once fault_generation_ differs from the value
    // copied with this fault.
    released_.wait(lock, [&] { return stopping_ || fault_generation_ != generation; });
  }
  if (fault.drop) {
    drop_connection(req);
    log(req, step, 0);
    return false;
  }
  if (fault.status != 0) {
    res.status = fault.status;
    // An explicit body takes precedence over the code and message. A string body is sent as it
    // stands, without JSON quotes, which allows answers that are not valid JSON.
    Json body = fault.body ? *fault.body : error_body(fault.code, fault.message);
    res.set_content(body.is_string() ? body.get<std::string>() : body.dump(), "application/json");
    log(req, step, fault.status);
    return false;
  }
  return true;
}

void StandIn::handle(const std::string& step, const httplib::Request& req, httplib::Response& res,
                     const std::function<Reply(const httplib::Request&)>& answer) {
  // Runs before `answer`, so a request failed by a fault changes no service data: a refused
  // create_event leaves no event behind.
  if (!apply_fault(step, req, res)) return;
  Reply reply = answer(req);
  res.status = reply.status;
  res.set_content(reply.body.dump(), "application/json");
  log(req, step, reply.status);
}

void StandIn::routes() {
  // Binds a step name to a member function. The name is both the key looked up in faults_ and the
  // step written to the log, so renaming one changes which faults apply.
  auto on = [this](const char* step, Reply (StandIn::*answer)(const httplib::Request&)) {
    return [this, step, answer](const httplib::Request& req, httplib::Response& res) {
      handle(step, req, res,
             [this, answer](const httplib::Request& r) { return (this->*answer)(r); });
    };
  };
  server_.Post("/auth/otp/request", on("otp_request", &StandIn::otp_request));
  server_.Post("/auth/otp/verify", on("otp_verify", &StandIn::otp_verify));
  server_.Get("/me", on("me", &StandIn::me));
  server_.Get("/events", on("list_events", &StandIn::list_events));
  server_.Post("/events", on("create_event", &StandIn::create_event));
  server_.Get(R"(/events/([^/]+)/client-favorites)", on("favorites", &StandIn::favorites));
  server_.Post(R"(/events/([^/]+)/uploads/session)", on("session", &StandIn::open_session));
  server_.Post(R"(/events/([^/]+)/uploads/sign/batch)", on("sign", &StandIn::sign_batch));
  server_.Post(R"(/events/([^/]+)/uploads/complete/batch)",
               on("complete", &StandIn::complete_batch));
  // Uses the content reader form so that the handler decides when the body is read; this lets a
  // fault cut a connection partway through an upload.
  server_.Put(R"(/_uploads/([^/]+))",
              [this](const httplib::Request& req, httplib::Response& res,
                     const httplib::ContentReader& reader) { put_upload(req, res, reader); });
}

// ---- sign-in ----

StandIn::Reply StandIn::otp_request(const httplib::Request& req) {
  auto body = parse_body(req);
  const std::string* identifier = body ? string_at(*body, "identifier") : nullptr;
  if (identifier == nullptr || blank(*identifier)) {
    return {422, error_body("invalid_request", "identifier is required")};
  }
  std::lock_guard lock(mutex_);
  // The identifier is looked up exactly as sent; surrounding spaces are not trimmed.
  if (!accounts_.count(*identifier)) {
    return {404, error_body("no_account", "no account uses this identifier")};
  }
  std::string code = options_.fixed_code.value_or(random_code());
  // Replaces any code issued earlier for this identifier, so only the newest one works. The answer
  // does not contain the code; it is written to out_.
  codes_[*identifier] = code;
  out_ << "one-time code for " << *identifier << ": " << code << std::endl;
  return {200, Json{{"sent", true}}};
}

StandIn::Reply StandIn::otp_verify(const httplib::Request& req) {
  auto body = parse_body(req);
  const std::string* identifier = body ? string_at(*body, "identifier") : nullptr;
  const std::string* code = body ? string_at(*body, "code") : nullptr;
  if (identifier == nullptr || code == nullptr) {
    return {422, error_body("invalid_request", "identifier and code are required")};
  }
  std::lock_guard lock(mutex_);
  auto account = accounts_.find(*identifier);
  if (account == accounts_.end()) {
    return {404, error_body("no_account", "no account uses this identifier")};
  }
  auto issued = codes_.find(*identifier);
  // A code that was never issued and a wrong one get the same answer. A wrong attempt keeps the
  // issued code, while a match erases it below, so it works once.
  if (issued == codes_.end() || issued->second != *code) {
    return {400, error_body("invalid_code", "that code is not right or has expired")};
  }
  codes_.erase(issued);
  std::string token = random_hex(24);
  // The token is 48 hex digits, from 24 bytes. It maps to the identifier, and authorised() looks
  // the account up again on each request.
  sessions_[token] = *identifier;
  const Account& a = account->second;
  return {200, Json{{"session_token", token},
                    {"user", {{"id", a.id}, {"name", a.name}, {"identifier", a.identifier}}}}};
}

// ---- what needs a session ----

const Account* StandIn::authorised(const httplib::Request& req) const {
  // Reads sessions_ and accounts_ without locking, so callers must hold mutex_ and keep it while
  // they use the returned pointer.
  const std::string header = req.get_header_value("Authorization");
  const std::string prefix = "Bearer ";
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test. It is case-sensitive, so "bearer" is refused.
  if (header.rfind(prefix, 0) != 0) return nullptr;
  auto session = sessions_.find(header.substr(prefix.size()));
  if (session == sessions_.end()) return nullptr;
  auto account = accounts_.find(session->second);
  return account == accounts_.end() ? nullptr : &account->second;
}

namespace {
const std::pair<int, Json> UNAUTHORISED{401, error_body("unauthorized", "session expired")};
}

// Finds the event named in the path and checks its owner. On nullptr `refusal` holds the answer to
// return: 401 without a valid session, 403 for another account's event, 404 for an unknown id. The
// pointer leads into events_, so callers hold mutex_ throughout.
Event* StandIn::owned_event(const httplib::Request& req, Reply& refusal) {
  const Account* account = authorised(req);
  if (account == nullptr) {
    refusal = {UNAUTHORISED.first, UNAUTHORISED.second};
    return nullptr;
  }
  // The first capture of the route pattern, so this works only for routes whose first group is the
  // event id.
  const std::string id = req.matches[1];
  for (auto& e : events_) {
    if (e.id != id) continue;
    if (e.owner == account->identifier) return &e;
    refusal = {403, error_body("forbidden", "this event belongs to another account")};
    return nullptr;
  }
  refusal = {404, error_body("event_not_found", "event not found")};
  return nullptr;
}

Json StandIn::event_json(const Event& e) const {
  Json j{{"id", e.id}};
  for (auto& [key, value] : e.fields.items()) j[key] = value;
  auto owner = accounts_.find(e.owner);
  // Set after the client's fields are copied, so these values win over any field of the same name.
  j["status"] = "active";
  j["my_role"] = "owner";
  j["free_mark"] = owner != accounts_.end() && owner->second.free_plan;
  j["media_count"] = e.media.size();
  return j;
}

StandIn::Reply StandIn::me(const httplib::Request& req) {
  std::lock_guard lock(mutex_);
  const Account* a = authorised(req);
  if (a == nullptr) return {UNAUTHORISED.first, UNAUTHORISED.second};
  Json j{{"user", {{"id", a->id}, {"name", a->name}, {"identifier", a->identifier}}}};
  // Gate sections are copied last, so one named "user" would replace the account data above.
  for (auto& [key, value] : options_.me_gates.items()) j[key] = value;
  return {200, j};
}

StandIn::Reply StandIn::list_events(const httplib::Request& req) {
  std::lock_guard lock(mutex_);
  const Account* a = authorised(req);
  if (a == nullptr) return {UNAUTHORISED.first, UNAUTHORISED.second};
  Json items = Json::array();
  for (const auto& e : events_) {
    if (e.owner == a->identifier) items.push_back(event_json(e));
  }
  return {200, Json{{"items", items}}};
}

StandIn::Reply StandIn::create_event(const httplib::Request& req) {
  std::lock_guard lock(mutex_);
  const Account* a = authorised(req);
  if (a == nullptr) return {UNAUTHORISED.first, UNAUTHORISED.second};
  auto body = parse_body(req);
  const std::string* title = body ? string_at(*body, "title") : nullptr;
  if (title == nullptr || blank(*title)) {
    return {422, error_body("invalid_request", "Give the event a title.")};
  }
  Event e;
  e.id = next_id("ev_");
  e.owner = a->identifier;
  e.fields = Json::object();
  // Copies only these names and only string values; anything else in the body is silently ignored.
  for (const char* key : {"title", "date", "venue", "type", "custom_type", "access_mode"}) {
    if (const std::string* v = string_at(*body, key)) e.fields[key] = *v;
  }
  events_.push_back(e);
  return {201, event_json(events_.back())};
}

StandIn::Reply StandIn::favorites(const httplib::Request& req) {
  std::lock_guard lock(mutex_);
  Reply refusal;
  Event* e = owned_event(req, refusal);
  if (e == nullptr) return refusal;
  return {200, Json{{"items", e->favorites}}};
}

// ---- upload ----

StandIn::Reply StandIn::open_session(const httplib::Request& req) {
  std::lock_guard lock(mutex_);
  Reply refusal;
  Event* e = owned_event(req, refusal);
  if (e == nullptr) return refusal;
  auto body = parse_body(req);
  Session s;
  s.id = next_id("ss_");
  s.event_id = e->id;
  // The body is optional: without a JSON object the session still opens, and absent totals count
  // as 0.
  if (body) {
    s.total_files = body->value("total_files", uint64_t{0});
    s.total_bytes = body->value("total_bytes", uint64_t{0});
  }
  upload_sessions_[s.id] = s;
  return {200, Json{{"session_id", s.id}}};
}

// Sorts files into those the event already has and those to upload. A new file gets an entry in
// uploads_ and a URL for its PUT, but joins the event only in complete_batch.
StandIn::Reply StandIn::sign_batch(const httplib::Request& req) {
  std::lock_guard lock(mutex_);
  Reply refusal;
  Event* e = owned_event(req, refusal);
  if (e == nullptr) return refusal;
  auto body = parse_body(req);
  const std::string* session_id = body ? string_at(*body, "session_id") : nullptr;
  if (session_id == nullptr || !body->contains("files") || !(*body)["files"].is_array()) {
    return {422, error_body("invalid_request", "session_id and files are required")};
  }
  auto session = upload_sessions_.find(*session_id);
  // A session opened for a different event is reported as not found, so it cannot be used across
  // events.
  if (session == upload_sessions_.end() || session->second.event_id != e->id) {
    return {404, error_body("session_not_found", "upload session not found")};
  }
  Json results = Json::array();
  for (const Json& f : (*body)["files"]) {
    const std::string* id = f.is_object() ? string_at(f, "client_file_id") : nullptr;
    const std::string* filename = f.is_object() ? string_at(f, "filename") : nullptr;
    const std::string* type = f.is_object() ? string_at(f, "content_type") : nullptr;
    const std::string* sha = f.is_object() ? string_at(f, "sha256") : nullptr;
    // The size must be a non-negative JSON integer: -1, 3.5 and "12" are all refused.
    if (id == nullptr || filename == nullptr || type == nullptr || sha == nullptr ||
        !f.contains("size") || !f["size"].is_number_unsigned()) {
      return {422, error_body("invalid_request",
                              "every file needs client_file_id, filename, "
                              "content_type, sha256 and size")};
    }
    const Media* known = nullptr;
    // Compares with completed media of this event only. Two files with the same hash in one batch
    // therefore both get an upload, and complete_batch merges them.
    for (const auto& m : e->media) {
      if (m.sha256 == *sha) known = &m;
    }
    if (known != nullptr) {
      results.push_back(
          Json{{"client_file_id", *id}, {"duplicate", true}, {"media_id", known->media_id}});
      continue;
    }
    Upload u;
    u.id = next_id("up_");
    u.session_id = *session_id;
    u.media.client_file_id = *id;
    u.media.filename = *filename;
    u.media.content_type = *type;
    u.media.sha256 = *sha;
    u.media.size = f["size"].get<uint64_t>();
    // Kept as raw JSON, with null when absent.
    u.media.folder_path = f.value("folder_path", Json(nullptr));
    u.media.upload_quality = f.value("upload_quality", Json(nullptr));
    results.push_back(
        Json{{"client_file_id", *id},
             {"duplicate", false},
             {"upload_url", "http://127.0.0.1:" + std::to_string(port_) + "/_uploads/" + u.id},
             {"upload_id", u.id}});
    // The key is read from u.id before the assignment moves `u` into the map; `u` must not be used
    // afterwards.
    uploads_[u.id] = std::move(u);
  }
  return {200, Json{{"results", results}}};
}

StandIn::Reply StandIn::complete_batch(const httplib::Request& req) {
  std::lock_guard lock(mutex_);
  Reply refusal;
  Event* e = owned_event(req, refusal);
  if (e == nullptr) return refusal;
  auto body = parse_body(req);
  const std::string* session_id = body ? string_at(*body, "session_id") : nullptr;
  if (session_id == nullptr || !body->contains("upload_ids") || !(*body)["upload_ids"].is_array()) {
    return {422, error_body("invalid_request", "session_id and upload_ids are required")};
  }
  Json completed = Json::array();
  Json missing = Json::array();
  for (const Json& id : (*body)["upload_ids"]) {
    auto u = id.is_string() ? uploads_.find(id.get<std::string>()) : uploads_.end();
    // An upload whose bytes have not arrived is listed as missing but stays in uploads_, so it can
    // be completed after a later PUT. Unknown ids, non-string ids and uploads of another session
    // are listed the same way.
    if (u == uploads_.end() || u->second.session_id != *session_id || !u->second.received) {
      missing.push_back(id);
      continue;
    }
    Media m = u->second.media;
    const Media* known = nullptr;
    for (const auto& have : e->media) {
      // Checked again because the same content may have been completed since signing. If two
      // uploads share a hash and the first becomes md_7, the second also reports md_7 and the
      // event gains one item. The hash compared is the one declared at signing.
      if (have.sha256 == m.sha256) known = &have;
    }
    if (known == nullptr) {
      m.media_id = next_id("md_");
      e->media.push_back(m);
      known = &e->media.back();
    }
    completed.push_back(Json{{"upload_id", u->first}, {"media_id", known->media_id}});
    // Comes after the last use of `u`. An id repeated in this list or in a later call is then
    // reported as missing.
    uploads_.erase(u);
  }
  return {200, Json{{"completed", completed}, {"missing", missing}}};
}

void StandIn::put_upload(const httplib::Request& req, httplib::Response& res,
                         const httplib::ContentReader& reader) {
  Fault fault;
  bool faulty = false;
  {
    std::lock_guard lock(mutex_);
    // Only looks at the fault and leaves its count alone; apply_fault below does the counting, so
    // one request uses up one turn.
    auto it = faults_.find("put");
    if (it != faults_.end()) {
      fault = it->second;
      faulty = true;
    }
  }
  if (faulty && fault.drop) {
    // Take the first part of the body, then go away.
    reader([](const char*, size_t) { return false; });
  }
  if (!apply_fault("put", req, res)) return;
  std::string data;
  // Collects the body in memory with the mutex released, so a slow upload does not hold up other
  // requests. Returning true asks for the next chunk.
  reader([&data](const char* chunk, size_t n) {
    data.append(chunk, n);
    return true;
  });
  std::lock_guard lock(mutex_);
  auto u = uploads_.find(req.matches[1]);
  int status = 200;
  if (u == uploads_.end()) {
    status = 404;
  } else {
    // Hash and size are taken before the move, which leaves `data` without its contents. A second
    // PUT before completion replaces what the first stored.
    u->second.media.bytes_sha256 = sha256_hex(data);
    u->second.media.bytes = data.size();
    u->second.media.data = std::move(data);
    u->second.media.put_content_type = req.get_header_value("Content-Type");
    // This is what complete_batch tests; it is set under the same lock as the bytes, so a
    // completed item has its data.
    u->second.received = true;
  }
  res.status = status;
  // Adds the log entry directly, because log() would lock the mutex already held here.
  if (requests_.size() >= MAX_LOGGED_REQUESTS) requests_.erase(requests_.begin());
  requests_.push_back(
      Json{{"method", req.method}, {"path", req.path}, {"step", "put"}, {"status", status}});
}

}  // namespace standin
