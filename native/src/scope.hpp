// Folder access scope: the links whose folder access must be granted again.
#pragma once

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "app.hpp"
#include "result.hpp"

namespace snapvale {

// The ids of stale links in ascending byte order, behind one lock. `broken` is set for good when
// a holder of the lock fails in the middle of a change.
struct ScopeState {
  std::mutex mutex;
  std::set<std::string> stale;
  bool broken = false;
};

// Puts the id of every link with a non-empty `bookmark` into the stale set and answers those
// ids in file order. Never fails.
std::vector<std::string> restore_scopes(AppHandle& app);

Result<std::vector<std::string>> scope_stale(ScopeState& scope);
Status scope_regrant(AppHandle& app, ScopeState& scope, std::string link_id, std::string path);

}  // namespace snapvale
