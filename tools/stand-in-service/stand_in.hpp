// A local stand-in for the Snapvale web service: every request the desktop client makes, with
// in-memory state, plus a control API under "/_control" that sets up accounts, gates and
// favourites, switches faults on and off, and shows what it received. Listens on 127.0.0.1 only.
#pragma once

#include <httplib.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace standin {

using Json = nlohmann::ordered_json;

struct Account {
  std::string identifier;
  std::string name;
  bool free_plan = false;
  std::string id;
};

struct Media {
  std::string media_id;
  std::string client_file_id;
  std::string filename;
  std::string content_type;
  std::string sha256;  // as the client declared it
  uint64_t size = 0;   // as the client declared it
  Json folder_path;
  Json upload_quality;
  std::string bytes_sha256;  // of the bytes received
  uint64_t bytes = 0;
  std::string put_content_type;
  std::string data;  // the bytes received
};

struct Event {
  std::string id;
  std::string owner;  // account identifier
  Json fields;        // title, date, venue, type, custom_type, access_mode
  std::vector<Media> media;
  Json favorites = Json::array();  // the "items" that client-favorites answers
};

struct Session {
  std::string id;
  std::string event_id;
  uint64_t total_files = 0;
  uint64_t total_bytes = 0;
};

struct Upload {
  std::string id;
  std::string session_id;
  Media media;  // filled in from the sign request; bytes on PUT
  bool received = false;
};

// What a switched-on fault does to the requests of one step.
struct Fault {
  int status = 0;  // 0: answer as usual (after any delay or hang)
  std::string code;
  std::string message;
  std::optional<Json> body;  // sent as it is instead of the usual error body
  int64_t delay_ms = 0;
  bool hang = false;
  bool drop = false;
  int64_t times = -1;  // requests left to apply to; -1 until cleared
  uint64_t generation = 0;
};

struct Options {
  int port = 47801;
  std::vector<Account> accounts;
  std::optional<std::string> fixed_code;
  Json me_gates;  // {"upload_rungs": ..., "features": ...}
};

Json default_gates();

class StandIn {
 public:
  StandIn(Options options, std::ostream& out);
  ~StandIn();

  // Binds to 127.0.0.1; answers the port (the chosen one when the option was 0), or -1.
  int bind();
  // Serves until stop().
  void serve();
  void stop();

 private:
  struct Reply {
    int status = 200;
    Json body;
  };

  void routes();
  void handle(const std::string& step, const httplib::Request& req, httplib::Response& res,
              const std::function<Reply(const httplib::Request&)>& answer);
  // Applies a switched-on fault; answers false when the request was dropped or answered by it.
  bool apply_fault(const std::string& step, const httplib::Request& req, httplib::Response& res);
  void log(const httplib::Request& req, const std::string& step, int status);

  const Account* authorised(const httplib::Request& req) const;
  // The signed-in account's event named by the address; else nullptr and the 401, 403 or 404.
  Event* owned_event(const httplib::Request& req, Reply& refusal);

  Reply otp_request(const httplib::Request& req);
  Reply otp_verify(const httplib::Request& req);
  Reply me(const httplib::Request& req);
  Reply list_events(const httplib::Request& req);
  Reply create_event(const httplib::Request& req);
  Reply favorites(const httplib::Request& req);
  Reply open_session(const httplib::Request& req);
  Reply sign_batch(const httplib::Request& req);
  Reply complete_batch(const httplib::Request& req);
  void put_upload(const httplib::Request& req, httplib::Response& res,
                  const httplib::ContentReader& reader);

  void control_routes();
  Json event_json(const Event& e) const;
  Json state_json() const;
  std::string next_id(const char* prefix);

  Options options_;
  std::ostream& out_;
  httplib::Server server_;
  int port_ = -1;

  mutable std::mutex mutex_;
  std::condition_variable released_;
  bool stopping_ = false;
  std::map<std::string, Account> accounts_;      // by identifier
  std::map<std::string, std::string> codes_;     // identifier -> one-time code
  std::map<std::string, std::string> sessions_;  // token -> identifier
  std::vector<Event> events_;
  std::map<std::string, Session> upload_sessions_;
  std::map<std::string, Upload> uploads_;
  std::map<std::string, Fault> faults_;  // by step
  uint64_t fault_generation_ = 0;
  Json requests_ = Json::array();
  uint64_t counter_ = 0;
};

}  // namespace standin
