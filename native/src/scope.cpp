#include "scope.hpp"

#include <algorithm>

#include "lib.hpp"
#include "links.hpp"
#include "text.hpp"

namespace snapvale {

namespace {

// Runs a change of the set under its lock; a change that fails part way marks the state broken
// for the rest of the process. Answers false when it was already broken and nothing ran.
template <class Change>
bool change_scope(ScopeState& scope, Change&& change) {
  std::lock_guard lock(scope.mutex);
  if (scope.broken) return false;
  try {
    change(scope.stale);
  } catch (...) {
    scope.broken = true;
    throw;
  }
  return true;
}

}  // namespace

std::vector<std::string> restore_scopes(AppHandle& app) {
  auto dir = config_dir(app);
  if (!dir) return {};
  std::vector<std::string> ids;
  for (const FolderLink& link : load_links(*dir)) {
    // A folder-access grant cannot be resolved on this platform, so every grant is stale.
    if (link.bookmark && !link.bookmark->empty()) ids.push_back(link.id);
  }
  change_scope(app.state<ScopeState>(), [&](std::set<std::string>& stale) {
    stale.clear();
    stale.insert(ids.begin(), ids.end());
  });
  return ids;
}

Result<std::vector<std::string>> scope_stale(ScopeState& scope) {
  std::lock_guard lock(scope.mutex);
  if (scope.broken) return fail("scope state poisoned");
  return std::vector<std::string>(scope.stale.begin(), scope.stale.end());
}

Status scope_regrant(AppHandle& app, ScopeState& scope, std::string link_id, std::string path) {
  auto dir = config_dir(app);
  if (!dir) return dir.failure();
  auto saved = change_links(*dir, [&](std::vector<FolderLink>& links) -> Status {
    auto it = std::find_if(links.begin(), links.end(),
                           [&](const FolderLink& l) { return l.id == link_id; });
    if (it == links.end()) return fail("no such watched folder: {}", shown_value(link_id));
    it->path = path;
    return {};
  });
  if (!saved) return saved;
  change_scope(scope, [&](std::set<std::string>& stale) { stale.erase(link_id); });
  return {};
}

}  // namespace snapvale
