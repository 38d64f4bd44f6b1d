/*
 * Sorts navigations by address and user intent, turns events into page scripts or queues them
 * until the page listens, and keeps the session token behind a mutex. The navigation rules are
 * stateless; the event hub's queue and per-name counts have no lock, and the token store moves one
 * way, from its backend to memory.
 */
#include "platform/shell_rules.hpp"

#include <array>

#include "bridge/json.hpp"

namespace snapvale::shell {

bool is_under_origin(std::string_view uri, std::string_view origin) {
  if (!uri.starts_with(origin)) return false;
  // Returning here also keeps the index below inside the view.
  if (uri.size() == origin.size()) return true;
  // "app://localhost.example/" or "app://localhost:8080/" are other origins.
  char next = uri[origin.size()];
  return next == '/' || next == '?' || next == '#';
}

bool opener_allows(std::string_view uri) {
  static constexpr std::array<std::string_view, 4> PREFIXES{"http://", "https://",
                                                            "mailto:", "tel:"};
  for (auto p : PREFIXES) {
    if (uri.starts_with(p)) return true;
  }
  return false;
}

std::string opener_refusal(std::string_view uri) {
  return fmt::format("not opened: {} is not a web, mail or telephone address", uri);
}

Navigation decide_navigation(const NavigationRequest& request, std::string_view page_origin) {
  bool wants_new_window = request.new_window || request.ctrl_or_shift;
  if (!wants_new_window && is_under_origin(request.uri, page_origin)) return Navigation::allow;
  bool asked = wants_new_window || request.user_gesture;
  return asked && opener_allows(request.uri) ? Navigation::open_in_browser : Navigation::refuse;
}

std::optional<std::string> EventHub::event_script(std::string_view name,
                                                  const std::string& payload_json) {
  // The payload is written into a script: only a JSON value, written anew, may go there.
  auto payload = bridge::parse_strict(payload_json);
  if (!payload) return std::nullopt;
  // Dumping the name as JSON quotes and escapes it for the script.
  return fmt::format("window.__snapvaleEvent && window.__snapvaleEvent({},{})",
                     bridge::dump_compact(bridge::Json(std::string(name))),
                     bridge::dump_compact(*payload));
}

void EventHub::deliver(std::string_view name, const std::string& payload_json) {
  // A payload that does not parse is dropped silently; emit queues it unchecked, so a waiting one
  // is dropped only at delivery.
  if (auto script = event_script(name, payload_json)) deliver_(*script);
}

void EventHub::emit(std::string_view name, const std::string& payload_json) {
  auto it = names_.find(name);
  if (it == names_.end() || !it->second.started) {
    waiting_.emplace_back(std::string(name), payload_json);
    return;
  }
  if (it->second.count > 0) deliver(name, payload_json);
}

void EventHub::listen(const std::string& name) {
  Listening& l = names_[name];
  ++l.count;
  if (l.started) return;
  l.started = true;
  // With a1, b1, a2 waiting, listening to "a" delivers a1 then a2 and keeps b1.
  std::deque<std::pair<std::string, std::string>> still_waiting;
  for (auto& [event, payload] : waiting_) {
    if (event == name) {
      deliver(event, payload);
    } else {
      still_waiting.emplace_back(std::move(event), std::move(payload));
    }
  }
  waiting_ = std::move(still_waiting);
}

void EventHub::unlisten(const std::string& name) {
  auto it = names_.find(name);
  // The entry stays at zero with started set, so later events are dropped, not queued.
  if (it != names_.end() && it->second.count > 0) --it->second.count;
}

// The queue is kept, so events still waiting go to the next document.
void EventHub::page_loaded() { names_.clear(); }

Result<std::optional<std::string>> TokenStore::get() {
  std::lock_guard lock(mutex_);
  if (memory_only_) return memory_;
  auto found = backend_->lookup();
  if (!found) {
    // The caller gets an empty result, not an error, since memory_ is filled only after this
    // switch.
    memory_only_ = true;
    return memory_;
  }
  return found;
}

Status TokenStore::set(const std::string& token) {
  std::lock_guard lock(mutex_);
  if (!memory_only_) {
    if (backend_->store(token)) return {};
    // Nothing resets this flag, so later calls to get and set skip the backend.
    memory_only_ = true;
  }
  memory_ = token;
  return {};
}

Status TokenStore::clear() {
  std::lock_guard lock(mutex_);
  memory_.reset();
  // Tried in memory-only mode too, as a token stored earlier may still be there.
  auto cleared = backend_->clear();
  // With no secret store there is nothing stored to remove; with one, a token that stays there
  // would sign the user in again at the next start, so that failure is told.
  if (!cleared && !memory_only_)
    return fail("sign-out could not remove the session token: {}", cleared.error());
  return {};
}

bool TokenStore::memory_only() const {
  std::lock_guard lock(mutex_);
  return memory_only_;
}

}  // namespace snapvale::shell
