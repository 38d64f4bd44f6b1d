// Folder access scope: the links whose folder access must be granted again.
#pragma once

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "app.hpp"
#include "result.hpp"

namespace snapvale {

struct ScopeState {
  std::mutex mutex;
  std::set<std::string> stale;
  bool broken = false;
};

// The start-up hook; never fails.
void setup_app(AppHandle& app);

Result<std::vector<std::string>> scope_stale(ScopeState& scope);
Status scope_regrant(AppHandle& app, ScopeState& scope, std::string link_id, std::string path);

}  // namespace snapvale
