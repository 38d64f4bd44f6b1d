// The window shell's rules that need no window: which addresses are the app's own page, what the
// opener may open, what a navigation may do, how events wait for the page, and how the session
// token is kept. The GTK backend applies them; tests check them without a display.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "result.hpp"

namespace snapvale::shell {

// The origin the embedded page is served from.
inline constexpr std::string_view APP_ORIGIN = "app://localhost";

// Whether the address lies under the origin ("app://localhost", or the development server's
// "http://127.0.0.1:1420"): the origin itself followed by the end, a path, a query or a fragment.
bool is_under_origin(std::string_view uri, std::string_view origin);

// The opener opens only web, mail and telephone addresses ("http://*", "https://*", "mailto:*",
// "tel:*"); never a local path or any other scheme.
bool opener_allows(std::string_view uri);

// The text for an address the opener refuses.
std::string opener_refusal(std::string_view uri);

enum class Navigation {
  allow,            // the app's own page: shown in the web view
  refuse,           // refused, nothing else happens
  open_in_browser,  // refused, and handed to the system browser
};

struct NavigationRequest {
  std::string_view uri;
  bool new_window = false;     // window.open or an anchor aimed at a new window
  bool ctrl_or_shift = false;  // the link was clicked with Ctrl or Shift held
  bool user_gesture = false;   // the user clicked or submitted, not a script or a frame load
};

// The web view shows only the page's origin. A link meant for a new window (or clicked with Ctrl
// or Shift) never opens one; it goes to the system browser when the opener allows its address,
// and so does an address the user asked for that leaves the page. What no user asked for (a
// script's redirect, a frame's source) is only refused.
Navigation decide_navigation(const NavigationRequest& request, std::string_view page_origin);

// Events to the page. Each event waits, in order, until the page has listened to its name once
// since its document loaded; after that it is delivered while the page listens and dropped while
// it does not. Runs on the main loop only.
class EventHub {
 public:
  // Receives the script that hands one event to the page.
  using Deliver = std::function<void(const std::string& script)>;
  explicit EventHub(Deliver deliver) : deliver_(std::move(deliver)) {}

  void emit(std::string_view name, const std::string& payload_json);
  void listen(const std::string& name);
  void unlisten(const std::string& name);
  // A new document: nothing listens any more, and later events wait for it.
  void page_loaded();

  // `window.__snapvaleEvent && window.__snapvaleEvent("<name>", <payload>)`; nullopt when the
  // payload is not one JSON value.
  static std::optional<std::string> event_script(std::string_view name,
                                                 const std::string& payload_json);

 private:
  struct Listening {
    bool started = false;  // listened to once since the document loaded
    int count = 0;
  };
  void deliver(std::string_view name, const std::string& payload_json);

  Deliver deliver_;
  std::map<std::string, Listening, std::less<>> names_;
  std::deque<std::pair<std::string, std::string>> waiting_;
};

// Where the token is kept between runs: the desktop's secret store.
class SecretBackend {
 public:
  virtual ~SecretBackend() = default;
  virtual Result<std::optional<std::string>> lookup() = 0;
  virtual Status store(const std::string& token) = 0;
  virtual Status clear() = 0;
};

// The session token, held in the secret store; when no secret store answers, in memory only for
// this run (never in a file). Error texts never carry the token. Calls block: never on the main
// loop.
class TokenStore {
 public:
  explicit TokenStore(std::unique_ptr<SecretBackend> backend) : backend_(std::move(backend)) {}

  Result<std::optional<std::string>> get();
  Status set(const std::string& token);
  Status clear();
  // Whether the token lives in memory only (the secret store did not answer).
  bool memory_only() const;

 private:
  mutable std::mutex mutex_;
  std::unique_ptr<SecretBackend> backend_;
  bool memory_only_ = false;
  std::optional<std::string> memory_;
};

}  // namespace snapvale::shell
