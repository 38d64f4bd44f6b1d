#include "scope.hpp"

#include "unbuilt.hpp"

namespace snapvale {

void setup_app(AppHandle&) {}

Result<std::vector<std::string>> scope_stale(ScopeState& scope) {
  std::lock_guard lock(scope.mutex);
  if (scope.broken) return fail("scope state poisoned");
  return std::vector<std::string>(scope.stale.begin(), scope.stale.end());
}

Status scope_regrant(AppHandle&, ScopeState&, std::string, std::string) {
  return not_built("scope_regrant");
}

}  // namespace snapvale
